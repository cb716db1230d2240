#pragma once
// A throw-away Dovecot on high loopback ports for tests and benchmarks: one passwd-file user with
// a maildir in a temporary folder, IMAPS and STARTTLS with a certificate from a test CA made at
// start (trusted through SSL_CERT_FILE), LMTP to deliver test mail, and the submission service
// (SMTP with AUTH and STARTTLS) relaying to a given port. Everything stops in the destructor.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace bm::test {

class Dovecot {
 public:
  struct Options {
    std::string user = "jeanne@brindlemark.test";
    std::string password = "secret-imap";
    bool specialUse = true;  // Drafts, Sent, Trash, Junk, Archive created with their special-use flags
    char separator = '/';
    // Prefix of the personal folders: "INBOX." with separator '.' plays servers that keep every
    // folder under the inbox.
    std::string prefix;
    // Names the certificate is valid for besides localhost and 127.0.0.1.
    std::vector<std::string> hostNames = {"mail.brindlemark.test", "imap.brindlemark.test", "smtp.brindlemark.test",
                                          "brindlemark.test"};
    unsigned short relayPort = 0;  // where the submission service relays to (0: submission unused)
    // Capabilities announced after login instead of Dovecot's own (to play an older server).
    std::string capabilities;
  };

  explicit Dovecot(Options options);
  Dovecot() : Dovecot(Options{}) {}
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;

  const Options& options() const { return options_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  unsigned short imapsPort() const { return imapsPort_; }
  unsigned short imapPort() const { return imapPort_; }  // plain, STARTTLS offered
  unsigned short submissionPort() const { return submissionPort_; }    // STARTTLS
  unsigned short submissionsPort() const { return submissionsPort_; }  // TLS from the first byte
  // The test CA's certificate, for SSL_CERT_FILE.
  std::string caFile() const;

  // Delivers raw messages to the user's inbox (or `mailbox`) through LMTP, in one session.
  void deliver(const std::vector<std::string>& messages, const std::string& mailbox = "");
  void deliver(const std::string& message) { deliver(std::vector<std::string>{message}); }
  // Runs `doveadm <args>` for the user's mail and returns its output; throws when it fails.
  std::string doveadm(const std::vector<std::string>& args) const;

  void stop();
  void start();
  // Dovecot's own log, for failure messages.
  std::string log() const;

 private:
  void writeConfig();
  void makeCertificates();

  Options options_;
  TempDir dir_;
  std::string conf_;
  unsigned short imapsPort_, imapPort_, lmtpPort_, submissionPort_, submissionsPort_;
  std::unique_ptr<Process> process_;
};

// A plain SMTP sink (aiosmtpd with its Mailbox handler) storing each received mail in a maildir.
class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  unsigned short port() const { return port_; }
  // The received mails, oldest first, each with aiosmtpd's X-MailFrom and X-RcptTo headers.
  std::vector<std::string> messages() const;
  // Waits until at least `count` mails arrived; false after `timeout`.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<Process> process_;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port`; false after `timeout`.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout);

}  // namespace bm::test

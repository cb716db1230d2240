/*
 * Starts a throw-away Dovecot server and an aiosmtpd sink as child processes for tests, then feeds
 * and inspects them. The Dovecot constructor picks five free loopback ports and has openssl make a
 * test CA and a server certificate signed by it. It writes a config and a passwd file into its
 * temporary folder, starts the master, and polls the IMAPS and LMTP ports until they accept. Test
 * mail goes in through the small Lmtp client, and doveadm and openssl runs go through run(), which
 * collects their output in files. stop() ends the master and then kills its whole process group.
 */
#include "support/dovecot.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace bm::test {
namespace {

// Throws only when opening or writing fails. The mode is applied after the write, so an existing
// file is first truncated and rewritten, then its permissions change.
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), mode);
}

// Wraps text in single quotes for /bin/sh, turning each quote inside into '\'' so the shell
// closes, escapes and reopens the quoting: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a program to its end and returns its standard output; throws with its output when it
// fails. The output goes through a file, which holds all of it once the program has ended.
std::string run(const std::vector<std::string>& args, const std::string& scratchDir) {
  // The shell redirections truncate both files, so each call in the same scratch folder replaces
  // the previous run's output.
  std::string outFile = scratchDir + "/run.out", errFile = scratchDir + "/run.err";
  // exec makes the shell replace itself with the program, so the process waited on is the program
  // itself rather than a shell around it.
  std::string command = "exec";
  for (const auto& a : args) command += " " + shellQuote(a);
  command += " >" + shellQuote(outFile) + " 2>" + shellQuote(errFile);
  Process::Options options;
  options.args = {"/bin/sh", "-c", command};
  options.stdinPipe = false;
  Process process(options);
  // An empty status (nothing within 60 s) is handled like a non-zero exit, and both stdout and
  // stderr go into the error text.
  auto status = process.wait(std::chrono::seconds(60));
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (!status || *status != 0) throw std::runtime_error(args[0] + " failed: " + read(outFile) + read(errFile));
  return read(outFile);
}

// A connection that gives up on a silent server after 30 s.
int connectWithTimeouts(unsigned short port) {
  int fd = connectLoopback(port);
  if (fd < 0) return fd;
  // The 30 s receive and send timeouts make a stalled recv or send fail instead of blocking. Lmtp
  // reports these as a lost connection or a failed write.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// A minimal blocking LMTP client: enough to put test mail into the store.
class Lmtp {
 public:
  // Reads the server greeting, then sends LHLO; if either reply does not start with 2, the
  // constructor throws.
  explicit Lmtp(unsigned short port) : fd_(connectWithTimeouts(port)) {
    if (fd_ < 0) throw std::runtime_error("LMTP: connection refused");
    expect('2');
    send("LHLO localhost\r\n");
    expect('2');
  }
  // QUIT is sent without waiting for a reply, and MSG_NOSIGNAL keeps a peer that already closed
  // from raising SIGPIPE.
  ~Lmtp() {
    ::send(fd_, "QUIT\r\n", 6, MSG_NOSIGNAL);
    ::close(fd_);
  }
  // Sends MAIL, RCPT and DATA in one write, then reads their three replies in order: 2xx, 2xx, and
  // 3xx for the go-ahead on the data.
  void deliver(const std::string& rcpt, const std::string& message) {
    send("MAIL FROM:<sender@brindlemark.test>\r\nRCPT TO:<" + rcpt + ">\r\nDATA\r\n");
    expect('2');
    expect('2');
    expect('3');
    std::string data;
    data.reserve(message.size() + 64);
    bool lineStart = true;
    // Turns each bare LF into CRLF and doubles a dot at the start of any line, so the server does
    // not read it as the end marker. For example, a<LF>.b becomes a<CR><LF>..b before the closing
    // CRLF dot CRLF is added.
    for (size_t i = 0; i < message.size(); ++i) {
      char c = message[i];
      if (c == '\n' && (i == 0 || message[i - 1] != '\r')) data += '\r';
      if (lineStart && c == '.') data += '.';
      data += c;
      lineStart = c == '\n';
    }
    // A final CRLF is added when missing, so the terminating dot sits on a line of its own.
    if (!data.ends_with("\r\n")) data += "\r\n";
    data += ".\r\n";
    send(data);
    expect('2');  // one reply per recipient
  }

 private:
  void send(const std::string& text) {
    if (!sendAll(fd_, text)) throw std::runtime_error("LMTP: write failed");
  }
  // Reads one (possibly multi-line) reply and checks its first digit.
  void expect(char digit) {
    // Keeps reading into buffer_ until a whole CRLF line is there. Bytes past that line stay in
    // buffer_ for the next call, which matters because the MAIL, RCPT and DATA replies may arrive
    // in one read.
    while (true) {
      size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("LMTP: connection lost");
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      // A line such as 250-PIPELINING continues a multi-line reply and is skipped; only the last
      // line is checked against the digit.
      if (line.size() >= 4 && line[3] == '-') continue;
      if (line.empty() || line[0] != digit) throw std::runtime_error("LMTP: " + line);
      return;
    }
  }
  int fd_;
  // Received bytes that expect() has not consumed yet.
  std::string buffer_;
};

}  // namespace

// Connects and closes right away as a probe, retrying every 20 ms until the deadline passes.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The order matters: the ports must exist before writeConfig writes them into dovecot.conf, the
// certificate files before the config names them, and conf_ before start() hands it to dovecot.
Dovecot::Dovecot(Options options)
    : options_(std::move(options)),
      imapsPort_(freePort()),
      imapPort_(freePort()),
      lmtpPort_(freePort()),
      submissionPort_(freePort()),
      submissionsPort_(freePort()) {
  // Dovecot's helper processes run as unprivileged users and must reach the files below.
  ::chmod(dir_.path().c_str(), 0755);
  makeCertificates();
  writeConfig();
  start();
}

Dovecot::~Dovecot() { stop(); }

std::string Dovecot::caFile() const { return dir_.path() + "/ca.pem"; }

// Makes a self-signed CA (ca.key, ca.pem) and a server key with a CSR, all P-256 keys without
// passphrases (-nodes). It then signs the CSR with the CA for 2 days, adding the subjectAltName
// list from server.ext.
void Dovecot::makeCertificates() {
  const std::string& d = dir_.path();
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"openssl", "req"};
    all.insert(all.end(), ec.begin(), ec.end());
    all.insert(all.end(), args.begin(), args.end());
    run(all, d);
  };
  req({"-x509", "-days", "2", "-subj", "/CN=Brindlemark Test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
  req({"-subj", "/CN=localhost", "-keyout", d + "/server.key", "-out", d + "/server.csr"});
  std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& name : options_.hostNames) names += ",DNS:" + name;
  writeText(d + "/server.ext", names + "\n");
  run({"openssl", "x509", "-req", "-days", "2", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-extfile", d + "/server.ext", "-out", d + "/server.pem"},
      d);
}

// Picks the system users the server runs under, prepares run/ and mail/, and writes the
// passwd-file with the single test user. It then writes dovecot.conf and keeps its path in conf_.
void Dovecot::writeConfig() {
  const std::string& d = dir_.path();
  // Dovecot never gives mail access to root: as root the mail belongs to its own "dovecot" user.
  std::string mailUser, loginUser;
  if (::geteuid() == 0) {
    mailUser = "dovecot";
    loginUser = "dovenull";
  } else {
    passwd* pw = ::getpwuid(::geteuid());
    // Without root, everything runs as the current user; a uid with no passwd entry falls back to
    // the name nobody.
    mailUser = loginUser = pw ? pw->pw_name : "nobody";
  }
  fs::create_directories(d + "/run");
  fs::create_directories(d + "/mail");
  // As root, mail/ is handed to the dovecot user so that mail processes running as that user can
  // create maildirs under it.
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam(mailUser.c_str());
    if (!pw) throw std::runtime_error("no user " + mailUser + " (is dovecot-core installed?)");
    if (::chown((d + "/mail").c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown mail");
  }
  // A passwd-file line: user:{PLAIN}password, then empty uid, gid and gecos fields, the home
  // folder under mail/, and empty shell and extra fields.
  writeText(d + "/passwd", options_.user + ":{PLAIN}" + options_.password + "::::" + d + "/mail/" + options_.user + "::\n");

  std::ostringstream c;
  // submission is listed only when relayPort is set. LMTP recipients with a +detail are saved to
  // that mailbox, which is created on delivery when missing.
  c << "base_dir = " << d << "/run\n"
    << "state_dir = " << d << "/run\n"
    << "log_path = " << d << "/dovecot.log\n"
    << "protocols = imap lmtp" << (options_.relayPort ? " submission" : "") << "\n"
    << "listen = 127.0.0.1\n"
    << "default_login_user = " << loginUser << "\n"
    << "default_internal_user = " << mailUser << "\n"
    << "default_internal_group = " << mailUser << "\n"
    << "mail_uid = " << mailUser << "\nmail_gid = " << mailUser << "\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n"
    << "ssl = yes\nssl_cert = <" << d << "/server.pem\nssl_key = <" << d << "/server.key\n"
    << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
    << "passdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n}\n"
    << "userdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n}\n"
    << "mail_location = maildir:~/Maildir:LAYOUT=fs\n"
    << "recipient_delimiter = +\nlmtp_save_to_detail_mailbox = yes\nlda_mailbox_autocreate = yes\n"
    << "namespace inbox {\n  inbox = yes\n  separator = " << options_.separator << "\n";
  if (!options_.prefix.empty()) c << "  prefix = " << options_.prefix << "\n";
  // Each special-use folder is created and subscribed on its own, flagged like its name; for
  // example, Sent gets \Sent.
  if (options_.specialUse) {
    for (const char* name : {"Drafts", "Sent", "Trash", "Junk", "Archive"})
      c << "  mailbox " << name << " {\n    special_use = \\" << name << "\n    auto = subscribe\n  }\n";
  }
  c << "}\n"
    << "service imap-login {\n"
    << "  inet_listener imap {\n    port = " << imapPort_ << "\n  }\n"
    << "  inet_listener imaps {\n    port = " << imapsPort_ << "\n    ssl = yes\n  }\n}\n"
    << "service lmtp {\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " << lmtpPort_ << "\n  }\n}\n"
    << "service imap {\n  process_limit = 64\n}\n";
  // Replaces the capability list announced after login.
  if (!options_.capabilities.empty()) c << "imap_capability = " << options_.capabilities << "\n";
  // The submission listeners and the relay to relayPort are written only when relayPort is
  // non-zero, matching the protocols line above.
  if (options_.relayPort) {
    c << "service submission-login {\n"
      << "  inet_listener submission {\n    port = " << submissionPort_ << "\n  }\n"
      << "  inet_listener submissions {\n    port = " << submissionsPort_ << "\n    ssl = yes\n  }\n}\n"
      << "submission_relay_host = 127.0.0.1\nsubmission_relay_port = " << options_.relayPort << "\n"
      << "submission_relay_trusted = yes\nhostname = localhost\n";
  }
  conf_ = d + "/dovecot.conf";
  writeText(conf_, c.str());
}

void Dovecot::start() {
  Process::Options options;
  // Dovecot's helpers outlive the master by a moment: they must not hold the harness's pipes.
  // In a process group of its own, so stopping can end every helper with the master.
  options.args = {"/bin/sh", "-c",
                  "exec setsid /usr/sbin/dovecot -F -c '" + conf_ + "' >>'" + dir_.path() + "/dovecot.out' 2>&1"};
  options.stdinPipe = false;
  process_ = std::make_unique<Process>(std::move(options));
  // Waits up to 15 s for IMAPS and then up to 5 s more for LMTP. On failure, the error carries the
  // shell's stderr and dovecot.log.
  if (!waitForPort(imapsPort_, std::chrono::seconds(15)) || !waitForPort(lmtpPort_, std::chrono::seconds(5))) {
    throw std::runtime_error("dovecot did not start: " + process_->err() + log());
  }
}

// Reads whatever dovecot.log holds; an absent file gives an empty string.
std::string Dovecot::log() const {
  std::ifstream in(dir_.path() + "/dovecot.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// process_ is reset at the end, so a second stop(), or the destructor after stop(), returns at
// once, and start() can run again.
void Dovecot::stop() {
  if (!process_) return;
  // The master ends its helpers on SIGTERM; a kill would leave them running.
  pid_t group = process_->pid();
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(10));
  // Sessions the master left behind end now, as they would on a real server restart.
  ::kill(-group, SIGKILL);
  process_.reset();
}

// One LMTP session carries all messages, and QUIT is sent when lmtp goes out of scope.
void Dovecot::deliver(const std::vector<std::string>& messages, const std::string& mailbox) {
  Lmtp lmtp(lmtpPort_);
  // Dovecot's LMTP reads "user+mailbox" as a delivery into that mailbox.
  std::string rcpt = options_.user;
  // Example: user u@x with mailbox Sent gives u+Sent@x. The user must contain '@', or insert at
  // npos throws std::out_of_range.
  if (!mailbox.empty()) rcpt.insert(rcpt.find('@'), "+" + mailbox);
  for (const auto& message : messages) lmtp.deliver(rcpt, message);
}

std::string Dovecot::doveadm(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"/usr/bin/doveadm", "-c", conf_};
  if (args.empty()) throw std::invalid_argument("doveadm: no command");
  // doveadm <command...> -u <user> <arguments>: the user goes after the command words.
  size_t words = args[0] == "mailbox" || args[0] == "flags" ? 2 : 1;
  all.insert(all.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(words, args.size())));
  all.push_back("-u");
  all.push_back(options_.user);
  all.insert(all.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(words, args.size())), args.end());
  return run(all, dir_.path());
}

// Starts aiosmtpd on a free port with its Mailbox handler writing to maildir/ in the temporary
// folder, then waits up to 15 s for the port to accept.
SmtpSink::SmtpSink() : port_(freePort()) {
  Process::Options options;
  options.args = {"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_), "-c",
                  "aiosmtpd.handlers.Mailbox", dir_.path() + "/maildir"};
  options.stdinPipe = false;
  process_ = std::make_unique<Process>(std::move(options));
  if (!waitForPort(port_, std::chrono::seconds(15))) throw std::runtime_error("aiosmtpd did not start: " + process_->err());
}

// Sends SIGTERM, then waits up to 5 s for the process to exit.
SmtpSink::~SmtpSink() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
}

// Reads every file in maildir/new and maildir/cur whole and orders the files by last write time.
// The error_code makes a missing folder give no entries instead of throwing.
std::vector<std::string> SmtpSink::messages() const {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (const char* sub : {"/maildir/new", "/maildir/cur"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path() + sub, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      found.emplace_back(entry.last_write_time(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  for (auto& [time, text] : found) result.push_back(std::move(text));
  return result;
}

// Rereads the whole maildir every 20 ms, and returns true at once when count mails are already
// there, whatever the timeout.
bool SmtpSink::waitFor(size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (messages().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace bm::test

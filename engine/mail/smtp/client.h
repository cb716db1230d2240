#pragma once
// An asynchronous SMTP client for sending one message: TLS from the first byte or STARTTLS,
// EHLO, AUTH PLAIN or LOGIN, the envelope, and DATA with dot-stuffing.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async.h"
#include "engine/mail/transport.h"

namespace bm::mail::smtp {

// The server answered with a failure.
struct SmtpError : std::runtime_error {
  SmtpError(std::string message, int code, bool authFailed)
      : std::runtime_error(std::move(message)), code(code), authFailed(authFailed) {}
  int code;         // the reply code, e.g. 535
  bool authFailed;  // the login was refused
};

struct Server {
  std::string host;
  unsigned short port = 465;
  bool secure = true;  // TLS from the first byte; false: STARTTLS when offered
};

struct Envelope {
  std::string from;
  std::vector<std::string> recipients;  // To, Cc and Bcc
};

// Sends `message` (RFC 5322 source; line ends are normalised to CRLF). Logs in when the server
// offers AUTH. Throws SmtpError or NetworkError.
Task<> send(Executor executor, const Server& server, const std::string& user, const std::string& password,
            const Envelope& envelope, std::string_view message, Timeouts timeouts = {});

// Connects and logs in as sending would, then quits. Throws what send would.
Task<> tryLogin(Executor executor, const Server& server, const std::string& user, const std::string& password,
                Timeouts timeouts);

// The DATA form of a message: CRLF line ends, leading dots doubled, ending with "\r\n.\r\n".
std::string dataBlock(std::string_view message);

}  // namespace bm::mail::smtp

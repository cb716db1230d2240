/*
 * Sends one message over SMTP, and checks a login, on top of Transport. A Session owns the
 * transport and a byte buffer. Its read assembles a reply from that buffer, which may span several
 * lines, and its command writes one line and then checks the class of the reply. open connects,
 * requires the 220 greeting and sends EHLO. It upgrades with STARTTLS when the connection is plain
 * and the server offers it, and authenticates when AUTH is offered and a password is given. send
 * and tryLogin both begin with open: send then runs the envelope, DATA and QUIT, while tryLogin
 * only quits.
 */
#include "engine/mail/smtp/client.h"

#include <algorithm>

#include "common/base64.h"
#include "common/text.h"

namespace bm::mail::smtp {
namespace {

// These bound one reply. A line with no newline that grows past 64 KiB, or a reply of more than
// 200 lines, throws instead of buffering without end.
constexpr size_t MAX_LINE = 64 * 1024;
constexpr size_t MAX_LINES = 200;

// code holds the code of the last line read, and lines holds the text after "NNN-" or "NNN " of
// each line.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // texts after the code
  std::string text() const { return std::to_string(code) + " " + join(lines, " "); }
};

class Session {
 public:
  Session(Executor executor, Timeouts timeouts) : transport_(executor), timeouts_(timeouts) {}

  Transport& transport() { return transport_; }

  // Reads lines until one has no '-' at index 3. For example, "250-SIZE 1000" then "250 OK" gives
  // code 250 and lines {"SIZE 1000", "OK"}. Bytes past the final line stay in buffer_ for the next
  // read, which is what bufferEmpty reports after STARTTLS.
  Task<Reply> read(std::chrono::milliseconds timeout) {
    Reply reply;
    while (true) {
      size_t eol;
      while ((eol = buffer_.find('\n')) == std::string::npos) {
        // The size check runs before each read, so the buffer may pass MAX_LINE by up to one
        // 4096-byte chunk before this throws.
        if (buffer_.size() > MAX_LINE) throw NetworkError("réponse SMTP trop longue (" + transport_.host() + ")", "");
        char chunk[4096];
        size_t n = co_await transport_.readSome(chunk, sizeof chunk, timeout);
        buffer_.append(chunk, n);
      }
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      // Both CRLF and bare LF line ends are accepted.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        throw NetworkError("réponse SMTP invalide (" + transport_.host() + ")", "");
      reply.code = std::stoi(line.substr(0, 3));
      // A line of exactly "250" or "250-" adds an empty entry. Text is made valid UTF-8 before it
      // can reach error messages.
      reply.lines.push_back(toValidUtf8(line.size() > 4 ? line.substr(4) : ""));
      if (reply.lines.size() > MAX_LINES) throw NetworkError("réponse SMTP trop longue (" + transport_.host() + ")", "");
      if (line.size() < 4 || line[3] != '-') co_return reply;
    }
  }

  // Sends a command and checks the reply's class (2 or 3).
  Task<Reply> command(const std::string& line, int expectedClass, const std::string& what) {
    co_await transport_.write(line + "\r\n", timeouts_.socket);
    Reply reply = co_await read(timeouts_.socket);
    // Only the hundreds digit is compared: with expectedClass 2, 250 passes and 354 throws.
    // authFailed is false here; open rethrows AUTH failures with it set.
    if (reply.code / 100 != expectedClass) throw SmtpError("le serveur SMTP a refusé " + what + " : " + reply.text(), reply.code, false);
    co_return reply;
  }

  bool bufferEmpty() const { return buffer_.empty(); }

 private:
  Transport transport_;
  Timeouts timeouts_;
  std::string buffer_;
};

// The first EHLO line is the server's greeting text, not an extension, so it is skipped.
// Upper-casing lets names match whatever their case.
std::vector<std::string> extensions(const Reply& ehlo) {
  std::vector<std::string> out;
  for (size_t i = 1; i < ehlo.lines.size(); ++i) out.push_back(toUpper(ehlo.lines[i]));
  return out;
}

// Matches the keyword alone or followed by a space or '=', so "AUTH" does not match "AUTHX". The
// returned pointer points into exts and is valid only while that vector lives.
const std::string* extension(const std::vector<std::string>& exts, std::string_view name) {
  for (const auto& e : exts)
    if (e == name || e.starts_with(std::string(name) + " ") || e.starts_with(std::string(name) + "=")) return &e;
  return nullptr;
}

// Connects, greets, secures the connection when the server offers it, and logs in when it
// offers AUTH: what sending and the login check share.
Task<> open(Session& s, const Server& server, const std::string& user, const std::string& password,
            Timeouts timeouts) {
  co_await s.transport().connect(server.host, server.port, server.secure, timeouts.connect);
  Reply greeting = co_await s.read(timeouts.greeting);
  if (greeting.code != 220) throw SmtpError("le serveur SMTP refuse la connexion : " + greeting.text(), greeting.code, false);

  const std::string hello = "EHLO [127.0.0.1]";
  Reply ehlo = co_await s.command(hello, 2, "EHLO");
  auto exts = extensions(ehlo);
  if (!s.transport().secure() && extension(exts, "STARTTLS")) {
    co_await s.command("STARTTLS", 2, "STARTTLS");
    // Anything sent before the handshake may have been injected: refuse it.
    if (!s.bufferEmpty()) throw NetworkError("réponse STARTTLS invalide (" + server.host + ")", "");
    co_await s.transport().startTls(timeouts.connect);
    // The capabilities seen before TLS are discarded, so only the second EHLO decides AUTH.
    exts = extensions(co_await s.command(hello, 2, "EHLO"));
  }

  // Without AUTH, or with an empty password, no login is attempted and open returns here.
  if (const std::string* auth = extension(exts, "AUTH"); auth && !password.empty()) {
    // The password never crosses the network in clear, except to a server on this machine.
    if (!s.transport().secure() && !s.transport().loopback())
      throw NetworkError("le serveur " + server.host + " ne propose pas de connexion chiffrée (STARTTLS) : mot de passe non envoyé", "");
    // "AUTH PLAIN LOGIN" splits into {"AUTH", "PLAIN", "LOGIN"}. A mechanism counts only as a
    // whole, space-separated item.
    auto mechanisms = split(*auth, ' ');
    bool plain = std::find(mechanisms.begin(), mechanisms.end(), "PLAIN") != mechanisms.end();
    bool login = std::find(mechanisms.begin(), mechanisms.end(), "LOGIN") != mechanisms.end();
    Reply reply;
    try {
      // PLAIN is used when it is listed, and also when neither mechanism is listed. LOGIN is used
      // only when it is listed without PLAIN.
      if (plain || !login) {
        // PLAIN's single argument is an empty authorization identity, the user and the password,
        // separated by NUL bytes and base64-encoded.
        reply = co_await s.command("AUTH PLAIN " + base64Encode(std::string(1, '\0') + user + std::string(1, '\0') + password), 2, "AUTH");
      } else {
        // AUTH LOGIN expects class-3 challenges after the command and after the user name, then a
        // class-2 reply after the password.
        co_await s.command("AUTH LOGIN", 3, "AUTH");
        co_await s.command(base64Encode(user), 3, "AUTH");
        co_await s.command(base64Encode(password), 2, "AUTH");
      }
    } catch (const SmtpError& e) {
      // Keeps the server's part of command's message, the text after its first " : ", and sets
      // authFailed so callers can tell a refused login from other failures.
      throw SmtpError("identifiants SMTP refusés : " + std::string(e.what()).substr(std::string(e.what()).find(" : ") + 3),
                      e.code, true);
    }
  }
}

}  // namespace

// Walks the message once. It turns LF, CR and CRLF into CRLF and doubles a dot at the start of a
// line, so no body line can read as the terminating ".". For example, "a\n.b" becomes
// "a\r\n..b\r\n.\r\n". The reserve allows about 2% more for the bytes it inserts.
std::string dataBlock(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 50 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // lineStart starts out true, so a message beginning with "." is stuffed as well.
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    // A CR with no LF after it becomes CRLF. A CR that is followed by LF is copied as it is, and
    // the check above then adds nothing before that LF.
    if (c == '\r' && (i + 1 >= message.size() || message[i + 1] != '\n')) {
      out += "\r\n";  // a lone CR ends a line too
      lineStart = true;
      continue;
    }
    out += c;
    lineStart = c == '\n';
  }
  // The terminator must follow a CRLF. An empty message gives "\r\n.\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

Task<> send(Executor executor, const Server& server, const std::string& user, const std::string& password,
            const Envelope& envelope, std::string_view message, Timeouts timeouts) {
  // These checks run before any connection, so an invalid envelope costs no network traffic.
  if (envelope.recipients.empty()) throw SmtpError("aucun destinataire", 0, false);
  // Addresses go into command lines: nothing in them may end or extend a command.
  auto safe = [](const std::string& address) {
    return !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
      // Control characters, space, DEL and angle brackets are refused. Bytes of 0x80 and above
      // pass, so UTF-8 addresses remain possible.
      return static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == 0x7f;
    });
  };
  if (!safe(envelope.from)) throw SmtpError("adresse d'expéditeur invalide", 0, false);
  for (const auto& rcpt : envelope.recipients)
    if (!safe(rcpt)) throw SmtpError("adresse de destinataire invalide : " + toValidUtf8(rcpt), 0, false);
  Session s(executor, timeouts);
  co_await open(s, server, user, password, timeouts);

  co_await s.command("MAIL FROM:<" + envelope.from + ">", 2, "l'expéditeur " + envelope.from);
  // Each recipient must get a class-2 reply. The first refusal throws before DATA, so the message
  // is not sent.
  for (const auto& rcpt : envelope.recipients) co_await s.command("RCPT TO:<" + rcpt + ">", 2, "le destinataire " + rcpt);
  co_await s.command("DATA", 3, "DATA");
  co_await s.transport().write(dataBlock(message), timeouts.socket);
  // The body's reply is read directly rather than through command, because dataBlock already ends
  // the body with its terminator.
  Reply accepted = co_await s.read(timeouts.socket);
  if (accepted.code / 100 != 2) throw SmtpError("le serveur SMTP a refusé le message : " + accepted.text(), accepted.code, false);
  try {
    co_await s.command("QUIT", 2, "QUIT");
  } catch (const std::exception&) {
    // The message is accepted; how the session ends does not matter.
  }
}

// Any error from open propagates. A normal return means the connection, TLS, and the login (when
// AUTH was offered) all succeeded.
Task<> tryLogin(Executor executor, const Server& server, const std::string& user, const std::string& password,
                Timeouts timeouts) {
  Session s(executor, timeouts);
  co_await open(s, server, user, password, timeouts);
  try {
    co_await s.command("QUIT", 2, "QUIT");
  } catch (const std::exception&) {
    // logged in: how the session ends does not matter
  }
}

}  // namespace bm::mail::smtp

#pragma once
// Who may open the interface. Each start draws a new session key into session.token, which only
// this user can read. Whoever holds the key (the launcher, a second start) mints one-time codes;
// the browser is opened at an address carrying one and trades it for a cookie that lives for this
// run. The key itself never travels: not in an address, not on a command line, not over a socket.
//
// A code names the port it opens, so one handed to whatever answers on a stale port is worth
// nothing to this launcher, and it expires within two minutes, so one left in a terminal or a
// process list soon is too.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace bm::launcher {

// Wall time: a code minted by one process is checked by another.
using Clock = std::chrono::system_clock;

// A browser opens its address within seconds; a user copying a printed one needs a little more.
constexpr auto CODE_LIFETIME = std::chrono::seconds(120);

// A new key (16 random bytes as 32 lowercase hex digits) written to `file` with mode 0600, replacing
// the last run's. Throws when no random bytes could be drawn or the file could not be written.
std::string newSessionKey(const std::filesystem::path& file);

// A one-time code for the launcher on `port`, good for CODE_LIFETIME from `now`.
std::string mintCode(std::string_view key, int port, Clock::time_point now);

// The address that opens the interface of the launcher on `port`, with a fresh code.
std::string openingAddress(std::string_view key, int port);

// SHA-256 of a fixed label and the key, as 64 hex digits: the cookie's value. The browser never
// learns the key from it.
std::string sessionValue(std::string_view key);

// This run's session, as the front door checks it.
class Session {
 public:
  Session(std::string key, int port);
  Session(const Session&) = delete;

  // True once for each code minted with this key for this port, until it expires.
  bool redeem(std::string_view code, Clock::time_point now);

  // The cookie names the port: two launchers on two data directories do not overwrite each other's.
  const std::string& cookieName() const { return cookieName_; }
  const std::string& cookieValue() const { return cookieValue_; }

 private:
  const std::string key_;
  const int port_;
  const std::string cookieName_;
  const std::string cookieValue_;
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> spent_;  // nonce -> expiry (seconds); only until then
};

}  // namespace bm::launcher

/*
 * Mints and checks the one-time codes that open the interface, and derives the cookie value. A
 * code is nonce-expiry-mac, where the mac is the first 32 hex digits of an HMAC-SHA256 over the
 * port, nonce and expiry under the session key. mintCode builds one and Session::redeem recomputes
 * it, so both must use the same key and port. redeem remembers redeemed nonces until they expire,
 * which makes each code good only once.
 */
#include "launcher/session.h"

#include <charconv>

#include "common/files.h"
#include "common/random.h"
#include "common/text.h"

namespace bm::launcher {

namespace {

constexpr std::string_view SESSION_LABEL = "bm-sess:";
constexpr size_t NONCE_DIGITS = 16;
constexpr size_t MAC_DIGITS = 32;

std::int64_t seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The code's signature: its nonce and expiry, bound to the port it opens.
std::string signature(std::string_view key, int port, std::string_view nonce, std::int64_t expiry) {
  // The port is part of the signed message, so a code minted for 8765 fails to verify at a
  // launcher on 8766.
  std::string message = "code:" + std::to_string(port) + ":" + std::string(nonce) + ":" + std::to_string(expiry);
  return toHex(hmacSha256(key, message)).substr(0, MAC_DIGITS);
}

bool lowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

}  // namespace

std::string newSessionKey(const std::filesystem::path& file) {
  std::string key = randomHex(32);
  writeFileAtomic(file, key, 0600);
  return key;
}

std::string mintCode(std::string_view key, int port, Clock::time_point now) {
  std::string nonce = randomHex(NONCE_DIGITS);
  // Expiry is in whole seconds since the epoch: a code minted at 1000 s is accepted up to 1119 s.
  std::int64_t expiry = seconds(now) + CODE_LIFETIME.count();
  return nonce + "-" + std::to_string(expiry) + "-" + signature(key, port, nonce, expiry);
}

std::string openingAddress(std::string_view key, int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?code=" + mintCode(key, port, Clock::now());
}

std::string sessionValue(std::string_view key) {
  std::string input(SESSION_LABEL);
  input += key;
  return toHex(sha256(input));
}

Session::Session(std::string key, int port)
    : key_(std::move(key)),
      port_(port),
      cookieName_("bm_session_" + std::to_string(port)),
      cookieValue_(sessionValue(key_)) {}

bool Session::redeem(std::string_view code, Clock::time_point now) {
  auto parts = split(code, '-');
  if (parts.size() != 3) return false;
  const std::string& nonce = parts[0];
  const std::string& mac = parts[2];
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), expiry);
  // One spelling per code: the expiry as it was signed.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || parts[1] != std::to_string(expiry)) return false;
  if (nonce.size() != NONCE_DIGITS || !lowerHex(nonce) || mac.size() != MAC_DIGITS) return false;
  if (!constantTimeEquals(mac, signature(key_, port_, nonce, expiry))) return false;
  // Only codes this key signed get this far, so what is kept stays as small as what was minted.
  const std::int64_t at = seconds(now);
  // A code whose expiry lies more than CODE_LIFETIME ahead, as from a minting clock running fast,
  // is refused too.
  if (expiry <= at || expiry > at + CODE_LIFETIME.count()) return false;
  std::lock_guard lock(mu_);
  // Expired nonces are dropped first, so spent_ holds only codes redeemed within the last
  // CODE_LIFETIME.
  std::erase_if(spent_, [at](const auto& entry) { return entry.second <= at; });
  // Returns false when the nonce is already present, so a second use of the same code fails.
  return spent_.emplace(nonce, expiry).second;
}

}  // namespace bm::launcher

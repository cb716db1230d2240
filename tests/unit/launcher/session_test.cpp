/*
 * Tests the launcher's session pieces. newSessionKey writes a fresh 32-hex-digit key to a file
 * only its owner may read or write. Session derives a per-port cookie name and a 64-character
 * value from the key. mintCode and redeem handle three-part dash-separated codes, each of which
 * opens a session once before it expires. openingAddress puts such a code into the first address
 * given to the browser.
 */
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/text.h"
#include "launcher/session.h"
#include "support/process.h"

using namespace bm::launcher;
namespace fs = std::filesystem;

namespace {

const std::string SESSION_KEY = "0123456789abcdef0123456789abcdef";

TEST(Session, EachStartWritesANewKeyOnlyItsUserReads) {
  bm::test::TempDir dir;
  fs::path file = fs::path(dir.path()) / "session.token";
  std::string first = newSessionKey(file);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*bm::readFile(file), first);  // no line end
  // Only owner read and write remain, with no bits for group or others. A path below a regular
  // file cannot be created, so the last call throws.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string second = newSessionKey(file);
  EXPECT_NE(second, first);
  EXPECT_EQ(*bm::readFile(file), second);
  EXPECT_ANY_THROW(newSessionKey(file / "sub"));
}

TEST(Session, CookieValueIsAHashNotTheKey) {
  Session session(SESSION_KEY, 8765);
  EXPECT_EQ(session.cookieName(), "bm_session_8765");
  // The 64-character value never contains the key and matches sessionValue; a different key gives
  // a different value.
  EXPECT_EQ(session.cookieValue().size(), 64u);
  EXPECT_EQ(session.cookieValue().find(SESSION_KEY), std::string::npos);
  EXPECT_EQ(session.cookieValue(), sessionValue(SESSION_KEY));
  EXPECT_NE(sessionValue(SESSION_KEY), sessionValue(std::string(32, '0')));
}

TEST(Session, ACodeOpensOnceWithinItsLifetime) {
  Session session(SESSION_KEY, 8765);
  const auto minted = Clock::now();
  std::string code = mintCode(SESSION_KEY, 8765, minted);
  EXPECT_EQ(code.find(SESSION_KEY), std::string::npos);
  // A code is good until CODE_LIFETIME after minting. Once spent it fails even at an earlier time,
  // so spending does not depend on the clock.
  EXPECT_TRUE(session.redeem(code, minted + CODE_LIFETIME - std::chrono::seconds(2)));
  EXPECT_FALSE(session.redeem(code, minted + std::chrono::seconds(1)));
  // Codes are independent: spending one leaves the others good.
  EXPECT_TRUE(session.redeem(mintCode(SESSION_KEY, 8765, minted), minted));
  // Each mint draws a new first part, so two codes minted at the same instant differ.
  EXPECT_NE(mintCode(SESSION_KEY, 8765, minted), mintCode(SESSION_KEY, 8765, minted));
}

TEST(Session, RefusesEveryOtherCode) {
  Session session(SESSION_KEY, 8765);
  const auto now = Clock::now();
  std::string good = mintCode(SESSION_KEY, 8765, now);
  auto parts = bm::split(good, '-');
  ASSERT_EQ(parts.size(), 3u);
  // The second part is the expiry, and this moves it one hour later.
  const std::string later = std::to_string(std::stoll(parts[1]) + 3600);
  struct Case {
    std::string what, code;
    Clock::time_point at;
  } cases[] = {
      {"expired", good, now + CODE_LIFETIME + std::chrono::seconds(1)},
      {"for another port", mintCode(SESSION_KEY, 8766, now), now},
      {"of another key", mintCode(std::string(32, 'e'), 8765, now), now},
      {"minted to live longer than allowed", mintCode(SESSION_KEY, 8765, now + std::chrono::hours(1)), now},
      {"its expiry pushed back", parts[0] + "-" + later + "-" + parts[2], now},
      {"its signature changed", parts[0] + "-" + parts[1] + "-" + std::string(32, '0'), now},
      {"its signature cut short", parts[0] + "-" + parts[1] + "-" + parts[2].substr(1), now},
      {"its nonce changed", std::string(16, '0') + "-" + parts[1] + "-" + parts[2], now},
      {"an expiry that is no number", parts[0] + "-1e9-" + parts[2], now},
      {"its expiry spelt another way", parts[0] + "-0" + parts[1] + "-" + parts[2], now},
      {"a piece too many", good + "-x", now},
      {"the key itself", SESSION_KEY, now},
      {"empty", "", now},
  };
  for (const auto& c : cases) EXPECT_FALSE(session.redeem(c.code, c.at)) << c.what;
  // None of the refusals spent it.
  EXPECT_TRUE(session.redeem(good, now));
}

TEST(Session, OpeningAddressNamesThePortAndCarriesACode) {
  std::string address = openingAddress(SESSION_KEY, 8765);
  const std::string prefix = "http://127.0.0.1:8765/?code=";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  EXPECT_EQ(address.find(SESSION_KEY), std::string::npos);
  Session session(SESSION_KEY, 8765);
  EXPECT_TRUE(session.redeem(address.substr(prefix.size()), Clock::now()));
}

}  // namespace

#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace bm {
namespace {

TEST(Text, CountsAndClipsCharactersNotBytes) {
  EXPECT_EQ(charCount("déjà vu"), 7u);
  EXPECT_EQ(clipChars("déjà vu", 4), "déjà");
  EXPECT_EQ(clipChars("€uro", 1), "€");
  EXPECT_EQ(clipChars("abc", 10), "abc");
  EXPECT_EQ(sliceChars("éaé", 1, 1), "a");
}

TEST(Text, RepairsInvalidUtf8) {
  EXPECT_EQ(toValidUtf8("ok"), "ok");
  EXPECT_EQ(toValidUtf8("a\xE9z"), "a\xEF\xBF\xBDz");         // Latin-1 byte
  EXPECT_EQ(toValidUtf8("\xC3"), "\xEF\xBF\xBD");              // cut sequence
  EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(isValidUtf8(toValidUtf8("\xFF\xFE\x80")));
}

// Long ASCII runs are checked by the word; what follows them must still be looked at byte by byte.
TEST(Text, ValidityAfterLongAsciiRuns) {
  const std::string ascii(13, 'a');
  const std::pair<std::string, bool> cases[] = {
      {ascii + "é" + ascii, true},
      {ascii + "\xE9" + ascii, false},          // Latin-1 byte in the middle
      {std::string(16, 'a') + "\xC3", false},   // cut sequence at the very end
      {std::string(7, 'a') + "\xE2\x82\xAC", true},  // € across the first word's edge
      {std::string(8, 'a') + "\xF0\x9F\x93\xA6" + ascii, true},
      {std::string(8, 'a') + "\xED\xA0\x80", false},  // surrogate
      {std::string(24, 'a'), true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << text.size();
}

TEST(Text, TrimsJavaScriptWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n a b \xC2\xA0"), "a b");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, CaseMappingCoversAccentedLetters) {
  EXPECT_EQ(toLower("ÉLÉGANT Œuvre ÀÇ"), "élégant œuvre àç");
  EXPECT_EQ(toUpper("élan"), "ÉLAN");
}

TEST(Text, SplitLinesDropsCarriageReturns) {
  auto lines = splitLines("alpha\r\n\n beta ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "alpha");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], " beta ");
}

// Line breaks, tabs, C0 and C1 controls go; other characters (line separators included) stay.
TEST(Text, WithoutControls) {
  EXPECT_EQ(withoutControls("a\r\nb\tc\x01" "d\x7f\u0085é\u2028"), "abcdé\u2028");
  EXPECT_EQ(withoutControls(""), "");
}

}  // namespace
}  // namespace bm

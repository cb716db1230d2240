#include "common/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bm

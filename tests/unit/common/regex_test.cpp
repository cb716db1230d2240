#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

TEST(Regex, BehavesLikeJavaScriptOnUtf8) {
  struct Case {
    const char* pattern;
    const char* flags;
    const char* subject;
    bool matches;
  } cases[] = {
      {"félicitations", "i", "FÉLICITATIONS !", true},  // caseless accented letters
      {"\\bprêt\\b", "i", "un prêt rapide", true},
      {"\\w+", "", "é", false},                            // \w stays ASCII
      {"^[ée]t[ée]$", "", "été", true},
      {"\\d", "", "٣", false},                             // \d stays ASCII
      {"a.c", "", "a\nc", false},
      {"a.c", "s", "a\nc", true},
      {"^b", "m", "a\nb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern, c.flags).test(c.subject), c.matches) << c.pattern;
}

TEST(Regex, SpacesAreJavaScriptSpaces) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {"a\\sb", "a\u00a0b", true},  // no-break space
      {"a\\sb", "a\u202fb", true},  // narrow no-break space, before « : » in French
      {"a\\sb", "a\u2009b", true},
      {"a\\sb", "a\u3000b", true},
      {"a\\sb", "a\ufeffb", true},
      {"a\\sb", "a\u0085b", false},  // NEL is no JavaScript space
      {"^\\S+$", "a\u00a0b", false},
      {"^\\S+$", "été", true},
      {"^a[,\\s]b$", "a\u00a0b", true},
      {"^[^\\s]+$", "a\u00a0b", false},
      {"^[x\\S]+$", "a\u00a0b", false},
      {"^[x\\S]+$", "xé", true},
      {"^[^x\\S]$", "\u00a0", true},
      {"^[^x\\S]$", "é", false},
      {"^[\\]\\s]+$", "]\u00a0", true},
      {"^\\\\s$", "\\s", true},  // an escaped backslash then a letter s
      {"\\w", "\u00a0", false},
      {"\\bé", "a é", false},  // \b stays ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).test(c.subject), c.matches) << c.pattern << " / " << c.subject;
  auto m = Regex("(a)[x\\S](b)").exec("aéb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "b");  // the groups keep their numbers
}

TEST(Regex, ExecMatchAllAndReplace) {
  Regex r("(\\d+)-(\\w)?");
  auto m = r.exec("n° 12-a et 7-");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "12-a");
  EXPECT_EQ(m->group(0), "12");
  auto all = r.matchAll("1-a 2- 3-c");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[1].groups[1].has_value());
  EXPECT_EQ(r.replace("1-a 2-", "[$1$2]"), "[1a] [2]");
  EXPECT_EQ(Regex("x*").replace("abc", "-"), "-a-b-c-");
}

TEST(Regex, FirstWhereStopsAtTheFirstAcceptedMatch) {
  Regex word("([a-z]+)(\\d)?");
  std::vector<std::string> seen;
  auto m = word.firstWhere("ab cd5 ef6 gh", [&](const RegexMatch& m) {
    seen.push_back(m.text);
    return m.groups[1].has_value();
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "cd5");
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "cd5"}));  // nothing searched past it
  EXPECT_FALSE(word.firstWhere("ab cd", [](const RegexMatch&) { return false; }));
  // An invalid subject is repaired once and the match comes from the repaired text.
  auto repaired = Regex("b.").firstWhere("a\xFF" "b\xFF", [](const RegexMatch&) { return true; });
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->text, "b\xEF\xBF\xBD");
}

// Searches share their match block: groups a pattern did not set are unset, whatever a search
// with another pattern left behind.
TEST(Regex, GroupsOfOneSearchDoNotLeakIntoTheNext) {
  Regex many("(a)(b)(c)(d)");
  Regex few("(x)(y)?(z)?");
  ASSERT_TRUE(many.exec("abcd"));
  auto m = few.exec("x");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(m->group(0), "x");
  EXPECT_FALSE(m->groups[1].has_value());
  EXPECT_FALSE(m->groups[2].has_value());
}

TEST(Regex, ToleratesInvalidUtf8Subjects) {
  EXPECT_TRUE(Regex("b").test("a\xFF" "b"));
  EXPECT_EQ(Regex("\\s+").split("a  b\tc").size(), 3u);
}

TEST(Regex, EscapeMakesAWordLiteral) {
  EXPECT_TRUE(Regex(Regex::escape("a.b(c)")).test("xa.b(c)y"));
  EXPECT_FALSE(Regex(Regex::escape("a.b")).test("axb"));
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace bm

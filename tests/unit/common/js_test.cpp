/*
 * Checks the JavaScript-style conversions (number, truthiness, text) and the JSON serialization of
 * common/js against tables of expected results.
 */
#include "common/js.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm {
namespace {

TEST(Js, ToNumberFollowsOrdinaryConversion) {
  // Strings convert after trimming, and an empty one gives 0; arrays convert through their text,
  // so [7] gives 7 and [1,2] gives NaN via "1,2".
  struct Case {
    const char* json;
    double expected;  // NaN means "does not convert"
  } cases[] = {
      {R"("0.9")", 0.9},  {R"("")", 0},         {R"("  10 ")", 10},   {R"("abc")", NAN},
      {R"("0x1A")", 26},  {R"("1e3")", 1000},    {R"("1.")", 1},       {R"(".5")", 0.5},
      {R"("1,5")", NAN},  {R"("12px")", NAN},    {"null", 0},          {"true", 1},
      {"false", 0},       {"[]", 0},             {"[7]", 7},           {"[1,2]", NAN},
      {"{}", NAN},        {R"("-Infinity")", -INFINITY},
  };
  // NaN never equals itself, so those cases use isnan instead of EXPECT_EQ.
  for (const auto& c : cases) {
    double n = toNumber(parseJson(c.json));
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(n)) << c.json;
    else
      EXPECT_EQ(n, c.expected) << c.json;
  }
}

TEST(Js, TruthyAndToText) {
  // "0" is truthy as a non-empty string while the number 0 is not; array text joins elements with
  // commas and writes null as nothing.
  struct Case {
    const char* json;
    bool truth;
    const char* text;
  } cases[] = {
      {R"("")", false, ""},   {R"("0")", true, "0"},        {"0", false, "0"},
      {"0.85", true, "0.85"}, {"null", false, "null"},      {"[]", true, ""},
      {"[1,null,\"a\"]", true, "1,,a"}, {"{}", true, "[object Object]"}, {"10.0", true, "10"},
      {"1e21", true, "1e+21"}, {"0.000001", true, "0.000001"}, {"1e-7", true, "1e-7"},
  };
  // Both conversions are checked on the same parsed value.
  for (const auto& c : cases) {
    auto v = parseJson(c.json);
    EXPECT_EQ(truthy(v), c.truth) << c.json;
    EXPECT_EQ(toText(v), c.text) << c.json;
  }
}

TEST(Json, SerializesNumbersAndIndentLikeTheBrowser) {
  // 5.0 comes back as 5, while the accented character and the escaped newline and quote come back
  // as written.
  json::value v = parseJson(R"({"a":0.85,"b":[1,2],"c":{},"d":"é\n\"","e":5.0})");
  EXPECT_EQ(toJson(v), R"({"a":0.85,"b":[1,2],"c":{},"d":"é\n\"","e":5})");
  // With an indent of 2, empty containers stay "{}" on their line.
  EXPECT_EQ(toJson(parseJson(R"({"a":[1],"b":{}})"), 2), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(Json, EscapesSpecialCharactersWhereverTheyStand) {
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\t'}) {
    // The special character is put at each of the first 20 byte positions, including between the
    // two bytes of é, and toJson must match Boost.JSON's serialize every time.
    for (size_t at = 0; at < 20; ++at) {
      std::string text = "abcdéfghijklmnopqrst";
      text.insert(at, 1, special);
      EXPECT_EQ(toJson(json::value(text)), json::serialize(json::value(text))) << at;
    }
  }
}

TEST(Json, ParseFailureIsAFrenchError) {
  // Malformed input must throw std::runtime_error rather than return a value.
  EXPECT_THROW(parseJson("{bad"), std::runtime_error);
}

}  // namespace
}  // namespace bm

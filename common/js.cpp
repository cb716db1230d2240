/*
 * Implements JavaScript's Number, Boolean and String conversions over Boost.JSON values, and the
 * number-to-text form that String(number) and JSON.stringify use. toNumber on a value dispatches
 * by kind and sends strings, and arrays after their text conversion, to the text parser. toText
 * sends doubles to formatNumber and joins arrays recursively, so the two toNumber overloads,
 * toText and formatNumber call one another. textMember and truthyMember wrap these conversions
 * around the member lookup from json.cpp. numberValue goes the other way, packing a double back
 * into a JSON value; nothing is kept between calls.
 */
#include "common/js.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace bm {

// Follows Number(string): text that trims to nothing gives 0, and "Infinity" is the only word
// accepted.
double toNumber(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (t == "Infinity" || t == "+Infinity") return std::numeric_limits<double>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  // A prefixed integer needs at least one digit after the prefix, so "0x" alone falls to the
  // decimal path and fails there; a sign before the prefix is not taken here, so "-0x10" also
  // gives NaN.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X' || t[1] == 'o' || t[1] == 'O' ||
                                      t[1] == 'b' || t[1] == 'B')) {
    int base = (t[1] == 'x' || t[1] == 'X') ? 16 : (t[1] == 'o' || t[1] == 'O') ? 8 : 2;
    double result = 0;
    for (size_t i = 2; i < t.size(); ++i) {
      int digit;
      char c = t[i];
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return nan;
      if (digit >= base) return nan;
      // Digits accumulate in a double, so very long values lose precision instead of overflowing:
      // "0x1F" gives 1·16+15 = 31, and "0b102" gives NaN at the digit 2.
      result = result * base + digit;
    }
    return result;
  }
  // Decimal literal: optional sign, digits with optional fraction, optional exponent; nothing else.
  size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  // Integral and fractional digits are counted together, so ".5" and "5." pass, but "." alone or
  // "+" gives NaN.
  size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return nan;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++expDigits;
    // An exponent marker needs digits after it: "1e" and "1e+" give NaN.
    if (expDigits == 0) return nan;
  }
  // Anything left over, such as "12px" or a space inside the number, makes the whole text NaN
  // rather than a leading value.
  if (i != t.size()) return nan;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is left for
  // from_chars to read.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  double result = 0;
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), result);
  // Text out of the double's range, such as "1e400", goes to strtod, which reads the plus sign
  // itself and gives Infinity for that example.
  if (ec == std::errc::result_out_of_range) return std::strtod(t.c_str(), nullptr);
  if (ec != std::errc() || ptr != t.data() + t.size()) return nan;
  return result;
}

// Arrays go through their text form, as in JavaScript: [] gives "" and so 0, [5] gives 5, and
// [1,2] gives "1,2" and so NaN.
double toNumber(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return 0;
    case json::kind::bool_: return value.get_bool() ? 1 : 0;
    case json::kind::int64: return static_cast<double>(value.get_int64());
    case json::kind::uint64: return static_cast<double>(value.get_uint64());
    case json::kind::double_: return value.get_double();
    case json::kind::string: return toNumber(std::string_view(value.get_string()));
    case json::kind::array: return toNumber(std::string_view(toText(value)));
    case json::kind::object: return std::numeric_limits<double>::quiet_NaN();
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// NaN, 0 and -0 (for which d != 0 is false) are false, as is the empty string; arrays and objects,
// even empty ones, are true through the default case.
bool truthy(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64: return value.get_int64() != 0;
    case json::kind::uint64: return value.get_uint64() != 0;
    case json::kind::double_: {
      double d = value.get_double();
      return d != 0 && !std::isnan(d);
    }
    case json::kind::string: return !value.get_string().empty();
    default: return true;
  }
}

std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // -0 compares equal to 0, so it also prints as "0", as String(-0) does.
  if (d == 0) return "0";
  // Whole numbers below 1e21 print in full with neither exponent nor fraction, e.g. 1e20 gives
  // 100000000000000000000.
  if (std::abs(d) < 1e21 && std::trunc(d) == d) {
    char buf[32];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, ptr);
  }
  char buf[64];
  double a = std::abs(d);
  if (a >= 1e-6 && a < 1e21) {
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    // Shortest fixed form may carry trailing digits of the shortest round-trip; compare with general.
    std::string fixed(buf, ptr);
    auto [p2, e2] = std::to_chars(buf, buf + sizeof buf, d);
    std::string shortest(buf, p2);
    // The general form picks fixed or scientific by length. When it picks scientific, as "1.5e-06"
    // for 0.0000015, the fixed "0.0000015" is returned instead, since JavaScript keeps plain
    // digits down to 1e-6.
    return shortest.find('e') == std::string::npos ? shortest : fixed;
  }
  // Only magnitudes below 1e-6, or from 1e21 up, reach this point.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, ptr);
  // JavaScript writes 1e+21 and 1e-7: no leading zeros in the exponent.
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  char sign = s[e + 1];
  // The exponent's digits after its sign, e.g. "07" from "1e-07"; stripping zeros always leaves at
  // least one digit.
  std::string exponent = s.substr(e + 2);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + sign + exponent;
}

std::string toText(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "true" : "false";
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: return formatNumber(value.get_double());
    case json::kind::string: return std::string(value.get_string());
    // Elements are joined with commas and null ones leave an empty slot, recursing into inner
    // arrays, so [1,null,[2,3]] gives "1,,2,3".
    case json::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& e : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!e.is_null()) out += toText(e);
      }
      return out;
    }
    case json::kind::object: return "[object Object]";
  }
  return "";
}

std::string textMember(const json::object& object, std::string_view key) {
  const json::value* v = member(object, key);
  // A member that is present but null gives the empty text, where toText alone would give "null".
  return v && !v->is_null() ? toText(*v) : std::string();
}

bool truthyMember(const json::object& object, std::string_view key) {
  const json::value* v = member(object, key);
  return v && truthy(*v);
}

// Only integral values within ±2^53, where every integer is exact, become int64: 3.0 becomes 3,
// while 2.5, NaN, the infinities and 2^53 itself stay doubles; -0 becomes the integer 0.
json::value numberValue(double number) {
  if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) < 9.007199254740992e15)
    return static_cast<std::int64_t>(number);
  return number;
}

}  // namespace bm

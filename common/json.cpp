/*
 * Parses JSON text through Boost.JSON and writes values back in the JSON.stringify style, with
 * lenient member lookups and a shallow merge for objects. toJson and appendJson both lead into the
 * recursive write, which handles each kind, hands strings and object keys to writeString and
 * finite doubles to formatNumber from js.cpp. Newlines and indentation are added only when indent
 * is non-zero. The escape table is built at compile time and is read by writeString for each byte
 * that its eight-byte fast scan does not skip.
 */
#include "common/json.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/js.h"

namespace bm {

json::value parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  // Nesting deeper than 512 levels is a parse error, and so ends in the exception below.
  options.max_depth = 512;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) throw std::runtime_error("JSON invalide : " + ec.message());
  return value;
}

namespace {

// Marks the bytes a JSON string must escape: control bytes 0x00 to 0x1F, the quote and the
// backslash; bytes from 0x7F up, UTF-8 sequences included, are copied unchanged.
struct EscapeTable {
  bool needed[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needed[c] = true;
    needed[static_cast<int>('"')] = needed[static_cast<int>('\\')] = true;
  }
};
constexpr EscapeTable escapes;

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the current run of characters that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Skip eight plain bytes at a time: no control character, quote or backslash among them.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy reads the eight bytes whatever their alignment.
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      // Sets a high bit for a byte below 0x20, a quote or a backslash, using the subtract-and-mask
      // test on w and on w xor each repeated character; & ~w drops bytes with their high bit set,
      // which never need escaping. A set bit only says the word holds such a byte, so the
      // byte-by-byte check takes over from i.
      std::uint64_t special = ((w - ones * 0x20) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & ~w & highs;
      if (special) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain bytes are not copied one at a time: they stay in the run from run to i and are
    // appended in one piece when an escape or the end is reached.
    if (!escapes.needed[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char digits[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

void write(std::string& out, const json::value& v, int indent, int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      // JSON has no NaN or Infinity, so non-finite numbers are written as null, as JSON.stringify
      // does.
      out += std::isfinite(d) ? formatNumber(d) : "null";
      break;
    }
    case json::kind::string: writeString(out, v.get_string()); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      // Empty arrays and objects stay on one line whatever the indent.
      if (a.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        // Each element gets its own line at indent·(depth+1) spaces and the closing bracket comes
        // back to indent·depth: with indent 2, {"a":[1]} becomes {, then "a": [ indented 2, then 1
        // indented 4, then ] indented 2, then } at the margin.
        if (indent) newline(out, indent, depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent) newline(out, indent, depth);
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) { out += "{}"; break; }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, depth + 1);
        writeString(out, kv.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        write(out, kv.value(), indent, depth + 1);
      }
      if (indent) newline(out, indent, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string toJson(const json::value& value, int indent) {
  std::string out;
  appendJson(out, value, indent);
  return out;
}

void appendJson(std::string& out, const json::value& value, int indent) { write(out, value, indent, 0); }

const json::value* member(const json::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

std::string stringMember(const json::object& object, std::string_view key, std::string_view fallback) {
  const json::value* v = member(object, key);
  // Unlike textMember, a number or any other non-string member is not converted: it gives the
  // fallback.
  if (!v || !v->is_string()) return std::string(fallback);
  return std::string(v->get_string());
}

std::string_view stringMemberView(const json::object& object, std::string_view key) {
  const json::value* v = member(object, key);
  // The view points into the object's own string storage.
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void overlay(json::object& target, const json::object& overlay) {
  // Assignment replaces a member whole, so nested objects are swapped rather than merged; members
  // only in target are kept, and new names are added.
  for (const auto& kv : overlay) target[kv.key()] = kv.value();
}

}  // namespace bm

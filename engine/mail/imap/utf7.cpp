/*
 * Converts IMAP folder names between UTF-8 and modified UTF-7. Encoding copies printable ASCII as
 * it is, writing "&" as "&-". Every other code point is gathered as UTF-16 units, and flushBase64
 * writes each such stretch as one "&...-" run. Decoding walks the wire text and turns each run
 * back through decodeRun. It returns the wire text unchanged as soon as any part is not
 * well-formed.
 */
#include "engine/mail/imap/utf7.h"

#include <optional>

#include "common/text.h"

namespace bm::mail::imap {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Position of c in kAlphabet, or -1 for any other byte; a -1 makes decodeRun reject the whole run.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

void flushBase64(std::string& out, const std::u16string& units) {
  out += '&';
  unsigned buffer = 0;
  int bits = 0;
  for (char16_t unit : units) {
    for (int shift = 8; shift >= 0; shift -= 8) {
      buffer = (buffer << 8) | ((unit >> shift) & 0xFF);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(buffer >> bits) & 0x3F];
      }
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  out += '-';
}

// Decodes one "&...-" run (without its delimiters) to UTF-8.
std::optional<std::string> decodeRun(std::string_view run) {
  std::u16string units;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : run) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units += static_cast<char16_t>((buffer >> bits) & 0xFFFF);
    }
  }
  // Only the encoder's zero padding may be left over: fewer than six bits, all zero. An empty run
  // is refused because "&-" alone stands for "&".
  if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0 || units.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // A high surrogate must be followed by a low one, and the pair becomes one code point above
    // U+FFFF; a lone low surrogate is refused.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    } else if (cp >= 0x20 && cp <= 0x7E) {
      return std::nullopt;  // printable ASCII must stand for itself
    }
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace

std::string encodeMailboxName(std::string_view utf8) {
  std::string out;
  std::u16string pending;
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = nextCodePoint(utf8, pos);
    // Printable ASCII closes any open run first, so each run holds only the characters between two
    // ASCII stretches.
    if (cp >= 0x20 && cp <= 0x7E) {
      if (!pending.empty()) {
        flushBase64(out, pending);
        pending.clear();
      }
      out += static_cast<char>(cp);
      if (cp == '&') out += '-';
      continue;
    }
    // Code points above U+FFFF are split into a surrogate pair, because the run carries UTF-16
    // units.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pending += static_cast<char16_t>(0xD800 + (cp >> 10));
      pending += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      pending += static_cast<char16_t>(cp);
    }
  }
  if (!pending.empty()) flushBase64(out, pending);
  return out;
}

std::string decodeMailboxName(std::string_view wire) {
  std::string out;
  size_t pos = 0;
  while (pos < wire.size()) {
    char c = wire[pos];
    if (c != '&') {
      // A byte of 0x80 or above cannot occur in modified UTF-7, so the name is taken to be text
      // already.
      if (static_cast<unsigned char>(c) >= 0x80) return std::string(wire);  // not modified UTF-7
      out += c;
      ++pos;
      continue;
    }
    size_t end = wire.find('-', pos + 1);
    if (end == std::string_view::npos) return std::string(wire);
    // An empty run, "&-", is the escaped "&" itself.
    if (end == pos + 1) {
      out += '&';
    } else {
      auto decoded = decodeRun(wire.substr(pos + 1, end - pos - 1));
      if (!decoded) return std::string(wire);
      out += *decoded;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace bm::mail::imap

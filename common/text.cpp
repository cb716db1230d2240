/*
 * UTF-8 helpers over byte strings, all built on one decoding rule, validSequence. nextCodePoint
 * uses it to decode, isValidUtf8 and toValidUtf8 use it to check and repair, and trimView, mapCase
 * and withoutControls decode through nextCodePoint. Invalid bytes never raise an error: they
 * decode as U+FFFD one byte at a time, so every decoding loop keeps advancing. Character counting
 * and slicing only tell lead bytes from continuation bytes, so they are exact on valid text. Case
 * mapping uses fixed ranges over a few alphabets, while splitting, joining and the ASCII helpers
 * work byte by byte.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bm {

namespace {
// Length of a valid UTF-8 sequence starting at `pos`, or 0 when the bytes there are not one.
size_t validSequence(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  size_t left = s.size() - pos;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 fall outside every range and give 0, because a two-byte form starting
  // with them could only hold an ASCII value.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && (b(pos + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (b(pos + 1) & 0xC0) != 0x80 || (b(pos + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(pos + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(pos + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (b(pos + 1) & 0xC0) != 0x80 || (b(pos + 2) & 0xC0) != 0x80 || (b(pos + 3) & 0xC0) != 0x80)
      return 0;
    // A 0xF0 lead needs a second byte of at least 0x90, or the value would fit in three bytes. A
    // 0xF4 lead needs a second byte below 0x90, so nothing above U+10FFFF passes.
    if (c == 0xF0 && b(pos + 1) < 0x90) return 0;
    if (c == 0xF4 && b(pos + 1) >= 0x90) return 0;
    return 4;
  }
  // Bare continuation bytes (0x80-0xBF) and 0xF5-0xFF start no sequence.
  return 0;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool isJsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0xA0 ||
         c == 0xFEFF || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works range by range: ASCII and a block of Latin-1 capitals move up by 32. Where capital and
// small letter sit side by side, the capital has one parity and its small letter is the next code
// point. Example: 0x100 is even and in the first pair range, so it becomes 0x101.
char32_t lowerOf(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The inverse of lowerOf, range for range. Example: 0x101 is odd in the first pair range and
// becomes 0x100. 0xFF is handled on its own because its capital lies outside Latin-1.
char32_t upperOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0xE0) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x101 && c <= 0x138 && c % 2 == 1) return c - 1;
  if (c >= 0x13A && c <= 0x149 && c % 2 == 0) return c - 1;
  if (c >= 0x14B && c <= 0x178 && c % 2 == 1) return c - 1;
  if (c >= 0x17A && c <= 0x17E && c % 2 == 0) return c - 1;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// ASCII bytes go through f without decoding. Other sequences are decoded, mapped and re-encoded,
// so invalid bytes come out as U+FFFD and the byte length may change.
template <typename F>
std::string mapCase(std::string_view text, F f) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++pos;
      continue;
    }
    appendUtf8(out, f(nextCodePoint(text, pos)));
  }
  return out;
}
}  // namespace

// Precondition: pos < text.size(). Example: the bytes C3 A9 give n = 2 and cp = (0x03 << 6) | 0x29
// = 0xE9, and pos moves by 2. An invalid byte gives 0xFFFD and moves pos by exactly one.
char32_t nextCodePoint(std::string_view text, size_t& pos) {
  size_t n = validSequence(text, pos);
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    default: cp = 0xFFFD; n = 1;
  }
  pos += n;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates have no UTF-8 form, so they are written as U+FFFD. Values above U+10FFFF also
    // become U+FFFD, through the recursive call below.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    appendUtf8(out, 0xFFFD);
  }
}

// Counts the bytes that are not continuation bytes, which equals the number of code points on
// valid text: C3 A9 21 counts 2.
size_t charCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if (!isContinuation(c)) ++n;
  return n;
}

std::string clipChars(std::string_view text, size_t maxChars) { return sliceChars(text, 0, maxChars); }

// The same step runs twice: it skips one lead byte and its continuation bytes per character, first
// to reach start, then to measure count characters. A start past the end gives an empty string,
// and count = npos takes the rest.
std::string sliceChars(std::string_view text, size_t start, size_t count) {
  size_t pos = 0, seen = 0;
  while (pos < text.size() && seen < start) {
    ++pos;
    while (pos < text.size() && isContinuation(static_cast<unsigned char>(text[pos]))) ++pos;
    ++seen;
  }
  size_t begin = pos;
  seen = 0;
  while (pos < text.size() && seen < count) {
    ++pos;
    while (pos < text.size() && isContinuation(static_cast<unsigned char>(text[pos]))) ++pos;
    ++seen;
  }
  return std::string(text.substr(begin, pos - begin));
}

bool isValidUtf8(std::string_view text) {
  const size_t size = text.size();
  for (size_t pos = 0; pos < size;) {
    // Mail text is mostly ASCII and every regular expression call checks its subject: pass over
    // eight ASCII bytes at a time, then over single ASCII bytes up to the next other one.
    std::uint64_t word;
    while (pos + sizeof word <= size) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      // A byte with its high bit set anywhere in the eight ends the fast pass. memcpy avoids an
      // unaligned load.
      if (word & 0x8080808080808080ULL) break;
      pos += sizeof word;
    }
    while (pos < size && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos >= size) break;
    size_t n = validSequence(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  // Valid text is copied as is. Otherwise each byte that starts no valid sequence becomes one
  // U+FFFD: C3 41 becomes U+FFFD then 'A'.
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t n = validSequence(text, pos);
    if (n == 0) {
      appendUtf8(out, 0xFFFD);
      ++pos;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view trimView(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t p = begin;
    // Front: skip code points while they are JavaScript white space.
    if (!isJsSpace(nextCodePoint(text, p))) break;
    begin = p;
  }
  size_t end = text.size();
  while (end > begin) {
    // Back: step from the end to the previous lead byte before decoding, since the last character
    // may span several bytes. The loop stops at begin, so text made only of spaces gives an empty
    // view.
    size_t start = end - 1;
    while (start > begin && isContinuation(static_cast<unsigned char>(text[start]))) --start;
    size_t p = start;
    if (!isJsSpace(nextCodePoint(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

std::string toLower(std::string_view text) { return mapCase(text, lowerOf); }
std::string toUpper(std::string_view text) { return mapCase(text, upperOf); }

// Only ASCII letters change; bytes of other UTF-8 characters are left alone.
std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool iequalsAscii(std::string_view a, std::string_view b) {
  // Sizes must match first, and only ASCII letters are folded, so accented capitals still differ
  // from their small letters.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  for (std::string_view item : list)
    if (item == value) return true;
  return false;
}

// Always returns at least one part: empty text gives one empty string, and "a,,b," gives a, empty,
// b, empty.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  auto lines = split(text, '\n');
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = nextCodePoint(text, pos);
    // Drops C0 controls, DEL and the C1 range. Filtering after decoding judges each code point,
    // not a byte inside a longer sequence.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace bm

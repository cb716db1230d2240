#pragma once
// UTF-8 text helpers. Lengths and positions count characters (code points), never bytes.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

size_t charCount(std::string_view text);
// The first `maxChars` characters of `text` (all of it when shorter).
std::string clipChars(std::string_view text, size_t maxChars);
// Characters [start, start + count) of `text`, like String.prototype.slice on code points.
std::string sliceChars(std::string_view text, size_t start, size_t count = std::string_view::npos);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD, so the text can go into
// JSON answers and UTF mode regular expressions.
std::string toValidUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// White space as String.prototype.trim sees it (ASCII white space, no-break space, BOM, line separators).
std::string trim(std::string_view text);
std::string_view trimView(std::string_view text);

// Lower and upper case for Latin, Greek and Cyrillic letters; other characters are kept.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string toLowerAscii(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool iequalsAscii(std::string_view a, std::string_view b);
// `value` is one of `list`.
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> list);

std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Splits at line feeds, each optionally preceded by a carriage return.
std::vector<std::string> splitLines(std::string_view text);

// The text without its control characters (line breaks and tabs included, C1 controls too): what
// may go into one header line or one header parameter. Invalid bytes become U+FFFD.
std::string withoutControls(std::string_view text);

// Appends the UTF-8 form of one code point.
void appendUtf8(std::string& out, char32_t codePoint);
// Decodes the code point at `pos`, advancing it; invalid bytes decode as U+FFFD, one byte each.
char32_t nextCodePoint(std::string_view text, size_t& pos);
}  // namespace bm

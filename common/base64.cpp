/*
 * Standard Base64. Encoding packs each 3 bytes into 24 bits and emits four 6-bit letters, then
 * pads the last 1 or 2 bytes with "==" or "=". Decoding feeds 6 bits per letter into a bit buffer,
 * emits each whole byte, skips white space and rejects any letter after padding.
 */
#include "common/base64.h"

#include <array>

namespace bm {

namespace {
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decodeTable() {
  std::array<signed char, 256> table{};
  // Every byte outside the alphabet maps to -1, which the decoder rejects.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
  return table;
}
constexpr auto DECODE = decodeTable();
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // This is ceil(n/3)*4; for example, 5 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two letters (12 bits) plus "==", and two bytes give three letters plus
  // "=".
  if (rest == 1) {
    unsigned n = byte(i) << 16;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = DECODE[static_cast<unsigned char>(c)];
    if (v < 0 || padding) return std::nullopt;
    // At most 13 bits are ever pending, so masking to 24 bits loses none of them.
    buffer = (buffer << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits & 0xFF);
    }
  }
  // Leftover bits under a byte are dropped; for example, "TWE" carries 18 bits, gives 2 bytes and
  // discards 2 bits.
  return out;
}

}  // namespace bm

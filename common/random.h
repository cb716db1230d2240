#pragma once
// Hexadecimal and the system's cryptographically secure random source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

std::string toHex(std::string_view bytes);  // lower case
std::optional<std::string> fromHex(std::string_view hex);

std::string randomBytes(size_t count);  // throws std::runtime_error when the source fails
std::string randomHex(size_t digits);
std::string randomUuid();  // version 4

std::string sha256(std::string_view data);  // raw 32 bytes
std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
// Compares in time that does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);
}  // namespace bm

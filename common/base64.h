#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace bm {

std::string base64Encode(std::string_view bytes);
// Ignores white space and tolerates missing padding; nothing when another character appears.
std::optional<std::string> base64Decode(std::string_view text);
}  // namespace bm

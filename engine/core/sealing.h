#pragma once
// Passwords sealed with AES-256-GCM under the engine key: "enc:" + Base64(IV ‖ tag ‖ ciphertext).
#include <optional>
#include <string>
#include <string_view>

namespace bm::core {

inline constexpr std::string_view SEALED_PREFIX = "enc:";

// The 32-byte key when `hex` is exactly 64 hexadecimal digits (either case), else nothing.
std::optional<std::string> sealingKey(std::string_view hex);

// A fresh random IV each time, so equal passwords never seal to equal texts.
std::string seal(std::string_view password, const std::string& key);

// The password in a stored value: a sealed value is opened and its tag verified; any other
// value is a password in clear and comes back unchanged. Throws with a French reason.
std::string openSealed(std::string_view stored, const std::optional<std::string>& key);
}  // namespace bm::core

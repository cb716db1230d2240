#pragma once
// Reading the engine's own JSON files without ever losing one that does not parse.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace bm::core {

// The object the file holds. Nothing when it is missing; when it cannot be parsed (or is not an
// object), it is moved aside as <name>.corrupt-<time>, logged once with `fallback` (what the engine
// works from instead), and nothing is returned.
std::optional<json::object> readObjectFile(const std::filesystem::path& file, std::string_view fallback);
}  // namespace bm::core

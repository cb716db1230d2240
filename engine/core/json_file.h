#pragma once
// Reading the engine's own JSON files without ever losing one that cannot be read or parsed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace bm::core {

struct StoredObject {
  std::optional<json::object> object;  // nothing: missing, unreadable or damaged
  // Set when an unreadable or damaged file could not be moved aside either: why it must never be
  // written over.
  std::string keep;
};

// The object the file holds. Nothing when it is missing. When it exists but cannot be read (rights,
// I/O), cannot be parsed or is not an object, it is moved aside as <name>.corrupt-<time> and logged
// once with `fallback` (what the engine works from instead); when even that fails, it stays where it
// is and `keep` says why.
StoredObject readObjectFile(const std::filesystem::path& file, std::string_view fallback);
}  // namespace bm::core

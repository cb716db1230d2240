#pragma once
// The zip archive the installer carries, and its extraction.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bm::installer {

// The archive built into the program.
std::string_view payloadArchive();

// One entry's bytes; nothing when the archive or the entry cannot be read.
std::optional<std::string> readEntry(std::string_view archive, const std::string& name);

// Unpacks every entry of `archive` into `folder` (created with its parents), in archive order.
// An entry whose name leads outside `folder` stops it with "chemin invalide dans l'archive : <name>";
// entries before it stay written. Throws std::runtime_error with a French text.
void extractArchive(std::string_view archive, const std::filesystem::path& folder);

// The French text of a C runtime error number (disk full, access refused, file in use...).
std::string systemErrorText(int error);

}  // namespace bm::installer

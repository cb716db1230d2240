#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

// A path from UTF-8 text (a plain std::string would be read in the ANSI code page on Windows).
std::filesystem::path pathFromUtf8(std::string_view text);

// The file's bytes, or nothing when it does not exist or cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Writes `content` to `<path>.tmp-<pid>` with `mode`, flushes it to disk and renames it over
// `path`, so readers see the old or the new file, never half of one. Throws std::system_error.
void writeFileAtomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);
// The same for content given in pieces, written one after the other.
void writeFileAtomic(const std::filesystem::path& path, const std::vector<std::string_view>& pieces,
                     unsigned mode = 0600);

// Flushes to disk whatever was written to an existing file, through any handle. Nothing when the
// file does not exist. Throws std::system_error.
void flushToDisk(const std::filesystem::path& path);

// Creates the folder and its parents with `mode` where missing. Throws std::system_error.
void ensureDir(const std::filesystem::path& dir, unsigned mode = 0700);

// Renames an unreadable file to `<path>.corrupt-<UTC stamp>` so the next write does not destroy it.
// Returns the new path, or nothing when the rename failed.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path);
}  // namespace bm

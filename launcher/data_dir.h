#pragma once
// The launcher's data directory and the engine key kept in it.
#include <filesystem>
#include <string>

namespace bm::launcher {

// %APPDATA%\BrindlemarkMail, else <user config folder>/brindlemarkmail, else ./brindlemarkmail-data.
std::filesystem::path defaultDataDir();

// The file's trimmed content when it has exactly 2n characters; otherwise n fresh random bytes
// written to it as 2n lowercase hex digits (mode 0600, no line end). The passwords sealed with a
// key would be lost with it: a file of the wrong length is moved aside first, and one that exists
// but cannot be read is never replaced (that throws). Throws too when no random bytes could be
// drawn or the file could not be written.
std::string secretFile(const std::filesystem::path& path, size_t n);

}  // namespace bm::launcher

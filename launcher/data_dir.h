#pragma once
// The launcher's data directory and the two secrets kept in it.
#include <filesystem>
#include <string>

namespace bm::launcher {

// %APPDATA%\BrindlemarkMail, else <user config folder>/brindlemarkmail, else ./brindlemarkmail-data.
std::filesystem::path defaultDataDir();

// What becomes of a secret file of the wrong length: replaced (the session token: a new one only
// asks the browser to come in again), or moved aside first (the engine key: the passwords sealed
// with it would be lost).
enum class WrongSecret { replace, keepAside };

// The file's trimmed content when it has exactly 2n characters; otherwise n fresh random bytes
// written to it as 2n lowercase hex digits (mode 0600, no line end). A file that exists but cannot
// be read is never replaced: that throws. Throws too when no random bytes could be drawn or the
// file could not be written.
std::string secretFile(const std::filesystem::path& path, size_t n, WrongSecret wrong = WrongSecret::replace);

}  // namespace bm::launcher

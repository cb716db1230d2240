#pragma once
// What the programs need from the operating system, behind one interface.
#include <filesystem>

namespace bm::platform {

// The running program's own file.
std::filesystem::path executablePath();

}  // namespace bm::platform

#pragma once
// The launcher's entry: start-up in its fixed order, the wait, and the orderly end.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bm::launcher {

// The engine to run: the image carried inside the launcher, or (test programs only) a program
// already on disk.
struct EngineSource {
  std::string_view image;
  std::filesystem::path program;
};

// args excludes the program name. Returns the exit status.
int runLauncher(const std::vector<std::string>& args, const EngineSource& engine);

// Start-up failure: logged, printed, shown in an error box; the process ends with status 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace bm::launcher

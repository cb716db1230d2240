#pragma once
// The launcher's entry: start-up in its fixed order, the wait, and the orderly end.
#include <string>
#include <string_view>
#include <vector>

namespace bm::launcher {

// args excludes the program name; `engineImage` is the engine program carried inside the launcher.
// Returns the exit status.
int runLauncher(const std::vector<std::string>& args, std::string_view engineImage);

// Start-up failure: logged, printed, shown in an error box; the process ends with status 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace bm::launcher

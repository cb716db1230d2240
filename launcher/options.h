#pragma once
// The launcher's command line: -port, -no-browser, -data, with one or two dashes, the value after
// "=" or as the next argument; parsing stops at the first argument that is not an option.
#include <optional>
#include <string>
#include <vector>

namespace bm::launcher {

struct Options {
  int port = 8765;
  bool portGiven = false;  // given on the command line, even when equal to the default
  bool noBrowser = false;
  std::string data;
};

// Parsing ended the program: the text for standard error and the exit status (0 for help).
struct OptionsExit {
  std::string message;
  int status;
};

// args excludes the program name. Throws OptionsExit.
Options parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace bm::launcher

#include "common/platform/program.h"

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/stdio.hpp>

#include <csignal>

#include <algorithm>
#include <system_error>

extern char** environ;

namespace bm::platform {

namespace bp = boost::process::v2;

namespace {
// The child's environment (the library's own initializer for it is not usable header-only).
struct Environment {
  std::vector<std::string> entries;
  std::vector<const char*> pointers;
  std::error_code on_setup(bp::posix::default_launcher& launcher, const bp::filesystem::path&, const char* const*) {
    for (const auto& e : entries) pointers.push_back(e.c_str());
    pointers.push_back(nullptr);
    launcher.env = pointers.data();
    return {};
  }
};

// Ignored signals survive exec: the child gets the default SIGPIPE back, so a pipeline in it
// (`yes | head`) ends quietly as it would from a shell.
struct DefaultPipeSignal {
  std::error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&, const char* const*) {
    ::signal(SIGPIPE, SIG_DFL);
    return {};
  }
};
}  // namespace

boost::process::v2::process startProgram(boost::asio::any_io_executor executor, std::string_view name,
                                         const std::vector<std::string>& args, ProgramPipes pipes,
                                         const std::vector<std::string>& withheld) {
  // A program that exits without reading its input must not end the engine with SIGPIPE.
  static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeSignalIgnored;
  auto program = bp::environment::find_executable(std::string(name));
  if (program.empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  Environment env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    if (std::find(withheld.begin(), withheld.end(), key) == withheld.end()) env.entries.emplace_back(entry);
  }
  return bp::process(executor, program, args, bp::process_stdio{pipes.in, pipes.out, pipes.err}, env,
                     DefaultPipeSignal{});
}

}  // namespace bm::platform

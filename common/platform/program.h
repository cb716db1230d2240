#pragma once
// Starting a helper program found on the search path, hidden, with its standard streams piped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/platform/process_v2.h"

namespace bm::platform {

struct ProgramPipes {
  boost::asio::writable_pipe& in;
  boost::asio::readable_pipe& out;
  boost::asio::readable_pipe& err;
};

// Starts `name` with `args`; every argument reaches the program unchanged, empty ones included
// (on Windows the program may be a command script, so it runs through the command interpreter
// with each argument quoted for it). The environment is the engine's without the variables named
// in `withheld`. Throws std::system_error: no_such_file_or_directory when `name` is not on the
// search path, the system's error when it cannot start.
boost::process::v2::process startProgram(boost::asio::any_io_executor executor, std::string_view name,
                                         const std::vector<std::string>& args, ProgramPipes pipes,
                                         const std::vector<std::string>& withheld);

}  // namespace bm::platform

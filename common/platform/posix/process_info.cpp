/*
 * Reads /proc/self/exe for the running executable's path, giving an empty path when the link
 * cannot be read.
 */
#include <unistd.h>

#include <system_error>

#include "common/platform/facilities.h"

namespace bm::platform {

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace bm::platform

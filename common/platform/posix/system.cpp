/*
 * Linux implementations of the platform queries and small system services, each a standalone
 * function with no state kept between calls. They report failure through nullopt, nullptr or an
 * error_code.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/platform/facilities.h"

namespace bm::platform {

const char* osName() { return "linux"; }
const char* executableSuffix() { return ""; }

std::vector<std::string> programArguments(int argc, char** argv) {
  // Drops argv[0]; with argc 0 the range is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void removeEnvironmentValue(const char* name) { ::unsetenv(name); }

void watchSessionEnd() {}

std::optional<std::filesystem::path> userConfigDir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset and falls back to $HOME/.config; with neither set the
  // result is nullopt.
  if (config && *config) return std::filesystem::path(config);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::FILE* openAppend(const std::filesystem::path& path) {
  // Mode 0600 limits the file to its owner, O_APPEND sends each write to the end, and O_CLOEXEC
  // keeps it out of spawned children.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  // A failed fdopen leaves the descriptor unowned, so it is closed here.
  if (!file) ::close(fd);
  return file;
}

std::vector<int> quitSignals() { return {SIGINT, SIGTERM}; }

std::optional<LoopbackListener> listenOnLoopback(int port, std::error_code& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error.assign(errno, std::system_category());
    return std::nullopt;
  }
  // Without it a restart could not bind while closed connections linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname below reads back the port actually bound.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error.assign(errno, std::system_category());
    ::close(fd);
    return std::nullopt;
  }
  return LoopbackListener{static_cast<std::uintptr_t>(fd), ntohs(address.sin_port)};
}

void releasePages(const void* data, std::size_t size) {
  long page = ::sysconf(_SC_PAGESIZE);
  auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down so only pages wholly inside the range are dropped: with
  // 4096-byte pages, data at 5000 and size 10000 gives first 8192 and last 12288, which is one
  // page.
  auto first = (start + page - 1) / page * page;
  auto last = (start + size) / page * page;
  // File-backed read-only pages: dropping them only means reading them again if ever touched.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace bm::platform

#include <winsock2.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "common/platform/facilities.h"

namespace bm::platform {

const char* osName() { return "windows"; }
const char* executableSuffix() { return ".exe"; }

std::optional<std::filesystem::path> userConfigDir() {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (appData && *appData) return std::filesystem::path(appData);
  return std::nullopt;
}

std::FILE* openAppend(const std::filesystem::path& path) {
  // "N": the handle is not inherited by child processes.
  return _wfopen(path.c_str(), L"abN");
}

std::vector<int> quitSignals() { return {SIGINT, SIGTERM, SIGBREAK}; }

void prepareListener(std::uintptr_t nativeSocket) {
  // Windows rebinds after TIME_WAIT by default; this keeps any other program off our port.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

void releasePages(const void* data, std::size_t size) {
  // Unlocking pages that were never locked takes them out of the working set.
  VirtualUnlock(const_cast<void*>(data), size);
}

}  // namespace bm::platform

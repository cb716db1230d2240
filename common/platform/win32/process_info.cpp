/*
 * Returns the running program's own path from GetModuleFileNameW, or an empty path when the call
 * fails.
 */
#include <windows.h>

#include "common/platform/facilities.h"

namespace bm::platform {

std::filesystem::path executablePath() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return n == 0 ? std::filesystem::path() : std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace bm::platform

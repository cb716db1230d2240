#include <winsock2.h>
#include <windows.h>

#include <shellapi.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/platform/facilities.h"
#include "common/platform/win32/text.h"

namespace bm::platform {

const char* osName() { return "windows"; }
const char* executableSuffix() { return ".exe"; }

std::vector<std::string> programArguments(int, char**) {
  // The C runtime's argv is in the ANSI code page, which cannot hold every name: read UTF-16.
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::optional<std::string> environmentValue(const char* name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (!value) return std::nullopt;
  return narrow(value);
}

void removeEnvironmentValue(const char* name) {
  std::wstring wname = widen(name);
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
}

namespace {
LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        std::raise(SIGTERM);
        // The system ends the process once this returns: give the orderly stop its time (the
        // process exits from the main thread before this sleep ends).
        Sleep(8000);
      }
      return 0;
    case WM_CLOSE:
      std::raise(SIGTERM);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}
}  // namespace

void watchSessionEnd() {
  std::thread([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"BrindlemarkMailSession";
    if (!RegisterClassW(&wc)) return;
    // A top-level window that is never shown: message-only windows do not hear the session's end.
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Brindlemark Mail", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (!window) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }).detach();
}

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

std::optional<LoopbackListener> listenOnLoopback(int port, std::error_code& error) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) {
    error.assign(WSASYSNOTREADY, std::system_category());
    return std::nullopt;
  }
  // Overlapped, as the loop's completion port needs, and kept out of child processes.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error.assign(WSAGetLastError(), std::system_category());
    return std::nullopt;
  }
  // Windows rebinds after TIME_WAIT by default; this keeps any other program off our port.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error.assign(WSAGetLastError(), std::system_category());
    closesocket(s);
    return std::nullopt;
  }
  return LoopbackListener{static_cast<std::uintptr_t>(s), ntohs(address.sin_port)};
}

void releasePages(const void* data, std::size_t size) {
  // Unlocking pages that were never locked takes them out of the working set.
  VirtualUnlock(const_cast<void*>(data), size);
}

}  // namespace bm::platform

#include <windows.h>

#include <cstdlib>

#include "common/platform/facilities.h"
#include "common/platform/win32/text.h"

namespace bm::platform {

namespace {

std::filesystem::path fromEnvironment(const wchar_t* name, const wchar_t* rest) {
  const wchar_t* value = _wgetenv(name);
  // An empty variable leaves a relative path, looked up from the current folder.
  return std::filesystem::path(value ? value : L"") / rest;
}

constexpr const char* RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

std::vector<std::filesystem::path> appWindowCandidates() {
  return {
      fromEnvironment(L"ProgramFiles(x86)", L"Microsoft\\Edge\\Application\\msedge.exe"),
      fromEnvironment(L"ProgramFiles", L"Microsoft\\Edge\\Application\\msedge.exe"),
      fromEnvironment(L"ProgramFiles", L"Google\\Chrome\\Application\\chrome.exe"),
      fromEnvironment(L"ProgramFiles(x86)", L"Google\\Chrome\\Application\\chrome.exe"),
      fromEnvironment(L"LOCALAPPDATA", L"Google\\Chrome\\Application\\chrome.exe"),
  };
}

ProcessLaunch defaultBrowserCommand(const std::string& address) {
  ProcessLaunch launch;
  launch.program = "rundll32";
  launch.args = {"url.dll,FileProtocolHandler", address};
  // rundll32 hands its show state to the browser it opens, so it must not be the hidden one.
  launch.hidden = false;
  return launch;
}

void setLoginStart(bool on, const std::filesystem::path& program) {
  ProcessLaunch launch;
  launch.program = "reg";
  if (on) {
    if (program.empty()) throw std::runtime_error("chemin du programme inconnu");
    launch.args = {"add", RUN_KEY, "/v", "BrindlemarkMail", "/t", "REG_SZ", "/d",
                 "\"" + narrow(program.wstring()) + "\" --no-browser", "/f"};
  } else {
    launch.args = {"delete", RUN_KEY, "/v", "BrindlemarkMail", "/f"};
  }
  runTool(launch);
}

int messageBox(const std::string& title, const std::string& text, BoxStyle style) {
  using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  static MessageBoxWFn box = [] {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    return user32 ? reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW"))) : nullptr;
  }();
  if (!box) return 0;
  // A text holding a NUL character cannot be passed, so it goes as absent.
  auto passable = [](const std::string& s) { return s.find('\0') == std::string::npos; };
  std::wstring wtext = widen(text), wtitle = widen(title);
  return box(nullptr, passable(text) ? wtext.c_str() : nullptr, passable(title) ? wtitle.c_str() : nullptr, style);
}

void showErrorBox(const std::string& text) { messageBox("Brindlemark Mail", text, boxError); }

}  // namespace bm::platform

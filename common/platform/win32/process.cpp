/*
 * Starts child processes through CreateProcessW and wraps each in a WinProcess. startProcess
 * builds a sorted environment block from ours plus the launch's variables. It points the standard
 * handles at a pipe, NUL or an appended log file, and limits inheritance to exactly those handles
 * with a handle-list attribute. Temporary handles sit in Handle owners that close them once the
 * child holds its copies; only the pipe's write end moves into the WinProcess. runTool starts a
 * process, waits for it and throws its error text when the result is not ok.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <vector>

#include "common/platform/facilities.h"
#include "common/platform/win32/text.h"

namespace bm::platform {

namespace {

// Ordinal and case-blind, as Windows matches variable names: "Path" equals "PATH".
bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with the launch's variables added or replaced, sorted as CreateProcessW expects.
std::wstring environmentBlock(const ProcessLaunch& launch) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is NUL-terminated entries ended by an empty one; each step skips one entry and its
    // terminator.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  auto nameOf = [](const std::wstring& kv) {
    auto eq = kv.find(L'=', 1);  // names such as "=C:" start with '='
    return kv.substr(0, eq);
  };
  for (const auto& [name, value] : launch.env) {
    std::wstring wname = widen(name);
    // Every existing entry of that name is removed first, whatever its case, so the child never
    // sees two; a later launch entry of the same name replaces an earlier one.
    std::erase_if(vars, [&](const std::wstring& kv) { return sameName(nameOf(kv), wname); });
    vars.push_back(wname + L"=" + widen(value));
  }
  std::sort(vars.begin(), vars.end(), [&](const std::wstring& a, const std::wstring& b) {
    std::wstring na = nameOf(a), nb = nameOf(b);
    return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(), static_cast<int>(nb.size()),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& kv : vars) {
    out += kv;
    out += L'\0';
  }
  // This NUL ends the block after the last entry's own terminator.
  out += L'\0';
  return out;
}

// Owns one handle; null and INVALID_HANDLE_VALUE, which CreateFileW returns on failure, both count
// as empty. release hands the handle on so the destructor leaves it open.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE r = h;
    h = nullptr;
    return r;
  }
};

// input_ is atomic so that closeInput and the destructor, whichever threads call them, close the
// pipe's write end at most once.
class WinProcess : public Process {
 public:
  WinProcess(HANDLE process, DWORD pid, HANDLE input) : process_(process), pid_(pid), input_(input) {}
  ~WinProcess() override {
    closeInput();
    CloseHandle(process_);
  }

  long pid() const override { return static_cast<long>(pid_); }

  void closeInput() override {
    HANDLE h = input_.exchange(nullptr);
    if (h) CloseHandle(h);
  }

  ExitResult wait() override {
    ExitResult result;
    DWORD code = 0;
    // A failed wait or exit-code query gives -1 and the system's text; exit code 3 gives code 3
    // and "exit status 3"; zero leaves the result as constructed.
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code)) {
      result.code = -1;
      result.text = "wait: " + errorText(GetLastError());
    } else if (code != 0) {
      result.code = static_cast<int>(code);
      result.text = "exit status " + std::to_string(code);
    }
    ended_ = true;
    return result;
  }

  bool ended() const override { return ended_; }

  void kill() override { TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
  DWORD pid_;
  std::atomic<HANDLE> input_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::unique_ptr<Process> startProcess(const ProcessLaunch& launch) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle inputRead, inputWrite, input, output;
  if (launch.inputPipe) {
    if (!CreatePipe(&inputRead.h, &inputWrite.h, &inherit, 0))
      throw ProcessError(ProcessError::pipe, "pipe: " + errorText(GetLastError()));
    // Our end must not reach the child, or the pipe would stay open after closeInput and the child
    // would never read end of file.
    SetHandleInformation(inputWrite.h, HANDLE_FLAG_INHERIT, 0);
  }
  bool redirect = launch.inputPipe || launch.hidden || launch.discardOutput || !launch.output.empty();
  if (redirect) {
    if (!launch.inputPipe)
      input.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    // discardOutput wins over a path; the file is created if absent and written at its end.
    if (!launch.output.empty() && !launch.discardOutput)
      output.h = CreateFileW(launch.output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // When no file was asked for, or opening it failed, output and errors go to NUL.
    if (!output.h || output.h == INVALID_HANDLE_VALUE)
      output.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<HANDLE> inherited;
  if (redirect) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = launch.inputPipe ? inputRead.h : input.h;
    si.StartupInfo.hStdOutput = output.h;
    si.StartupInfo.hStdError = output.h;
    for (HANDLE h : {si.StartupInfo.hStdInput, output.h})
      if (h && h != INVALID_HANDLE_VALUE) inherited.push_back(h);
  }
  if (launch.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  // Only the standard handles are inherited, never our sockets or files.
  SIZE_T attrSize = 0;
  // This call only reports the size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   (inherited.empty() ||
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                              inherited.size() * sizeof(HANDLE), nullptr, nullptr));
  // Inheritance is switched on only together with this list, so without it the child inherits
  // nothing.
  if (haveAttrs && !inherited.empty()) si.lpAttributeList = attrs;

  // For example, program C:\x.exe with args "a b" and c gives: C:\x.exe "a b" c.
  std::wstring commandLine = quoteArgument(launch.program.wstring());
  for (const auto& arg : launch.args) commandLine += L" " + quoteArgument(widen(arg));
  std::wstring env = environmentBlock(launch);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (launch.hidden) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, si.lpAttributeList != nullptr, flags,
                           env.data(), launch.workDir.empty() ? nullptr : launch.workDir.c_str(), &si.StartupInfo, &pi);
  // Read before DeleteProcThreadAttributeList can change it.
  DWORD error = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  if (!ok) throw ProcessError(ProcessError::start, launch.program.string() + ": " + errorText(error));
  // The child's thread handle is not needed.
  CloseHandle(pi.hThread);
  // inputWrite moves into the result; the other Handles close our copies of the child's ends on
  // return.
  return std::make_unique<WinProcess>(pi.hProcess, pi.dwProcessId, inputWrite.release());
}

void runTool(const ProcessLaunch& launch) {
  auto result = startProcess(launch)->wait();
  if (!result.ok()) throw std::runtime_error(result.text);
}

}  // namespace bm::platform

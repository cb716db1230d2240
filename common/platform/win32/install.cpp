#include "common/platform/install.h"

#include <windows.h>

#include <vector>

#include "common/platform/facilities.h"
#include "common/platform/win32/text.h"
#include "common/text.h"

namespace bm::platform {

namespace {

constexpr const char* UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrindlemarkMail";

// A tool of the system folder by its full path: a bare name would also be looked up beside the
// installer (often the downloads folder), where anyone's "powershell.exe" could wait.
std::filesystem::path systemProgram(const wchar_t* relative) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32") / relative;
  return std::filesystem::path(std::wstring(system, n)) / relative;
}

std::filesystem::path fromEnvironment(const char* name) {
  auto value = environmentValue(name);
  return value ? std::filesystem::path(widen(*value)) : std::filesystem::path();
}

// A path inside a PowerShell single-quoted string.
std::string psQuote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : narrow(path.wstring())) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Runs a tool hidden and waits; its output and error go to a temporary file read back here.
std::pair<ExitResult, std::string> runCollecting(ProcessLaunch launch) {
  wchar_t dir[MAX_PATH + 1], file[MAX_PATH + 1];
  std::filesystem::path output;
  if (GetTempPathW(MAX_PATH + 1, dir) && GetTempFileNameW(dir, L"bms", 0, file)) output = file;
  launch.output = output;
  ExitResult result;
  try {
    result = startProcess(launch)->wait();
  } catch (const std::exception& e) {
    result.code = -1;
    result.text = e.what();
  }
  std::string text;
  if (!output.empty()) {
    if (FILE* f = _wfopen(output.c_str(), L"rb")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 65536) text.append(buffer, n);
      fclose(f);
    }
    DeleteFileW(output.c_str());
  }
  return {result, text};
}

void reg(std::vector<std::string> args) {
  ProcessLaunch launch;
  launch.program = systemProgram(L"reg.exe");
  launch.args = std::move(args);
  launch.discardOutput = true;
  try {
    startProcess(launch)->wait();
  } catch (const std::exception&) {
    // ignored: the entry is a convenience of the system's settings
  }
}

}  // namespace

InstallPlaces installPlaces() {
  InstallPlaces places;
  std::filesystem::path local = fromEnvironment("LOCALAPPDATA");
  if (local.empty()) local = fromEnvironment("USERPROFILE") / L"AppData" / L"Local";
  places.program = local / L"Programs" / L"Brindlemark Mail";
  places.menu = fromEnvironment("APPDATA") / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs";
  places.desktop = fromEnvironment("USERPROFILE") / L"Desktop";
  places.data = fromEnvironment("APPDATA") / L"BrindlemarkMail";
  return places;
}

std::string shortcutFileName() { return "Brindlemark Mail.lnk"; }

void endRunningLaunchers(const std::filesystem::path&) {
  ProcessLaunch launch;
  launch.program = systemProgram(L"taskkill.exe");
  // The launcher alone: its engine ends by itself when the launcher's pipe closes (and Wine's
  // taskkill refuses /T).
  launch.args = {"/F", "/IM", "BrindlemarkMail.exe"};
  launch.discardOutput = true;
  try {
    startProcess(launch)->wait();
  } catch (const std::exception&) {
    // none running, or taskkill missing: nothing to end
  }
  // The system releases the ended programs' files a moment after they end.
  Sleep(500);
}

void makeShortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                  const std::filesystem::path& workDir) {
  std::error_code ignored;
  std::filesystem::create_directories(shortcut.parent_path(), ignored);
  std::string script = "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + psQuote(shortcut) + ");" +
                       "$s.TargetPath=" + psQuote(target) + ";$s.WorkingDirectory=" + psQuote(workDir) +
                       ";$s.IconLocation=" + psQuote(target) + ";" + "$s.Description='Brindlemark Mail';$s.Save()";
  ProcessLaunch launch;
  launch.program = systemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  launch.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
  auto [result, output] = runCollecting(launch);
  if (!result.ok()) throw std::runtime_error(result.text + " : " + trim(output));
  // A tool that says it did but made nothing (a policy may cut a script short) failed all the same.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(shortcut, ec))
    throw std::runtime_error("le raccourci n'a pas été créé" + (trim(output).empty() ? "" : " : " + trim(output)));
}

void registerInstall(const std::filesystem::path& installFolder, const std::string& version) {
  const std::string folder = narrow(installFolder.wstring());
  const std::string uninstaller = "\"" + narrow((installFolder / L"Uninstall.exe").wstring()) + "\"";
  const std::pair<const char*, std::pair<const char*, std::string>> values[] = {
      {"DisplayName", {"REG_SZ", "Brindlemark Mail"}},
      {"DisplayVersion", {"REG_SZ", version}},
      {"Publisher", {"REG_SZ", "Brindlemark"}},
      {"InstallLocation", {"REG_SZ", folder}},
      {"DisplayIcon", {"REG_SZ", narrow((installFolder / L"BrindlemarkMail.exe").wstring())}},
      {"UninstallString", {"REG_SZ", uninstaller}},
      {"QuietUninstallString", {"REG_SZ", uninstaller + " /S"}},
      {"NoModify", {"REG_DWORD", "1"}},
      {"NoRepair", {"REG_DWORD", "1"}},
  };
  for (const auto& [name, typed] : values)
    reg({"add", UNINSTALL_KEY, "/v", name, "/t", typed.first, "/d", typed.second, "/f"});
}

void unregisterInstall() {
  ProcessLaunch launch;
  launch.program = systemProgram(L"reg.exe");
  launch.args = {"delete", UNINSTALL_KEY, "/f"};
  launch.discardOutput = true;
  try {
    startProcess(launch)->wait();
  } catch (const std::exception&) {
    // ignored: an entry already gone is what is wanted
  }
}

void removeInstallFolderLater(const std::filesystem::path& installFolder) {
  // cmd reads its own quoting after /c, so the line goes to it as written, not quoted again.
  // A second between tries, for half a minute: the uninstaller's file stays busy until it has
  // ended, and a file an antivirus is reading stays a moment longer.
  const auto cmd = systemProgram(L"cmd.exe");
  const std::wstring folder = L"\"" + installFolder.wstring() + L"\"";
  std::wstring line = L"cmd /c for /l %i in (1,1,30) do @if exist " + folder + L" (ping -n 2 127.0.0.1 >nul & rmdir /s /q " +
                      folder + L" 2>nul)";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Started in the system folder, so the folder being removed is no process's current folder.
  const auto workDir = cmd.parent_path();
  if (CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, workDir.c_str(), &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace bm::platform

#include "common/platform/install.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/platform/posix/desktop_entry.h"
#include "common/text.h"

namespace bm::platform {

namespace {

std::filesystem::path home() {
  auto value = environmentValue("HOME");
  return value ? std::filesystem::path(*value) : std::filesystem::path();
}

std::filesystem::path dataHome() {
  auto value = environmentValue("XDG_DATA_HOME");
  if (value && !value->empty()) return *value;
  return home() / ".local" / "share";
}

// The folder `xdg-user-dir DESKTOP` names, else ~/Desktop.
std::filesystem::path desktopFolder() {
  std::filesystem::path answer;
  char name[] = "/tmp/bm-desktop-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd >= 0) {
    ::close(fd);
    ProcessLaunch launch;
    launch.program = "xdg-user-dir";
    launch.args = {"DESKTOP"};
    launch.output = name;
    try {
      if (startProcess(launch)->wait().ok()) {
        if (auto text = readFile(name)) answer = trim(*text);
      }
    } catch (const std::exception&) {
      // no xdg-user-dir: the usual folder
    }
    std::filesystem::remove(name);
  }
  return answer.empty() ? home() / "Desktop" : answer;
}

// Escapes of a desktop entry's plain string value.
std::string entryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<pid_t> launchersIn(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  const std::string prefix = (folder / "").string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError).string();
    if (linkError || exe.rfind(prefix, 0) != 0) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid()) found.push_back(pid);  // the uninstaller itself lives there too
  }
  return found;
}

}  // namespace

InstallPlaces installPlaces() {
  InstallPlaces places;
  places.program = dataHome() / "brindlemarkmail";
  places.menu = dataHome() / "applications";
  places.desktop = desktopFolder();
  auto config = userConfigDir();
  places.data = config ? *config / "brindlemarkmail" : std::filesystem::path("brindlemarkmail-data");
  return places;
}

std::string shortcutFileName() { return "brindlemarkmail.desktop"; }

void endRunningLaunchers(const std::filesystem::path& installFolder) {
  // Only programs started from this installation: others of the same name are not ours to end.
  // The engine ends by itself when its launcher's lifeline closes.
  for (pid_t pid : launchersIn(installFolder)) ::kill(pid, SIGTERM);
  for (int i = 0; i < 30 && !launchersIn(installFolder).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t pid : launchersIn(installFolder)) ::kill(pid, SIGKILL);
}

void makeShortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                  const std::filesystem::path& workDir) {
  std::error_code ignored;
  std::filesystem::create_directories(shortcut.parent_path(), ignored);
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindlemark Mail\n"
      "Comment=Brindlemark Mail\n"
      "Exec=" + execArgument(target.string()) + "\n"
      "Path=" + entryValue(workDir.string()) + "\n"
      "Terminal=false\n"
      "Categories=Network;Email;\n";
  try {
    writeFileAtomic(shortcut, text, 0755);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

// The menu entry is what the desktop lists; there is no other register.
void registerInstall(const std::filesystem::path&, const std::string&) {}
void unregisterInstall() {}

void removeInstallFolderLater(const std::filesystem::path& installFolder) {
  // A running program's file can be removed at once here.
  std::error_code ignored;
  std::filesystem::remove_all(installFolder, ignored);
}

}  // namespace bm::platform

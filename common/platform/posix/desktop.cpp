#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/text.h"

namespace bm::platform {

namespace {

std::optional<std::filesystem::path> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path autostartEntry() {
  auto config = userConfigDir();
  if (!config) throw std::runtime_error("dossier de configuration de l'utilisateur inconnu");
  return *config / "autostart" / "BrindlemarkMail.desktop";
}

// A quoted argument of a desktop entry's Exec key: quotes, then the key's own string escapes.
std::string execArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::vector<std::filesystem::path> appWindowCandidates() {
  std::vector<std::filesystem::path> found;
  for (const char* name : {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
                           "chromium", "chromium-browser"}) {
    if (auto path = findInPath(name)) found.push_back(*path);
  }
  return found;
}

ProcessLaunch defaultBrowserCommand(const std::string& address) {
  ProcessLaunch launch;
  launch.program = "xdg-open";
  launch.args = {address};
  launch.hidden = false;
  return launch;
}

void setLoginStart(bool on, const std::filesystem::path& program) {
  auto entry = autostartEntry();
  if (!on) {
    std::error_code ec;
    if (!std::filesystem::remove(entry, ec)) {
      throw std::runtime_error(ec ? ec.message() : "entrée de démarrage absente : " + entry.string());
    }
    return;
  }
  if (program.empty()) throw std::runtime_error("chemin du programme inconnu");
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindlemark Mail\n"
      "Exec=" + execArgument(program.string()) + " --no-browser\n"
      "X-GNOME-Autostart-enabled=true\n";
  ensureDir(entry.parent_path(), 0700);
  writeFileAtomic(entry, text, 0600);
}

void showErrorBox(const std::string& text) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool display = (x && *x) || (wayland && *wayland);
  if (display && findInPath("zenity")) {
    ProcessLaunch launch;
    launch.program = "zenity";
    launch.args = {"--error", "--no-markup", "--title=Brindlemark Mail", "--text=" + text};
    launch.discardOutput = true;
    try {
      startProcess(launch)->wait();
      return;
    } catch (const std::exception&) {
      // fall back to standard error
    }
  }
  std::cerr << "Brindlemark Mail — " << text << std::endl;
}

}  // namespace bm::platform

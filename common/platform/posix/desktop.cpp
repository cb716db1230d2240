/*
 * Provides the Linux desktop side of the platform interface: finding browsers, opening addresses,
 * starting the program at login and showing message boxes. findInPath walks PATH for executables
 * and serves both the browser list and the check for zenity. autostartEntry places the login entry
 * under the user's configuration folder. Message boxes go through zenity when the environment
 * names a graphical display; otherwise they go to standard error, and questions are answered on
 * the terminal.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/platform/posix/desktop_entry.h"
#include "common/text.h"

namespace bm::platform {

namespace {

std::optional<std::filesystem::path> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    // Empty PATH entries are skipped rather than read as the current folder, and the first
    // executable that is not a folder is returned.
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

}  // namespace

std::vector<std::filesystem::path> appWindowCandidates() {
  std::vector<std::filesystem::path> found;
  // Each name is looked up on its own, so several of them may be found; the order of this list is
  // the preference order.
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
    // remove gives false without an error code when the entry is absent, so turning login start
    // off when it was not on throws as well.
    if (!std::filesystem::remove(entry, ec)) {
      throw std::runtime_error(ec ? ec.message() : "entrée de démarrage absente : " + entry.string());
    }
    return;
  }
  if (program.empty()) throw std::runtime_error("chemin du programme inconnu");
  // The program path goes into Exec quoted and escaped, so a path with spaces, quotes or $ still
  // runs, followed by --no-browser.
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindlemark Mail\n"
      "Exec=" + execArgument(program.string()) + " --no-browser\n"
      "X-GNOME-Autostart-enabled=true\n";
  ensureDir(entry.parent_path(), 0700);
  writeFileAtomic(entry, text, 0600);
}

int messageBox(const std::string& title, const std::string& text, BoxStyle style) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool display = (x && *x) || (wayland && *wayland);
  // A non-empty display variable and zenity on PATH are both needed; otherwise the text goes to
  // standard error.
  if (display && findInPath("zenity")) {
    ProcessLaunch launch;
    launch.program = "zenity";
    const char* kind = style == boxQuestion ? "--question" : style == boxError ? "--error" : "--info";
    launch.args = {kind, "--no-markup", "--title=" + title, "--text=" + text};
    launch.discardOutput = true;
    // Any non-zero exit status, the user's No included, reads as 0; only a failure to start zenity
    // falls back to the terminal.
    try {
      // zenity ends with status 0 for Yes (or OK).
      return startProcess(launch)->wait().ok() ? boxYes : 0;
    } catch (const std::exception&) {
      // fall back to the terminal
    }
  }
  std::cerr << title << " — " << text << std::endl;
  // Information and error boxes need no answer, and a question without a terminal on standard
  // input is taken as No.
  if (style != boxQuestion) return 0;
  if (!::isatty(STDIN_FILENO)) return 0;
  std::cerr << "[o/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  // Answers are compared after trimming and lowering, so " Oui " gives boxYes; anything else, the
  // empty line included, is No.
  answer = toLower(trim(answer));
  return answer == "o" || answer == "oui" || answer == "y" || answer == "yes" ? boxYes : 0;
}

void showErrorBox(const std::string& text) { messageBox("Brindlemark Mail", text, boxError); }

}  // namespace bm::platform

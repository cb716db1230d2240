#pragma once
// What the installer and the uninstaller ask of the system: where a per-user installation goes,
// its shortcuts, its entry in the list of installed programs, and ending running copies.
#include <filesystem>
#include <string>

namespace bm::platform {

struct InstallPlaces {
  std::filesystem::path program;  // the install folder
  std::filesystem::path menu;     // where the menu shortcut goes
  std::filesystem::path desktop;  // the user's desktop folder
  std::filesystem::path data;     // the launcher's default data folder
};
InstallPlaces installPlaces();

// File name of a shortcut in the menu and desktop folders.
std::string shortcutFileName();

// Ends every running launcher of the installation in `installFolder` and its children (the
// engine among them); the result is ignored.
void endRunningLaunchers(const std::filesystem::path& installFolder);

// Makes a shortcut that starts `target` in `workDir`, with its icon. Throws std::runtime_error
// with the failure and what the tool said.
void makeShortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                  const std::filesystem::path& workDir);

// Adds the installation to, or takes it from, the user's list of installed programs; failures
// are ignored.
void registerInstall(const std::filesystem::path& installFolder, const std::string& version);
void unregisterInstall();

// Removes the install folder once this program (which may run from inside it) has ended.
void removeInstallFolderLater(const std::filesystem::path& installFolder);

}  // namespace bm::platform

#include "installer/setup.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/text.h"
#include "installer/payload.h"

namespace bm::installer {

namespace {

constexpr const char* TITLE = "Brindlemark Mail";

bool ask(bool silent, const std::string& text, const char* title = TITLE) {
  return silent || platform::messageBox(title, text, platform::boxQuestion) == platform::boxYes;
}

void showError(const std::string& text) { platform::messageBox(TITLE, text, platform::boxError); }

std::string errorText(const std::error_code& ec) {
  return ec.category() == std::generic_category() ? systemErrorText(ec.value()) : ec.message();
}

void copyFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("lecture de " + source.string() + " impossible");
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(target.string() + " : " + systemErrorText(errno ? errno : EACCES));
  out << in.rdbuf();
  out.close();
  if (!out || in.bad()) throw std::runtime_error(target.string() + " : " + systemErrorText(errno ? errno : EIO));
  std::error_code ignored;
  std::filesystem::permissions(target, std::filesystem::perms(0755), ignored);
}

// Moves every file of `staged` over its place in `folder`; other files of `folder` stay.
void moveInto(const std::filesystem::path& staged, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("création du dossier " + folder.string() + " impossible (" + errorText(ec) + ")");
  std::filesystem::recursive_directory_iterator it(staged, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto target = folder / std::filesystem::relative(it->path(), staged);
    if (it->is_directory()) {
      std::filesystem::create_directories(target, ec);
      continue;
    }
    // A program that was just ended may hold its file a moment longer.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::filesystem::rename(it->path(), target, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (ec) throw std::runtime_error(target.filename().string() + " : " + errorText(ec));
  }
  if (ec) throw std::runtime_error(folder.string() + " : " + errorText(ec));
}

}  // namespace

Mode parseMode(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Mode mode;
  for (const auto& arg : args) {
    const std::string a = toLowerAscii(arg);
    if (a == "/s" || a == "--silent") mode.silent = true;
    if (a == "/uninstall" || a == "--uninstall") mode.uninstall = true;
  }
  if (toLowerAscii(program.filename().string()).find("uninstall") != std::string::npos) mode.uninstall = true;
  return mode;
}

void install(bool silent, std::string_view archive, const platform::InstallPlaces& places,
             const std::filesystem::path& self, const std::string& version) {
  const auto& folder = places.program;
  const std::string terms = readEntry(archive, "LICENSE").value_or("");
  if (!ask(silent, terms + "\n\nAcceptez-vous ces conditions ?", "Licence")) return;
  if (!ask(silent, "Installer Brindlemark Mail " + version + " dans :\n" + folder.string() +
                       "\n\n(aucun droit administrateur requis)"))
    return;

  platform::endRunningLaunchers(folder);

  // Everything is unpacked beside the install folder first: a full disk or a refused write
  // half-way leaves an earlier installation as it was, and registers nothing.
  const bool fresh = !std::filesystem::exists(folder);
  std::filesystem::path staging = folder;
  staging += ".partial";
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  const std::string uninstallerName = std::string("Uninstall") + platform::executableSuffix();
  try {
    extractArchive(archive, staging);
  } catch (const std::exception& e) {
    std::filesystem::remove_all(staging, ignored);
    showError(std::string("Installation impossible : ") + e.what());
    return;
  }
  try {
    copyFile(self, staging / uninstallerName);
  } catch (const std::exception& e) {
    std::filesystem::remove_all(staging, ignored);
    showError(std::string("Copie du désinstallateur impossible : ") + e.what());
    return;
  }
  try {
    moveInto(staging, folder);
    std::filesystem::remove_all(staging, ignored);
  } catch (const std::exception& e) {
    std::filesystem::remove_all(staging, ignored);
    if (fresh) std::filesystem::remove_all(folder, ignored);
    showError(std::string("Installation impossible : ") + e.what());
    return;
  }

  const auto launcher = folder / (std::string("BrindlemarkMail") + platform::executableSuffix());
  const std::string shortcut = platform::shortcutFileName();
  try {
    platform::makeShortcut(places.menu / shortcut, launcher, folder);
  } catch (const std::exception& e) {
    showError(std::string("Raccourci du menu Démarrer impossible : ") + e.what());
    return;
  }
  if (ask(silent, "Ajouter un raccourci sur le Bureau ?")) {
    try {
      platform::makeShortcut(places.desktop / shortcut, launcher, folder);
    } catch (const std::exception&) {
      // the menu entry is enough to start it
    }
  }
  platform::registerInstall(folder, version);
  if (silent) return;

  if (ask(false, "Installer aussi le modèle d'analyse local (Ollama + Qwen) ?\n\n"
                 "Il trie vos mails sur ce PC sans rien envoyer à Internet. Téléchargement de plusieurs Go "
                 "au premier lancement, avec une barre de progression ; vous pourrez aussi le faire plus "
                 "tard dans le menu « Modèles d'analyse ».")) {
    try {
      ensureDir(places.data, 0700);
      writeFileAtomic(places.data / "setup-ai.flag", "1", 0600);
    } catch (const std::exception&) {
      // the setup stays available from the interface
    }
  }
  if (ask(false, "Brindlemark Mail est installé.\n\nLe lancer maintenant ?")) {
    platform::ProcessLaunch launch;
    launch.program = launcher;
    launch.workDir = folder;
    launch.hidden = false;
    try {
      platform::startProcess(launch);
    } catch (const std::exception&) {
      // it can be started from its shortcut
    }
  }
}

void uninstall(bool silent, const platform::InstallPlaces& places) {
  if (!ask(silent, "Désinstaller Brindlemark Mail ?")) return;
  platform::endRunningLaunchers(places.program);
  const bool removeData =
      !silent && ask(false, "Supprimer aussi vos données (comptes mail enregistrés, mails indexés, réglages) ?\n\n" +
                                places.data.string() + "\n\nNon = elles sont conservées pour une réinstallation.");
  std::error_code ignored;
  for (const auto& folder : {places.menu, places.desktop})
    std::filesystem::remove(folder / platform::shortcutFileName(), ignored);
  platform::unregisterInstall();
  if (removeData) std::filesystem::remove_all(places.data, ignored);
  platform::removeInstallFolderLater(places.program);
  if (!silent) platform::messageBox(TITLE, "Brindlemark Mail a été désinstallé.", platform::boxInformation);
}

}  // namespace bm::installer

/*
 * Runs the installer's install and uninstall dialogs. install shows the license, asks for
 * confirmation, ends running launchers, unpacks the archive into "<folder>.partial", adds a copy
 * of the running program as the uninstaller, then renames each staged file into the install
 * folder; only after that are shortcuts made and the install registered. uninstall removes the
 * shortcuts, the registration and the login start, optionally the data, and schedules the folder's
 * removal last. Questions go through ask, which in silent mode answers yes without showing a box.
 */
#include "installer/setup.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/text.h"
#include "installer/payload.h"

namespace bm::installer {

namespace {

constexpr const char* TITLE = "Brindlemark Mail";

// In silent mode every question counts as yes; callers pass false where a question must be shown.
bool ask(bool silent, const std::string& text, const char* title = TITLE) {
  return silent || platform::messageBox(title, text, platform::boxQuestion) == platform::boxYes;
}

void showError(const std::string& text) { platform::messageBox(TITLE, text, platform::boxError); }

// Errors of the generic category get the French text; those of other categories keep their library
// message.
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
  // close flushes the output, and in.bad() catches a read error of the source during the copy.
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
  // An error from the iterator stops the loop and is thrown after it.
  for (; !ec && it != end; it.increment(ec)) {
    // The staged layout is mirrored: "<staged>/sub/f" goes to "<folder>/sub/f".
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
    // Files moved before this one stay in `folder`.
    if (ec) throw std::runtime_error(target.filename().string() + " : " + errorText(ec));
  }
  if (ec) throw std::runtime_error(folder.string() + " : " + errorText(ec));
}

}  // namespace

// Example: "Line one\nline two\n\n1. item\n2. item" gives "Line one line two\n\n1. item\n2. item".
std::string flowingParagraphs(std::string_view text) {
  std::string out;
  bool paragraphStart = true;
  for (std::string_view line : split(text, '\n')) {
    // Lines ending in CRLF lose the carriage return before trimming.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view words = trimView(line);
    if (words.empty()) {
      // Several blank lines in a row give one paragraph break, and blank lines at the start give
      // none.
      if (!out.empty() && !paragraphStart) out += "\n\n";
      paragraphStart = true;
      continue;
    }
    // A numbered item starts its own line; a line that goes on the one before is indented.
    const size_t digits = words.find_first_not_of("0123456789");
    // The digits must start the line and be followed directly by '.', so "12 items" and a line
    // "42" are ordinary text.
    const bool item = digits > 0 && digits != std::string_view::npos && words[digits] == '.';
    if (!paragraphStart) out += item ? "\n" : " ";
    out += words;
    paragraphStart = false;
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

Mode parseMode(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Mode mode;
  for (const auto& arg : args) {
    const std::string a = toLowerAscii(arg);
    if (a == "/s" || a == "--silent") mode.silent = true;
    if (a == "/uninstall" || a == "--uninstall") mode.uninstall = true;
  }
  // The check ignores case, so the "Uninstall" copy made at install time always uninstalls.
  if (toLowerAscii(program.filename().string()).find("uninstall") != std::string::npos) mode.uninstall = true;
  return mode;
}

void install(bool silent, std::string_view archive, const platform::InstallPlaces& places,
             const std::filesystem::path& self, const std::string& version) {
  const auto& folder = places.program;
  // A missing or unreadable LICENSE entry leaves the terms empty; the question is still asked.
  const std::string terms = flowingParagraphs(readEntry(archive, "LICENSE").value_or(""));
  if (!ask(silent, terms + "\n\nAcceptez-vous ces conditions ?", "Licence")) return;
  const auto launcher = folder / (std::string("BrindlemarkMail") + platform::executableSuffix());
  // An existing launcher only changes the wording of the questions and the final box.
  const bool update = std::filesystem::exists(launcher);
  if (!ask(silent, (update ? "Mettre à jour Brindlemark Mail (version " + version + ") dans :\n"
                           : "Installer Brindlemark Mail " + version + " dans :\n") +
                       folder.string() +
                       (update ? "\n\nLa version installée est remplacée ; vos comptes, vos mails et vos réglages "
                                 "sont gardés."
                               : "") +
                       "\n\n(aucun droit administrateur requis)"))
    return;

  // Running launchers are ended before any file of theirs is replaced.
  platform::endRunningLaunchers(folder);

  // Everything is unpacked beside the install folder first: a full disk or a refused write
  // half-way leaves an earlier installation as it was, and registers nothing.
  const bool fresh = !std::filesystem::exists(folder);
  std::filesystem::path staging = folder;
  staging += ".partial";
  std::error_code ignored;
  // Leftovers of an earlier aborted run are cleared so they are never moved in.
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
    // Under this name the copy is started in uninstall mode by parseMode.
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

  // A shortcut that cannot be made (a policy may block the tool) costs the user a way in, not the
  // installation: the program is in place, so it is registered, and the box says what is missing.
  const std::string shortcut = platform::shortcutFileName();
  std::vector<std::string> missing;
  try {
    platform::makeShortcut(places.menu / shortcut, launcher, folder);
  } catch (const std::exception& e) {
    missing.push_back(std::string("Raccourci du menu Démarrer impossible : ") + e.what());
  }
  // In silent mode the desktop shortcut is always made.
  if (ask(silent, "Ajouter un raccourci sur le Bureau ?")) {
    try {
      platform::makeShortcut(places.desktop / shortcut, launcher, folder);
    } catch (const std::exception& e) {
      missing.push_back(std::string("Raccourci du Bureau impossible : ") + e.what());
    }
  }
  // Registration happens even when a shortcut is missing.
  platform::registerInstall(folder, version);
  if (!missing.empty())
    showError(join(missing, "\n\n") + "\n\nBrindlemark Mail est " + (update ? "mis à jour" : "installé") +
              " ; il se lance depuis :\n" + launcher.string());
  // A silent install ends here: no local-model question and no launch.
  if (silent) return;

  if (ask(false, "Installer aussi le modèle d'analyse local (Ollama + Qwen) ?\n\n"
                 "Il trie vos mails sur ce PC sans rien envoyer à Internet. Téléchargement de plusieurs Go "
                 "au premier lancement, avec une barre de progression ; vous pourrez aussi le faire plus "
                 "tard dans le menu « Modèles d'analyse ».")) {
    try {
      // A failure to write the marker is ignored.
      ensureDir(places.data, 0700);
      writeFileAtomic(places.data / "setup-ai.flag", "1", 0600);
    } catch (const std::exception&) {
      // the setup stays available from the interface
    }
  }
  if (ask(false, std::string("Brindlemark Mail est ") + (update ? "mis à jour" : "installé") +
                     ".\n\nLe lancer maintenant ?")) {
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
  // A silent uninstall never removes the data; only an explicit yes in the box does.
  const bool removeData =
      !silent && ask(false, "Supprimer aussi vos données (comptes mail enregistrés, mails indexés, réglages) ?\n\n" +
                                places.data.string() + "\n\nNon = elles sont conservées pour une réinstallation.");
  std::error_code ignored;
  // A shortcut already gone is ignored.
  for (const auto& folder : {places.menu, places.desktop})
    std::filesystem::remove(folder / platform::shortcutFileName(), ignored);
  platform::unregisterInstall();
  try {
    platform::setLoginStart(false, {});
  } catch (const std::exception&) {
    // never set, or already gone
  }
  if (removeData) std::filesystem::remove_all(places.data, ignored);
  if (!silent) platform::messageBox(TITLE, "Brindlemark Mail a été désinstallé.", platform::boxInformation);
  // Last: while a box is open this program's file, inside the folder, cannot be removed.
  platform::removeInstallFolderLater(places.program);
}

}  // namespace bm::installer

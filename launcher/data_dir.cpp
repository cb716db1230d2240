/*
 * Chooses the launcher's data folder and loads or creates the key file kept in it.
 */
#include "launcher/data_dir.h"

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/random.h"
#include "common/text.h"
#include "launcher/log_ring.h"

namespace bm::launcher {

std::filesystem::path defaultDataDir() {
  auto appData = platform::environmentValue("APPDATA");
  // An empty APPDATA counts as unset.
  if (appData && !appData->empty()) return pathFromUtf8(*appData) / "BrindlemarkMail";
  if (auto config = platform::userConfigDir()) return *config / "brindlemarkmail";
  // A relative path, resolved against the working folder.
  return "brindlemarkmail-data";
}

std::string secretFile(const std::filesystem::path& path, size_t n) {
  auto content = readFile(path);
  std::error_code ec;
  // Only an entry that does not exist gets a new key; any other entry that cannot be read,
  // including a dangling link, stops here.
  if (!content && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
    throw std::runtime_error(path.filename().string() + " existe mais ne peut pas être lu (" +
                             (ec ? ec.message() : std::string("lecture impossible")) +
                             ") : fichier laissé intact, corrigez ses droits puis relancez");
  if (content) {
    std::string text = trim(*content);
    // With n = 32, exactly 64 characters are needed; the digits themselves are not checked.
    if (text.size() == 2 * n) return text;
    auto aside = moveAside(path);
    if (!aside)
      throw std::runtime_error(path.filename().string() + " invalide et impossible à mettre de côté : fichier laissé intact");
    logf("{} invalide ({} caractères au lieu de {}) : gardé sous {}, nouvelle clé créée", path.filename().string(),
         text.size(), 2 * n, aside->filename().string());
  }
  std::string digits = randomHex(2 * n);
  writeFileAtomic(path, digits, 0600);
  return digits;
}

}  // namespace bm::launcher

/*
 * Reads one of the engine's JSON files as an object. A missing file gives nothing. Any other
 * failure is logged, and the file is moved aside when possible, or else left in place with the
 * reason returned in `keep`.
 */
#include "engine/core/json_file.h"

#include "common/files.h"
#include "engine/core/log.h"

namespace bm::core {

StoredObject readObjectFile(const std::filesystem::path& file, std::string_view fallback) {
  auto text = readFile(file);
  std::string problem;
  if (!text) {
    std::error_code ec;
    // symlink_status is used so a dangling link counts as present but unreadable, not as missing.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return {};
    problem = "lecture impossible";
  } else {
    try {
      json::value stored = parseJson(*text);
      if (stored.is_object()) return {std::move(stored.get_object()), {}};
      problem = "le fichier ne contient pas un objet";
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  std::string name = file.filename().string();
  // Once moved aside, an empty result lets the caller write a new file.
  if (auto aside = moveAside(file)) {
    log("warn", "moteur",
        name + " illisible (" + problem + ") : " + std::string(fallback) + ", ancien fichier gardé sous " +
            aside->filename().string());
    return {};
  }
  std::string keep = name + " illisible (" + problem + ") : fichier laissé intact";
  log("error", "moteur", keep + ", " + std::string(fallback) + " sans enregistrement");
  return {std::nullopt, keep};
}

}  // namespace bm::core

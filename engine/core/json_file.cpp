#include "engine/core/json_file.h"

#include "common/files.h"
#include "engine/core/log.h"

namespace bm::core {

std::optional<json::object> readObjectFile(const std::filesystem::path& file, std::string_view fallback) {
  auto text = readFile(file);
  if (!text) return std::nullopt;
  try {
    json::value stored = parseJson(*text);
    if (!stored.is_object()) throw std::runtime_error("le fichier ne contient pas un objet");
    return std::move(stored.get_object());
  } catch (const std::exception& e) {
    auto aside = moveAside(file);
    log("warn", "moteur",
        file.filename().string() + " illisible (" + e.what() + ") : " + std::string(fallback) +
            (aside ? ", ancien fichier gardé sous " + aside->filename().string() : std::string()));
    return std::nullopt;
  }
}

}  // namespace bm::core

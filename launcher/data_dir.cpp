#include "launcher/data_dir.h"

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/random.h"
#include "common/text.h"

namespace bm::launcher {

std::filesystem::path defaultDataDir() {
  auto appData = platform::environmentValue("APPDATA");
  if (appData && !appData->empty()) return pathFromUtf8(*appData) / "BrindlemarkMail";
  if (auto config = platform::userConfigDir()) return *config / "brindlemarkmail";
  return "brindlemarkmail-data";
}

std::string secretFile(const std::filesystem::path& path, size_t n) {
  if (auto content = readFile(path)) {
    std::string text = trim(*content);
    if (text.size() == 2 * n) return text;
  }
  std::string digits = randomHex(2 * n);
  writeFileAtomic(path, digits, 0600);
  return digits;
}

}  // namespace bm::launcher

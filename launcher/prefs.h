#pragma once
// The launcher's preferences (launcher.json) and its four local endpoints.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "launcher/answers.h"

namespace bm::launcher {

struct Prefs {
  std::string theme = "tokyo";
  bool mono = false;
  bool openAtStart = true;
  bool appWindow = true;
  bool autostart = false;
  std::int64_t port = 8765;
};

json::object toJsonValue(const Prefs& prefs);
// launcher.json: one member a line, two-space indent, no line end after the closing brace.
std::string prefsFileText(const Prefs& prefs);
// Defaults, overlaid with the file's members of the right type (names in any case). Never fails.
Prefs loadPrefs(const std::filesystem::path& path);

class RouteTable;

class AppState {
 public:
  using SetAutostart = std::function<void(bool)>;

  AppState(std::filesystem::path dataDir, Prefs prefs, int port, int wantedPort, SetAutostart setAutostart);

  // Adds GET /_state, PUT /_prefs, POST /_ai-setup-done and GET /_logs.
  void registerRoutes(RouteTable& routes);

  Response state();
  Response putPrefs(std::string_view body);
  Response aiSetupDone();
  Response logs(std::string_view since);

  std::filesystem::path prefsPath() const { return dataDir_ / "launcher.json"; }
  std::filesystem::path aiFlag() const { return dataDir_ / "setup-ai.flag"; }

 private:
  std::filesystem::path dataDir_;
  int port_;
  int wantedPort_;
  SetAutostart setAutostart_;
  std::mutex mu_;  // guards prefs_, held through a whole save
  Prefs prefs_;
};

}  // namespace bm::launcher

#pragma once
// The engine's settings: one schema that gives every setting's defaults and its form, and the
// file mail.json that holds the user's values.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace bm::core {

class Settings {
 public:
  explicit Settings(std::filesystem::path dataDir);

  // The ordered schema: {group, key, label, type, options?, default, help?} per setting.
  static const json::array& schema();

  // Every schema key with its value, plus unknown keys found in the file. Loaded once.
  const json::object& load();
  // Converts the schema keys of `patch` by their type, writes the file and returns the new settings.
  // Throws (and changes nothing) when a "json" text does not parse or the file cannot be written.
  const json::object& save(const json::object& patch);
  // {values, schema} with secrets replaced by "" and "<key>Set" flags: the only form that leaves the engine.
  json::object publicView();
  // Appends `value` to the list setting `key` unless it is already there.
  void addToList(std::string_view key, std::string_view value);

  // Typed reads of the current settings.
  double number(std::string_view key);
  bool flag(std::string_view key);
  std::string text(std::string_view key);
  std::vector<std::string> list(std::string_view key);
  const json::value& value(std::string_view key);

 private:
  std::filesystem::path file_;
  std::optional<json::object> current_;
  std::string keep_;  // why mail.json must not be written over (unreadable and not movable)
};

}  // namespace bm::core

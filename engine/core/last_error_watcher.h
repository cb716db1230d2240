#pragma once
// Turns the mail service's last error into one log record per change.
#include <functional>
#include <optional>
#include <string>

#include "engine/core/async.h"

namespace bm::core {

class LastErrorWatcher {
 public:
  static constexpr std::chrono::seconds INTERVAL{2};

  // Logs `current` (level "error", source "service") when it is not empty and differs from the
  // text seen at the previous check; then remembers it, empty or not.
  void observe(const std::optional<std::string>& current);
  // Checks every INTERVAL for the life of the engine.
  Task<> run(std::function<std::optional<std::string>()> read);

 private:
  std::string seen_;
};

}  // namespace bm::core

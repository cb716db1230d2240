/*
 * Polls `read` every INTERVAL and logs its text once per change. An empty or absent value resets
 * seen_, so the same error returning after a clear is logged again.
 */
#include "engine/core/last_error_watcher.h"

#include "engine/core/log.h"

namespace bm::core {

void LastErrorWatcher::observe(const std::optional<std::string>& current) {
  std::string now = current.value_or("");
  if (!now.empty() && now != seen_) log("error", "service", now);
  seen_ = std::move(now);
}

Task<> LastErrorWatcher::run(std::function<std::optional<std::string>()> read) {
  while (true) {
    co_await sleepFor(INTERVAL);
    observe(read());
  }
}

}  // namespace bm::core

#pragma once
// The launcher's logger: one line per message to mail.log, and the last 500 as records that the
// interface's log page reads.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"

namespace bm::launcher {

struct LogLine {
  std::int64_t id;
  std::string at;
  std::string level;
  std::string source;
  std::string msg;
};

json::object toJsonValue(const LogLine& line);

// "error", "warn" or "info", guessed from the French words of the message.
std::string levelOf(std::string_view msg);

class LogRing {
 public:
  static constexpr size_t MAX = 500;

  // One logger line becomes one record; its date prefix, when present, is dropped.
  void write(std::string_view bytes);
  // Copies of the records newer than `id`, oldest first.
  std::vector<LogLine> since(std::int64_t id) const;

 private:
  mutable std::mutex mu_;
  std::deque<LogLine> lines_;
  std::int64_t next_ = 1;
};

// The process-wide ring.
LogRing& logRing();

// Until openLogFile, messages go to standard error; afterwards to mail.log (when it opened) and
// the ring. Returns whether the file opened.
bool openLogFile(const std::filesystem::path& path);
void closeLogFile();

void logMessage(std::string_view msg);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace bm::launcher

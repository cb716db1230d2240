#include "launcher/log_ring.h"

#include <cstdio>
#include <mutex>

#include "common/platform/facilities.h"
#include "common/text.h"
#include "common/time.h"

namespace bm::launcher {

namespace {

constexpr size_t PREFIX = 20;  // "2026/10/26 22:01:22 "

// The logger's prefix "2026/10/26 22:01:22 " from the local ISO time "2026-10-26T22:01:22+01:00".
std::string linePrefix(const std::string& iso) {
  std::string prefix = iso.substr(0, 19) + " ";
  prefix[4] = prefix[7] = '/';
  prefix[10] = ' ';
  return prefix;
}

enum class Output { standardError, file, ringOnly };
// One whole line at a time, to the file and the ring in the same order; nothing after the close.
std::mutex logMu;
Output output = Output::standardError;  // guarded by logMu
std::FILE* logFile = nullptr;           // guarded by logMu

}  // namespace

json::object toJsonValue(const LogLine& line) {
  return {{"id", line.id}, {"at", line.at}, {"level", line.level}, {"source", line.source}, {"msg", line.msg}};
}

std::string levelOf(std::string_view msg) {
  std::string lower = toLower(msg);
  for (const char* word : {"impossible", "erreur", "introuvable", "boucle"})
    if (lower.find(word) != std::string::npos) return "error";
  for (const char* word : {"relance", "arrêté ("})
    if (lower.find(word) != std::string::npos) return "warn";
  return "info";
}

void LogRing::write(std::string_view bytes) {
  std::string_view text = trimView(bytes);
  if (text.size() > PREFIX && text[4] == '/' && text[10] == ' ') text.remove_prefix(PREFIX);
  LogLine line{0, isoLocal(nowMs()), levelOf(text), "lanceur", std::string(text)};
  std::lock_guard lock(mu_);
  line.id = next_++;
  lines_.push_back(std::move(line));
  if (lines_.size() > MAX) lines_.pop_front();
}

std::vector<LogLine> LogRing::since(std::int64_t id) const {
  std::lock_guard lock(mu_);
  std::vector<LogLine> out;
  // Ids are consecutive, so the first newer record is found by arithmetic.
  if (lines_.empty() || id >= lines_.back().id) return out;
  std::int64_t first = lines_.front().id;
  size_t skip = id < first ? 0 : static_cast<size_t>(id - first + 1);
  out.assign(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
  return out;
}

LogRing& logRing() {
  static LogRing ring;
  return ring;
}

bool openLogFile(const std::filesystem::path& path) {
  std::FILE* file = platform::openAppend(path);
  std::lock_guard lock(logMu);
  logFile = file;
  output = file ? Output::file : Output::ringOnly;
  return file != nullptr;
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  output = Output::ringOnly;
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

void logMessage(std::string_view msg) {
  std::lock_guard lock(logMu);
  std::string line = linePrefix(isoLocal(nowMs()));
  line += msg;
  if (line.back() != '\n') line += '\n';
  switch (output) {
    case Output::standardError:
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    case Output::file:
      // A line the file refused reaches the ring neither.
      if (std::fwrite(line.data(), 1, line.size(), logFile) != line.size() || std::fflush(logFile) != 0) return;
      break;
    case Output::ringOnly:
      break;
  }
  logRing().write(line);
}

}  // namespace bm::launcher

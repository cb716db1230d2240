/*
 * Holds the engine's in-memory log and notice rings, both bounded, with ids that only increase so
 * clients can ask for records after the last id they saw. The log and console functions write into
 * the single log ring, and the console ones also print.
 */
#include "engine/core/log.h"

#include <cstdio>

#include "common/text.h"
#include "common/time.h"

namespace bm::core {

// An unknown level has rank 0, so a record with an unknown level shows only when the minimum level
// is also unknown or empty.
int levelRank(std::string_view level) {
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 0;
}

void LogRing::log(std::string_view level, std::string_view source, std::string_view msg) {
  // Ids keep increasing even after clear. The message is clipped to MAX_CHARS and made valid
  // UTF-8.
  records_.push_back({nextId_++, isoNow(), std::string(level), std::string(source),
                      toValidUtf8(clipChars(msg, MAX_CHARS))});
  // Once the ring is full, the oldest record is dropped.
  if (records_.size() > MAX) records_.pop_front();
}

json::array LogRing::since(std::int64_t id, std::string_view minLevel) const {
  int rank = levelRank(minLevel);
  json::array out;
  for (const auto& r : records_) {
    // Returns ids strictly greater than `id`: since(0, "warn") returns every held warn and error
    // record.
    if (r.id <= id || levelRank(r.level) < rank) continue;
    out.push_back(json::object{{"id", r.id}, {"at", r.at}, {"level", r.level}, {"source", r.source}, {"msg", r.msg}});
  }
  return out;
}

void LogRing::clear() { records_.clear(); }

void NoticeRing::notify(std::string_view title, std::string_view body) {
  std::string cut = toValidUtf8(clipChars(body, BODY_CHARS));
  // Each notice is also logged, with its clipped body.
  engineLog().log("info", "notification", std::string(title) + " — " + cut);
  notices_.push_back({nextId_++, isoNow(), toValidUtf8(title), cut});
  if (notices_.size() > MAX) notices_.pop_front();
}

json::array NoticeRing::since(std::int64_t id) const {
  json::array out;
  for (const auto& n : notices_) {
    if (n.id <= id) continue;
    out.push_back(json::object{{"id", n.id}, {"at", n.at}, {"title", n.title}, {"body", n.body}});
  }
  return out;
}

LogRing& engineLog() {
  static LogRing ring;
  return ring;
}

NoticeRing& engineNotices() {
  static NoticeRing ring;
  return ring;
}

void log(std::string_view level, std::string_view source, std::string_view msg) {
  engineLog().log(level, source, msg);
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

}  // namespace bm::core

namespace bm::console {
namespace {
// Flushes after each line so console output is not held in a buffer.
void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
}  // namespace

void info(std::string_view text) {
  print(stdout, text);
  core::log("info", "moteur", text);
}
void warn(std::string_view text) {
  print(stderr, text);
  core::log("warn", "moteur", text);
}
void error(std::string_view text) {
  print(stderr, text);
  core::log("error", "moteur", text);
}
void uncaught(const std::exception_ptr& e) { error(core::errorText(e)); }
void raw(std::string_view line) { print(stdout, line); }
}  // namespace bm::console

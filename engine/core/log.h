#pragma once
// The engine's two in-memory rings: log records and notices, both polled by the interface.
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>

#include "common/json.h"

namespace bm::core {

struct LogRecord {
  std::int64_t id;
  std::string at;
  std::string level;
  std::string source;
  std::string msg;
};

struct Notice {
  std::int64_t id;
  std::string at;
  std::string title;
  std::string body;
};

// "debug" 0, "info" 1, "warn" 2, "error" 3; anything else counts as "debug".
int levelRank(std::string_view level);

class LogRing {
 public:
  static constexpr size_t MAX = 2000;
  static constexpr size_t MAX_CHARS = 2000;

  void log(std::string_view level, std::string_view source, std::string_view msg);
  json::array since(std::int64_t id, std::string_view minLevel = "debug") const;
  void clear();
  const std::deque<LogRecord>& records() const { return records_; }

 private:
  std::deque<LogRecord> records_;
  std::int64_t nextId_ = 1;
};

class NoticeRing {
 public:
  static constexpr size_t MAX = 100;
  static constexpr size_t BODY_CHARS = 140;

  // Logs "<title> — <body>" (source "notification"), then records the notice.
  void notify(std::string_view title, std::string_view body);
  json::array since(std::int64_t id) const;

 private:
  std::deque<Notice> notices_;
  std::int64_t nextId_ = 1;
};

LogRing& engineLog();
NoticeRing& engineNotices();

// Shorthand for engineLog().log(...).
void log(std::string_view level, std::string_view source, std::string_view msg);
// The text an error is logged with.
std::string errorText(const std::exception_ptr& error);

}  // namespace bm::core

// The engine's console: every print goes through here, to standard output or error and to the
// log ring with source "moteur".
namespace bm::console {
void info(std::string_view text);
void warn(std::string_view text);
void error(std::string_view text);
// An error nobody waited for: printed and logged, and the engine goes on.
void uncaught(const std::exception_ptr& error);
// The ready line and other machine-read output: printed only.
void raw(std::string_view line);
}  // namespace bm::console

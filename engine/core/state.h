#pragma once
// Everything the engine learns about mail, held in memory as one JSON object and kept in
// state.json. Changes are made in place on get() and followed by touch(), or by touchMessage()
// when they are known to stay within one triage record.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "engine/core/async.h"

namespace bm::core {

class State {
 public:
  static constexpr std::chrono::milliseconds WRITE_DELAY{300};

  State(Executor executor, std::filesystem::path dataDir);
  ~State();

  static json::object emptyState();

  json::object& get();
  // Schedules one write 300 ms after the first change of a burst. Anything may have changed.
  void touch();
  // As touch(), for a change to the triage record `id` and to keys outside `messages` only.
  // Each write serialises again only the records so marked, so a state of many thousands of
  // records is written without stalling the loop.
  void touchMessage(std::string_view id);
  // As touch(), for a change to keys outside `messages` only.
  void touchOutsideMessages();
  // Writes now and waits until the file is on disk. Throws when the write fails.
  void flush();
  // Waits, without holding up the loop, until a write holding every change made so far is on
  // disk. Callers that arrive while a write runs share the next one. Throws when it fails.
  Task<> durable();
  // Empties the state and writes it at once.
  void reset();
  // Whether a write is scheduled and not yet started.
  bool writeScheduled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::core

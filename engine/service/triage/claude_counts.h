#pragma once
// How many times Claude analysed a mail: in all, per UTC day for the 90 latest days.
#include <cstddef>
#include <cstdint>

#include "engine/core/store.h"

namespace bm::service {

inline constexpr std::size_t CLAUDE_DAYS = 90;

struct ClaudeStats {
  std::int64_t total = 0;
  std::int64_t today = 0;
  std::int64_t week = 0;  // today and the six days before
};

// Counts one analysis.
void countClaude(core::Store& store);
ClaudeStats claudeStats(core::Db& db);

}  // namespace bm::service

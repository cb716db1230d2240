/*
 * Counts Claude analyses in the store: countClaude adds one to the total and to the key for
 * today's date, then saves; claudeStats reads the same counters back as total, today and a
 * seven-day sum.
 */
#include "engine/service/triage/claude_counts.h"

#include "common/time.h"
#include "engine/core/store_keys.h"

namespace bm::service {

void countClaude(core::Store& store) {
  core::Db& db = store.write();
  core::ClaudeCounters counters = core::keys::claudeCounters(db);
  ++counters.analyses;
  ++counters.byDay[isoNow().substr(0, 10)];
  while (counters.byDay.size() > CLAUDE_DAYS) counters.byDay.erase(counters.byDay.begin());
  core::keys::saveClaudeCounters(db, counters);
}

ClaudeStats claudeStats(core::Db& db) {
  core::ClaudeCounters counters = core::keys::claudeCounters(db);
  ClaudeStats out;
  out.total = counters.analyses;
  const std::int64_t now = nowMs();
  const std::string today = isoUtc(now).substr(0, 10);
  for (const auto& [day, n] : counters.byDay) {
    if (day == today) out.today = n;
    auto at = parseIso(day);
    if (at && now - *at < 7LL * 24 * 3600 * 1000) out.week += n;
  }
  return out;
}

}  // namespace bm::service

#pragma once
// What the store keeps beside the records: where each account's inbox watching stands, the
// user's corrections of the triage, the Claude counters, the last rule suggestions, the order
// parser's version, and any other key an older state file carried.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/core/sqlite.h"

namespace bm::core {

// One correction of the triage by the user.
struct Correction {
  std::optional<std::string> was;  // the category before the decision
  std::string now;                 // the decision's action
  std::string from;                // the sender's address
  std::string subject;
  std::string at;
};
json::object toJson(const Correction& correction);
Correction correctionFromJson(const json::object& correction);

struct ClaudeCounters {
  std::int64_t analyses = 0;
  std::map<std::string, std::int64_t> byDay;  // by UTC date (YYYY-MM-DD)
};

// Where an account's inbox watching stands: the highest UID handed to the triage and the inbox's
// UIDVALIDITY.
struct InboxMarks {
  std::optional<std::uint32_t> lastUid;
  std::optional<std::uint32_t> uidValidity;
};

namespace keys {
inline constexpr std::size_t MAX_CORRECTIONS = 500;

InboxMarks marks(Db& db, std::string_view accountId);
void setLastUid(Db& db, std::string_view accountId, std::uint32_t uid);
void setUidValidity(Db& db, std::string_view accountId, std::uint32_t uidValidity);
void removeMarks(Db& db, std::string_view accountId);

// Appends a correction, keeping the last MAX_CORRECTIONS.
void appendCorrection(Db& db, const Correction& correction);
// Oldest first.
std::vector<Correction> corrections(Db& db);

ClaudeCounters claudeCounters(Db& db);
void saveClaudeCounters(Db& db, const ClaudeCounters& counters);

// Claude's last rule suggestions as it answered them, or null.
json::value ruleSuggestions(Db& db);
void setRuleSuggestions(Db& db, const json::value& suggestions);

// The version of the order parser the orders were last rebuilt with.
std::optional<double> ordersParser(Db& db);
void setOrdersParser(Db& db, double version);

// A top-level key of an older state file that the engine does not read, kept as it was.
void keepOther(Db& db, std::string_view name, const json::value& value);
}  // namespace keys

}  // namespace bm::core

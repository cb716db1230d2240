/*
 * Reads and writes the store's small values: the list of corrections, the per-account inbox marks
 * in the marks table, and named values in the keys table (counters, rule suggestions, the orders
 * parser version and state keys with no table of their own). Named values are stored as JSON text
 * and parsed again on read. Every write of a mark or named value is an insert that updates the
 * existing row on conflict.
 */
#include "engine/core/store_keys.h"

#include <cmath>

#include "common/js.h"

namespace bm::core {

// A missing was becomes JSON null.
json::object toJson(const Correction& c) {
  return {{"was", c.was ? json::value(*c.was) : json::value(nullptr)},
          {"now", c.now},
          {"from", c.from},
          {"subject", c.subject},
          {"at", c.at}};
}

Correction correctionFromJson(const json::object& o) {
  Correction c;
  // A missing or null was stays unset.
  if (const json::value* was = member(o, "was"); was && !was->is_null()) c.was = toText(*was);
  c.now = textMember(o, "now");
  c.from = textMember(o, "from");
  c.subject = textMember(o, "subject");
  c.at = textMember(o, "at");
  return c;
}

namespace keys {

namespace {

// nullopt when no row holds the name; otherwise the stored text is parsed again.
std::optional<json::value> value(Db& db, std::string_view name) {
  auto s = db.statement("SELECT value FROM keys WHERE name = ?");
  s.bind(1, name);
  if (!s.step()) return std::nullopt;
  return parseJson(s.text(0));
}

void setValue(Db& db, std::string_view name, const json::value& v) {
  db.statement("INSERT INTO keys (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value")
      .bind(1, name)
      .bind(2, bm::toJson(v))
      .run();
}

// The column name is joined into the SQL text; in this file it is only "last_uid" or
// "uid_validity". The update touches that column alone, and a new row gets NULL in the other.
void setMark(Db& db, const std::string& column, std::string_view accountId, std::uint32_t value) {
  db.statement("INSERT INTO marks (account_id, " + column + ") VALUES (?, ?) ON CONFLICT (account_id) DO UPDATE SET " +
               column + " = excluded." + column)
      .bind(1, accountId)
      .bind(2, static_cast<std::int64_t>(value))
      .run();
}

// Non-finite gives 0; other values are truncated toward zero, e.g. 3.9 gives 3.
std::int64_t whole(const json::value& v) {
  double n = toNumber(v);
  return std::isfinite(n) ? static_cast<std::int64_t>(n) : 0;
}

}  // namespace

// No row gives a default InboxMarks, and a NULL column leaves that field unset.
InboxMarks marks(Db& db, std::string_view accountId) {
  auto s = db.statement("SELECT last_uid, uid_validity FROM marks WHERE account_id = ?");
  s.bind(1, accountId);
  InboxMarks m;
  if (!s.step()) return m;
  if (!s.isNull(0)) m.lastUid = static_cast<std::uint32_t>(s.integer(0));
  if (!s.isNull(1)) m.uidValidity = static_cast<std::uint32_t>(s.integer(1));
  return m;
}

void setLastUid(Db& db, std::string_view accountId, std::uint32_t uid) { setMark(db, "last_uid", accountId, uid); }

void setUidValidity(Db& db, std::string_view accountId, std::uint32_t uidValidity) {
  setMark(db, "uid_validity", accountId, uidValidity);
}

void removeMarks(Db& db, std::string_view accountId) {
  db.statement("DELETE FROM marks WHERE account_id = ?").bind(1, accountId).run();
}

void appendCorrection(Db& db, const Correction& c) {
  db.statement("INSERT INTO corrections (was, action, sender, subject, at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, c.was)
      .bind(2, c.now)
      .bind(3, c.from)
      .bind(4, c.subject)
      .bind(5, c.at)
      .run();
  // Trims the table with keepNewest to MAX_CORRECTIONS after each append.
  db.keepNewest("corrections", MAX_CORRECTIONS);
}

std::vector<Correction> corrections(Db& db) {
  // Oldest first, by insertion order.
  auto s = db.statement("SELECT was, action, sender, subject, at FROM corrections ORDER BY seq");
  std::vector<Correction> out;
  while (s.step())
    out.push_back({s.optionalText(0), std::string(s.text(1)), std::string(s.text(2)), std::string(s.text(3)),
                   std::string(s.text(4))});
  return out;
}

// A missing or non-object stored value gives default counters; each number goes through whole().
ClaudeCounters claudeCounters(Db& db) {
  ClaudeCounters c;
  auto stored = value(db, "claudeStats");
  if (!stored || !stored->is_object()) return c;
  if (const json::value* n = member(stored->get_object(), "analyses")) c.analyses = whole(*n);
  if (const json::value* days = member(stored->get_object(), "byDay"); days && days->is_object())
    for (const auto& kv : days->get_object()) c.byDay[std::string(kv.key())] = whole(kv.value());
  return c;
}

// Writes the whole object again each time, replacing the stored one.
void saveClaudeCounters(Db& db, const ClaudeCounters& c) {
  json::object days;
  for (const auto& [day, n] : c.byDay) days[day] = n;
  setValue(db, "claudeStats", json::object{{"analyses", c.analyses}, {"byDay", std::move(days)}});
}

// Null when nothing is stored.
json::value ruleSuggestions(Db& db) { return value(db, "ruleSuggestions").value_or(nullptr); }
void setRuleSuggestions(Db& db, const json::value& suggestions) { setValue(db, "ruleSuggestions", suggestions); }

// A stored value that is not a number counts as unset.
std::optional<double> ordersParser(Db& db) {
  auto v = value(db, "ordersParser");
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}
void setOrdersParser(Db& db, double version) { setValue(db, "ordersParser", numberValue(version)); }

void keepOther(Db& db, std::string_view name, const json::value& v) { setValue(db, name, v); }

}  // namespace keys

}  // namespace bm::core

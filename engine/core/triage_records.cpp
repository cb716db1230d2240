/*
 * Keeps triage records in the `messages` table: one row per record, with the filtered fields in
 * columns and the rest as the JSON body from storedBody. Each text sits in `texts`, keyed by the
 * row's `seq`. fromRow reads the body first and then overwrites the column fields, so the columns
 * are authoritative. Lists are returned in `seq` order, that is, creation order. insert and update
 * bind the same twelve parameters through bindRow.
 */
#include "engine/core/triage_records.h"

#include <algorithm>

#include "common/text.h"

namespace bm::core::records {

namespace {

// fromRow reads these by position: seq at 0 (not read into the record), the typed columns at 1 to
// 10, and body at 11.
constexpr std::string_view COLUMNS =
    "seq, id, account_id, state, category, folder, date, needs_reply, handled, pending_move, pending_delete, body";

std::string selectWhere(std::string_view condition) {
  return "SELECT " + std::string(COLUMNS) + " FROM messages WHERE " + std::string(condition);
}

// The body is read first so the column values below replace whatever same-named members it held.
// The sender column is not read back; senderAddress() derives it from `from`.
TriageRecord fromRow(const Statement& row) {
  TriageRecord r;
  readStoredBody(r, parseJson(row.text(11)).as_object());
  r.id = row.text(1);
  r.accountId = row.text(2);
  r.state = row.text(3);
  r.category = row.optionalText(4);
  r.folder = row.text(5);
  r.date = row.text(6);
  r.needsReply = row.integer(7) != 0;
  r.handled = row.integer(8) != 0;
  r.pendingMove = row.optionalText(9);
  r.pendingDelete = row.integer(10) != 0;
  return r;
}

std::vector<TriageRecord> rows(Statement&& statement) {
  std::vector<TriageRecord> out;
  while (statement.step()) out.push_back(fromRow(statement));
  return out;
}

// Binds the row's columns from 1 on, in the order of INSERT and UPDATE below.
void bindRow(Statement& s, const TriageRecord& r) {
  s.bind(1, r.id)
      .bind(2, r.accountId)
      .bind(3, r.state)
      .bind(4, r.category)
      .bind(5, r.folder)
      .bind(6, r.date)
      .bind(7, r.senderAddress())
      .bind(8, r.needsReply)
      .bind(9, r.handled)
      .bind(10, r.pendingMove)
      .bind(11, r.pendingDelete)
      .bind(12, bm::toJson(storedBody(r)));
}

}  // namespace

// A missing category reads as "", so an uncategorized record appears only in "review" (if its
// state puts it there) and in "all".
bool inView(const TriageRecord& r, std::string_view view) {
  if (r.state == "deleted") return false;
  const std::string category = r.category.value_or("");
  if (view == "review") return isOneOf(r.state, {"review", "consent", "pending"});
  if (view == "clients") return category == "client";
  if (view == "notifications") return category == "notification";
  if (view == "spam") return category == "spam" || category == "phishing";
  return true;
}

bool exists(Db& db, std::string_view id) {
  auto s = db.statement("SELECT 1 FROM messages WHERE id = ?");
  s.bind(1, id);
  return s.step();
}

std::optional<TriageRecord> find(Db& db, std::string_view id) {
  auto s = db.statement(selectWhere("id = ?"));
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return fromRow(s);
}

// A missing record and a record without a text row both give the empty string; the two cases
// cannot be told apart here.
std::string text(Db& db, std::string_view id) {
  auto s = db.statement("SELECT t.text FROM messages m JOIN texts t ON t.seq = m.seq WHERE m.id = ?");
  s.bind(1, id);
  return s.step() ? std::string(s.text(0)) : std::string();
}

// The texts row takes its seq from lastInsertRowid, so it must run right after the messages insert
// on the same connection.
void insert(Db& db, const TriageRecord& r, std::string_view text) {
  auto s = db.statement(
      "INSERT INTO messages (id, account_id, state, category, folder, date, sender, needs_reply, handled, "
      "pending_move, pending_delete, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bindRow(s, r);
  s.run();
  auto t = db.statement("INSERT INTO texts (seq, text) VALUES (?, ?)");
  t.bind(1, db.lastInsertRowid()).bind(2, text).run();
}

// id only selects the row, so it never changes. If no row has that id, nothing is written and no
// error is raised.
void update(Db& db, const TriageRecord& r) {
  auto s = db.statement(
      "UPDATE messages SET account_id = ?2, state = ?3, category = ?4, folder = ?5, date = ?6, sender = ?7, "
      "needs_reply = ?8, handled = ?9, pending_move = ?10, pending_delete = ?11, body = ?12 WHERE id = ?1");
  bindRow(s, r);
  s.run();
}

// The inner query picks the `limit` seqs, and only those rows are read with their bodies. Equal
// dates are ordered by newest seq first. A limit of 0 returns nothing.
std::vector<TriageRecord> view(Db& db, std::string_view view, std::size_t limit) {
  // The newest `limit` are picked from an index alone; only they are read whole.
  std::string_view picked;
  if (view == "review")
    picked = "state IN ('review', 'consent', 'pending')";
  else if (view == "clients")
    picked = "category = 'client' AND state != 'deleted'";
  else if (view == "notifications")
    picked = "category = 'notification' AND state != 'deleted'";
  else if (view == "spam")
    picked = "category IN ('spam', 'phishing') AND state != 'deleted'";
  else
    picked = "state != 'deleted'";
  auto s = db.statement(selectWhere("seq IN (SELECT seq FROM messages WHERE " + std::string(picked) +
                                    " ORDER BY date DESC, seq DESC LIMIT ?) ORDER BY date DESC, seq DESC"));
  s.bind(1, static_cast<std::int64_t>(limit));
  return rows(std::move(s));
}

// Rows are grouped, so each combination is read once. One group can add to several counters: for
// example, 3 records in state "consent" add 3 to both review and consent.
Counts counts(Db& db) {
  Counts c;
  auto s = db.statement(
      "SELECT category, state, needs_reply, handled, COUNT(*) FROM messages WHERE state != 'deleted' "
      "GROUP BY category, state, needs_reply, handled");
  while (s.step()) {
    std::string_view category = s.text(0), state = s.text(1);
    const bool needsReply = s.integer(2) != 0, handled = s.integer(3) != 0;
    const std::int64_t n = s.integer(4);
    if (state == "review" || state == "consent" || state == "pending") c.review += n;
    if (state == "consent") c.consent += n;
    if (category == "client" && needsReply && !handled) c.clients += n;
    if (category == "notification" && !handled) c.notifications += n;
    if (category == "spam" || category == "phishing") c.spam += n;
  }
  return c;
}

std::vector<std::string> idsInState(Db& db, std::string_view state) {
  auto s = db.statement("SELECT id FROM messages WHERE state = ? ORDER BY seq");
  s.bind(1, state);
  std::vector<std::string> out;
  while (s.step()) out.emplace_back(s.text(0));
  return out;
}

// pending_delete is stored as a boolean, so its integer value works as the condition on its own.
std::vector<TriageRecord> withServerAction(Db& db) {
  return rows(db.statement(selectWhere("pending_move IS NOT NULL OR pending_delete ORDER BY seq")));
}

std::vector<TriageRecord> waitingClients(Db& db) {
  return rows(db.statement(
      selectWhere("category = 'client' AND needs_reply AND NOT handled AND state != 'deleted' ORDER BY seq")));
}

std::map<std::string, std::int64_t, std::less<>> waitingBySender(Db& db) {
  auto s = db.statement(
      "SELECT sender, COUNT(*) FROM messages WHERE category = 'client' AND needs_reply AND NOT handled "
      "AND state != 'deleted' GROUP BY sender");
  std::map<std::string, std::int64_t, std::less<>> out;
  while (s.step()) out.emplace(std::string(s.text(0)), s.integer(1));
  return out;
}

// The address is compared exactly against the lower-cased column, so the caller must pass it in
// lower case.
std::vector<TriageRecord> fromSender(Db& db, std::string_view address) {
  auto s = db.statement(selectWhere("sender = ? ORDER BY seq"));
  s.bind(1, address);
  return rows(std::move(s));
}

// One query per category, then one sort by seq to merge them into creation order. Deleted records
// are included, and a category listed twice yields its ids twice.
std::vector<std::string> idsInCategories(Db& db, const std::vector<std::string>& categories) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  for (const auto& category : categories) {
    auto s = db.statement("SELECT seq, id FROM messages WHERE category = ?");
    s.bind(1, category);
    while (s.step()) found.emplace_back(s.integer(0), std::string(s.text(1)));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [seq, id] : found) out.push_back(std::move(id));
  return out;
}

// The orderKey test is a plain substring search on the stored body, so these are candidates only,
// not confirmed order mail.
std::vector<TriageRecord> orderMailCandidates(Db& db) {
  return rows(db.statement(
      selectWhere("category IN ('order', 'carrier') OR instr(body, '\"orderKey\"') > 0 ORDER BY seq")));
}

// No ORDER BY, so the order is whatever SQLite returns.
std::vector<std::string> ids(Db& db) {
  auto s = db.statement("SELECT id FROM messages");
  std::vector<std::string> out;
  while (s.step()) out.emplace_back(s.text(0));
  return out;
}

std::set<std::string> accountIds(Db& db) {
  auto s = db.statement("SELECT DISTINCT account_id FROM messages");
  std::set<std::string> out;
  while (s.step()) out.emplace(s.text(0));
  return out;
}

// The ids are collected first. Texts are deleted before messages because their subquery finds them
// through the messages rows.
std::set<std::string> removeAccount(Db& db, std::string_view accountId) {
  std::set<std::string> removed;
  auto ids = db.statement("SELECT id FROM messages WHERE account_id = ?");
  ids.bind(1, accountId);
  while (ids.step()) removed.emplace(ids.text(0));
  db.statement("DELETE FROM texts WHERE seq IN (SELECT seq FROM messages WHERE account_id = ?)")
      .bind(1, accountId)
      .run();
  db.statement("DELETE FROM messages WHERE account_id = ?").bind(1, accountId).run();
  return removed;
}

std::set<std::string> senders(Db& db) {
  auto s = db.statement("SELECT DISTINCT sender FROM messages");
  std::set<std::string> out;
  while (s.step()) out.emplace(s.text(0));
  return out;
}

std::int64_t size(Db& db) {
  auto s = db.statement("SELECT COUNT(*) FROM messages");
  s.step();
  return s.integer(0);
}

}  // namespace bm::core::records

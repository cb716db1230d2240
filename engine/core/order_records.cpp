/*
 * Keeps each order as a JSON body in the orders table under its key, with its tracking number and
 * open state copied into columns so lookups and counts need not parse bodies. Every read passes
 * through rows, which pairs each key with its parsed body. Every write goes through save, which
 * recomputes the open column from isOpen each time.
 */
#include "engine/core/order_records.h"

#include "common/js.h"

namespace bm::core::orders {

namespace {
// Column 0 is read as the key and column 1 as the JSON body, so each caller's query must select
// them in that order; a body that is not a JSON object reads as an empty object.
std::vector<std::pair<std::string, json::object>> rows(Statement&& s) {
  std::vector<std::pair<std::string, json::object>> out;
  while (s.step()) {
    json::value order = parseJson(s.text(1));
    out.emplace_back(std::string(s.text(0)), order.is_object() ? std::move(order.get_object()) : json::object());
  }
  return out;
}

std::optional<json::object> first(Statement&& s) {
  auto found = rows(std::move(s));
  if (found.empty()) return std::nullopt;
  return std::move(found.front().second);
}
}  // namespace

bool isOpen(const json::object& order) {
  std::string_view status = stringMemberView(order, "status");
  // A missing status reads as empty and so counts as open; hidden is tested by truthiness, not
  // only by the value true.
  return !truthyMember(order, "hidden") && status != "delivered" && status != "cancelled" && status != "refunded";
}

std::optional<json::object> find(Db& db, std::string_view key) {
  auto s = db.statement("SELECT key, body FROM orders WHERE key = ?");
  s.bind(1, key);
  return first(std::move(s));
}

std::optional<std::pair<std::string, json::object>> findByTracking(Db& db, std::string_view tracking) {
  auto s = db.statement("SELECT key, body FROM orders WHERE tracking = ? ORDER BY seq LIMIT 1");
  s.bind(1, tracking);
  auto found = rows(std::move(s));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void save(Db& db, std::string_view key, const json::object& order) {
  db.statement(
        "INSERT INTO orders (key, tracking, open, body) VALUES (?, ?, ?, ?) ON CONFLICT (key) DO UPDATE SET "
        "tracking = excluded.tracking, open = excluded.open, body = excluded.body")
      .bind(1, key)
      .bind(2, stringMemberView(order, "tracking"))
      .bind(3, isOpen(order))
      .bind(4, bm::toJson(order))
      .run();
}

void remove(Db& db, std::string_view key) { db.statement("DELETE FROM orders WHERE key = ?").bind(1, key).run(); }

std::vector<std::pair<std::string, json::object>> all(Db& db) {
  return rows(db.statement("SELECT key, body FROM orders ORDER BY seq"));
}

void replaceAll(Db& db, const json::object& orders) {
  // Deleting first drops every key absent from orders; a value that is not an object is skipped
  // rather than stored.
  db.exec("DELETE FROM orders");
  for (const auto& kv : orders)
    if (kv.value().is_object()) save(db, kv.key(), kv.value().get_object());
}

std::int64_t openCount(Db& db) {
  auto s = db.statement("SELECT COUNT(*) FROM orders WHERE open");
  // COUNT(*) always answers exactly one row, so a single step is enough before reading it.
  s.step();
  return s.integer(0);
}

}  // namespace bm::core::orders

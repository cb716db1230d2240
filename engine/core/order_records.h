#pragma once
// Order records in the store, one row per order key; each keeps the order as the order tracking
// builds it (its JSON form), with the key, the tracking number and whether it is still open in
// columns of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/core/sqlite.h"

namespace bm::core::orders {

// An order is open while it is not hidden and its status is none of delivered, cancelled, refunded.
bool isOpen(const json::object& order);

std::optional<json::object> find(Db& db, std::string_view key);
// The first order (in the order they were made) with this tracking number, with its key.
std::optional<std::pair<std::string, json::object>> findByTracking(Db& db, std::string_view tracking);
// Writes the order under `key`, new or not.
void save(Db& db, std::string_view key, const json::object& order);
void remove(Db& db, std::string_view key);
// Every order with its key, in the order they were made.
std::vector<std::pair<std::string, json::object>> all(Db& db);
// Replaces every order by `orders` (key to order, in its order).
void replaceAll(Db& db, const json::object& orders);
std::int64_t openCount(Db& db);

}  // namespace bm::core::orders

#pragma once
// Orders and parcels followed from the mails about them: an order event read out of one mail's
// text with fixed patterns, merged into one order record per order in the state's `orders` map.
// Pure functions of their arguments; the triage and the order routes own the state around them.
// Mail text is hostile: every reading below runs in time linear in the text and never throws on it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace bm::analysis::orders {

// Version of the extraction; orders built by another version are rebuilt at start-up.
inline constexpr int PARSER_VERSION = 6;

// {status: French label} for every status.
const json::object& statusLabels();
// The status's French label, or the status itself when it has none.
std::string statusLabel(std::string_view status);

// The order event of one mail or triage record (`subject`, `text`, `date`, `from.address`), or
// nothing. `hint` is a local verdict that found the mail order-related, or null.
std::optional<json::object> extract(const json::object& msg, const json::object* hint);

struct Applied {
  json::object* order = nullptr;  // the record inside `orders`; null for an event without any number
  bool changed = false;           // the status differs from before, or the record is new
  bool isNew = false;
  std::optional<std::string> before;  // the status before the merge, nothing for a new record
};
// Merges the event into `orders` (changed in place); `msg` gives `id`, `date` and `subject`.
Applied apply(json::object& orders, const json::object& event, const json::object& msg);

// A new orders map built from `msgs` (their `orderKey` set) and the events of `oldOrders` whose
// mails are neither among `msgs` nor in `dropIds`.
json::object rebuild(const json::object& oldOrders, const std::vector<json::object*>& msgs,
                     const std::set<std::string>& dropIds);

// Still on its way well after it should be (delayed, or shipped with no news for 7 days).
bool isLate(const json::object& order, std::int64_t nowMs = bm::nowMs());
// The status of a mail: its subject (a quoted product name left out), else its lead text.
std::optional<std::string> detectStatus(std::string_view subject, std::string_view text);

// The readings `extract` is made of, for the tests and the order routes.
// The opening of a body, before progress bars, bare links and the footer: what a mail is about.
std::string leadText(std::string_view body);
std::optional<std::string> statusOf(std::string_view text);
std::optional<double> detectTotal(std::string_view text);
// Expected delivery in French words ("jeudi 5 juin") or as written; `date` is the mail's ISO date.
std::optional<std::string> detectEta(std::string_view text, std::string_view date);
std::optional<std::string> detectTrackUrl(std::string_view text);
bool isCarrierUrl(std::string_view url);
std::optional<std::string> detectCarrier(std::string_view lead, std::string_view fromAddress);
std::vector<std::string> detectItems(std::string_view body);
std::optional<std::string> genericOrderNumber(std::string_view text);
// The first product picture on Amazon's image hosts in a mail's HTML (with "&amp;" decoded), or nothing.
std::optional<std::string> productImageUrl(std::string_view html);

}  // namespace bm::analysis::orders

/*
 * Serves the orders view from the store. The list route returns the visible orders newest first,
 * each with a lateness flag and a status label, plus spending totals per calendar month. The
 * picture route finds a product image lazily: it marks the order as searched by saving an empty
 * image, walks the order's linked mail records through a connected provider to find an image URL
 * in their HTML, and saves the URL only if the order still exists. The PATCH route copies a fixed
 * set of user-editable fields onto the stored order.
 */
#include "engine/service/order_routes.h"

#include <algorithm>
#include <cmath>

#include "common/js.h"
#include "common/time.h"
#include "engine/analysis/orders.h"
#include "engine/core/order_records.h"
#include "engine/core/triage_records.h"
#include "engine/mail/provider.h"
#include "engine/service/mail_service.h"
#include "engine/service/triage/mover.h"

namespace bm::service {

namespace orders = analysis::orders;

namespace {

// The order under `key`, else 404.
json::object orderAt(core::Store& store, std::string_view key) {
  auto order = core::orders::find(store.db(), key);
  if (!order) throw http::HttpError(404, "Commande introuvable");
  return std::move(*order);
}

// Sort key for the list: updatedAt parsed to ms, or INT64_MIN when it is missing or unparsable,
// which puts such orders last under the descending sort.
std::int64_t updatedKey(const json::object& order) {
  const json::value* v = member(order, "updatedAt");
  return v && v->is_string() ? parseIso(v->get_string()).value_or(INT64_MIN) : INT64_MIN;
}

json::object orderList(core::Db& db) {
  std::vector<json::object> listed;
  // Hidden orders are left out of both the list and the monthly totals.
  for (auto& [key, order] : core::orders::all(db))
    if (!truthyMember(order, "hidden")) listed.push_back(std::move(order));
  // The stable sort keeps store order among orders with equal keys, including all undated ones.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const json::object& a, const json::object& b) { return updatedKey(a) > updatedKey(b); });
  std::int64_t now = nowMs();
  json::array list;
  json::object byMonth;
  for (const json::object& order : listed) {
    json::object shown = order;
    std::string status = stringMember(order, "status");
    shown["late"] = orders::isLate(order, now);
    shown["statusLabel"] = orders::statusLabel(status);
    list.push_back(std::move(shown));

    const json::value* total = member(order, "total");
    // Orders without a numeric total, and cancelled or refunded ones, still appear in the list but
    // add nothing to the month sums.
    if (!total || !total->is_number() || status == "cancelled" || status == "refunded") continue;
    std::string month = stringMember(order, "createdAt");
    if (month.empty()) month = stringMember(order, "updatedAt");
    // The month is the YYYY-MM prefix of createdAt, or of updatedAt when createdAt is empty; a
    // value shorter than seven characters is skipped.
    if (month.size() < 7) continue;
    month.resize(7);
    const json::value* sum = byMonth.if_contains(month);
    double before = sum ? sum->to_number<double>() : 0;
    // The running sum is rounded to cents at each step: a sum of 12.3456 is stored as 12.35.
    byMonth[month] = numberValue(std::round((before + total->to_number<double>()) * 100) / 100);
  }
  return json::object{{"orders", std::move(list)}, {"byMonth", std::move(byMonth)}, {"labels", orders::statusLabels()}};
}

// The first product picture in the mails behind an order, newest mail first.
Task<std::string> searchPicture(MailService& service, json::array events) {
  core::Store& store = service.context().store;
  // Events are walked from the end, so the mail of the last appended event is tried first; each
  // miss or failure moves on to the one before it.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->is_object()) continue;
    auto record = core::records::find(store.db(), stringMember(it->get_object(), "msgId"));
    if (!record) continue;
    auto provider = service.running(record->accountId);
    // Accounts that are not running or not connected are skipped, not waited for.
    if (!provider || !provider->status().connected) continue;
    mail::MessageRef ref = messageRefOf(*record);
    try {
      // The folder is copied before ref is moved into find, because get still needs it afterwards.
      std::string folder = ref.folder;
      auto current = co_await provider->find(std::move(ref));
      if (!current) continue;
      mail::FullMessage message = co_await provider->get(folder, *current, false);
      if (!message.html) continue;
      if (auto url = orders::productImageUrl(*message.html)) co_return *url;
    } catch (const std::exception& e) {
      // A provider error is recorded as the service's last error, and the search goes on with
      // older mails.
      service.live().setLastError(e.what());
    }
  }
  // An empty string means no picture was found.
  co_return std::string();
}

}  // namespace

void addOrderRoutes(http::Router& router, MailService& service) {
  core::Store& store = service.context().store;

  // The list is built inside store.read, which hands orderList the db.
  router.get("/orders", [&store](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(co_await store.read<json::object>([](core::Db& db) { return orderList(db); }));
  });

  router.get("/orders/:key/image", [&service, &store](http::Request& request) -> Task<http::Response> {
    std::string key = request.params.at("key");
    json::object order = orderAt(store, key);
    const json::value* image = member(order, "image");
    // A stored image answers at once, even the empty string left by an earlier fruitless search; a
    // non-string value answers an empty URL.
    if (image && !image->is_null())
      co_return http::Response::json(json::object{{"url", image->is_string() ? image->get_string() : json::string()}});
    // Searched once per order: a second request answers what the first one found, if anything.
    order["image"] = "";
    // Saved before the slow search, so a concurrent request sees the empty marker and does not
    // search again.
    core::orders::save(store.write(), key, order);
    const json::value* listed = member(order, "events");
    // Named, not a temporary in the co_await expression: GCC 12 mishandles those.
    json::array events = listed && listed->is_array() ? listed->get_array() : json::array();
    std::string url = co_await searchPicture(service, std::move(events));
    // The order is read again after the wait, since a PATCH may have changed it meanwhile and
    // saving the old copy would undo that.
    if (!url.empty())
      if (auto still = core::orders::find(store.db(), key)) {
        (*still)["image"] = url;
        core::orders::save(store.write(), key, *still);
      }
    co_return http::Response::json(json::object{{"url", url}});
  });

  router.patch("/orders/:key", [&store](http::Request& request) -> Task<http::Response> {
    std::string key = request.params.at("key");
    json::object order = orderAt(store, key);
    const json::object& body = request.bodyObject();
    // Only these fields are taken from the body, and a field sent as null is stored as null.
    for (std::string_view field : {"note", "hidden", "total", "status", "eta"})
      if (const json::value* v = member(body, field)) order[field] = *v;
    // A non-null total is then passed through toNumber: a finite result is stored as a number, and
    // anything else becomes null.
    if (const json::value* total = member(body, "total"); total && !total->is_null()) {
      double n = toNumber(*total);
      order["total"] = std::isfinite(n) ? numberValue(n) : json::value(nullptr);
    }
    core::orders::save(store.write(), key, order);
    co_return http::Response::json(order);
  });
}

}  // namespace bm::service

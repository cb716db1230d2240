#include "engine/service/order_routes.h"

#include <algorithm>
#include <cmath>

#include "common/js.h"
#include "common/time.h"
#include "engine/analysis/orders.h"
#include "engine/mail/provider.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace orders = analysis::orders;

namespace {

json::object& ordersOf(json::object& state) {
  json::value& v = state["orders"];
  if (!v.is_object()) v = json::object();
  return v.get_object();
}

// The order under `key`, else 404. Looked up again after every wait: the map may change meanwhile.
json::object& orderAt(core::Context& context, std::string_view key) {
  json::value* order = ordersOf(context.state.get()).if_contains(key);
  if (!order || !order->is_object()) throw http::HttpError(404, "Commande introuvable");
  return order->get_object();
}

std::int64_t updatedKey(const json::object& order) {
  const json::value* v = member(order, "updatedAt");
  return v && v->is_string() ? parseIso(v->get_string()).value_or(INT64_MIN) : INT64_MIN;
}

json::object orderList(json::object& state) {
  std::vector<const json::object*> listed;
  for (const auto& kv : ordersOf(state)) {
    if (!kv.value().is_object()) continue;
    if (!truthyMember(kv.value().get_object(), "hidden")) listed.push_back(&kv.value().get_object());
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const json::object* a, const json::object* b) { return updatedKey(*a) > updatedKey(*b); });
  std::int64_t now = nowMs();
  json::array list;
  json::object byMonth;
  for (const json::object* order : listed) {
    json::object shown = *order;
    std::string status = stringMember(*order, "status");
    shown["late"] = orders::isLate(*order, now);
    shown["statusLabel"] = orders::statusLabel(status);
    list.push_back(std::move(shown));

    const json::value* total = member(*order, "total");
    if (!total || !total->is_number() || status == "cancelled" || status == "refunded") continue;
    std::string month = stringMember(*order, "createdAt");
    if (month.empty()) month = stringMember(*order, "updatedAt");
    if (month.size() < 7) continue;
    month.resize(7);
    const json::value* sum = byMonth.if_contains(month);
    double before = sum ? sum->to_number<double>() : 0;
    byMonth[month] = numberValue(std::round((before + total->to_number<double>()) * 100) / 100);
  }
  return json::object{{"orders", std::move(list)}, {"byMonth", std::move(byMonth)}, {"labels", orders::statusLabels()}};
}

// The first product picture in the mails behind an order, newest mail first.
Task<std::string> searchPicture(MailService& service, json::array events) {
  core::Context& context = service.context();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->is_object()) continue;
    std::string msgId = stringMember(it->get_object(), "msgId");
    const json::value* messages = member(context.state.get(), "messages");
    const json::value* found = messages && messages->is_object() ? messages->get_object().if_contains(msgId) : nullptr;
    if (!found || !found->is_object()) continue;
    const json::object& record = found->get_object();
    auto provider = service.running(stringMember(record, "accountId"));
    if (!provider || !provider->status().connected) continue;
    mail::MessageRef ref;
    ref.folder = stringMember(record, "folder", "INBOX");
    if (ref.folder.empty()) ref.folder = "INBOX";
    double uid = member(record, "uid") ? toNumber(*member(record, "uid")) : NAN;
    ref.uid = std::isfinite(uid) && uid >= 1 && uid <= UINT32_MAX ? static_cast<std::uint32_t>(uid) : 0;
    if (auto id = stringMember(record, "messageId"); !id.empty()) ref.messageId = id;
    try {
      std::string folder = ref.folder;
      auto current = co_await provider->find(std::move(ref));
      if (!current) continue;
      mail::FullMessage message = co_await provider->get(folder, *current, false);
      if (!message.html) continue;
      if (auto url = orders::productImageUrl(*message.html)) co_return *url;
    } catch (const std::exception& e) {
      service.setLastError(e.what());
    }
  }
  co_return std::string();
}

}  // namespace

void addOrderRoutes(http::Router& router, MailService& service) {
  core::Context& context = service.context();

  router.get("/orders", [&context](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(orderList(context.state.get()));
  });

  router.get("/orders/:key/image", [&service, &context](http::Request& request) -> Task<http::Response> {
    std::string key = request.params.at("key");
    json::object& order = orderAt(context, key);
    const json::value* image = member(order, "image");
    if (!image || image->is_null()) {
      // Searched once per order: a second request answers what the first one found, if anything.
      order["image"] = "";
      context.state.touch();
      const json::value* listed = member(order, "events");
      // Named, not a temporary in the co_await expression: GCC 12 mishandles those.
      json::array events = listed && listed->is_array() ? listed->get_array() : json::array();
      std::string url = co_await searchPicture(service, std::move(events));
      if (!url.empty())
        if (json::value* still = ordersOf(context.state.get()).if_contains(key); still && still->is_object())
          still->get_object()["image"] = url;
      context.state.touch();
      co_return http::Response::json(json::object{{"url", url}});
    }
    co_return http::Response::json(json::object{{"url", image->is_string() ? image->get_string() : json::string()}});
  });

  router.patch("/orders/:key", [&context](http::Request& request) -> Task<http::Response> {
    json::object& order = orderAt(context, request.params.at("key"));
    const json::object& body = request.bodyObject();
    for (std::string_view field : {"note", "hidden", "total", "status", "eta"})
      if (const json::value* v = member(body, field)) order[field] = *v;
    if (const json::value* total = member(body, "total"); total && !total->is_null()) {
      double n = toNumber(*total);
      order["total"] = std::isfinite(n) ? numberValue(n) : json::value(nullptr);
    }
    context.state.touch();
    co_return http::Response::json(order);
  });
}

}  // namespace bm::service

/*
 * Links mail to stored orders. feed() takes a triaged record, extracts an order event from it and
 * merges that event into its order. trackOrders() handles mail of accounts without triage: it
 * classifies the mail with the rules and possibly the local model, and inserts a lite record only
 * when an order event was found. merge() looks up at most one stored order, by order number or
 * else by tracking number, lets the orders module apply the event, and saves the resulting order.
 * A notice goes out only for recent mail whose order was created or changed.
 */
#include "engine/service/triage/order_feed.h"

#include "common/js.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/local_model.h"
#include "engine/analysis/orders.h"
#include "engine/core/log.h"
#include "engine/core/notify.h"
#include "engine/core/order_records.h"
#include "engine/core/triage_records.h"

namespace bm::service {

namespace orders = analysis::orders;

namespace {

// The result of one merge: the stored order's key, its merged content, and whether the event
// created or changed it.
struct Fed {
  std::string key;
  json::object order;
  bool changed = false;
};

// Merges the event into the stored order it belongs to, which is read and written alone.
std::optional<Fed> merge(core::Db& db, const json::object& event, const json::object& mail) {
  // Holds zero or one stored order. The order that apply returns is saved only if it is one of
  // these entries, found by address; any other result yields nothing.
  json::object candidates;
  // An order number takes precedence: the tracking number is searched only when the event has no
  // order number.
  if (std::string number = textMember(event, "orderNumber"); !number.empty()) {
    if (auto order = core::orders::find(db, number)) candidates[number] = std::move(*order);
  } else if (std::string tracking = textMember(event, "tracking"); !tracking.empty()) {
    if (auto found = core::orders::findByTracking(db, tracking)) candidates[found->first] = std::move(found->second);
  }
  orders::Applied applied = orders::apply(candidates, event, mail);
  if (!applied.order) return std::nullopt;
  for (auto& kv : candidates)
    if (kv.value().is_object() && &kv.value().get_object() == applied.order) {
      core::orders::save(db, kv.key(), *applied.order);
      return Fed{kv.key(), *applied.order, applied.changed};
    }
  return std::nullopt;
}

// "Commande <status>" for an order a recent mail created or moved on.
void noticeOrder(core::Settings& settings, const json::object& order, const core::TriageRecord& record) {
  if (!record.isRecent()) return;
  std::string number = stringMember(order, "orderNumber");
  // Falls back to the tracking number; the label starts empty when the order has neither.
  if (number.empty()) number = stringMember(order, "tracking");
  core::notify(settings, "notifyOrderChange", "Commande " + orders::statusLabel(stringMember(order, "status")),
               number + " : " + record.subject);
}

}  // namespace

json::object orderMail(const core::TriageRecord& r, std::string_view text) {
  return json::object{{"id", r.id},
                      {"subject", r.subject},
                      {"text", text},
                      {"date", r.date},
                      {"from", json::object{{"address", r.from.address}}}};
}

bool isOrderish(std::string_view text) {
  // Matches French and English stems case-insensitively, as a cheap check before the local model
  // is asked.
  static const Regex re(R"(command|colis|exp[ée]di|livr|suivi|order|shipped|tracking|d[ée]lai|retour|rembours)", "i");
  return re.test(text);
}

std::optional<std::string> OrderFeed::feed(core::TriageRecord& record, std::string_view text, bool notice) {
  const json::object* hint = nullptr;
  // The local verdict guides extraction only when it marked the mail as order-related.
  if (record.local && truthyMember(*record.local, "orderRelated")) hint = &*record.local;
  const json::object mail = orderMail(record, text);
  std::optional<json::object> event = orders::extract(mail, hint);
  if (!event) return std::nullopt;
  // Yields nothing both when no event is extracted and when no order takes the event; `orderKey`
  // is set only on success.
  auto fed = merge(context_.store.write(), *event, mail);
  if (!fed) return std::nullopt;
  record.orderKey = fed->key;
  // A new order counts as changed.
  if (notice && fed->changed) noticeOrder(context_.settings, fed->order, record);
  return fed->key;
}

Task<> OrderFeed::trackOrders(core::TriageRecord record, std::string text) {
  core::Settings& settings = context_.settings;
  // The record is stored without a snippet and marked lite.
  record.snippet = "";
  record.lite = true;
  // A copy: the settings may change while the local model thinks.
  const json::object cfg = settings.load();
  analysis::Verdict r = analysis::classify(analysis::viewOf(record, text), cfg);
  // Blocked, spam and phishing mail neither feeds an order nor gets a record.
  if (r.blocked || isOneOf(r.category, {"spam", "phishing"})) co_return;
  std::optional<json::object> event;
  std::string via = "rules";
  // A rule verdict of order or carrier goes straight to extraction. Otherwise the local model is
  // asked only if it is enabled, the subject and the first 600 characters look order-related, and
  // the sender's authentication did not fail.
  if (isOneOf(r.category, {"order", "carrier"})) {
    event = orders::extract(orderMail(record, text), nullptr);
  } else if (settings.flag("localEnabled") && isOrderish(record.subject + "\n" + clipChars(text, 600)) &&
             !analysis::authFailed(record.authResults)) {
    std::optional<analysis::local::LocalVerdict> l;
    try {
      l = co_await analysis::local::classify(analysis::viewOf(record, text), r, cfg);
    } catch (...) {
      // When the local model fails, the error is reported and the mail simply goes without an
      // order event.
      live_.setLastError("modèle local : " + core::errorText(std::current_exception()));
    }
    if (l && l->orderRelated && !isOneOf(l->category, {"spam", "phishing"}) &&
        l->confidence >= settings.number("localConfidence")) {
      via = "local";
      json::object hint = l->toJson();
      event = orders::extract(orderMail(record, text), &hint);
      // An event is built from the model's own fields only if its order number appears in the mail
      // text, so a number that is not in the mail is never stored.
      if (!event && l->orderNumber && l->status && text.find(*l->orderNumber) != std::string::npos) {
        json::array items;
        for (const auto& item : l->items) items.emplace_back(item);
        event = json::object{{"orderNumber", *l->orderNumber}, {"tracking", nullptr}, {"status", *l->status},
                             {"total", nullptr},  {"eta", nullptr},   {"trackUrl", nullptr},
                             {"carrier", nullptr}, {"items", std::move(items)}, {"invoice", false}};
      }
    }
  }
  // The account may have been removed while the local model thought: its records are purged.
  if (!event || core::records::exists(context_.store.db(), record.id) || !accounts_.get(record.accountId)) co_return;
  // Every record made here gets category "order" and confidence 0.8, whichever path found the
  // event.
  record.category = "order";
  record.confidence = 0.8;
  record.reasons = std::vector<std::string>{"Commande détectée dans une boîte non triée"};
  record.via = via;
  std::string key;
  // The record is inserted even when no order takes the event; its journal line then carries an
  // empty order key.
  if (auto fed = merge(context_.store.write(), *event, orderMail(record, text))) {
    key = fed->key;
    record.orderKey = key;
    if (fed->changed) noticeOrder(settings, fed->order, record);
  }
  // Inserted after the merge, so the stored record already names its order.
  core::records::insert(context_.store.write(), record, text);
  journal_.write(record, json::object{{"lite", true}, {"order", key}});
}

}  // namespace bm::service

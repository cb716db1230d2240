#include "engine/service/triage_routes.h"

#include <algorithm>
#include <cmath>

#include "common/js.h"
#include "engine/analysis/orders.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

using http::HttpError;
using http::Request;
using http::Response;

constexpr std::size_t LIST_MAX = 200;
constexpr double RESCAN_DEFAULT = 10, RESCAN_MAX = 50;

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool flagOf(const json::object& record, std::string_view key) {
  const json::value* v = member(record, key);
  return v && truthy(*v);
}

// What waits in "À traiter": a mail to decide, one waiting for leave to go to Claude, and one still
// waiting for its deep analysis, so that it is listed (and can be decided) before a model answers.
bool awaitsReview(std::string_view state) { return state == "review" || state == "consent" || state == "pending"; }

// Whether a record belongs to a view of the triage lists (an unknown view counts as "all").
bool inView(const json::object& record, std::string_view view) {
  std::string_view state = stringMemberView(record, "state"), category = stringMemberView(record, "category");
  if (view == "review") return awaitsReview(state);
  if (view == "clients") return category == "client";
  if (view == "notifications") return category == "notification";
  if (view == "spam") return category == "spam" || category == "phishing";
  return true;
}

template <typename Each>
void eachRecord(MailService& service, Each each) {
  const json::value* messages = service.context().state.get().if_contains("messages");
  if (!messages || !messages->is_object()) return;
  for (const auto& kv : messages->get_object())
    if (kv.value().is_object() && stringMemberView(kv.value().get_object(), "state") != "deleted")
      each(kv.value().get_object());
}

json::object statusAnswer(MailService& service) {
  json::array accounts;
  for (const auto& a : service.accounts().list()) {
    auto provider = service.running(a.id);
    accounts.emplace_back(json::object{
        {"id", a.id},
        {"label", a.label},
        {"status", provider ? json::value(mail::toJson(provider->status())) : json::object{{"connected", false}}}});
  }
  std::int64_t review = 0, consent = 0, clients = 0, notifications = 0, spam = 0, orders = 0;
  eachRecord(service, [&](const json::object& r) {
    std::string_view state = stringMemberView(r, "state"), category = stringMemberView(r, "category");
    if (awaitsReview(state)) ++review;
    if (state == "consent") ++consent;
    if (category == "client" && flagOf(r, "needsReply") && !flagOf(r, "handled")) ++clients;
    if (category == "notification" && !flagOf(r, "handled")) ++notifications;
    if (category == "spam" || category == "phishing") ++spam;
  });
  if (const json::value* all = service.context().state.get().if_contains("orders"); all && all->is_object())
    for (const auto& kv : all->get_object())
      if (kv.value().is_object() && !flagOf(kv.value().get_object(), "hidden") &&
          !isOneOf(stringMember(kv.value().get_object(), "status"), {"delivered", "cancelled", "refunded"}))
        ++orders;
  auto last = service.getLastError();
  ClaudeStats claude = service.triage().claudeStats();
  return json::object{
      {"accounts", std::move(accounts)},
      {"lastError", last ? json::value(*last) : json::value(nullptr)},
      {"claude", json::object{{"total", claude.total}, {"today", claude.today}, {"week", claude.week}}},
      {"counts", json::object{{"review", review},
                              {"consent", consent},
                              {"clients", clients},
                              {"notifications", notifications},
                              {"spam", spam},
                              {"orders", orders}}}};
}

json::array messagesAnswer(MailService& service, std::string_view view) {
  std::vector<const json::object*> records;
  eachRecord(service, [&](const json::object& r) {
    if (inView(r, view)) records.push_back(&r);
  });
  auto dateOf = [](const json::object* r) { return stringMemberView(*r, "date"); };
  std::size_t keep = std::min(records.size(), LIST_MAX);
  std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(keep), records.end(),
                    [&](const json::object* a, const json::object* b) { return dateOf(a) > dateOf(b); });
  json::array out;
  for (std::size_t i = 0; i < keep; ++i) out.emplace_back(withoutText(*records[i]));
  return out;
}

// Reads the newest mails of every running account again: new ones go to the triage, known
// order mails feed order tracking again.
Task<json::object> rescan(MailService& service, std::size_t n) {
  Triage& triage = service.triage();
  std::int64_t scanned = 0, fresh = 0;
  json::array orders;
  auto accounts = service.accounts().list();
  for (const auto& account : accounts) {
    auto provider = service.running(account.id);
    if (!account.enabled || !provider) continue;
    auto list = co_await provider->list("INBOX", mail::ListOptions{n, 0, ""});
    if (list.size() > n) list.resize(n);
    for (const auto& summary : list) {
      mail::FullMessage message = co_await provider->get("INBOX", summary.uid, false);
      ++scanned;
      json::object full = mail::toJson(message);
      std::string id = triageId(account.id, full);
      json::object* record = triage.record(id);
      if (!record) {
        co_await triage.handle(account.id, std::move(full));
        ++fresh;
        continue;
      }
      const std::string category = stringMember(*record, "category");
      if (flagOf(*record, "bulk") || category == "newsletter" || !isOneOf(category, {"order", "carrier", "notification"}))
        continue;
      const std::string text = message.text.empty() ? stringMember(*record, "text") : message.text;
      if (auto key = triage.feedOrders(*record, false, &text)) orders.emplace_back(*key);
    }
  }
  service.context().state.touch();
  co_return json::object{{"scanned", scanned}, {"new", fresh}, {"orders", std::move(orders)}};
}

}  // namespace

void addTriageRoutes(http::Router& router, MailService& service) {
  MailService& s = service;
  auto known = [&s](const Request& r) -> std::string {
    const std::string& id = r.params.at("id");
    if (!s.triage().record(id)) throw HttpError(404, "Mail introuvable");
    return id;
  };

  router.get("/status", [&s](Request&) -> Task<Response> { co_return Response::json(statusAnswer(s)); });
  router.get("/messages", [&s](Request& r) -> Task<Response> {
    co_return Response::json(messagesAnswer(s, r.queryParam("view", "all")));
  });
  router.get("/messages/:id", [&s, known](Request& r) -> Task<Response> {
    co_return Response::json(*s.triage().record(known(r)));
  });
  router.post("/messages/:id/decide", [&s, known](Request& r) -> Task<Response> {
    std::string id = known(r);
    co_return Response::json(co_await s.triage().decide(id, r.bodyObject()));
  });
  router.post("/messages/:id/consent", [&s, known](Request& r) -> Task<Response> {
    std::string id = known(r);
    const json::value* allow = member(r.bodyObject(), "allow");
    co_return Response::json(co_await s.triage().answerConsent(id, allow && truthy(*allow)));
  });
  router.post("/messages/:id/analyze", [&s, known](Request& r) -> Task<Response> {
    std::string id = known(r);
    co_return Response::json(co_await s.triage().analyze(id));
  });
  router.post("/rescan", [&s](Request& r) -> Task<Response> {
    const json::value* given = member(r.bodyObject(), "n");
    double n = given ? toNumber(*given) : NAN;
    if (std::isnan(n)) n = RESCAN_DEFAULT;
    n = std::clamp(std::floor(n), 0.0, RESCAN_MAX);
    co_return Response::json(co_await rescan(s, static_cast<std::size_t>(n)));
  });
  router.post("/restart", [&s](Request&) -> Task<Response> {
    co_await s.restartAll();
    co_return Response::json(json::object{{"ok", true}});
  });
  router.post("/reset", [&s](Request&) -> Task<Response> {
    s.context().state.reset();
    co_await s.restartAll();
    co_return Response::json(json::object{{"ok", true}});
  });
}

}  // namespace bm::service

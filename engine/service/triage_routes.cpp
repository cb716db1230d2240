/*
 * Registers the triage HTTP routes: status, the record list and single records, and decisions
 * handed to the triage's decision handler. It also registers rescan, restart and reset. The
 * handlers capture the service and store by reference, so both must outlive the router. Rescan
 * reads each running account's inbox again; it passes unknown mail to intake and feeds known order
 * mail back into order tracking.
 */
#include "engine/service/triage_routes.h"

#include <algorithm>
#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "engine/core/order_records.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "engine/service/triage/claude_counts.h"

namespace bm::service {

namespace {

using http::HttpError;
using http::Request;
using http::Response;

// The most records that /messages returns.
constexpr std::size_t LIST_MAX = 200;
// By default a rescan reads the 10 newest mails of each account, and never more than 50.
constexpr double RESCAN_DEFAULT = 10, RESCAN_MAX = 50;

Task<json::object> statusAnswer(MailService& service) {
  json::array accounts;
  for (const auto& a : service.accounts().list()) {
    // An account without a running provider reports connected false in place of a provider status.
    auto provider = service.running(a.id);
    accounts.emplace_back(json::object{
        {"id", a.id},
        {"label", a.label},
        {"status", provider ? json::value(mail::toJson(provider->status())) : json::object{{"connected", false}}}});
  }
  struct Counted {
    core::records::Counts records;
    std::int64_t orders = 0;
    ClaudeStats claude;
  };
  // A single read on the store gathers the record counts, the open orders and the Claude call
  // statistics together.
  Counted c = co_await service.context().store.read<Counted>([](core::Db& db) {
    return Counted{core::records::counts(db), core::orders::openCount(db), claudeStats(db)};
  });
  auto last = service.getLastError();
  co_return json::object{
      {"accounts", std::move(accounts)},
      {"lastError", last ? json::value(*last) : json::value(nullptr)},
      {"claude", json::object{{"total", c.claude.total}, {"today", c.claude.today}, {"week", c.claude.week}}},
      {"counts", json::object{{"review", c.records.review},
                              {"consent", c.records.consent},
                              {"clients", c.records.clients},
                              {"notifications", c.records.notifications},
                              {"spam", c.records.spam},
                              {"orders", c.orders}}}};
}

// Reads the newest mails of every running account again: new ones go to the triage, known
// order mails feed order tracking again.
Task<json::object> rescan(MailService& service, std::size_t n) {
  Triage& triage = service.triage();
  core::Store& store = service.context().store;
  std::int64_t scanned = 0, fresh = 0;
  json::array orders;
  auto accounts = service.accounts().list();
  for (const auto& account : accounts) {
    auto provider = service.running(account.id);
    // Disabled accounts, and accounts without a running provider, are skipped.
    if (!account.enabled || !provider) continue;
    auto list = co_await provider->list("INBOX", mail::ListOptions{n, 0, ""});
    // The list is cut to n in case the provider returns more than was asked.
    if (list.size() > n) list.resize(n);
    for (const auto& summary : list) {
      mail::FullMessage message = co_await provider->get("INBOX", summary.uid, false);
      ++scanned;
      core::TriageRecord mail = recordOf(message);
      // The triage id built from the account and the mail decides whether the mail is already
      // known.
      std::string id = triageId(account.id, mail);
      auto record = core::records::find(store.db(), id);
      // Unknown mail goes through intake as new mail would and counts as new. Known mail never
      // passes through intake again.
      if (!record) {
        co_await triage.intake().handle(account.id, std::move(mail), std::move(message.text));
        ++fresh;
        continue;
      }
      const std::string category = record->category.value_or("");
      if (record->bulk || category == "newsletter" || !isOneOf(category, {"order", "carrier", "notification"}))
        continue;
      // When the fetched message has no text, the text kept in the store is read instead.
      const std::string text = message.text.empty() ? core::records::text(store.db(), id) : message.text;
      // The notice flag is false, so re-reading old mail raises no notices. The record is saved
      // only when a key comes back, since feed has then set its orderKey.
      if (auto key = triage.orders().feed(*record, text, false)) {
        core::records::update(store.write(), *record);
        orders.emplace_back(*key);
      }
    }
  }
  co_return json::object{{"scanned", scanned}, {"new", fresh}, {"orders", std::move(orders)}};
}

}  // namespace

void addTriageRoutes(http::Router& router, MailService& service) {
  MailService& s = service;
  core::Store& store = service.context().store;
  // Shared by the :id routes: a record that cannot be found ends the request with 404 before any
  // other work.
  auto known = [&store](const Request& r) -> core::TriageRecord {
    auto record = core::records::find(store.db(), r.params.at("id"));
    if (!record) throw HttpError(404, "Mail introuvable");
    return std::move(*record);
  };

  router.get("/status", [&s](Request&) -> Task<Response> { co_return Response::json(co_await statusAnswer(s)); });
  router.get("/messages", [&store](Request& r) -> Task<Response> {
    std::string view = r.queryParam("view", "all");
    // Newest first, at most LIST_MAX, without their texts: a bounded read, done on the loop, where
    // it costs a millisecond or two; handed to the reading thread it waited behind the backlog's
    // parsing for a processor, several times as long.
    json::array list;
    for (const auto& record : core::records::view(store.db(), view, LIST_MAX)) list.emplace_back(core::toJson(record));
    co_return Response::json(std::move(list));
  });
  router.get("/messages/:id", [&store, known](Request& r) -> Task<Response> {
    core::TriageRecord record = known(r);
    const std::string text = core::records::text(store.db(), record.id);
    co_return Response::json(core::toJson(record, &text));
  });
  router.post("/messages/:id/decide", [&s, known](Request& r) -> Task<Response> {
    // The record is looked up only to confirm it exists; the handler is given its id.
    std::string id = known(r).id;
    co_return Response::json(core::toJson(co_await s.triage().decisions().decide(id, r.bodyObject())));
  });
  router.post("/messages/:id/consent", [&s, known](Request& r) -> Task<Response> {
    std::string id = known(r).id;
    const bool allow = truthyMember(r.bodyObject(), "allow");
    co_return Response::json(core::toJson(co_await s.triage().decisions().answerConsent(id, allow)));
  });
  router.post("/messages/:id/analyze", [&s, known](Request& r) -> Task<Response> {
    std::string id = known(r).id;
    co_return Response::json(core::toJson(co_await s.triage().decisions().analyze(id)));
  });
  router.post("/rescan", [&s](Request& r) -> Task<Response> {
    // When n is missing or converts to NaN, it takes the default of 10. Any other value is floored
    // and clamped, so 7.9 gives 7, 120 gives 50 and a negative value gives 0.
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
  router.post("/reset", [&s, &store](Request&) -> Task<Response> {
    // The store is reset before the providers restart, so the restarted accounts start from the
    // reset store.
    store.reset();
    co_await s.restartAll();
    co_return Response::json(json::object{{"ok", true}});
  });
}

}  // namespace bm::service

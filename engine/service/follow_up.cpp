/*
 * Runs the periodic follow-up check and serves the reply route. The check gathers due client mails
 * and unnotified late orders in one store read. It then fetches each one again before writing its
 * mark and notifying, so an item handled in the meantime is skipped. The reply route builds a
 * threaded reply from the triage record and sends it through sendMail. Only after that send does
 * it record the reply on the record.
 */
#include "engine/service/follow_up.h"

#include <cmath>

#include "common/js.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/orders.h"
#include "engine/core/notify.h"
#include "engine/core/order_records.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "engine/service/sending.h"

namespace bm::service {

namespace {

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t REMINDER_GAP_MS = 24 * HOUR_MS;

// A client mail is due when it needs a reply, is not handled, has a parsable date at least `limit`
// old, and was never reminded or was last reminded 24 hours ago or more. For example, with limit
// 48 h, a mail 50 h old that was reminded 20 h ago waits 4 more hours.
bool remindNow(const core::TriageRecord& r, std::int64_t now, std::int64_t limit) {
  if (r.category != "client" || !r.needsReply || r.handled) return false;
  auto date = parseIso(r.date);
  if (!date || now - *date < limit) return false;
  return !r.lastFollowUp || now - *r.lastFollowUp >= REMINDER_GAP_MS;
}

}  // namespace

Task<> checkFollowUps(core::Context& context) {
  core::Store& store = context.store;
  const std::int64_t now = nowMs();
  const double hours = context.settings.number("followUpHours");
  // A non-finite setting falls back to 24 hours, and 1.5 gives 5,400,000 ms. Zero or a negative
  // value is kept, which makes every waiting client mail due at once.
  const std::int64_t limit = std::isfinite(hours) ? static_cast<std::int64_t>(hours * HOUR_MS) : 24 * HOUR_MS;

  struct Due {
    std::vector<std::string> clients;
    std::vector<std::string> lateOrders;
  };
  // Only ids and keys leave the read; each record or order is fetched again below before it is
  // changed.
  Due due = co_await store.read<Due>([now, limit](core::Db& db) {
    Due out;
    for (const auto& r : core::records::waitingClients(db))
      if (remindNow(r, now, limit)) out.clients.push_back(r.id);
    for (const auto& [key, order] : core::orders::all(db))
      if (!truthyMember(order, "lateNotified") && analysis::orders::isLate(order, now)) out.lateOrders.push_back(key);
    return out;
  });

  for (const auto& id : due.clients) {
    auto r = core::records::find(store.db(), id);
    // Checked again against the current record, so a mail answered or reminded since the read gets
    // no second notice.
    if (!r || !remindNow(*r, now, limit)) continue;
    r->lastFollowUp = now;
    core::records::update(store.write(), *r);
    core::notify(context.settings, "notifyFollowUp", "Client en attente de réponse", r->who() + " : " + r->subject);
  }
  for (const auto& key : due.lateOrders) {
    auto order = core::orders::find(store.db(), key);
    if (!order || truthyMember(*order, "lateNotified")) continue;
    (*order)["lateNotified"] = true;
    core::orders::save(store.write(), key, *order);
    std::string number = stringMember(*order, "orderNumber");
    // The notice names the order number, or the tracking value when there is no number.
    core::notify(context.settings, "notifyOrderLate", "Commande en retard",
                 number.empty() ? stringMember(*order, "tracking") : number);
  }
}

void startFollowUpTimer(MailService& service) {
  spawn(service.context().executor, [](core::Context& context) -> Task<> {
    // Ends when the loop stops: the engine's life is the loop's.
    while (true) {
      co_await sleepFor(FOLLOW_UP_INTERVAL);
      co_await checkFollowUps(context);
    }
  }(service.context()));
}

void addFollowUpRoutes(http::Router& router, MailService& service) {
  router.post("/messages/:id/reply", [&service](http::Request& request) -> Task<http::Response> {
    core::Store& store = service.context().store;
    std::string id = request.params.at("id");
    auto record = core::records::find(store.db(), id);
    if (!record) throw http::HttpError(404, "Mail introuvable");
    const json::object& body = request.bodyObject();

    // A subject already starting with "re:", in any case and with spaces allowed before the colon,
    // is kept as it is, so prefixes don't stack. "RE : devis" stays as it is, while "devis"
    // becomes "Re: devis".
    static const Regex replyPrefix(R"(^re\s*:)", "i");
    std::string subject = record->subject;
    if (!replyPrefix.test(subject)) subject = "Re: " + subject;
    // The recipient is the body's to, then the record's reply-to address, then its sender, each
    // used only when the one before is empty.
    std::string to = trim(textMember(body, "to"));
    if (to.empty()) to = record->replyTo ? record->replyTo->address : "";
    if (to.empty()) to = record->from.address;
    const std::string messageId = record->messageId.value_or("");
    // References keep the record's non-empty references followed by its own message id, so the
    // reply threads under it. inReplyTo is empty when the record has no message id.
    json::array references;
    for (const auto& r : record->references)
      if (!r.empty()) references.emplace_back(r);
    if (!messageId.empty()) references.emplace_back(messageId);

    std::string text = textMember(body, "text");
    json::object send{{"accountId", record->accountId},
                      {"to", to},
                      {"subject", subject},
                      {"text", text},
                      {"inReplyTo", messageId},
                      {"references", std::move(references)},
                      {"triageId", id}};
    // If sendMail throws, the route fails and nothing is recorded on the record.
    co_await sendMail(service, send);
    // The record may have gone while the server answered.
    if (auto sentFor = core::records::find(store.db(), id)) {
      sentFor->replySent = core::SentReply{isoNow(), text};
      core::records::update(store.write(), *sentFor);
    }
    co_return http::Response::json(json::object{{"ok", true}});
  });
}

}  // namespace bm::service

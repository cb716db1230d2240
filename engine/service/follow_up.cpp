#include "engine/service/follow_up.h"

#include <cmath>

#include "common/js.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/orders.h"
#include "engine/core/notify.h"
#include "engine/mail/message.h"
#include "engine/service/mail_service.h"
#include "engine/service/sending.h"

namespace bm::service {

namespace {

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t REMINDER_GAP_MS = 24 * HOUR_MS;

json::object* recordAt(core::Context& context, std::string_view id) {
  json::value* messages = context.state.get().if_contains("messages");
  json::value* record = messages && messages->is_object() ? messages->get_object().if_contains(id) : nullptr;
  return record && record->is_object() ? &record->get_object() : nullptr;
}

}  // namespace

bool awaitsReply(const json::object& record) {
  return stringMember(record, "category") == "client" && truthyMember(record, "needsReply") &&
         !truthyMember(record, "handled") && stringMember(record, "state") != "deleted";
}

void checkFollowUps(core::Context& context) {
  json::object& state = context.state.get();
  std::int64_t now = nowMs();
  double hours = context.settings.number("followUpHours");
  std::int64_t limit = std::isfinite(hours) ? static_cast<std::int64_t>(hours * HOUR_MS) : 24 * HOUR_MS;

  if (json::value* messages = state.if_contains("messages"); messages && messages->is_object())
    for (auto& kv : messages->get_object()) {
      if (!kv.value().is_object()) continue;
      json::object& record = kv.value().get_object();
      if (!awaitsReply(record)) continue;
      auto date = parseIso(stringMember(record, "date"));
      if (!date || now - *date < limit) continue;
      if (const json::value* last = member(record, "lastFollowUp"); last && !last->is_null()) {
        double at = toNumber(*last);
        if (std::isfinite(at) && now - static_cast<std::int64_t>(at) < REMINDER_GAP_MS) continue;
      }
      record["lastFollowUp"] = now;
      mail::Person from = record.contains("from") ? mail::personFromJson(record.at("from")) : mail::Person{};
      core::notify(context.settings, "notifyFollowUp", "Client en attente de réponse",
                   (from.name.empty() ? from.address : from.name) + " : " + stringMember(record, "subject"));
    }

  if (json::value* orders = state.if_contains("orders"); orders && orders->is_object())
    for (auto& kv : orders->get_object()) {
      if (!kv.value().is_object()) continue;
      json::object& order = kv.value().get_object();
      if (truthyMember(order, "lateNotified") || !analysis::orders::isLate(order, now)) continue;
      order["lateNotified"] = true;
      std::string number = stringMember(order, "orderNumber");
      core::notify(context.settings, "notifyOrderLate", "Commande en retard",
                   number.empty() ? stringMember(order, "tracking") : number);
    }
  context.state.touch();
}

void startFollowUpTimer(MailService& service) {
  spawn(service.context().executor, [](core::Context& context) -> Task<> {
    // Ends when the loop stops: the engine's life is the loop's.
    while (true) {
      co_await sleepFor(FOLLOW_UP_INTERVAL);
      checkFollowUps(context);
    }
  }(service.context()));
}

void addFollowUpRoutes(http::Router& router, MailService& service) {
  router.post("/messages/:id/reply", [&service](http::Request& request) -> Task<http::Response> {
    core::Context& context = service.context();
    std::string id = request.params.at("id");
    const json::object* record = recordAt(context, id);
    if (!record) throw http::HttpError(404, "Mail introuvable");
    const json::object& body = request.bodyObject();

    static const Regex replyPrefix(R"(^re\s*:)", "i");
    std::string subject = stringMember(*record, "subject");
    if (!replyPrefix.test(subject)) subject = "Re: " + subject;
    std::string to = trim(textMember(body, "to"));
    if (to.empty()) {
      const json::value* replyTo = member(*record, "replyTo");
      to = replyTo ? mail::personFromJson(*replyTo).address : "";
      if (to.empty() && record->contains("from")) to = mail::personFromJson(record->at("from")).address;
    }
    std::string messageId = stringMember(*record, "messageId");
    json::array references;
    if (const json::value* refs = member(*record, "references"); refs && refs->is_array())
      for (const auto& r : refs->get_array())
        if (truthy(r)) references.push_back(r);
    if (!messageId.empty()) references.emplace_back(messageId);

    std::string text = textMember(body, "text");
    json::object send{{"accountId", stringMember(*record, "accountId")},
                      {"to", to},
                      {"subject", subject},
                      {"text", text},
                      {"inReplyTo", messageId},
                      {"references", std::move(references)},
                      {"triageId", id}};
    co_await sendMail(service, send);
    // The record may have gone while the server answered.
    if (json::object* sentFor = recordAt(context, id)) (*sentFor)["replySent"] = json::object{{"at", isoNow()}, {"text", text}};
    context.state.touch();
    co_return http::Response::json(json::object{{"ok", true}});
  });
}

}  // namespace bm::service

#include "engine/service/unsubscribe_routes.h"

#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/claude.h"
#include "engine/analysis/unsubscribe.h"
#include "engine/core/triage_records.h"
#include "engine/mail/addresses.h"
#include "engine/service/client_routes.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

using http::HttpError;
using http::Request;
using http::Response;

constexpr std::chrono::milliseconds PAGE_STEP_LIMIT{60000};

// Arguments by value: each lives in the coroutine's own frame.
Task<> sendFrom(std::shared_ptr<mail::Provider> provider, analysis::UnsubscribeMail mail) {
  mail::OutgoingMail out;
  out.to = std::move(mail.to);
  out.subject = std::move(mail.subject);
  out.text = std::move(mail.text);
  co_await provider->send(std::move(out));
}

// The one e-mail address a body's `address` holds, lowered; else 400 "Adresse invalide".
std::string senderAddress(const json::object& body) {
  auto found = mail::bareAddresses(toLower(textMember(body, "address")));
  if (found.empty()) throw HttpError(400, "Adresse invalide");
  return found.front();
}

}  // namespace

void markSenderGone(core::Store& store, std::string_view accountId, std::string_view address, std::string_view how) {
  for (auto& record : core::records::fromSender(store.db(), address)) {
    if (record.accountId != accountId || record.from.address != address) continue;
    if (how == "trash") {
      record.state = "deleted";
    } else {
      record.category = "spam";
      record.needsReply = false;
      record.state = "done";
    }
    core::records::update(store.write(), record);
  }
}

void addUnsubscribeRoutes(http::Router& router, MailService& service) {
  MailService& s = service;

  router.post("/accounts/:id/unsubscribe", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    auto provider = s.provider(id);
    bool triage = s.account(id).triage;
    const json::object& body = r.bodyObject();
    const json::value* uidValue = member(body, "uid");
    std::uint32_t uid = uidOf(uidValue ? toNumber(*uidValue) : NAN);
    std::string folder = textMember(body, "folder");
    if (folder.empty()) folder = "INBOX";
    bool deleteAll = member(body, "deleteAll") && truthy(*member(body, "deleteAll"));

    mail::FullMessage message = co_await provider->get(folder, uid, false);
    std::string sender = toLower(message.from.address);

    analysis::UnsubscribeDeps deps;
    deps.sendMail = [provider](analysis::UnsubscribeMail mail) { return sendFrom(provider, std::move(mail)); };
    deps.ask = [&s](std::string prompt) {
      core::Settings& settings = s.context().settings;
      return analysis::claude::ask(settings.load(), std::move(prompt), {settings.text("claudeModel"), PAGE_STEP_LIMIT});
    };
    analysis::UnsubscribeResult result = co_await analysis::unsubscribe(message, std::move(deps));

    std::string outcome = !result.ok ? "spam" : deleteAll ? "deleted" : "kept";
    std::size_t moved = 0;
    // A mail without a sender address names nobody: moving "everything from nobody" would
    // sweep mail that has nothing to do with this list.
    if (outcome != "kept" && !sender.empty()) {
      std::string how = outcome == "deleted" ? "trash" : "spam";
      moved = (co_await provider->moveSender(sender, how)).count;
      markSenderGone(s.context().store, id, sender, how);
      if (outcome == "deleted" && triage) s.context().settings.addToList("blockedSenders", sender);
    }

    json::object out = analysis::toJson(result);
    out["address"] = sender;
    out["outcome"] = outcome;
    out["moved"] = moved;
    co_return Response::json(out);
  });

  router.post("/accounts/:id/sender/count", [&s](Request& r) -> Task<Response> {
    std::string address = senderAddress(r.bodyObject());
    auto provider = s.provider(r.params.at("id"));
    std::size_t count = co_await provider->countSender(address);
    co_return Response::json(json::object{{"address", address}, {"count", count}});
  });

  router.post("/accounts/:id/sender/delete", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    std::string address = senderAddress(r.bodyObject());
    auto provider = s.provider(id);
    std::size_t count = (co_await provider->moveSender(address, "trash")).count;
    markSenderGone(s.context().store, id, address, "trash");
    co_return Response::json(json::object{{"address", address}, {"count", count}});
  });
}

}  // namespace bm::service

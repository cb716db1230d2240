/*
 * Registers the routes that unsubscribe from a mailing list and clear out a sender's mail. Preview
 * reports what the list and the sender hold, with cautions and the mailto letter. The unsubscribe
 * route runs an attempt, kept in a shared map keyed by account, folder and uid so that cancel can
 * reach it. It then moves the list's mail, or every mail of the sender when chosen, and updates
 * the triage records of the moved mails. The count and delete routes survey or trash all mail of
 * one address.
 */
#include "engine/service/unsubscribe_routes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/claude.h"
#include "engine/analysis/rules.h"
#include "engine/core/contact_records.h"
#include "engine/core/triage_records.h"
#include "engine/mail/addresses.h"
#include "engine/mail/mail_group.h"
#include "engine/service/client_routes.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

using http::HttpError;
using http::Request;
using http::Response;
using mail::MailGroup;

// The time limit of each question an unsubscribe attempt asks Claude: 60 seconds.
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
  // The field is lowered before the addresses are extracted, and only the first address found is
  // used when it holds several.
  auto found = mail::bareAddresses(toLower(textMember(body, "address")));
  if (found.empty()) throw HttpError(400, "Adresse invalide");
  return found.front();
}

std::uint32_t bodyUid(const json::object& body) {
  const json::value* uid = member(body, "uid");
  return uidOf(uid ? toNumber(*uid) : NAN);
}

std::string bodyFolder(const json::object& body) {
  std::string folder = textMember(body, "folder");
  // An empty or missing folder means INBOX.
  return folder.empty() ? "INBOX" : folder;
}

// The mailto entry's mail as the user is shown it, or nothing when there is none to send.
std::optional<analysis::UnsubscribeMail> mailOf(const mail::FullMessage& message) {
  // Only the first mailto entry is offered. A mailto that fails to parse gives nothing, the same
  // as having none.
  auto means = analysis::collect(message);
  if (means.mailtos.empty()) return std::nullopt;
  try {
    return analysis::parseMailto(means.mailtos.front());
  } catch (const std::exception&) {
    return std::nullopt;  // the attempt logs why it sends nothing
  }
}

// What the user confirmed in the dialog: `{to, subject, text}`.
std::optional<analysis::UnsubscribeMail> allowedMail(const json::object& body) {
  const json::value* mail = member(body, "mail");
  // An absent mail, or one that is not an object, means the user confirmed none. Missing fields
  // read as empty text.
  if (!mail || !mail->is_object()) return std::nullopt;
  const json::object& m = mail->get_object();
  return analysis::UnsubscribeMail{textMember(m, "to"), textMember(m, "subject"), textMember(m, "text"), {}};
}

// Why acting on every mail of `address` may hit someone real; empty when nothing speaks
// against it. `message`, when given, is the mail the user is looking at.
Task<std::vector<std::string>> cautionsFor(MailService& s, mail::Provider& provider, const std::string& address,
                                            const mail::FullMessage* message) {
  std::vector<std::string> cautions;
  core::Db& db = s.context().store.db();
  bool wrote = false;
  // The address counts as written to when it is among the recipients of any sent mail kept in
  // contacts. Only otherwise is the provider asked.
  for (const auto& sent : core::contacts::sent(db)) {
    auto to = mail::bareAddresses(sent.to);
    wrote = wrote || std::find(to.begin(), to.end(), address) != to.end();
  }
  if (!wrote) wrote = co_await provider.wroteTo(address);
  if (wrote) cautions.push_back("Vous avez déjà écrit à cette adresse.");
  if (core::contacts::find(db, address)) cautions.push_back("Cette adresse a une fiche contact.");
  // The authentication caution applies only when the mail shown comes from this very address.
  if (message && message->from.address == address && analysis::authFailed(message->authResults))
    cautions.push_back("L’authentification du domaine de l’expéditeur échoue : l’adresse est peut-être usurpée.");
  co_return cautions;
}

json::array texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& t : list) out.push_back(json::string(t));
  return out;
}

std::string_view byName(MailGroup::By by) {
  switch (by) {
    case MailGroup::By::sender: return "sender";
    case MailGroup::By::listId: return "listId";
    case MailGroup::By::listUnsubscribe: return "listUnsubscribe";
    case MailGroup::By::messageId: return "message";
  }
  // Empty for a value outside the four named ones.
  return "";
}

// The triage records of the mails a clean-up moved: with "trash" they become "deleted";
// otherwise spam that is done and needs no reply.
void markMoved(core::Store& store, std::string_view accountId, const std::vector<std::string>& messageIds,
               std::string_view how) {
  for (const auto& id : messageIds) {
    // Records are keyed by account id, a colon and the message id. A moved mail without a record
    // is skipped.
    auto record = core::records::find(store.db(), std::string(accountId) + ":" + id);
    if (!record) continue;
    if (how == "trash") {
      record->state = "deleted";
    } else {
      record->category = "spam";
      record->needsReply = false;
      record->state = "done";
    }
    core::records::update(store.write(), *record);
  }
}

// The attempts under way, by account, folder and mail, so that the dialog can cancel its own.
using Running = std::map<std::string, std::vector<std::shared_ptr<analysis::UnsubscribeAttempt>>>;

std::string attemptKey(std::string_view accountId, std::string_view folder, std::uint32_t uid) {
  // Newlines separate the parts, so account a, INBOX and uid 42 give "a\nINBOX\n42".
  return std::string(accountId) + "\n" + std::string(folder) + "\n" + std::to_string(uid);
}

}  // namespace

void addUnsubscribeRoutes(http::Router& router, MailService& service, std::chrono::milliseconds attemptLimit) {
  MailService& s = service;
  // One map shared by the unsubscribe and cancel handlers. Each lambda holds a copy of the
  // shared_ptr, so the map lives as long as the routes.
  auto running = std::make_shared<Running>();

  // What the dialog shows before anything is done.
  router.post("/accounts/:id/unsubscribe/preview", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    auto provider = s.connected(id);
    bool triage = s.account(id).triage;
    const json::object& body = r.bodyObject();
    mail::FullMessage message = co_await provider->get(bodyFolder(body), bodyUid(body), false);
    std::string sender = toLower(message.from.address);

    json::value list = nullptr;
    // A mail with list headers is surveyed as its list, and "by" names the header that grouped it.
    if (auto group = mail::listOf(message)) {
      json::object o = mail::toJson(co_await provider->survey(*group));
      o["by"] = byName(group->by);
      list = std::move(o);
    }
    json::value everything = nullptr;
    // A mail without a From address gets no every-mail option.
    if (!sender.empty()) {
      MailGroup bySender{MailGroup::By::sender, sender};
      json::object o = mail::toJson(co_await provider->survey(bySender));
      o["cautions"] = texts(co_await cautionsFor(s, *provider, sender, &message));
      // "blocks" tells the client that deleting everything also blocks the sender, which happens
      // only on accounts with triage on.
      o["blocks"] = triage;
      everything = std::move(o);
    }
    // Every mail of an address is never preselected: the user picks it, having seen the cautions.
    std::string_view scope = list.is_null() ? "none" : "list";
    json::value letter = nullptr;
    if (auto m = mailOf(message)) letter = json::object{{"to", m->to}, {"subject", m->subject}, {"text", m->text}};
    co_return Response::json(json::object{{"address", sender},
                                          {"list", std::move(list)},
                                          {"sender", std::move(everything)},
                                          {"scope", scope},
                                          {"mail", std::move(letter)}});
  });

  router.post("/accounts/:id/unsubscribe", [&s, running, attemptLimit](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    auto provider = s.connected(id);
    bool triage = s.account(id).triage;
    const json::object& body = r.bodyObject();
    std::uint32_t uid = bodyUid(body);
    std::string folder = bodyFolder(body);
    // deleteAll reads as false when it is absent.
    bool deleteAll = member(body, "deleteAll") && truthy(*member(body, "deleteAll"));
    // Every mail of the sender is acted on only when scope is exactly "sender".
    bool everyMail = textMember(body, "scope") == "sender";

    mail::FullMessage message = co_await provider->get(folder, uid, false);
    std::string sender = toLower(message.from.address);

    analysis::UnsubscribeDeps deps;
    // The lambda holds the provider's shared_ptr, so the provider stays alive for any send the
    // attempt starts.
    deps.sendMail = [provider](analysis::UnsubscribeMail mail) { return sendFrom(provider, std::move(mail)); };
    deps.ask = [&s](std::string prompt) {
      core::Settings& settings = s.context().settings;
      // The settings are read at each question, so the configured model applies as it stands at
      // that moment.
      return analysis::claude::ask(settings.load(), std::move(prompt), {settings.text("claudeModel"), PAGE_STEP_LIMIT});
    };
    // The letter the user confirmed is handed to the attempt; it is absent when the body carries
    // none.
    deps.allowedMail = allowedMail(body);

    auto attempt = std::make_shared<analysis::UnsubscribeAttempt>(s.context().executor, attemptLimit);
    std::string key = attemptKey(id, folder, uid);
    (*running)[key].push_back(attempt);
    analysis::UnsubscribeResult result = co_await attempt->run(message, std::move(deps));
    auto& mine = (*running)[key];
    // Only this attempt is removed, and the key goes once its list is empty, so the map holds no
    // empty entries.
    std::erase(mine, attempt);
    if (mine.empty()) running->erase(key);

    // A failure moves the list's own mail to spam, never every mail of the address: anyone can
    // put someone else's address in a From header. A cancelled attempt moves nothing.
    std::string outcome = attempt->cancelled() ? "kept" : !result.ok ? "spam" : deleteAll ? "deleted" : "kept";
    bool bySender = outcome == "deleted" && everyMail && !sender.empty();
    // Without bySender the mail's list is used. A mail with no list leaves the group empty, so
    // nothing moves.
    std::optional<MailGroup> group = bySender ? MailGroup{MailGroup::By::sender, sender} : mail::listOf(message);
    std::size_t moved = 0;
    if (outcome != "kept" && group) {
      std::string how = outcome == "deleted" ? "trash" : "spam";
      mail::GroupMove done = co_await provider->moveGroup(*group, how);
      moved = done.count;
      markMoved(s.context().store, id, done.messageIds, how);
      // The sender joins blockedSenders only when every mail of the sender was trashed and the
      // account has triage on.
      if (bySender && triage) s.context().settings.addToList("blockedSenders", sender);
    }

    json::object out = analysis::toJson(result);
    out["address"] = sender;
    out["outcome"] = outcome;
    out["moved"] = moved;
    // scope reports "list" whenever the sender scope was not applied, even when nothing moved.
    out["scope"] = bySender ? "sender" : "list";
    co_return Response::json(out);
  });

  router.post("/accounts/:id/unsubscribe/cancel", [&s, running](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    s.provider(id);
    const json::object& body = r.bodyObject();
    bool cancelled = false;
    // Every attempt under the key is cancelled. The map entry stays until each attempt's own
    // handler removes it.
    if (auto it = running->find(attemptKey(id, bodyFolder(body), bodyUid(body))); it != running->end())
      for (const auto& attempt : it->second) {
        attempt->cancel();
        cancelled = true;
      }
    co_return Response::json(json::object{{"cancelled", cancelled}});
  });

  router.post("/accounts/:id/sender/count", [&s](Request& r) -> Task<Response> {
    const json::object& body = r.bodyObject();
    std::string address = senderAddress(body);
    auto provider = s.provider(r.params.at("id"));
    // The mail the user is reading, when named, says whether its sender passed authentication.
    std::optional<mail::FullMessage> message;
    // The mail is fetched only when the body names a uid; without it, the authentication caution
    // cannot apply.
    if (member(body, "uid")) message = co_await provider->get(bodyFolder(body), bodyUid(body), false);
    MailGroup bySender{MailGroup::By::sender, address};
    json::object out = mail::toJson(co_await provider->survey(bySender));
    out["address"] = address;
    out["cautions"] = texts(co_await cautionsFor(s, *provider, address, message ? &*message : nullptr));
    co_return Response::json(out);
  });

  router.post("/accounts/:id/sender/delete", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    std::string address = senderAddress(r.bodyObject());
    auto provider = s.provider(id);
    MailGroup bySender{MailGroup::By::sender, address};
    // Always moves every mail of the address to the trash and marks their records deleted.
    std::string how = "trash";
    mail::GroupMove done = co_await provider->moveGroup(bySender, how);
    markMoved(s.context().store, id, done.messageIds, how);
    co_return Response::json(json::object{{"address", address}, {"count", done.count}});
  });
}

}  // namespace bm::service

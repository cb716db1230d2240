/*
 * Registers the client's HTTP routes. They cover accounts, folders, message lists for one account
 * or all inboxes, and one message with its triage record, contact and unsubscribe means. They also
 * cover attachments, flags, moves, deletions, sending and drafts. Each handler captures the
 * MailService by reference, so the service must outlive the router, and reaches an account's mail
 * through s.provider. Query numbers go through countParam or uidOf, and listed messages are joined
 * to triage records by account and Message-ID.
 */
#include "engine/service/client_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/unsubscribe.h"
#include "engine/core/contact_records.h"
#include "engine/core/triage_records.h"
#include "engine/mail/discovery.h"
#include "engine/service/mail_service.h"
#include "engine/service/sending.h"

namespace bm::service {

namespace {

using http::HttpError;
using http::Request;
using http::Response;

// Default and ceiling of the limit parameter, for one folder and for the unified inbox.
constexpr std::size_t FOLDER_LIMIT = 40, FOLDER_MAX = 100;
constexpr std::size_t UNIFIED_LIMIT = 30, UNIFIED_MAX = 60;


// The query's number, or `fallback` when absent or not a number; cut to [0, max].
std::size_t countParam(const Request& r, std::string_view name, std::size_t fallback, std::size_t max) {
  auto it = r.query.find(name);
  double n = it == r.query.end() ? NAN : toNumber(std::string_view(it->second));
  if (std::isnan(n)) return fallback;
  return static_cast<std::size_t>(std::clamp(std::floor(n), 0.0, static_cast<double>(max)));
}

// A UID given loosely (a reference may find its mail by Message-ID alone): 0 when unusable.
std::uint32_t looseUid(const json::value* v) {
  // Unlike uidOf this never throws: an absent, non-finite or out-of-range value gives 0, and the
  // cast truncates a fraction, so 12.7 becomes 12.
  double n = v ? toNumber(*v) : NAN;
  return std::isfinite(n) && n >= 1 && n <= UINT32_MAX ? static_cast<std::uint32_t>(n) : 0;
}

std::string folderOf(std::string folder) { return folder.empty() ? "INBOX" : folder; }

// The triage record of a message, matched by Message-ID only.
std::optional<core::TriageRecord> triageRecord(MailService& service, std::string_view accountId,
                                               const std::optional<std::string>& messageId) {
  if (!messageId) return std::nullopt;
  // Records are keyed by the account id, a colon, then the Message-ID, so a mail without a
  // Message-ID never has one.
  return core::records::find(service.context().store.db(), std::string(accountId) + ":" + *messageId);
}

json::object listed(MailService& service, std::string_view accountId, const mail::MessageSummary& summary) {
  json::object o = mail::toJson(summary);
  o["accountId"] = accountId;
  if (auto record = triageRecord(service, accountId, summary.messageId)) {
    if (record->category) o["category"] = *record->category;
    o["triageId"] = record->id;
  }
  return o;
}

json::array listedAll(MailService& service, std::string_view accountId, const std::vector<mail::MessageSummary>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(listed(service, accountId, s));
  return out;
}

std::string newestFirstKey(const json::value& v) { return stringMember(v.get_object(), "date"); }

// Lists the inbox of every running, enabled account at once; an account that fails is left out
// and becomes the last error.
Task<json::array> unifiedInbox(MailService& service, mail::ListOptions options) {
  // State shared with the detached tasks through a shared_ptr, so it lives until the last of them
  // ends. It holds one result slot per account, a count of unfinished tasks, and a never-expiring
  // timer used as a completion signal, which the last task to finish cancels.
  struct Shared {
    explicit Shared(Executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    std::vector<json::array> parts;
    std::size_t pending = 0;
    asio::steady_timer done;
  };
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  std::vector<std::pair<core::Account, std::shared_ptr<mail::Provider>>> targets;
  for (const auto& a : service.accounts().list())
    if (auto p = service.running(a.id); p && a.enabled) targets.emplace_back(a, p);
  // Each task writes only its own slot, so the merged list keeps account order before sorting, and
  // a failed account leaves its slot empty.
  shared->parts.resize(targets.size());
  shared->pending = targets.size();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(
        executor,
        [](MailService& service, std::shared_ptr<Shared> shared, std::size_t i, core::Account account,
           std::shared_ptr<mail::Provider> provider, mail::ListOptions options) -> Task<> {
          try {
            auto list = co_await provider->list("INBOX", options);
            shared->parts[i] = listedAll(service, account.id, list);
          } catch (const std::exception& e) {
            service.live().setLastError(account.address + " : " + e.what(), account.id);
          }
          // Decremented after a caught failure as after success, so the wait below still ends when
          // an account fails.
          if (--shared->pending == 0) shared->done.cancel();
        }(service, shared, i, targets[i].first, targets[i].second, options),
        asio::detached);
  }
  // With no accounts nothing would ever cancel the timer, so the wait is skipped. The error from
  // the cancelled wait is the expected wake-up and is ignored.
  if (shared->pending > 0) {
    boost::system::error_code ec;
    co_await shared->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  json::array all;
  for (auto& part : shared->parts)
    for (auto& item : part) all.push_back(std::move(item));
  // Stable sort on the date members compared as strings, descending, so equal dates keep account
  // order.
  std::stable_sort(all.begin(), all.end(),
                   [](const json::value& a, const json::value& b) { return newestFirstKey(a) > newestFirstKey(b); });
  // At most twice the limit is kept: with a limit of 30 and three accounts giving 30 each, 90
  // items become 60.
  if (all.size() > 2 * options.limit) all.erase(all.begin() + static_cast<std::ptrdiff_t>(2 * options.limit), all.end());
  co_return all;
}

json::object accountView(MailService& service, const core::Account& account) {
  json::object view = core::Accounts::view(account);
  std::string signature = account.signature;
  // An account without its own signature takes the global one, unless its role is "perso", which
  // then has none.
  if (signature.empty() && account.role != "perso") signature = service.context().settings.text("signature");
  view["effectiveSignature"] = signature;
  auto provider = service.running(account.id);
  // An account with no running provider reports only connected: false.
  view["status"] = provider ? mail::toJson(provider->status()) : json::object{{"connected", false}};
  return view;
}

mail::MessageRef referenceOf(const json::object& body) {
  // The folder defaults to INBOX, and the UID is 0 when unusable. The Message-ID is set only when
  // given, so the provider can still find the mail by it.
  mail::MessageRef ref{folderOf(textMember(body, "folder")), looseUid(member(body, "uid")), std::nullopt};
  if (std::string id = textMember(body, "messageId"); !id.empty()) ref.messageId = id;
  return ref;
}

}  // namespace

std::uint32_t uidOf(double n) {
  // Strict: 0, fractions such as 12.5, values above UINT32_MAX and NaN all give a 400.
  if (!std::isfinite(n) || n < 1 || n > UINT32_MAX || std::trunc(n) != n) throw HttpError(400, "uid invalide");
  return static_cast<std::uint32_t>(n);
}

// Percent-encodes every byte outside ASCII letters, digits and -_.!~ for a filename* value. A
// space becomes %20, and "é", two UTF-8 bytes, becomes %C3%A9.
std::string encodeFilename(std::string_view text) {
  static constexpr std::string_view KEEP = "-_.!~";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || KEEP.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

void addClientRoutes(http::Router& router, MailService& service) {
  MailService& s = service;

  router.get("/accounts", [&s](Request&) -> Task<Response> {
    json::array out;
    for (const auto& a : s.accounts().list()) out.emplace_back(accountView(s, a));
    co_return Response::json(out);
  });

  router.post("/accounts/discover", [](Request& r) -> Task<Response> {
    // The address is trimmed and lower-cased; both fields are required before any server is
    // contacted.
    std::string address = toLower(trim(textMember(r.bodyObject(), "address")));
    std::string password = textMember(r.bodyObject(), "password");
    if (address.empty() || password.empty()) throw HttpError(400, "Adresse et mot de passe requis");
    co_return Response::json(mail::toJson(co_await mail::discover(address, password)));
  });

  router.post("/accounts", [&s](Request& r) -> Task<Response> {
    json::object input = r.bodyObject();
    // Without both server blocks, the servers are discovered from the address and password. A
    // failure lists every error met, with a hint when discovery marked the address as Gmail.
    if (!member(input, "imap") || !member(input, "smtp")) {
      std::string address = toLower(trim(textMember(input, "address")));
      auto found = co_await mail::discover(address, textMember(input, "password"));
      if (!found.found) {
        std::string message = "Connexion impossible : " + join(found.errors, " | ");
        if (found.gmail) message += " — Gmail exige un « mot de passe d'application ».";
        throw HttpError(400, message);
      }
      input["imap"] = core::toJson(found.found->imap);
      input["smtp"] = core::toJson(found.found->smtp);
    } else {
      // Servers given by hand are tried as discovery tries its guesses: nothing is saved, and the
      // demo stays, until both let the user in.
      // Without an IMAP host, adding refuses it on its own.
      auto imap = core::serverSettingsFromJson(input.at("imap"));
      if (!imap.host.empty()) {
        // Runs before the servers are contacted, so whatever it refuses costs no connection.
        s.accounts().checkNew(input);
        std::string user = textMember(input, "user");
        // The login defaults to the trimmed, lower-cased address.
        if (user.empty()) user = toLower(trim(textMember(input, "address")));
        auto errors = co_await mail::checkServers(imap, core::serverSettingsFromJson(input.at("smtp")), user,
                                                  textMember(input, "password"));
        if (!errors.empty()) throw HttpError(400, "Connexion impossible : " + join(errors, " | "));
      }
    }
    // The demo account is stopped and purged only after add succeeded, so a failing add leaves it
    // running.
    bool hadDemo = s.accounts().get("demo") != nullptr;
    core::Account added = s.accounts().add(input);
    if (hadDemo) {
      co_await s.stopAccount("demo");
      s.purgeAccount("demo");
    }
    co_await s.startAccount(added);
    co_return Response::json(accountView(s, added));
  });

  router.patch("/accounts/:id", [&s](Request& r) -> Task<Response> {
    // The account is started again with its updated record.
    core::Account updated = s.accounts().update(r.params.at("id"), r.bodyObject());
    co_await s.startAccount(updated);
    co_return Response::json(accountView(s, updated));
  });

  router.del("/accounts/:id", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    // The file first: an account whose removal could not be written goes on running.
    s.accounts().remove(id);
    co_await s.stopAccount(id);
    s.purgeAccount(id);
    co_return Response::json(json::object{{"ok", true}});
  });

  router.get("/accounts/:id/folders", [&s](Request& r) -> Task<Response> {
    auto provider = s.provider(r.params.at("id"));
    json::array out;
    for (const auto& f : co_await provider->folders()) out.emplace_back(mail::toJson(f));
    co_return Response::json(out);
  });

  router.get("/accounts/:id/messages", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    auto provider = s.provider(id);
    // offset has no ceiling; limit defaults to 40 and is capped at 100.
    mail::ListOptions options{countParam(r, "limit", FOLDER_LIMIT, FOLDER_MAX), countParam(r, "offset", 0, SIZE_MAX),
                              r.queryParam("q")};
    auto list = co_await provider->list(folderOf(r.queryParam("folder")), options);
    co_return Response::json(listedAll(s, id, list));
  });

  router.get("/unified", [&s](Request& r) -> Task<Response> {
    // The unified list has no offset: it always starts at the newest.
    mail::ListOptions options{countParam(r, "limit", UNIFIED_LIMIT, UNIFIED_MAX), 0, r.queryParam("q")};
    co_return Response::json(co_await unifiedInbox(s, options));
  });

  router.get("/accounts/:id/message", [&s](Request& r) -> Task<Response> {
    std::string id = r.params.at("id");
    auto provider = s.provider(id);
    // A missing uid falls back to "x", which is not a number, so uidOf turns it down with a 400
    // like a malformed one.
    std::uint32_t uid = uidOf(toNumber(std::string_view(r.queryParam("uid", "x"))));
    // The message is marked read unless markRead is exactly "0".
    mail::FullMessage message = co_await provider->get(folderOf(r.queryParam("folder")), uid, r.queryParam("markRead") != "0");
    json::object out = mail::toJson(message);
    out["accountId"] = id;
    auto record = triageRecord(s, id, message.messageId);
    out["triage"] = record ? json::value(core::toJson(*record)) : json::value(nullptr);
    std::optional<core::Contact> contact;
    // The contact is looked up by sender address, and only when the message has one.
    if (!message.from.address.empty()) contact = core::contacts::find(s.context().store.db(), message.from.address);
    out["contact"] = contact ? json::value(core::toJson(*contact)) : json::value(nullptr);
    // Reading the body's links parses its HTML: off the loop, with the message handed over.
    auto means = co_await s.context().worker.run([message = std::move(message)] { return analysis::collect(message); });
    // web is true when either the header links or the body links are non-empty.
    out["unsub"] = json::object{{"oneClick", means.oneClick.has_value()},
                                {"mail", !means.mailtos.empty()},
                                {"web", !means.httpUrls.empty() || !means.bodyLinks.empty()}};
    co_return Response::json(out);
  });

  router.get("/accounts/:id/attachment", [&s](Request& r) -> Task<Response> {
    auto provider = s.provider(r.params.at("id"));
    std::uint32_t uid = uidOf(toNumber(std::string_view(r.queryParam("uid", "x"))));
    double index = toNumber(std::string_view(r.queryParam("index", "x")));
    // The index must be a whole number of zero or more; anything else is reported as a missing
    // attachment.
    if (!std::isfinite(index) || index < 0 || std::trunc(index) != index) throw std::runtime_error("Pièce jointe introuvable");
    mail::Attachment a =
        co_await provider->attachment(folderOf(r.queryParam("folder")), uid, static_cast<std::size_t>(index));
    Response response;
    // Served as an opaque download (octet-stream, no sniffing, attachment disposition), so the
    // browser saves it rather than showing it.
    response.contentType = "application/octet-stream";
    response.headers = {{"X-Content-Type-Options", "nosniff"},
                        {"Content-Disposition", "attachment; filename*=UTF-8''" + encodeFilename(a.name)}};
    response.body = std::move(a.content);
    co_return response;
  });

  router.post("/accounts/:id/flag", [&s](Request& r) -> Task<Response> {
    auto provider = s.provider(r.params.at("id"));
    const auto& body = r.bodyObject();
    std::string flag = textMember(body, "flag");
    // Only the seen and flagged flags can be changed; an absent or falsy "on" clears the flag.
    if (flag != "seen" && flag != "flagged") throw HttpError(400, "flag invalide");
    const json::value* uid = member(body, "uid");
    const json::value* on = member(body, "on");
    co_await provider->setFlag(folderOf(textMember(body, "folder")), uidOf(uid ? toNumber(*uid) : NAN), flag,
                               on && truthy(*on));
    co_return Response::json(json::object{{"ok", true}});
  });

  router.post("/accounts/:id/move", [&s](Request& r) -> Task<Response> {
    auto provider = s.provider(r.params.at("id"));
    const auto& body = r.bodyObject();
    std::string target = textMember(body, "target");
    // The target folder is required; the source comes from referenceOf.
    if (target.empty()) throw HttpError(400, "Dossier cible manquant");
    co_await provider->move(referenceOf(body), target);
    co_return Response::json(json::object{{"ok", true}});
  });

  router.post("/accounts/:id/delete", [&s](Request& r) -> Task<Response> {
    auto provider = s.provider(r.params.at("id"));
    co_await provider->remove(referenceOf(r.bodyObject()));
    co_return Response::json(json::object{{"ok", true}});
  });

  router.post("/send", [&s](Request& r) -> Task<Response> {
    mail::SendResult result = co_await sendMail(s, r.bodyObject());
    json::object out{{"ok", true}};
    if (result.demo) out["demo"] = true;
    co_return Response::json(out);
  });

  router.post("/drafts", [&s](Request& r) -> Task<Response> {
    const auto& body = r.bodyObject();
    std::string accountId = textMember(body, "accountId");
    s.account(accountId);
    mail::OutgoingMail mail;
    mail.to = textMember(body, "to");
    mail.cc = textMember(body, "cc");
    mail.subject = textMember(body, "subject");
    mail.text = textMember(body, "text");
    mail.attachments = uploadedAttachments(member(body, "attachments"));
    auto provider = s.provider(accountId);
    std::optional<std::uint32_t> oldUid;
    // A usable oldUid is passed along with the draft; 0, absent or malformed values pass none.
    if (std::uint32_t old = looseUid(member(body, "oldUid"))) oldUid = old;
    co_return Response::json(mail::toJson(co_await provider->saveDraft(std::move(mail), oldUid)));
  });
}

}  // namespace bm::service

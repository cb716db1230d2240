#include "engine/service/mail_service.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/orders.h"
#include "engine/analysis/rules.h"
#include "engine/core/log.h"
#include "engine/mail/addresses.h"
#include "engine/service/client_routes.h"
#include "engine/service/config_routes.h"
#include "engine/service/contact_routes.h"
#include "engine/service/follow_up.h"
#include "engine/service/learner_routes.h"
#include "engine/service/order_routes.h"
#include "engine/service/rule_routes.h"
#include "engine/service/unsubscribe_routes.h"
#include "engine/service/writing_routes.h"
#include "engine/service/triage_routes.h"

namespace bm::service {

namespace {
// Keeps the members `keep` accepts, in their order (erasing from a JSON object reorders it).
template <typename Keep>
void keepMembers(json::object& object, Keep keep) {
  json::object kept;
  for (auto& kv : object)
    if (keep(kv.key(), kv.value())) kept.emplace(kv.key(), std::move(kv.value()));
  object = std::move(kept);
}

template <typename Drop>
void dropItems(json::array& array, Drop drop) {
  array.erase(std::remove_if(array.begin(), array.end(), drop), array.end());
}
}  // namespace

MailService::MailService(core::Context& context)
    : context_(context), accounts_(context.dataDir, context.key) {}

void MailService::init() {
  json::object& state = context_.state.get();
  auto recordsOf = [&]() -> json::object* {
    json::value* messages = state.if_contains("messages");
    return messages && messages->is_object() ? &messages->get_object() : nullptr;
  };

  // Records of accounts removed while the engine was down; an unreadable account file says
  // nothing about which accounts exist, so nothing is purged then.
  const auto& accounts = accounts_.list();
  if (accounts_.loadFailure().empty()) {
    std::set<std::string> known;
    for (const auto& a : accounts) known.insert(a.id);
    std::set<std::string> gone;
    if (json::object* messages = recordsOf())
      for (const auto& kv : *messages)
        if (kv.value().is_object()) {
          std::string owner = stringMember(kv.value().get_object(), "accountId");
          if (!owner.empty() && !known.count(owner)) gone.insert(owner);
        }
    for (const auto& id : gone) purgeAccount(id);
  }

  // A state of an older format starts empty.
  if (json::object* messages = recordsOf())
    for (const auto& kv : *messages)
      if (!kv.value().is_object() || stringMember(kv.value().get_object(), "accountId").empty()) {
        core::log("warn", "mail", "État d'un ancien format : remis à zéro");
        context_.state.reset();
        break;
      }

  reclassifyLocal();
  triage_.forgetForeignUids();

  json::object& current = context_.state.get();
  const json::value* parser = current.if_contains("ordersParser");
  if (!parser || !parser->is_number() || toNumber(*parser) != analysis::orders::PARSER_VERSION) {
    std::vector<json::object*> orderMails;
    std::set<std::string> others;
    if (json::object* messages = recordsOf())
      for (auto& kv : *messages) {
        if (!kv.value().is_object()) continue;
        json::object& r = kv.value().get_object();
        const std::string category = stringMember(r, "category");
        const json::value* bulk = r.if_contains("bulk");
        bool isBulk = bulk && truthy(*bulk);
        if (category == "order" || category == "carrier" ||
            (!stringMember(r, "orderKey").empty() && category != "newsletter" && !isBulk))
          orderMails.push_back(&r);
        else
          others.insert(std::string(kv.key()));
      }
    const json::value* orders = current.if_contains("orders");
    json::object rebuilt = analysis::orders::rebuild(orders && orders->is_object() ? orders->get_object() : json::object(),
                                                     orderMails, others);
    current["orders"] = std::move(rebuilt);
    current["ordersParser"] = analysis::orders::PARSER_VERSION;
    context_.state.touch();
  }

  std::vector<std::string> pending;
  if (json::object* messages = recordsOf())
    for (const auto& kv : *messages)
      if (kv.value().is_object() && stringMember(kv.value().get_object(), "state") == "pending")
        pending.emplace_back(kv.key());
  for (const auto& id : pending) triage_.enqueueDeep(id);
  learner_.start();

  // Moves and deletions wait for the providers, then what a stop interrupted runs again.
  triage_.actionsReady = false;
  spawn(context_.executor, [](MailService& self) -> Task<> {
    co_await self.restartAll();
    self.triage_.resumeServerActions();
  }(*this));
  startFollowUpTimer(*this);
}

Task<> MailService::restartAll() {
  auto accounts = accounts_.list();
  for (auto& account : accounts) co_await startAccount(std::move(account));
}

void MailService::reclassifyLocal() {
  json::object& state = context_.state.get();
  json::value* messages = state.if_contains("messages");
  if (!messages || !messages->is_object()) return;
  const json::object& cfg = context_.settings.load();
  for (auto& kv : messages->get_object()) {
    if (!kv.value().is_object()) continue;
    json::object& r = kv.value().get_object();
    const json::value* decided = r.if_contains("userDecided");
    const std::string recordState = stringMember(r, "state"), category = stringMember(r, "category");
    if ((decided && truthy(*decided)) || recordState == "deleted" || recordState == "pending" ||
        (category != "client" && category != "unknown"))
      continue;
    try {
      analysis::Verdict v = analysis::classify(analysis::viewOf(r), cfg);
      if (v.category != "notification") continue;
      r["category"] = "notification";
      r["confidence"] = numberValue(std::round(v.confidence * 100) / 100);
      json::array reasons;
      for (const auto& reason : v.reasons) reasons.emplace_back(reason);
      r["reasons"] = std::move(reasons);
      r["needsReply"] = false;
      r["state"] = "kept";
      r["senderLegit"] = true;
    } catch (const std::exception& e) {
      core::log("warn", "tri", e.what());
    }
  }
  context_.state.touch();
}

Task<> MailService::startAccount(core::Account account) {
  const std::uint64_t mine = ++generation_[account.id];
  co_await stopProvider(account.id);
  // A later start, a stop or a removal came while this one waited: it stands.
  if (generation_[account.id] != mine || !account.enabled || !accounts_.get(account.id)) co_return;
  std::shared_ptr<mail::Provider> provider;
  try {
    provider = mail::createProvider(context_.executor, account, context_.settings, context_.worker,
                                    [this, id = account.id](std::string text) { setLastError(std::move(text), id); });
  } catch (const std::exception& e) {
    core::log("error", "comptes", e.what());
    setLastError(e.what(), account.id);
    co_return;
  }
  live_[account.id] = provider;
  auto stored = [&](std::string_view key) -> std::uint32_t {
    const json::value* map = context_.state.get().if_contains(key);
    const json::value* v = map && map->is_object() ? map->get_object().if_contains(account.id) : nullptr;
    double n = v ? toNumber(*v) : NAN;
    return std::isfinite(n) && n >= 0 && n <= UINT32_MAX ? static_cast<std::uint32_t>(n) : 0;
  };
  // Named, not temporaries in the co_await expression: GCC 12 mishandles those.
  mail::MailHandler onNewMail = [this, id = account.id](mail::MailRecord record) {
    triage_.onMail(id, std::move(record));
  };
  mail::InboxHandler onInbox = [this, id = account.id](std::uint32_t uidValidity, std::uint32_t lastUid, bool reset) {
    triage_.onInbox(id, InboxMark{uidValidity, lastUid, reset});
  };
  co_await provider->watch(std::move(onNewMail), stored("lastUids"), stored("uidValidities"), std::move(onInbox));
  learner_.accountStarted(account.id);
}

Task<> MailService::stopAccount(std::string id) {
  ++generation_[id];
  co_await stopProvider(std::move(id));
}

Task<> MailService::stopProvider(std::string id) {
  auto it = live_.find(id);
  if (it == live_.end()) co_return;
  auto provider = std::move(it->second);
  live_.erase(it);
  co_await provider->stop();
}

void MailService::purgeAccount(const std::string& id) {
  if (lastError_ && lastErrorAccount_ == id) clearLastError();
  json::object& state = context_.state.get();
  auto objectOf = [&](std::string_view key) -> json::object& {
    if (!state[key].is_object()) state[key] = json::object();
    return state[key].get_object();
  };
  auto arrayOf = [&](std::string_view key) -> json::array& {
    if (!state[key].is_array()) state[key] = json::array();
    return state[key].get_array();
  };

  // Every member exists before any is held: adding one to the state may move the others.
  for (std::string_view key : {"messages", "orders", "lastUids", "uidValidities", "contacts"}) objectOf(key);
  arrayOf("sent");

  json::object& messages = objectOf("messages");
  std::set<std::string> removed;
  keepMembers(messages, [&](std::string_view key, const json::value& record) {
    if (!record.is_object() || stringMember(record.get_object(), "accountId") != id) return true;
    removed.insert(std::string(key));
    return false;
  });

  keepMembers(objectOf("orders"), [&](std::string_view, json::value& order) {
    auto* events = order.is_object() ? order.get_object().if_contains("events") : nullptr;
    if (!events || !events->is_array()) return true;
    auto& list = events->get_array();
    dropItems(list, [&](const json::value& e) {
      return e.is_object() && removed.count(stringMember(e.get_object(), "msgId"));
    });
    return !list.empty();
  });

  json::array& sent = arrayOf("sent");
  dropItems(sent, [&](const json::value& e) {
    return e.is_object() && stringMember(e.get_object(), "accountId") == id;
  });
  keepMembers(objectOf("lastUids"), [&](std::string_view key, const json::value&) { return key != id; });
  learner_.accountRemoved(id);
  keepMembers(objectOf("uidValidities"), [&](std::string_view key, const json::value&) { return key != id; });

  std::set<std::string> inUse;
  for (const auto& kv : messages)
    if (kv.value().is_object())
      if (const auto* from = kv.value().get_object().if_contains("from"))
        inUse.insert(toLower(mail::personFromJson(*from).address));
  for (const auto& e : sent)
    if (e.is_object())
      for (auto& address : mail::bareAddresses(stringMember(e.get_object(), "to"))) inUse.insert(address);
  keepMembers(objectOf("contacts"), [&](std::string_view address, const json::value& contact) {
    return inUse.count(std::string(address)) ||
           (contact.is_object() && !stringMember(contact.get_object(), "notes").empty());
  });
  context_.state.touch();
}

std::shared_ptr<mail::Provider> MailService::running(std::string_view id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

std::shared_ptr<mail::Provider> MailService::provider(std::string_view id) const {
  auto p = running(id);
  if (!p) throw http::HttpError(404, "Compte indisponible");
  return p;
}

std::shared_ptr<mail::Provider> MailService::connected(std::string_view id) const {
  auto p = provider(id);
  if (!p->status().connected) throw http::HttpError(404, "Compte indisponible");
  return p;
}

const core::Account& MailService::account(std::string_view id) {
  const core::Account* a = accounts_.get(id);
  if (!a) throw http::HttpError(404, "Compte introuvable");
  return *a;
}

std::optional<std::string> MailService::getLastError() const { return lastError_; }
void MailService::setLastError(std::string message, std::string accountId) {
  lastError_ = std::move(message);
  lastErrorAccount_ = std::move(accountId);
}
void MailService::clearLastError() {
  lastError_.reset();
  lastErrorAccount_.clear();
}

http::Router MailService::router() {
  http::Router r;
  addConfigRoutes(r, *this);
  addClientRoutes(r, *this);
  addRuleRoutes(r, *this);
  addUnsubscribeRoutes(r, *this);
  addWritingRoutes(r, *this);
  addTriageRoutes(r, *this);
  addOrderRoutes(r, *this);
  addFollowUpRoutes(r, *this);
  addContactRoutes(r, *this);
  addLearnerRoutes(r, *this);
  return r;
}

}  // namespace bm::service

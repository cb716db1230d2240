#include "engine/service/mail_service.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "engine/core/log.h"
#include "engine/mail/addresses.h"
#include "engine/service/client_routes.h"
#include "engine/service/config_routes.h"
#include "engine/service/contact_routes.h"
#include "engine/service/follow_up.h"
#include "engine/service/order_routes.h"
#include "engine/service/rule_routes.h"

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
  // Records of accounts removed while the engine was down.
  std::set<std::string> known;
  for (const auto& a : accounts_.list()) known.insert(a.id);
  std::set<std::string> gone;
  if (const auto* messages = context_.state.get().if_contains("messages"); messages && messages->is_object())
    for (const auto& kv : messages->get_object())
      if (kv.value().is_object()) {
        std::string owner = stringMember(kv.value().get_object(), "accountId");
        if (!owner.empty() && !known.count(owner)) gone.insert(owner);
      }
  for (const auto& id : gone) purgeAccount(id);

  spawn(context_.executor, [](MailService& self) -> Task<> {
    auto accounts = self.accounts_.list();
    for (auto& account : accounts) co_await self.startAccount(std::move(account));
  }(*this));
  startFollowUpTimer(*this);
}

Task<> MailService::startAccount(core::Account account) {
  co_await stopAccount(account.id);
  if (!account.enabled) co_return;
  std::shared_ptr<mail::Provider> provider;
  try {
    provider = mail::createProvider(context_.executor, account, context_.settings,
                                    [this](std::string text) { setLastError(std::move(text)); });
  } catch (const std::exception& e) {
    core::log("error", "comptes", e.what());
    setLastError(e.what());
    co_return;
  }
  // A start that raced this one leaves its provider here: stop it, so one provider runs.
  if (auto previous = std::exchange(live_[account.id], provider)) co_await previous->stop();
  std::uint32_t fromUid = 0;
  if (const auto* uids = context_.state.get().if_contains("lastUids"); uids && uids->is_object())
    if (const auto* uid = uids->get_object().if_contains(account.id); uid && uid->is_number())
      fromUid = static_cast<std::uint32_t>(uid->to_number<double>());
  // Named, not a temporary in the co_await expression: GCC 12 mishandles those.
  mail::MailHandler onNewMail = [this, id = account.id](mail::MailRecord record) { onMail(id, std::move(record)); };
  co_await provider->watch(std::move(onNewMail), fromUid);
}

Task<> MailService::stopAccount(std::string id) {
  auto it = live_.find(id);
  if (it == live_.end()) co_return;
  auto provider = std::move(it->second);
  live_.erase(it);
  co_await provider->stop();
}

void MailService::purgeAccount(const std::string& id) {
  json::object& state = context_.state.get();
  auto objectOf = [&](std::string_view key) -> json::object& {
    if (!state[key].is_object()) state[key] = json::object();
    return state[key].get_object();
  };
  auto arrayOf = [&](std::string_view key) -> json::array& {
    if (!state[key].is_array()) state[key] = json::array();
    return state[key].get_array();
  };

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

void MailService::onMail(const std::string& accountId, mail::MailRecord record) {
  core::log("debug", "mail", "Nouveau mail (" + accountId + ") : " + record.subject);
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

const core::Account& MailService::account(std::string_view id) {
  const core::Account* a = accounts_.get(id);
  if (!a) throw http::HttpError(404, "Compte introuvable");
  return *a;
}

std::optional<std::string> MailService::getLastError() const { return lastError_; }
void MailService::setLastError(std::string message) { lastError_ = std::move(message); }
void MailService::clearLastError() { lastError_.reset(); }

http::Router MailService::router() {
  http::Router r;
  addConfigRoutes(r, *this);
  addClientRoutes(r, *this);
  addRuleRoutes(r, *this);
  addOrderRoutes(r, *this);
  addFollowUpRoutes(r, *this);
  addContactRoutes(r, *this);
  return r;
}

}  // namespace bm::service

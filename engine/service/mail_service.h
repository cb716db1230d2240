#pragma once
// The mail service: its lifecycle, its last error and its routes under /api/mail.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/accounts.h"
#include "engine/core/context.h"
#include "engine/http/router.h"
#include "engine/mail/provider.h"
#include "engine/service/learner.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/triage.h"

namespace bm::service {

class MailService {
 public:
  explicit MailService(core::Context& context);

  // Start-up: records brought into line with the accounts; then, off the loop where it is long,
  // the rules' re-check and the orders' rebuild, queued analyses and unfinished server actions
  // resumed, accounts started.
  void init();
  // The last failure no caller waited for, or nothing.
  std::optional<std::string> getLastError() const { return live_.lastError(); }

  http::Router router();
  core::Context& context() { return context_; }
  core::Accounts& accounts() { return accounts_; }
  LiveAccounts& live() { return live_; }
  Triage& triage() { return triage_; }

  // (Re)starts one account: its old provider is stopped first; a disabled account stays stopped.
  // Never fails: a provider that cannot be made becomes the last error.
  Task<> startAccount(core::Account account);
  // Stops one account; an account without a running provider is not an error.
  Task<> stopAccount(std::string id);
  // Removes what the store holds about one account, and its last error.
  void purgeAccount(const std::string& id);
  // Starts every account again, in the order of the account list.
  Task<> restartAll();
  // Client and unknown records the rules now call notifications become notifications.
  Task<> reclassifyLocal();
  // Orders built by an older order parser are built again from the order mails.
  Task<> rebuildOrders();
  // Ends when init()'s work off the loop is done (for tests and the benchmark).
  bool starting() const { return starting_; }
  Learner& learner() { return learner_; }

  // The running provider of an account, else HttpError 404 "Compte indisponible".
  std::shared_ptr<mail::Provider> provider(std::string_view id) const { return live_.provider(id); }
  // The running provider of an account whose server connection is up, else HttpError 404
  // "Compte indisponible" (rather than a network failure of the route's first request).
  std::shared_ptr<mail::Provider> connected(std::string_view id) const { return live_.connected(id); }
  // The provider when the account runs, else nothing.
  std::shared_ptr<mail::Provider> running(std::string_view id) const { return live_.running(id); }
  // The account record, else HttpError 404 "Compte introuvable".
  const core::Account& account(std::string_view id);

 private:
  Task<> stopProvider(std::string id);

  core::Context& context_;
  core::Accounts accounts_;
  LiveAccounts live_;
  // Bumped by every start and stop of an account: a start that waited while a later start,
  // stop or removal came gives way to it.
  std::map<std::string, std::uint64_t, std::less<>> generation_;
  bool starting_ = false;
  Learner learner_{context_, accounts_, live_};
  Triage triage_{context_, accounts_, live_, learner_};
};

}  // namespace bm::service

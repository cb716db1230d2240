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

namespace bm::service {

class MailService {
 public:
  explicit MailService(core::Context& context);

  // Starts the accounts, the queued analyses and the follow-up timer.
  void init();
  // The last failure no caller waited for, or nothing.
  std::optional<std::string> getLastError() const;
  void setLastError(std::string message);
  void clearLastError();

  http::Router router();
  core::Context& context() { return context_; }
  core::Accounts& accounts() { return accounts_; }

  // (Re)starts one account: its old provider is stopped first; a disabled account stays stopped.
  // Never fails: a provider that cannot be made becomes the last error.
  Task<> startAccount(core::Account account);
  // Stops one account; an account without a running provider is not an error.
  Task<> stopAccount(std::string id);
  // Removes what the state holds about one account.
  void purgeAccount(const std::string& id);
  // Mail a provider hands over for one account.
  void onMail(const std::string& accountId, mail::MailRecord record);

  // The running provider of an account, else HttpError 404 "Compte indisponible".
  std::shared_ptr<mail::Provider> provider(std::string_view id) const;
  // The provider when the account runs, else nothing.
  std::shared_ptr<mail::Provider> running(std::string_view id) const;
  // The account record, else HttpError 404 "Compte introuvable".
  const core::Account& account(std::string_view id);

 private:
  core::Context& context_;
  core::Accounts accounts_;
  std::map<std::string, std::shared_ptr<mail::Provider>, std::less<>> live_;
  std::optional<std::string> lastError_;
};

}  // namespace bm::service

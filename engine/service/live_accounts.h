#pragma once
// The running side of the mail service that the triage and the routes share: the provider of
// every running account, and the last failure no caller waited for.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mail/provider.h"

namespace bm::service {

class LiveAccounts {
 public:
  // The provider when the account runs, else nothing.
  std::shared_ptr<mail::Provider> running(std::string_view id) const;
  // The running provider of an account, else HttpError 404 "Compte indisponible".
  std::shared_ptr<mail::Provider> provider(std::string_view id) const;
  // The running provider of an account whose server connection is up, else HttpError 404
  // "Compte indisponible" (rather than a network failure of the route's first request).
  std::shared_ptr<mail::Provider> connected(std::string_view id) const;
  void add(const std::string& id, std::shared_ptr<mail::Provider> provider);
  // Takes the account's provider out; nothing when it was not running.
  std::shared_ptr<mail::Provider> take(std::string_view id);

  std::optional<std::string> lastError() const { return lastError_; }
  // `accountId` names the account the failure belongs to, if any: removing it clears the error.
  void setLastError(std::string message, std::string accountId = {});
  // Forgets the last error when it belongs to the account.
  void clearLastErrorOf(std::string_view accountId);

 private:
  std::map<std::string, std::shared_ptr<mail::Provider>, std::less<>> live_;
  std::optional<std::string> lastError_;
  std::string lastErrorAccount_;
};

}  // namespace bm::service

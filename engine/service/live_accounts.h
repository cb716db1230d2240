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
  void add(const std::string& id, std::shared_ptr<mail::Provider> provider);
  // Takes the account's provider out; nothing when it was not running.
  std::shared_ptr<mail::Provider> take(std::string_view id);

  std::optional<std::string> lastError() const { return lastError_; }
  void setLastError(std::string message) { lastError_ = std::move(message); }

 private:
  std::map<std::string, std::shared_ptr<mail::Provider>, std::less<>> live_;
  std::optional<std::string> lastError_;
};

}  // namespace bm::service

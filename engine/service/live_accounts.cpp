/*
 * Keeps each running account's provider in a map keyed by account id. The three lookups differ
 * only in how a missing provider is met: nothing, a 404, or a 404 that also covers a provider
 * whose connection is down. Beside the map it holds a single last error, tagged with the account
 * it came from.
 */
#include "engine/service/live_accounts.h"

#include "engine/http/router.h"

namespace bm::service {

std::shared_ptr<mail::Provider> LiveAccounts::running(std::string_view id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

std::shared_ptr<mail::Provider> LiveAccounts::provider(std::string_view id) const {
  auto p = running(id);
  if (!p) throw http::HttpError(404, "Compte indisponible");
  return p;
}

std::shared_ptr<mail::Provider> LiveAccounts::connected(std::string_view id) const {
  auto p = provider(id);
  // This check runs after provider(), so an account that is not running and one that is
  // disconnected give the same 404.
  if (!p->status().connected) throw http::HttpError(404, "Compte indisponible");
  return p;
}

void LiveAccounts::setLastError(std::string message, std::string accountId) {
  lastError_ = std::move(message);
  lastErrorAccount_ = std::move(accountId);
}

void LiveAccounts::clearLastErrorOf(std::string_view accountId) {
  if (lastError_ && lastErrorAccount_ == accountId) {
    lastError_.reset();
    lastErrorAccount_.clear();
  }
}

void LiveAccounts::add(const std::string& id, std::shared_ptr<mail::Provider> provider) {
  live_[id] = std::move(provider);
}

std::shared_ptr<mail::Provider> LiveAccounts::take(std::string_view id) {
  auto it = live_.find(id);
  if (it == live_.end()) return nullptr;
  // The pointer is moved out before the entry is erased, so the caller holds the provider once the
  // map has dropped it.
  auto provider = std::move(it->second);
  live_.erase(it);
  return provider;
}

}  // namespace bm::service

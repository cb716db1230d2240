#include "engine/mail/discovery.h"

#include "engine/mail/provider.h"

namespace bm::mail {

Task<DiscoveryResult> discover(std::string address, std::string password) {
  DiscoveryResult result;
  for (auto& guess : core::candidates(address)) {
    auto refusal = co_await tryImapLogin(guess.imap, address, password);
    if (!refusal) {
      result.found = std::move(guess);
      co_return result;
    }
    result.errors.push_back(guess.imap.host + " : " + *refusal);
  }
  result.gmail = core::isGmail(address);
  co_return result;
}

json::object toJson(const DiscoveryResult& result) {
  if (result.found)
    return {{"ok", true},
            {"imap", core::toJson(result.found->imap)},
            {"smtp", core::toJson(result.found->smtp)},
            {"provider", result.found->provider}};
  json::array errors;
  for (const auto& e : result.errors) errors.emplace_back(e);
  return {{"ok", false}, {"errors", std::move(errors)}, {"gmail", result.gmail}};
}

}  // namespace bm::mail

#pragma once
// Finding the servers of a new address by trying the likely host names in turn.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/core/accounts.h"
#include "engine/core/async.h"

namespace bm::mail {

struct DiscoveryResult {
  std::optional<core::ServerGuess> found;  // the first guess whose server accepted the login
  std::vector<std::string> errors;         // "<IMAP host> : <reason>" per failed guess
  bool gmail = false;
};

// Never throws for a refused or unreachable server: that is a failed result.
Task<DiscoveryResult> discover(std::string address, std::string password);

// {"ok": true, imap, smtp, provider} or {"ok": false, errors, gmail}.
json::object toJson(const DiscoveryResult& result);
}  // namespace bm::mail

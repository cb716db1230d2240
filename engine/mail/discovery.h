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

// Servers the user gave: the IMAP login as discovery tries it, then the SMTP login as sending
// does it. "<host> : <reason>" for each one that failed; empty when both let the user in.
Task<std::vector<std::string>> checkServers(core::ServerSettings imap, core::ServerSettings smtp, std::string user,
                                            std::string password);

// {"ok": true, imap, smtp, provider} or {"ok": false, errors, gmail}.
json::object toJson(const DiscoveryResult& result);
}  // namespace bm::mail

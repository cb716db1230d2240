#pragma once
// Unsubscribing from a list in one action, and clearing out what a sender has sent. Anyone can
// write any From address, so by default these act on the list's own mail only; every mail of an
// address only when the user chose it after seeing how many and which, and never as the default
// for someone the user knows or whose mail fails its domain's authentication.
#include <chrono>

#include "engine/analysis/unsubscribe.h"
#include "engine/http/router.h"

namespace bm::service {

class MailService;

void addUnsubscribeRoutes(http::Router& router, MailService& service,
                          std::chrono::milliseconds attemptLimit = analysis::ATTEMPT_LIMIT);
}  // namespace bm::service

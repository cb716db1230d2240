#pragma once
// Client follow-up: reminders of client mails left waiting and of late orders, and the reply
// to a client mail from the triage views.
#include <chrono>

#include "common/json.h"
#include "engine/core/async.h"
#include "engine/http/router.h"

namespace bm::core {
struct Context;
}

namespace bm::service {
class MailService;

inline constexpr std::chrono::minutes FOLLOW_UP_INTERVAL{10};

// One check: a notice for each client mail waiting longer than the `followUpHours` setting (at
// most once a day per mail) and for each late order (once per order). The marks are set even
// when the notice kind is switched off.
Task<> checkFollowUps(core::Context& context);
// Runs the check every FOLLOW_UP_INTERVAL, the first one an interval after the start.
void startFollowUpTimer(MailService& service);

// POST /messages/:id/reply.
void addFollowUpRoutes(http::Router& router, MailService& service);
}  // namespace bm::service

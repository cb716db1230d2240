#pragma once
#include "engine/http/router.h"

namespace bm::service {
class MailService;
// The triage and service routes: status, triage records and the user's decisions on them,
// rescan, restart and reset.
void addTriageRoutes(http::Router& router, MailService& service);
}  // namespace bm::service

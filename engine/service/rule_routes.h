#pragma once
#include "engine/http/router.h"

namespace bm::service {
class MailService;
// POST /rules/suggest (Claude proposes rules from the user's corrections) and POST /rules/apply.
void addRuleRoutes(http::Router& router, MailService& service);
}  // namespace bm::service

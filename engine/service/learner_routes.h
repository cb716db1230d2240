#pragma once
#include "engine/http/router.h"

namespace bm::service {
class MailService;
// GET /filter: what the learned filter knows; POST /filter/forget: it starts again from nothing.
void addLearnerRoutes(http::Router& router, MailService& service);
}  // namespace bm::service

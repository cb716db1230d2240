#pragma once
#include "engine/http/router.h"

namespace bm::service {
class MailService;
// GET and PUT /config: the settings' public view.
void addConfigRoutes(http::Router& router, MailService& service);
}  // namespace bm::service

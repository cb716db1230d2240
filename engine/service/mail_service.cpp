#include "engine/service/mail_service.h"

#include "engine/service/config_routes.h"

namespace bm::service {

MailService::MailService(core::Context& context) : context_(context) {}

void MailService::init() {}

std::optional<std::string> MailService::getLastError() const { return lastError_; }
void MailService::setLastError(std::string message) { lastError_ = std::move(message); }
void MailService::clearLastError() { lastError_.reset(); }

http::Router MailService::router() {
  http::Router r;
  addConfigRoutes(r, *this);
  return r;
}

}  // namespace bm::service

#pragma once
// The mail service: its lifecycle, its last error and its routes under /api/mail.
#include <optional>
#include <string>

#include "engine/core/context.h"
#include "engine/http/router.h"

namespace bm::service {

class MailService {
 public:
  explicit MailService(core::Context& context);

  // Starts the accounts, the queued analyses and the follow-up timer.
  void init();
  // The last failure no caller waited for, or nothing.
  std::optional<std::string> getLastError() const;
  void setLastError(std::string message);
  void clearLastError();

  http::Router router();
  core::Context& context() { return context_; }

 private:
  core::Context& context_;
  std::optional<std::string> lastError_;
};

}  // namespace bm::service

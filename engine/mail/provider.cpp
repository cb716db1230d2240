#include "engine/mail/provider.h"

#include "engine/mail/demo_provider.h"
#include "engine/mail/imap_provider.h"

namespace bm::mail {

std::shared_ptr<Provider> createProvider(Executor executor, const core::Account& account, core::Settings& settings,
                                         Report report) {
  if (account.isDemo()) return std::make_shared<DemoProvider>(std::move(executor), account);
  return std::make_shared<ImapProvider>(std::move(executor), account, settings, std::move(report));
}

}  // namespace bm::mail

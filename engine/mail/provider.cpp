#include "engine/mail/provider.h"

#include "engine/mail/demo_provider.h"
#include "engine/mail/imap_provider.h"

namespace bm::mail {

Task<std::vector<std::exception_ptr>> Provider::moveAll(std::vector<MessageRef> refs, std::string target) {
  std::vector<std::exception_ptr> failures(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    try {
      co_await move(refs[i], target);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  }
  co_return failures;
}

std::shared_ptr<Provider> createProvider(Executor executor, const core::Account& account, core::Settings& settings,
                                         core::Worker& worker, Report report) {
  if (account.isDemo()) return std::make_shared<DemoProvider>(std::move(executor), account);
  return std::make_shared<ImapProvider>(std::move(executor), account, settings, worker, std::move(report));
}

}  // namespace bm::mail

/*
 * Gives every provider a default moveAll that moves mails one at a time through move, and picks
 * the provider for an account: the demo mailbox for a demo account, otherwise the IMAP one.
 */
#include "engine/mail/provider.h"

#include "engine/mail/demo_provider.h"
#include "engine/mail/imap_provider.h"

namespace bm::mail {

Task<std::vector<Provider::Moved>> Provider::moveAll(std::vector<MessageRef> refs, std::string target) {
  std::vector<Moved> outcomes(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    try {
      outcomes[i].uid = co_await move(refs[i], target);
    } catch (...) {
      outcomes[i].failure = std::current_exception();
    }
  }
  co_return outcomes;
}

std::shared_ptr<Provider> createProvider(Executor executor, const core::Account& account, core::Settings& settings,
                                         core::Worker& worker, Report report) {
  if (account.isDemo()) return std::make_shared<DemoProvider>(std::move(executor), account);
  return std::make_shared<ImapProvider>(std::move(executor), account, settings, worker, std::move(report));
}

}  // namespace bm::mail

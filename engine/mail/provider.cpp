#include "engine/mail/provider.h"

#include <stdexcept>

#include "engine/mail/demo_provider.h"

namespace bm::mail {

std::shared_ptr<Provider> createProvider(Executor executor, const core::Account& account, core::Settings&, Report) {
  if (account.isDemo()) return std::make_shared<DemoProvider>(std::move(executor), account);
  throw std::runtime_error(account.address + " : connexion IMAP pas encore disponible dans cette version");
}

Task<std::optional<std::string>> tryImapLogin(core::ServerSettings, std::string, std::string) {
  co_return std::string("connexion IMAP pas encore disponible dans cette version");
}

}  // namespace bm::mail

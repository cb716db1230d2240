/*
 * Finds a new address's servers by trying IMAP logins on the candidate guesses in order, and
 * checks servers the user typed by logging in to IMAP and then SMTP. Each refusal becomes a "host
 * : reason" string. toJson turns a discovery result into the reply: either the accepted servers,
 * or the collected errors with the Gmail flag.
 */
#include "engine/mail/discovery.h"

#include <boost/asio/this_coro.hpp>

#include "engine/mail/provider.h"
#include "engine/mail/smtp/client.h"
#include "engine/mail/transport.h"

namespace bm::mail {

Task<DiscoveryResult> discover(std::string address, std::string password) {
  DiscoveryResult result;
  // Guesses are tried in the order candidates gives them; the first that accepts ends the search,
  // so later ones are never contacted.
  for (auto& guess : core::candidates(address)) {
    auto refusal = co_await tryImapLogin(guess.imap, address, password);
    if (!refusal) {
      result.found = std::move(guess);
      co_return result;
    }
    result.errors.push_back(guess.imap.host + " : " + *refusal);
  }
  // Set only when every guess failed, since a success returns earlier.
  result.gmail = core::isGmail(address);
  co_return result;
}

Task<std::vector<std::string>> checkServers(core::ServerSettings imap, core::ServerSettings smtp, std::string user,
                                            std::string password) {
  std::vector<std::string> errors;
  if (auto refusal = co_await tryImapLogin(imap, user, password)) errors.push_back(imap.host + " : " + *refusal);
  std::optional<std::string> smtpRefusal;
  try {
    smtp::Server server{smtp.host, static_cast<unsigned short>(smtp.port), smtp.secure};
    co_await smtp::tryLogin(co_await asio::this_coro::executor, server, user, password,
                            Timeouts{std::chrono::seconds(8), std::chrono::seconds(8), std::chrono::seconds(10)});
  } catch (const smtp::SmtpError& e) {
    // A refused login gets one fixed message; other SMTP and network failures keep their own text.
    smtpRefusal = e.authFailed ? "identifiants refusés" : e.what();
  } catch (const NetworkError& e) {
    smtpRefusal = e.kind();
  } catch (const std::exception& e) {
    smtpRefusal = e.what();
  }
  if (smtpRefusal) errors.push_back(smtp.host + " (SMTP) : " + *smtpRefusal);
  co_return errors;
}

json::object toJson(const DiscoveryResult& result) {
  // A found server drops the errors of earlier failed guesses from the reply.
  if (result.found)
    return {{"ok", true},
            {"imap", core::toJson(result.found->imap)},
            {"smtp", core::toJson(result.found->smtp)},
            {"provider", result.found->provider}};
  json::array errors;
  for (const auto& e : result.errors) errors.emplace_back(e);
  return {{"ok", false}, {"errors", std::move(errors)}, {"gmail", result.gmail}};
}

}  // namespace bm::mail

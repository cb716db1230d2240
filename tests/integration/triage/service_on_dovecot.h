#pragma once
// What the triage's Dovecot tests share: a mail service on a loop of its own whose one account
// (the demo one removed) is the test Dovecot's user. A failed test prints Dovecot's and the
// engine's logs; every account is stopped at the end.
#include <gtest/gtest.h>

#include <iostream>

#include "engine/core/log.h"
#include "engine/service/mail_service.h"
#include "support/dovecot.h"
#include "support/engine_process.h"
#include "support/run_task.h"

namespace bm::service {

class ServiceOnDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", dovecot.caFile().c_str(), 1);
    service.accounts().remove("demo");
    service.accounts().add(json::object{
        {"address", dovecot.user()},
        {"password", dovecot.password()},
        {"label", "Atelier"},
        {"imap", json::object{{"host", "127.0.0.1"}, {"port", dovecot.imapsPort()}, {"secure", true}}},
        {"smtp", json::object{{"host", "127.0.0.1"}, {"port", 1}, {"secure", false}}}});
    accountId = service.accounts().list().front().id;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << dovecot.log();
      for (const auto& r : core::engineLog().records()) std::cerr << r.level << " " << r.source << " " << r.msg << "\n";
    }
    for (const auto& a : service.accounts().list()) test::runTask(io, service.stopAccount(a.id));
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }

  test::Dovecot dovecot;
  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), test::EngineProcess::TEST_KEY, settings, store};
  MailService service{context};
  std::string accountId;
};

}  // namespace bm::service

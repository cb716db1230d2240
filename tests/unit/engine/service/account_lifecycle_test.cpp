#include <gtest/gtest.h>

#include "engine/core/contact_records.h"
#include "engine/core/order_records.h"
#include "engine/core/state_import.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

class AccountLifecycle : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), "", settings, store};
  MailService service{context};
};

json::object record(const std::string& accountId, const std::string& from) {
  return {{"accountId", accountId}, {"from", json::object{{"name", ""}, {"address", from}}}};
}

TEST_F(AccountLifecycle, PurgeRemovesWhatTheStoreHoldsAboutTheAccount) {
  auto event = [](const char* msgId) { return json::object{{"msgId", msgId}}; };
  core::importState(
      store.write(),
      json::object{
          {"messages", json::object{{"gone:<1@x>", record("gone", "shop@x.fr")},
                                    {"kept:<2@y>", record("kept", "client@y.fr")},
                                    {"gone:<3@x>", record("gone", "noted@x.fr")}}},
          {"orders", json::object{{"A", json::object{{"events", json::array{event("gone:<1@x>")}}}},
                                  {"B", json::object{{"events", json::array{event("gone:<1@x>"), event("kept:<2@y>")}}}}}},
          {"sent", json::array{json::object{{"accountId", "gone"}, {"to", "friend@z.fr"}},
                               json::object{{"accountId", "kept"}, {"to", "Ami <pal@z.fr>"}}}},
          {"lastUids", json::object{{"gone", 40}, {"kept", 12}}},
          {"contacts", json::object{{"shop@x.fr", json::object{{"notes", ""}}},
                                    {"noted@x.fr", json::object{{"notes", "bon client"}}},
                                    {"friend@z.fr", json::object{{"notes", ""}}},
                                    {"client@y.fr", json::object{{"notes", ""}}},
                                    {"pal@z.fr", json::object{{"notes", ""}}}}}});
  service.purgeAccount("gone");
  io.restart();
  io.poll();
  core::Store stored(io.get_executor(), dir.path());
  core::Db& db = stored.db();
  EXPECT_EQ(core::records::ids(db), (std::vector<std::string>{"kept:<2@y>"}));
  auto orders = core::orders::all(db);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].first, "B");
  EXPECT_EQ(toJson(orders[0].second), R"({"events":[{"msgId":"kept:<2@y>"}]})");
  EXPECT_EQ(core::contacts::sent(db).size(), 1u);
  EXPECT_FALSE(core::keys::marks(db, "gone").lastUid);
  EXPECT_EQ(core::keys::marks(db, "kept").lastUid, 12u);
  std::vector<std::string> contacts;
  for (const auto& c : core::contacts::all(db)) contacts.push_back(c.address);
  EXPECT_EQ(contacts, (std::vector<std::string>{"noted@x.fr", "client@y.fr", "pal@z.fr"}));
}

TEST_F(AccountLifecycle, LookupsAndDisabledAccounts) {
  ASSERT_EQ(service.accounts().list().size(), 1u);  // the demo account on first start
  EXPECT_THROW(service.provider("demo"), http::HttpError);
  core::Account demo = service.account("demo");
  test::runTask(io, service.startAccount(demo));
  ASSERT_TRUE(service.provider("demo"));
  EXPECT_EQ(service.provider("demo")->status().mode, "demo");
  demo.enabled = false;
  test::runTask(io, service.startAccount(demo));
  try {
    service.provider("demo");
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 404u);
    EXPECT_STREQ(e.what(), "Compte indisponible");
  }
  try {
    service.account("nope");
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 404u);
    EXPECT_STREQ(e.what(), "Compte introuvable");
  }
}

}  // namespace
}  // namespace bm::service

/*
 * Tests MailService account handling on a real store kept in a temporary folder. It covers purging
 * one account's data, looking up accounts and their providers, and how an unreachable server shows
 * up, both as an unavailable account and as the service's last error. AccountLifecycle builds its
 * own service, while the other two fixtures reuse ServiceTest. Asynchronous service work runs on
 * io through runTask, runUntil or poll. Results are then read back, sometimes through a freshly
 * opened store.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/core/contact_records.h"
#include "engine/core/order_records.h"
#include "engine/core/state_import.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "service_fixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

class AccountLifecycle : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  test::TempDir dir;
  // Members initialise in declaration order, and each takes references to ones declared above it
  // (the folder path, the executor, settings, store), so reordering them would pass unbuilt
  // objects.
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), "", settings, store};
  MailService service{context};
};

// Builds a message record for the given account with an empty sender name; only the sender address
// varies between records.
json::object record(const std::string& accountId, const std::string& from) {
  return {{"accountId", accountId}, {"from", json::object{{"name", ""}, {"address", from}}}};
}

TEST_F(AccountLifecycle, PurgeRemovesWhatTheStoreHoldsAboutTheAccount) {
  auto event = [](const char* msgId) { return json::object{{"msgId", msgId}}; };
  // The "gone" account gets two messages, order events in both A and B, one sent mail, a last UID,
  // and the contacts for its senders and recipient. The "kept" account owns the rest.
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
  // restart clears the stopped state a finished run leaves on io, so poll can run the ready
  // handlers queued by the purge without blocking.
  io.restart();
  io.poll();
  // A new Store opened on the same folder shows what the purge actually persisted.
  core::Store stored(io.get_executor(), dir.path());
  core::Db& db = stored.db();
  EXPECT_EQ(core::records::ids(db), (std::vector<std::string>{"kept:<2@y>"}));
  auto orders = core::orders::all(db);
  ASSERT_EQ(orders.size(), 1u);
  // Order A held only an event from the purged account and is gone entirely. B survives with just
  // its event from the kept account.
  EXPECT_EQ(orders[0].first, "B");
  EXPECT_EQ(toJson(orders[0].second), R"({"events":[{"msgId":"kept:<2@y>"}]})");
  EXPECT_EQ(core::contacts::sent(db).size(), 1u);
  // The purged account's lastUid is empty, while the other account's 12 is untouched.
  EXPECT_FALSE(core::keys::marks(db, "gone").lastUid);
  EXPECT_EQ(core::keys::marks(db, "kept").lastUid, 12u);
  std::vector<std::string> contacts;
  for (const auto& c : core::contacts::all(db)) contacts.push_back(c.address);
  // Contacts that came only from the purged account and had empty notes are removed: its sender,
  // and the recipient of its sent mail. The sender whose notes are filled in survives, and both
  // contacts of the kept account stay, in their original order.
  EXPECT_EQ(contacts, (std::vector<std::string>{"noted@x.fr", "client@y.fr", "pal@z.fr"}));
}

TEST_F(AccountLifecycle, LookupsAndDisabledAccounts) {
  ASSERT_EQ(service.accounts().list().size(), 1u);  // the demo account on first start
  // An account has no provider until startAccount has run for it, so provider() throws here.
  EXPECT_THROW(service.provider("demo"), http::HttpError);
  core::Account demo = service.account("demo");
  test::runTask(io, service.startAccount(demo));
  ASSERT_TRUE(service.provider("demo"));
  EXPECT_EQ(service.provider("demo")->status().mode, "demo");
  // Starting the same account again with enabled set to false takes its provider away. provider()
  // then answers 404 "Compte indisponible", while an unknown id gets 404 "Compte introuvable".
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

// An account whose provider runs while its server cannot be reached.
class UnreachableAccount : public ServiceTest {
 protected:
  // IMAP and SMTP both point at loopback ports from freePort with nothing listening. Setup waits
  // up to 10 s until the provider is running and reports an error, so every test starts from a
  // failed connection.
  void SetUp() override {
    const core::Account& added = service.accounts().add(json::object{
        {"address", "jeanne@brindlemark.test"},
        {"password", "secret"},
        {"imap", json::object{{"host", "127.0.0.1"}, {"port", test::freePort()}, {"secure", true}}},
        {"smtp", json::object{{"host", "127.0.0.1"}, {"port", test::freePort()}, {"secure", true}}}});
    id = added.id;
    test::runTask(io, service.startAccount(added));
    ASSERT_TRUE(test::runUntil(io, [&] { return service.running(id) && service.running(id)->status().error; }, 10s));
  }
  // The account is stopped before the base class tears down the shared service.
  void TearDown() override {
    test::runTask(io, service.stopAccount(id));
    ServiceTest::TearDown();
  }

  std::string id;
};

TEST_F(UnreachableAccount, RoutesThatNeedTheServerAnswerThatTheAccountIsUnavailable) {
  ASSERT_FALSE(service.running(id)->status().connected);
  // Both routes need a live server connection. A provider that runs but is not connected makes
  // them answer 404 with the unavailable-account error, the same answer a disabled account gets.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json::object>>{
           {"/accounts/" + id + "/unsubscribe", {{"uid", 3}}},
           {"/ai/summarize", {{"accountId", id}, {"uid", 3}}}}) {
    http::Response r = call("POST", path, body);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, R"({"error":"Compte indisponible"})") << path;
  }
}

// An account that cannot reach its server leaves its error in the status line; once the user
// removes that account, the error goes with it, while another account's error would stay.
class AccountErrors : public ServiceTest {};

TEST_F(AccountErrors, RemovingAnAccountClearsItsError) {
  // listenLoopback fills closed with the port it bound. Closing the returned socket at once leaves
  // a port that refuses connections.
  unsigned short closed = 0;
  ::close(test::listenLoopback(closed));
  json::object server{{"host", "127.0.0.1"}, {"port", closed}, {"secure", false}};
  const std::string id =
      service.accounts().add(json::object{{"address", "atelier@exemple.fr"}, {"imap", server}, {"smtp", server}}).id;
  test::runTask(io, service.startAccount(*service.accounts().get(id)));
  auto lastError = [&] { return answer("GET", "/status").as_object().at("lastError"); };
  // Waits up to 10 s for the connection failure to be recorded. The error text must start with the
  // account's address followed by " : ".
  ASSERT_TRUE(test::runUntil(io, [&] { return service.getLastError().has_value(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(std::string(lastError().as_string()).starts_with("atelier@exemple.fr : ")) << lastError();

  // Removing a different account must leave the error in place. Only removing the failing account
  // clears it, after which /status reports null.
  answer("DELETE", "/accounts/demo");
  EXPECT_TRUE(lastError().is_string()) << "another account's removal keeps it";
  answer("DELETE", "/accounts/" + id);
  EXPECT_TRUE(lastError().is_null()) << lastError();
}

}  // namespace
}  // namespace bm::service

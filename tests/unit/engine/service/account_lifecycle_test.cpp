#include <gtest/gtest.h>

#include "engine/service/mail_service.h"
#include "service_fixture.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

class AccountLifecycle : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::State state{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), "", settings, state};
  MailService service{context};
};

json::object record(const std::string& accountId, const std::string& from) {
  return {{"accountId", accountId}, {"from", json::object{{"name", ""}, {"address", from}}}};
}

TEST_F(AccountLifecycle, PurgeRemovesWhatTheStateHoldsAboutTheAccount) {
  json::object& s = state.get();
  s["messages"] = json::object{{"gone:<1@x>", record("gone", "shop@x.fr")},
                               {"kept:<2@y>", record("kept", "client@y.fr")},
                               {"gone:<3@x>", record("gone", "noted@x.fr")}};
  auto event = [](const char* msgId) { return json::object{{"msgId", msgId}}; };
  s["orders"] = json::object{{"A", json::object{{"events", json::array{event("gone:<1@x>")}}}},
                             {"B", json::object{{"events", json::array{event("gone:<1@x>"), event("kept:<2@y>")}}}}};
  s["sent"] = json::array{json::object{{"accountId", "gone"}, {"to", "friend@z.fr"}},
                          json::object{{"accountId", "kept"}, {"to", "Ami <pal@z.fr>"}}};
  s["lastUids"] = json::object{{"gone", 40}, {"kept", 12}};
  s["contacts"] = json::object{{"shop@x.fr", json::object{{"notes", ""}}},
                               {"noted@x.fr", json::object{{"notes", "bon client"}}},
                               {"friend@z.fr", json::object{{"notes", ""}}},
                               {"client@y.fr", json::object{{"notes", ""}}},
                               {"pal@z.fr", json::object{{"notes", ""}}}};
  service.purgeAccount("gone");
  EXPECT_EQ(toJson(s["messages"]), toJson(json::object{{"kept:<2@y>", record("kept", "client@y.fr")}}));
  EXPECT_EQ(toJson(s["orders"]), R"({"B":{"events":[{"msgId":"kept:<2@y>"}]}})");
  EXPECT_EQ(s["sent"].as_array().size(), 1u);
  EXPECT_EQ(toJson(s["lastUids"]), R"({"kept":12})");
  std::vector<std::string> contacts;
  for (const auto& kv : s["contacts"].as_object()) contacts.emplace_back(kv.key());
  EXPECT_EQ(contacts, (std::vector<std::string>{"noted@x.fr", "client@y.fr", "pal@z.fr"}));
  EXPECT_TRUE(state.writeScheduled());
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

// An account whose provider runs while its server cannot be reached.
class UnreachableAccount : public ServiceTest {
 protected:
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
  void TearDown() override {
    test::runTask(io, service.stopAccount(id));
    ServiceTest::TearDown();
  }

  std::string id;
};

TEST_F(UnreachableAccount, RoutesThatNeedTheServerAnswerThatTheAccountIsUnavailable) {
  ASSERT_FALSE(service.running(id)->status().connected);
  for (const auto& [path, body] : std::vector<std::pair<std::string, json::object>>{
           {"/accounts/" + id + "/unsubscribe", {{"uid", 3}}},
           {"/ai/summarize", {{"accountId", id}, {"uid", 3}}}}) {
    http::Response r = call("POST", path, body);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, R"({"error":"Compte indisponible"})") << path;
  }
}

}  // namespace
}  // namespace bm::service

#include "engine/service/unsubscribe_routes.h"

#include <gtest/gtest.h>

#include "engine/core/state_import.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "unit/engine/service/service_routes.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

json::object record(const std::string& accountId, const std::string& from) {
  return {{"accountId", accountId},
          {"from", json::object{{"name", ""}, {"address", from}}},
          {"category", "client"},
          {"needsReply", true},
          {"state", "review"}};
}

// The demo mailbox: mail 5 is from a client and offers no way out; mail 6 is a newsletter with
// a mailto entry.
class UnsubscribeRoutes : public ServiceRoutes {
 protected:
  void SetUp() override {
    addUnsubscribeRoutes(router, service);
    service.accounts().update("demo", json::object{{"triage", true}});
    test::runTask(io, service.startAccount(service.account("demo")));
    core::importState(store.write(),
                      json::object{{"messages", json::object{{"demo:<a>", record("demo", "promo@seo-boost.example")},
                                                             {"demo:<b>", record("demo", "claire.martin@client-exemple.example")},
                                                             {"autre:<c>", record("autre", "promo@seo-boost.example")}}}});
  }
  void TearDown() override { test::runTask(io, service.stopAccount("demo")); }

  json::object answer(const http::Response& r) { return parseJson(r.body).as_object(); }
  std::string recordOf(const char* id) { return toJson(core::toJson(*core::records::find(store.db(), id))); }
  // The record `id` as stored from `fields`.
  static std::string stored(const char* id, const json::object& fields) {
    core::TriageRecord r = core::triageRecordFromJson(fields);
    r.id = id;
    return toJson(core::toJson(r));
  }
  std::string stateOf(const char* id) { return core::records::find(store.db(), id)->state; }

};

TEST_F(UnsubscribeRoutes, SuccessWithDeleteAllTrashesAndBansTheSender) {
  http::Response r = call("/accounts/demo/unsubscribe", json::object{{"uid", 6}, {"deleteAll", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"ok":true,"method":"mail","detail":"Demande envoyée à desabonnement@seo-boost.example",)"
            R"("log":["Mail de désinscription envoyé à desabonnement@seo-boost.example"],)"
            R"("address":"promo@seo-boost.example","outcome":"deleted","moved":1})");
  EXPECT_EQ(stateOf("demo:<a>"), "deleted");
  EXPECT_EQ(recordOf("autre:<c>"), stored("autre:<c>", record("autre", "promo@seo-boost.example")));
  EXPECT_EQ(toJson(settings.value("blockedSenders")), R"(["promo@seo-boost.example"])");
}

TEST_F(UnsubscribeRoutes, FailureSendsTheSenderToSpamWhateverDeleteAllSays) {
  http::Response r = call("/accounts/demo/unsubscribe", json::object{{"uid", "5"}, {"folder", ""}, {"deleteAll", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  json::object out = answer(r);
  EXPECT_EQ(out.at("ok"), false);
  EXPECT_EQ(out.at("method"), "aucune");
  EXPECT_EQ(out.at("detail"), "Aucun lien de désinscription trouvé dans ce mail");
  EXPECT_EQ(out.at("outcome"), "spam");
  EXPECT_EQ(out.at("moved"), 1);
  json::object marked = record("demo", "claire.martin@client-exemple.example");
  marked["category"] = "spam";
  marked["needsReply"] = false;
  marked["state"] = "done";
  EXPECT_EQ(recordOf("demo:<b>"), stored("demo:<b>", marked));
  EXPECT_EQ(toJson(settings.value("blockedSenders")), "[]");
}

TEST_F(UnsubscribeRoutes, SuccessWithoutDeleteAllMovesNothing) {
  json::object out = answer(call("/accounts/demo/unsubscribe", json::object{{"uid", 6}}));
  EXPECT_EQ(out.at("outcome"), "kept");
  EXPECT_EQ(out.at("moved"), 0);
  EXPECT_EQ(recordOf("demo:<a>"), stored("demo:<a>", record("demo", "promo@seo-boost.example")));
}

TEST_F(UnsubscribeRoutes, SenderDeleteTrashesAndMarksTheRecords) {
  json::object out = answer(call("/accounts/demo/sender/delete", json::object{{"address", "Promo <PROMO@Seo-Boost.example>"}}));
  EXPECT_EQ(toJson(out), R"({"address":"promo@seo-boost.example","count":1})");
  EXPECT_EQ(stateOf("demo:<a>"), "deleted");
  EXPECT_EQ(recordOf("autre:<c>"), stored("autre:<c>", record("autre", "promo@seo-boost.example")));
  io.restart();
  io.poll();
  core::Store reopened(io.get_executor(), dir.path());
  EXPECT_EQ(core::records::find(reopened.db(), "demo:<a>")->state, "deleted");
}

TEST_F(UnsubscribeRoutes, Refusals) {
  struct Case {
    std::string path;
    json::object body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"/accounts/demo/sender/count", {{"address", "pas une adresse"}}, 400, "Adresse invalide"},
      {"/accounts/demo/sender/delete", {}, 400, "Adresse invalide"},
      {"/accounts/nul/sender/count", {{"address", "a@b.test"}}, 404, "Compte indisponible"},
      {"/accounts/demo/unsubscribe", {{"uid", 0}}, 400, "uid invalide"},
      {"/accounts/demo/unsubscribe", {{"uid", "1.5"}}, 400, "uid invalide"},
      {"/accounts/nul/unsubscribe", {{"uid", 6}}, 404, "Compte indisponible"},
  };
  for (const auto& c : cases) {
    http::Response r = call(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << toJson(c.body);
    EXPECT_EQ(answer(r).at("error"), json::value(c.error)) << c.path << " " << toJson(c.body);
  }
}

}  // namespace
}  // namespace bm::service

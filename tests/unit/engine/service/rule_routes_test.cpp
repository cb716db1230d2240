/*
 * Exercises the rule routes through a router, with a fake Messages API that ANTHROPIC_BASE_URL
 * points at and an API key saved in settings. Suggesting needs stored corrections; it sends them
 * to Claude and stores the parsed answer with a time. A failed answer leaves the earlier
 * suggestion in place. Applying merges the lists into settings and clears the stored suggestion.
 */
#include "engine/service/rule_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/store_keys.h"
#include "engine/service/mail_service.h"
#include "support/fake_models.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;

class RuleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ANTHROPIC_BASE_URL", claude.url().c_str(), 1);
    // "casino" is already a keyword, so the apply test can show it isn't added twice.
    settings.save(json::object{{"anthropicApiKey", "sk-test"}, {"spamKeywords", json::array{"casino"}}});
    addRuleRoutes(router, service);
  }

  http::Response call(const std::string& path, json::value body = json::object()) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.body = std::move(body);
    return test::runTask(io, router.handle(request));
  }

  // By default Claude puts prose before the JSON object, so the route has to find the object; the
  // unknown "extra" field is kept.
  FakeHttpServer claude{[](const FakeRequest&) {
    return test::messagesAnswer({R"(Proposition : {"blockedSenders":["promo.example"],"spamKeywords":["casino","loto"],)"
                                 R"("explanation":"Deux phrases.","extra":1})"});
  }};
  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), "", settings, store};
  MailService service{context};
  http::Router router;
};

TEST_F(RuleRoutes, SuggestionNeedsCorrections) {
  http::Response r = call("/rules/suggest");
  EXPECT_EQ(r.status, 400u);
  // Without corrections the route answers 400 before contacting Claude.
  EXPECT_EQ(r.body, R"({"error":"Pas encore de corrections de votre part à analyser."})");
  EXPECT_TRUE(claude.requests().empty());
}

TEST_F(RuleRoutes, SuggestionIsStoredWithItsTime) {
  core::keys::appendCorrection(store.write(), {"unknown", "spam", "a@promo.example", "Gagnez", "2025-01-01T00:00:00.000Z"});
  http::Response r = call("/rules/suggest");
  ASSERT_EQ(r.status, 200u) << r.body;
  json::object answer = parseJson(r.body).as_object();
  EXPECT_EQ(answer.at("extra"), json::value(1));
  // The answer gains an "at" field and is stored exactly as returned.
  EXPECT_TRUE(answer.contains("at"));
  EXPECT_EQ(core::keys::ruleSuggestions(store.db()), json::value(answer));
  EXPECT_THAT(claude.requests().at(0).body, ::testing::HasSubstr("unknown -> spam | a@promo.example | Gagnez"));
}

TEST_F(RuleRoutes, ClaudeFailureKeepsThePreviousSuggestion) {
  core::keys::appendCorrection(store.write(), {"unknown", "spam", "", "", ""});
  core::keys::setRuleSuggestions(store.write(), json::object{{"explanation", "ancienne"}});
  // An answer with no JSON object gives 500, and the suggestion stored before stays untouched.
  claude.setHandler([](const FakeRequest&) { return test::messagesAnswer({"Je n'ai rien à proposer."}); });
  http::Response r = call("/rules/suggest");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"Réponse Claude sans JSON"})");
  EXPECT_EQ(toJson(core::keys::ruleSuggestions(store.db())), R"({"explanation":"ancienne"})");
}

TEST_F(RuleRoutes, ApplyAppendsTheFourListsWithoutRepeats) {
  core::keys::setRuleSuggestions(store.write(), json::object{{"explanation", "x"}});
  // Only spamKeywords and blockedSenders change: the repeated "loto" and the existing "casino"
  // appear once. allowedSenders, given as a string, and notificationSenders end empty, and brands
  // gains no "evil" key.
  http::Response r = call("/rules/apply", parseJson(R"({"spamKeywords":["casino","loto","loto"],
      "blockedSenders":["promo.example"],"allowedSenders":"pas une liste","notificationSenders":["x.fr"],
      "brands":{"evil":["evil.example"]}})"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(toJson(settings.value("spamKeywords")), R"(["casino","loto"])");
  EXPECT_EQ(toJson(settings.value("blockedSenders")), R"(["promo.example"])");
  EXPECT_EQ(toJson(settings.value("allowedSenders")), "[]");
  EXPECT_EQ(toJson(settings.value("notificationSenders")), "[]");
  EXPECT_FALSE(settings.value("brands").as_object().contains("evil"));
  // Applying clears the stored suggestion.
  EXPECT_TRUE(core::keys::ruleSuggestions(store.db()).is_null());
  json::object view = parseJson(r.body).as_object();
  // The answer is the settings view: values with the API key blanked, plus the schema.
  EXPECT_EQ(view.at("values").as_object().at("anthropicApiKey"), json::value(""));
  EXPECT_TRUE(view.contains("schema"));
}

}  // namespace
}  // namespace bm::service

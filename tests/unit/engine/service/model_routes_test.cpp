/*
 * Drives the model routes through an http::Router with no server in between, against a fake Ollama
 * that OLLAMA_HOST points at during each test. Each call builds a request and runs the router's
 * task to completion on the fixture's own io_context. One test checks that bad input answers 400
 * with an error object and leaves a matching warning in the engine log. The other walks the start,
 * remove, local test and pull commands, and reads the pull job back through the status route.
 */
#include "engine/service/model_routes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "engine/core/log.h"
#include "support/fake_models.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

class ModelRoutes : public ::testing::Test {
 protected:
  // The log is cleared and OLLAMA_HOST is set before the routes are added, so warnings a test
  // reads come only from its own calls.
  void SetUp() override {
    core::engineLog().clear();
    ::setenv("OLLAMA_HOST", ollama_.host().c_str(), 1);
    addModelRoutes(router_, setup_);
  }
  void TearDown() override { ::unsetenv("OLLAMA_HOST"); }

  // The body defaults to an empty JSON object; runTask blocks until the handler's task finishes,
  // so the response is complete on return.
  http::Response call(const char* method, const char* path, json::value body = json::object()) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    return test::runTask(io_, router_.handle(r));
  }
  // Only meaningful once at least one request has reached the fake Ollama.
  std::string lastBodySentToOllama() { return ollama_.server().requests().back().body; }

  // Members initialize in declaration order, which matters here: data_ comes before settings_, and
  // io_ and settings_ come before setup_, which takes both when constructed.
  boost::asio::io_context io_;
  test::TempDir data_;
  core::Settings settings_{data_.path()};
  test::FakeOllama ollama_;
  analysis::models::ModelSetup setup_{io_.get_executor(), settings_};
  http::Router router_;
};

TEST_F(ModelRoutes, FailuresAnswer400AndLeaveAWarning) {
  struct Case {
    const char* path;
    json::value body;
    const char* error;
  };
  // Pull rejects a missing name, a name with a space and an 81-character name; remove passes
  // Ollama's 404 through; the Claude test fails without an API key.
  const Case cases[] = {
      {"/api/ai/pull", json::object(), "nom de modèle invalide"},
      {"/api/ai/pull", json::object{{"model", "qwen 2.5"}}, "nom de modèle invalide"},
      {"/api/ai/pull", json::object{{"model", std::string(81, 'q')}}, "nom de modèle invalide"},
      {"/api/ai/remove", json::object{{"model", "absent:1b"}}, "Ollama : HTTP 404"},
      {"/api/ai/test-claude", json::object(), "Clé d'API Anthropic absente (Modèles d'analyse → Claude)"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that records.back() is this case's warning.
    core::engineLog().clear();
    http::Response answer = call("POST", c.path, c.body);
    EXPECT_EQ(answer.status, 400u) << c.path;
    EXPECT_EQ(parseJson(answer.body), json::value(json::object{{"error", c.error}})) << c.path;
    json::array records = core::engineLog().since(0);
    ASSERT_FALSE(records.empty()) << c.path;
    const json::object& last = records.back().as_object();
    EXPECT_EQ(last.at("level"), "warn");
    EXPECT_EQ(last.at("source"), "modèles");
    // Example: "/api/ai/pull : nom de modèle invalide", the path followed by the same error the
    // client got.
    EXPECT_EQ(last.at("msg").as_string(), std::string(c.path) + " : " + c.error);
  }
  EXPECT_TRUE(setup_.jobs().empty());
}

TEST_F(ModelRoutes, AnswersOfTheCommands) {
  EXPECT_EQ(call("POST", "/api/ai/ollama/start").body, R"({"ok":true})");
  // The model is put on the fake Ollama first, so the remove that follows has something to delete.
  ollama_.hold("mistral:7b", 1);
  EXPECT_EQ(call("POST", "/api/ai/remove", json::object{{"model", "mistral:7b"}}).body, R"({"ok":true})");

  // The local test's model defaults to qwen2.5:7b when absent or empty.
  for (json::value body : {json::value(json::object()), json::value(json::object{{"model", ""}})}) {
    // Both bodies are checked against the request Ollama last received, so the default is seen on
    // the wire and not only in the answer.
    http::Response tested = call("POST", "/api/ai/test-local", body);
    EXPECT_EQ(tested.status, 200u);
    EXPECT_EQ(parseJson(tested.body).as_object().at("answer"), "OK");
    EXPECT_EQ(parseJson(lastBodySentToOllama()).as_object().at("model"), "qwen2.5:7b");
  }

  http::Response pulled = call("POST", "/api/ai/pull", json::object{{"model", "qwen2.5:3b"}});
  EXPECT_EQ(pulled.status, 200u);
  EXPECT_EQ(parseJson(pulled.body).as_object().at("id"), "pull:qwen2.5:3b");
  http::Response status = call("GET", "/api/ai/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(parseJson(status.body).as_object().at("jobs").as_array().at(0).as_object().at("id"), "pull:qwen2.5:3b");
  // Waits up to ten seconds for the pull to stop running, so the test doesn't end with the job
  // still working on io_.
  test::runUntil(io_, [&] { return setup_.jobs().at(0).as_object().at("state") != "running"; }, std::chrono::seconds(10));
}

}  // namespace
}  // namespace bm::service

/*
 * Registers the model-setup endpoints on the router. Each is a thin wrapper: it reads an optional
 * "model" from the JSON body, falls back to a default given per route, and awaits one ModelSetup
 * call whose JSON result becomes the response. The route helper turns every std::exception into a
 * logged warning and a 400, so callers see one failure shape whatever the setup step threw.
 */
#include "engine/service/model_routes.h"

#include <functional>

#include "engine/core/log.h"

namespace bm::service {

namespace {

using Action = std::function<Task<json::value>(const std::string& model)>;

// Every failure of these routes answers 400 with its text and leaves a warning in the log.
void route(http::Router& router, const char* method, const char* path, const char* defaultModel, Action action) {
  // The handler closure owns copies of the path and default pointers and takes the action by move,
  // so each registered route keeps its own std::function.
  router.add(method, path, [path, defaultModel, action = std::move(action)](http::Request& r) -> Task<http::Response> {
    std::string model = stringMember(r.bodyObject(), "model");
    // Routes registered with an empty default pass an empty name through when the body has no
    // model.
    if (model.empty()) model = defaultModel;
    std::string failure;
    // Only std::exception is caught, and its text is copied out so the log and the 400 happen
    // after the catch block; any other exception leaves the handler without this conversion.
    try {
      co_return http::Response::json(co_await action(model));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    core::log("warn", "modèles", std::string(path) + " : " + failure);
    throw http::HttpError(400, failure);
  });
}

// The shared reply for the start and remove actions, whose setup calls give nothing to return.
const json::value OK = json::object{{"ok", true}};

}  // namespace

void addModelRoutes(http::Router& router, analysis::models::ModelSetup& setup) {
  route(router, "GET", "/api/ai/status", "", [&](const std::string&) -> Task<json::value> {
    co_return co_await setup.status();
  });
  route(router, "POST", "/api/ai/ollama/install", "", [&](const std::string&) -> Task<json::value> {
    co_return setup.installOllama();
  });
  route(router, "POST", "/api/ai/ollama/start", "", [&](const std::string&) -> Task<json::value> {
    co_await setup.start();
    co_return OK;
  });
  route(router, "POST", "/api/ai/pull", "", [&](const std::string& model) -> Task<json::value> {
    co_return setup.pull(model);
  });
  route(router, "POST", "/api/ai/remove", "", [&](const std::string& model) -> Task<json::value> {
    co_await setup.remove(model);
    co_return OK;
  });
  route(router, "POST", "/api/ai/test-local", "qwen2.5:7b", [&](const std::string& model) -> Task<json::value> {
    co_return co_await setup.testLocal(model);
  });
  route(router, "POST", "/api/ai/test-claude", "sonnet", [&](const std::string& model) -> Task<json::value> {
    co_return co_await setup.testClaude(model);
  });
}

}  // namespace bm::service

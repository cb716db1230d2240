/*
 * Tests Router. The run helper pushes one request through handle on a fresh io_context and returns
 * the response once the coroutine has finished. The tests check method and path matching under a
 * mounted prefix, the percent-decoding of path parameters, and how exceptions thrown by handlers
 * become JSON error answers.
 */
#include "engine/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace bm::http {
namespace {

Response run(const Router& router, Request request) {
  asio::io_context io;
  Response out;
  // The lambda captures by reference. This works because io.run() returns only after the coroutine
  // completes, so out and request outlive it.
  asio::co_spawn(io, [&]() -> Task<> { out = co_await router.handle(request); }, asio::detached);
  io.run();
  return out;
}

Request req(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Router, MatchesMethodPathAndDecodesParams) {
  Router inner;
  inner.get("/contacts/:address/history", [](Request& r) -> Task<Response> {
    co_return Response::json(json::object{{"address", r.params.at("address")}});
  });
  Router outer;
  outer.mount("/api/mail", inner);
  // The %40 in the path reaches the handler as "@".
  auto ok = run(outer, req("GET", "/api/mail/contacts/a%40b.fr/history"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"address":"a@b.fr"})");
  EXPECT_EQ(run(outer, req("POST", "/api/mail/contacts/x/history")).status, 404u);
  // With the :address segment missing, the path has one segment too few, so no route matches.
  EXPECT_EQ(run(outer, req("GET", "/api/mail/contacts/history")).status, 404u);
}

TEST(Router, FailuresBecomeErrorAnswers) {
  Router r;
  r.get("/refused", [](Request&) -> Task<Response> { throw HttpError(404, "Message introuvable"); });
  // An HttpError keeps its own status and message. Any other exception becomes a 500 carrying its
  // what() text.
  r.get("/broken", [](Request&) -> Task<Response> { throw std::runtime_error("disque plein"); });
  auto refused = run(r, req("GET", "/refused"));
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, R"({"error":"Message introuvable"})");
  auto broken = run(r, req("GET", "/broken"));
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body, R"({"error":"disque plein"})");
}

}  // namespace
}  // namespace bm::http

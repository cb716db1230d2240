#include <gtest/gtest.h>

#include "common/json.h"
#include "launcher/front_door.h"
#include "launcher/prefs.h"
#include "launcher/quit_trigger.h"
#include "launcher/supervisor.h"
#include "support/process.h"

using namespace bm::launcher;

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";
const std::string ADDRESS = "127.0.0.1:8766";

struct FrontDoorTest : ::testing::Test {
  bm::test::TempDir dir;
  Engine engine{dir.path(), std::string(64, 'a')};
  std::shared_ptr<QuitTrigger> quit = std::make_shared<QuitTrigger>([] {});
  AppState app{dir.path(), Prefs{}, 8766, 8766, [](bool) {}};
  FrontDoor door{ADDRESS, TOKEN, engine, quit, app,
                 WebFiles({{"index.html", "<!doctype html>page"}, {"app.js", "0123456789"}})};

  Request request(bhttp::verb method, std::string target, bool cookie = true, std::string host = ADDRESS) {
    Request req{method, target, 11};
    req.set(bhttp::field::host, host);
    if (cookie) req.set(bhttp::field::cookie, "theme=x; bm_session=" + sessionValue(TOKEN));
    return req;
  }
  Response answer(const Request& req) {
    Answer a = door.handle(req);
    EXPECT_TRUE(a.response.has_value());
    return a.response ? *a.response : Response{};
  }
};

TEST_F(FrontDoorTest, SessionValueIsAHashNotTheToken) {
  std::string value = sessionValue(TOKEN);
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(value.find(TOKEN), std::string::npos);
  EXPECT_EQ(value, sessionValue(TOKEN));
  EXPECT_NE(value, sessionValue(std::string(32, '0')));
}

TEST_F(FrontDoorTest, HostMustBeTheInterfaceAddress) {
  const std::pair<std::string, unsigned> cases[] = {
      {ADDRESS, 200}, {"localhost:8766", 200}, {"localhost", 403}, {"[::1]:8766", 403},
      {"127.0.0.1:8767", 403}, {"evil.example:8766", 403}, {"", 403},
  };
  for (const auto& [host, status] : cases) {
    auto res = answer(request(bhttp::verb::get, "/", true, host));
    EXPECT_EQ(res.result_int(), status) << host;
    if (status == 403) EXPECT_EQ(res.body(), "hôte refusé\n");
  }
  // Even the ping checks the host.
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_ping", false, "localhost")).result_int(), 403u);
}

TEST_F(FrontDoorTest, PingNeedsNoCookieAndGetsNoExtraHeaders) {
  for (auto method : {bhttp::verb::get, bhttp::verb::post}) {
    auto res = answer(request(method, "/_ping", false));
    EXPECT_EQ(res.result_int(), 204u);
    EXPECT_EQ(res["X-Brindlemark-Mail"], "1");
    EXPECT_EQ(res.count(bhttp::field::cache_control), 0u);
  }
}

TEST_F(FrontDoorTest, TokenBecomesACookie) {
  auto res = answer(request(bhttp::verb::get, "/?t=" + TOKEN, false));
  EXPECT_EQ(res.result_int(), 303u);
  EXPECT_EQ(res[bhttp::field::location], "/");
  EXPECT_EQ(res[bhttp::field::set_cookie], "bm_session=" + sessionValue(TOKEN) +
                                               "; Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict");

  auto page = answer(request(bhttp::verb::get, "/"));
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page.body(), "<!doctype html>page");
  EXPECT_EQ(page[bhttp::field::cache_control], "no-cache");
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(page[bhttp::field::content_type], "text/html; charset=utf-8");
}

TEST_F(FrontDoorTest, WrongTokenOrWrongMethodGetsTheAccessPage) {
  for (auto req : {request(bhttp::verb::get, "/?t=" + std::string(32, 'f'), false),
                   request(bhttp::verb::post, "/?t=" + TOKEN, false), request(bhttp::verb::get, "/?t=", false),
                   request(bhttp::verb::get, "/")}) {
    if (req.target() == "/") req.set(bhttp::field::cookie, "bm_session=" + sessionValue("autre"));
    auto res = answer(req);
    EXPECT_EQ(res.result_int(), 401u) << req.target();
    EXPECT_EQ(res[bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(res.body().find("<h2>Accès protégé</h2>"), std::string::npos);
    EXPECT_EQ(res.body().find("<script"), std::string::npos);
  }
  // A wrong token beside a valid cookie is ignored.
  EXPECT_EQ(answer(request(bhttp::verb::get, "/?t=faux")).result_int(), 200u);
}

TEST_F(FrontDoorTest, OnlyTheFirstSessionCookieCounts) {
  auto req = request(bhttp::verb::get, "/", false);
  req.set(bhttp::field::cookie, "bm_session=faux; bm_session=" + sessionValue(TOKEN));
  EXPECT_EQ(answer(req).result_int(), 401u);
}

TEST_F(FrontDoorTest, WritesFromAnotherOriginAreRefused) {
  struct Case {
    bhttp::verb method;
    std::string origin;
    unsigned status;
  };
  const Case cases[] = {
      {bhttp::verb::put, "http://127.0.0.1:8766", 200},
      {bhttp::verb::put, "", 200},
      {bhttp::verb::put, "http://evil.example", 403},
      {bhttp::verb::put, "http://localhost:8766", 403},  // must name the Host that was sent
      {bhttp::verb::get, "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, c.method == bhttp::verb::put ? "/_prefs" : "/_state");
    if (!c.origin.empty()) req.set(bhttp::field::origin, c.origin);
    req.body() = R"({"mono":true})";
    auto res = answer(req);
    EXPECT_EQ(res.result_int(), c.status) << c.origin;
    if (c.status == 403) EXPECT_EQ(res.body(), "origine refusée\n");
  }
}

TEST_F(FrontDoorTest, RoutesMatchExactPathsAndMethods) {
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_quit")).result_int(), 404u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_quit")).body(), "404 page not found\n");
  EXPECT_FALSE(quit->pulled());
  EXPECT_EQ(answer(request(bhttp::verb::post, "/_state")).result_int(), 404u);
  EXPECT_EQ(answer(request(bhttp::verb::head, "/_state")).result_int(), 200u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_logs?since=0")).result_int(), 200u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_state/")).result_int(), 404u);
}

TEST_F(FrontDoorTest, ApiWithoutEngineIs503WithTheReasonAsJson) {
  auto res = answer(request(bhttp::verb::get, "/api/mail/status"));
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(bm::parseJson(res.body()).at("error"), "le moteur n'est pas démarré : démarrage en cours");

  engine.setWhy(R"(lancement du moteur impossible : C:\Users\"x"\engine.exe <introuvable>)");
  res = answer(request(bhttp::verb::post, "/api/mail/status"));
  EXPECT_EQ(bm::parseJson(res.body()).at("error"),
            R"(le moteur n'est pas démarré : lancement du moteur impossible : C:\Users\"x"\engine.exe <introuvable>)");
}

TEST_F(FrontDoorTest, WebFiles) {
  auto js = answer(request(bhttp::verb::post, "/app.js"));
  EXPECT_EQ(js.result_int(), 200u);
  EXPECT_EQ(js[bhttp::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(js.count(bhttp::field::etag) + js.count(bhttp::field::last_modified), 0u);

  auto index = answer(request(bhttp::verb::get, "/index.html"));
  EXPECT_EQ(index.result_int(), 301u);
  EXPECT_EQ(index[bhttp::field::location], "./");

  EXPECT_EQ(answer(request(bhttp::verb::get, "/nope.js")).result_int(), 404u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/%61pp.js")).body(), "0123456789");

  struct Case {
    std::string range;
    unsigned status;
    std::string body, contentRange;
  };
  const Case ranges[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"items=1-2", 200, "0123456789", ""},
  };
  for (const auto& c : ranges) {
    auto req = request(bhttp::verb::get, "/app.js");
    req.set(bhttp::field::range, c.range);
    auto res = answer(req);
    EXPECT_EQ(res.result_int(), c.status) << c.range;
    if (c.status != 416) EXPECT_EQ(res.body(), c.body) << c.range;
    EXPECT_EQ(res[bhttp::field::content_range], c.contentRange) << c.range;
  }
}

}  // namespace

/*
 * Tests the launcher's front door, the request handler in front of the web interface. It covers
 * host checks, the one-time code traded for a session cookie, origin checks on writes, security
 * headers, routing, the answer when the engine is down, and embedded web files with byte ranges.
 * The fixture builds one FrontDoor from a fixed key, an Engine that is never started, a quit
 * trigger, an AppState on port 8766 and two in-memory files. Its request helper forges what a
 * browser would send. Tests go through answer(), which calls handle() and needs a full response;
 * screen() looks only at a request's head.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "launcher/front_door.h"
#include "launcher/prefs.h"
#include "launcher/quit_trigger.h"
#include "launcher/supervisor.h"
#include "support/process.h"

using namespace bm::launcher;

namespace {

// Thirty-two hex digits, the same form newSessionKey produces; the cookie name and the address
// both carry port 8766.
const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string ADDRESS = "127.0.0.1:8766";
const std::string COOKIE = "bm_session_8766";

struct FrontDoorTest : ::testing::Test {
  bm::test::TempDir dir;
  Engine engine{dir.path(), std::string(64, 'a')};
  // The callback does nothing; tests read quit->pulled() to prove no refused route reached it.
  std::shared_ptr<QuitTrigger> quit = std::make_shared<QuitTrigger>([] {});
  // The running and wanted ports are both 8766, and the autostart callback is ignored here.
  AppState app{dir.path(), Prefs{}, 8766, 8766, [](bool) {}};
  FrontDoor door{ADDRESS, KEY, engine, quit, app,
                 WebFiles({{"index.html", "<!doctype html>page"}, {"app.js", "0123456789"}})};

  // By default the request carries a valid cookie and the interface address as Host. Another
  // cookie precedes the session cookie, so the door must pick its own cookie out of several.
  Request request(bhttp::verb method, std::string target, bool cookie = true, std::string host = ADDRESS) {
    // 11 is HTTP/1.1 in Beast's version encoding.
    Request req{method, target, 11};
    req.set(bhttp::field::host, host);
    if (cookie) req.set(bhttp::field::cookie, "theme=x; " + COOKIE + "=" + sessionValue(KEY));
    // What a browser's page sends with each of its writes.
    if (method != bhttp::verb::get && method != bhttp::verb::head) req.set(bhttp::field::origin, "http://" + host);
    return req;
  }
  // If handle gives no response, the check records a failure and an empty Response is returned, so
  // the test continues instead of dereferencing an empty optional.
  Response answer(const Request& req) {
    Answer a = door.handle(req);
    EXPECT_TRUE(a.response.has_value());
    return a.response ? *a.response : Response{};
  }
};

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

// Ping answers 204 to GET and POST without a cookie. It carries the marker header but no
// Cache-Control.
TEST_F(FrontDoorTest, PingNeedsNoCookieAndGetsNoExtraHeaders) {
  for (auto method : {bhttp::verb::get, bhttp::verb::post}) {
    auto res = answer(request(method, "/_ping", false));
    EXPECT_EQ(res.result_int(), 204u);
    EXPECT_EQ(res["X-Brindlemark-Mail"], "1");
    EXPECT_EQ(res.count(bhttp::field::cache_control), 0u);
  }
}

// A fresh code on a cookieless GET of "/" gives a 303 back to "/" that sets the session cookie, so
// the code does not stay in the address bar.
TEST_F(FrontDoorTest, CodeBecomesACookieForThisRunAndThisPort) {
  std::string code = mintCode(KEY, 8766, Clock::now());
  auto res = answer(request(bhttp::verb::get, "/?code=" + code, false));
  EXPECT_EQ(res.result_int(), 303u);
  EXPECT_EQ(res[bhttp::field::location], "/");
  // No Max-Age or Expires: the browser keeps it for its session only.
  EXPECT_EQ(res[bhttp::field::set_cookie], COOKIE + "=" + sessionValue(KEY) + "; Path=/; HttpOnly; SameSite=Strict");

  auto page = answer(request(bhttp::verb::get, "/"));
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page.body(), "<!doctype html>page");
  EXPECT_EQ(page[bhttp::field::cache_control], "no-cache");
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(page[bhttp::field::content_type], "text/html; charset=utf-8");

  // Spent: the same code opens nothing a second time.
  EXPECT_EQ(answer(request(bhttp::verb::get, "/?code=" + code, false)).result_int(), 401u);
}

// Every refusal gets the same 401 access page, in HTML and without scripts. The last row shows
// that only the first cookie with the session name is judged.
TEST_F(FrontDoorTest, NothingButAGoodCodeOrCookieGetsIn) {
  const auto now = Clock::now();
  struct Case {
    std::string what, target, cookie;
  } cases[] = {
      {"the key itself in the address", "/?t=" + KEY, ""},
      {"the key as a code", "/?code=" + KEY, ""},
      {"a code for another port", "/?code=" + mintCode(KEY, 8767, now), ""},
      {"a code of another run", "/?code=" + mintCode(std::string(32, 'e'), 8766, now), ""},
      {"an expired code", "/?code=" + mintCode(KEY, 8766, now - CODE_LIFETIME - std::chrono::seconds(1)), ""},
      {"an empty code", "/?code=", ""},
      {"the cookie under the old name", "/", "bm_session=" + sessionValue(KEY)},
      {"the cookie of another port", "/", "bm_session_8767=" + sessionValue(KEY)},
      {"a cookie of another run", "/", COOKIE + "=" + sessionValue("autre")},
      {"the first cookie of the name is wrong", "/", COOKIE + "=faux; " + COOKIE + "=" + sessionValue(KEY)},
  };
  for (const auto& c : cases) {
    auto req = request(bhttp::verb::get, c.target, false);
    if (!c.cookie.empty()) req.set(bhttp::field::cookie, c.cookie);
    auto res = answer(req);
    EXPECT_EQ(res.result_int(), 401u) << c.what;
    EXPECT_EQ(res[bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(res.body().find("<h2>Accès protégé</h2>"), std::string::npos);
    EXPECT_EQ(res.body().find("<script"), std::string::npos);
  }
  // Only a GET trades a code, and it stays good for a GET afterwards.
  std::string code = mintCode(KEY, 8766, now);
  auto post = request(bhttp::verb::post, "/?code=" + code, false);
  EXPECT_EQ(answer(post).result_int(), 401u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/?code=" + code, false)).result_int(), 303u);
  // A spent code beside a valid cookie is ignored.
  EXPECT_EQ(answer(request(bhttp::verb::get, "/?code=" + code)).result_int(), 200u);
}

// A code is judged only once the whole request is in: the head's screening lets it pass unspent.
TEST_F(FrontDoorTest, ScreeningDoesNotSpendACode) {
  std::string code = mintCode(KEY, 8766, Clock::now());
  auto req = request(bhttp::verb::get, "/?code=" + code, false);
  EXPECT_FALSE(door.screen(req).has_value());
  EXPECT_EQ(answer(req).result_int(), 303u);
}

TEST_F(FrontDoorTest, WritesNeedTheirOwnPagesOrigin) {
  struct Case {
    bhttp::verb method;
    std::string target, origin;
    unsigned status;
  };
  const Case cases[] = {
      {bhttp::verb::put, "/_prefs", "http://127.0.0.1:8766", 200},
      {bhttp::verb::put, "/_prefs", "", 403},
      {bhttp::verb::put, "/_prefs", "null", 403},
      {bhttp::verb::put, "/_prefs", "http://evil.example", 403},
      {bhttp::verb::put, "/_prefs", "http://127.0.0.1:9999", 403},  // another program on this machine
      {bhttp::verb::put, "/_prefs", "http://localhost:8766", 403},  // must name the Host that was sent
      {bhttp::verb::post, "/_quit", "", 403},
      {bhttp::verb::delete_, "/api/mail/accounts/a", "", 403},
      {bhttp::verb::get, "/_state", "http://evil.example", 200},
      {bhttp::verb::get, "/_state", "", 200},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, c.target);
    // The helper's default Origin is removed, so an empty origin in the table means no header at
    // all.
    req.erase(bhttp::field::origin);
    if (!c.origin.empty()) req.set(bhttp::field::origin, c.origin);
    req.body() = R"({"mono":true})";
    auto res = answer(req);
    EXPECT_EQ(res.result_int(), c.status) << c.target << " " << c.origin;
    if (c.status == 403) EXPECT_EQ(res.body(), "origine refusée\n");
  }
  EXPECT_FALSE(quit->pulled());
}

// The page loads scripts only from the launcher, and no other page may frame it, the access page
// included.
TEST_F(FrontDoorTest, PagesCarryTheirPolicyAndRefuseFraming) {
  // Both the real page and the 401 access page must carry the policy and refuse framing; the
  // second check rules out any 'unsafe-…' source for scripts.
  for (bool cookie : {true, false}) {
    auto res = answer(request(bhttp::verb::get, "/", cookie));
    EXPECT_EQ(res.result_int(), cookie ? 200u : 401u);
    std::string policy(res["Content-Security-Policy"]);
    for (const char* directive : {"script-src 'self';", "object-src 'none';", "frame-ancestors 'none'"})
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    EXPECT_EQ(policy.find("script-src 'self' 'unsafe"), std::string::npos) << policy;
    EXPECT_EQ(res["X-Frame-Options"], "DENY");
  }
}

// Paths match exactly: the query string is ignored but a trailing slash is not. HEAD is served
// like GET, and a GET to /_quit is a 404 that never pulls the trigger.
TEST_F(FrontDoorTest, RoutesMatchExactPathsAndMethods) {
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_quit")).result_int(), 404u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_quit")).body(), "404 page not found\n");
  EXPECT_FALSE(quit->pulled());
  EXPECT_EQ(answer(request(bhttp::verb::post, "/_state")).result_int(), 404u);
  EXPECT_EQ(answer(request(bhttp::verb::head, "/_state")).result_int(), 200u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_logs?since=0")).result_int(), 200u);
  EXPECT_EQ(answer(request(bhttp::verb::get, "/_state/")).result_int(), 404u);
}

// The body is JSON although the type says plain text. The default reason is the starting-up
// message, and setWhy replaces it. Backslashes, quotes and angle brackets in the reason survive
// the JSON round trip, for POST as well as GET.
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

// Files are served for POST too and carry no validators. /index.html redirects to the folder, and
// percent-escapes in the path are decoded: "%61" is "a".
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

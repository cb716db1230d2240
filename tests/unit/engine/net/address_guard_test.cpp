#include "engine/net/address_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "support/web_hosts.h"

namespace bm::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using ::testing::HasSubstr;

template <typename T>
std::string failureOf(Task<T> task) {
  boost::asio::io_context io;
  try {
    test::runTask(io, std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(AddressGuard, TellsPublicAddressesFromTheRest) {
  struct Case {
    const char* ip;
    bool isPrivate;
  };
  const Case cases[] = {
      {"93.184.216.34", false},       {"8.8.8.8", false},
      {"1.1.1.1", false},             {"0.0.0.0", true},  // unspecified
      {"0.1.2.3", true},              {"10.20.30.40", true},
      {"100.64.0.1", true},           {"100.127.255.254", true},  // carrier-grade NAT
      {"100.128.0.1", false},         {"127.0.0.1", true},
      {"127.255.255.254", true},      {"169.254.169.254", true},  // cloud metadata
      {"172.16.0.1", true},           {"172.31.255.255", true},
      {"172.32.0.1", false},          {"192.0.0.8", true},
      {"192.0.2.10", true},           {"198.51.100.7", true},
      {"203.0.113.9", true},          {"198.18.0.1", true},  // benchmarking
      {"198.19.255.255", true},       {"198.20.0.1", false},
      {"192.168.1.1", true},          {"192.88.99.1", true},
      {"224.0.0.251", true},          {"239.255.255.250", true},
      {"240.0.0.1", true},            {"255.255.255.255", true},
      {"2606:4700:4700::1111", false},  {"2a00:1450:4007:80f::200e", false},
      {"::", true},                   {"::1", true},
      {"fe80::1", true},              {"fe80::1%1", true},
      {"fc00::1", true},              {"fd12:3456::1", true},
      {"ff02::1", true},              {"ff0e::1", true},
      {"2001:db8::1", true},          {"3fff::1", true},  // documentation
      {"2001:2::1", true},            {"2001:0:4136:e378::1", true},  // benchmarking, Teredo
      {"::ffff:127.0.0.1", true},     {"::ffff:8.8.8.8", true},  // mapped: never needed for a web site
      {"::127.0.0.1", true},          {"::8.8.8.8", true},  // compatible
      {"2002:7f00:1::1", true},       {"2002:c0a8:101::1", true},  // 6to4 of loopback, of 192.168.1.1
      {"2002:808:808::1", false},     {"64:ff9b::7f00:1", true},  // 6to4 of 8.8.8.8; NAT64 of loopback
      {"64:ff9b::a9fe:a9fe", true},   {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", true},         {"100::1", true},  // local NAT64, discard-only
      {"localhost", true},            {"", true},
      {"0x7f.1", true},               {"not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateIp(c.ip), c.isPrivate) << c.ip;
}

TEST(AddressGuard, RefusesWhatIsNotAPublicWebAddress) {
  struct Case {
    const char* url;
    const char* failure;
  };
  const Case cases[] = {
      {"pas une adresse", "URL invalide"},
      {"http:/sans-hote", "URL invalide"},
      {"ftp://example.com/liste", "Protocole refusé"},
      {"file:///etc/passwd", "Protocole refusé"},
      {"javascript:alert(1)", "URL invalide"},
      {"http://moi:secret@example.com/", "Identifiants dans l'adresse refusés"},
      {"http://example.com:8080/", "Port refusé (seuls 80 et 443 sont permis)"},
      {"https://example.com:22/", "Port refusé (seuls 80 et 443 sont permis)"},
      {"http://127.0.0.1/", "Adresse non publique refusée"},
      {"http://[::1]/", "Adresse non publique refusée"},
      {"http://[::ffff:7f00:1]/", "Adresse non publique refusée"},
      {"http://169.254.169.254/latest/meta-data/", "Adresse non publique refusée"},
      {"http://localhost/", "Adresse non publique refusée"},  // resolved, then checked
      {"http://2130706433/", "Adresse non publique refusée"},  // 127.0.0.1 written as one number
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(assertPublicUrl(c.url)), c.failure) << c.url;
}

// The host map of the tests is the test programs' own: in the guard, no variable of the
// environment opens a way to a private address.
TEST(AddressGuard, NoEnvironmentVariableRoutesAHostPastTheGuard) {
  FakeHttpServer server{[](const FakeRequest&) { return FakeReply{}; }};
  ::setenv("BM_TEST_WEB_HOSTS", ("liste.test:80=127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  // A reserved name: it resolves nowhere, or not in time.
  EXPECT_NE(failureOf(assertPublicUrl("http://liste.test/", 3s)), "no failure");
  ::unsetenv("BM_TEST_WEB_HOSTS");
}

// A list server reached as http://liste.test through the test host map.
class GuardedSession : public ::testing::Test {
 protected:

  WebPage get(std::string url, WebLimits limits = {}) {
    boost::asio::io_context io;
    GuardedHttp http(limits);
    return test::runTask(io, http.request(std::move(url)));
  }
  std::string getFailure(std::string url, WebLimits limits = {}) {
    try {
      get(std::move(url), limits);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }

  static FakeReply redirect(std::string to) {
    FakeReply r;
    r.status = 302;
    r.headers = {{"Location", std::move(to)}};
    return r;
  }
  static FakeReply page(std::string html) {
    FakeReply r;
    r.contentType = "text/html";
    r.body = std::move(html);
    return r;
  }

  FakeHttpServer server{[](const FakeRequest&) { return page("<p>ok</p>"); }};
  test::WebHosts hosts{"liste.test:80=127.0.0.1:" + std::to_string(server.port())};
};

TEST_F(GuardedSession, OnlyTheMappedHostReachesItsLoopbackServer) {
  std::string loopback = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(get("http://liste.test/a").html, "<p>ok</p>");
  // The address the map points to is still refused when named any other way.
  EXPECT_EQ(getFailure("http://127.0.0.1/a"), "Adresse non publique refusée");
  EXPECT_EQ(getFailure("http://localhost/a"), "Adresse non publique refusée");
  EXPECT_EQ(getFailure("http://" + loopback + "/a"), "Port refusé (seuls 80 et 443 sont permis)");
  // And so is every redirect to it.
  server.setHandler([&](const FakeRequest& r) {
    if (r.target == "/vers-localhost") return redirect("http://localhost/secret");
    if (r.target == "/vers-ip") return redirect("http://127.0.0.1/secret");
    if (r.target == "/vers-port") return redirect("http://" + loopback + "/secret");
    return page("secret");
  });
  EXPECT_EQ(getFailure("http://liste.test/vers-localhost"), "Adresse non publique refusée");
  EXPECT_EQ(getFailure("http://liste.test/vers-ip"), "Adresse non publique refusée");
  EXPECT_EQ(getFailure("http://liste.test/vers-port"), "Port refusé (seuls 80 et 443 sont permis)");
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/secret");
}

TEST_F(GuardedSession, FollowsFourRedirectsAndNoMore) {
  // /r/<n> sends on to /r/<n+1> until /r/5, which answers.
  server.setHandler([](const FakeRequest& r) {
    int n = std::atoi(r.target.c_str() + 3);
    return n >= 5 ? page("fin " + std::to_string(n)) : redirect("/r/" + std::to_string(n + 1));
  });
  WebPage four = get("http://liste.test/r/1");
  EXPECT_EQ(four.html, "fin 5");
  EXPECT_EQ(four.url, "http://liste.test/r/5");
  EXPECT_EQ(getFailure("http://liste.test/r/0"), "Trop de redirections");

  server.setHandler([](const FakeRequest&) { return redirect("/encore"); });
  auto before = server.requests().size();
  EXPECT_EQ(getFailure("http://liste.test/boucle"), "Trop de redirections");
  EXPECT_EQ(server.requests().size() - before, 5u);
}

TEST_F(GuardedSession, RedirectedPostBecomesAGetCarryingOnlyTheSessionsOwnCookie) {
  server.setHandler([](const FakeRequest& r) {
    if (r.target == "/desabo") {
      FakeReply to = redirect("/merci");
      to.status = 303;
      to.headers.emplace_back("Set-Cookie", "sid=abc; Path=/; HttpOnly");
      return to;
    }
    return page("merci");
  });
  boost::asio::io_context io;
  GuardedHttp http(WebLimits{15000ms, 5, 800000, "Agent/1"});
  WebPage done = test::runTask(io, http.request("http://liste.test/desabo", "POST", "a=1",
                                                {{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(done.html, "merci");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[0].header("cookie"), "");
  EXPECT_EQ(seen[0].header("user-agent"), "Agent/1");
  EXPECT_EQ(seen[0].header("accept"), "text/html,*/*");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/merci");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("cookie"), "sid=abc");
  for (const auto& r : seen) EXPECT_EQ(r.header("referer"), "");
}

TEST_F(GuardedSession, HostilePagesEndWithinTheLimits) {
  server.setHandler([](const FakeRequest& r) {
    if (r.target == "/enorme") return page(std::string(50u << 20, 'x'));
    FakeReply slow;
    slow.contentType = "text/html";
    slow.chunks = std::vector<std::string>(60, "x");
    slow.gap = 1000ms;
    return slow;
  });
  WebPage huge = get("http://liste.test/enorme");
  EXPECT_EQ(huge.status, 200u);
  EXPECT_EQ(huge.html.size(), 800000u);

  WebLimits shortLimit;
  shortLimit.timeout = 1500ms;
  EXPECT_THAT(getFailure("http://liste.test/lent", shortLimit), HasSubstr("délai dépassé"));
}

}  // namespace
}  // namespace bm::net

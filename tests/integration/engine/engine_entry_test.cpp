// The real engine program: environment contract, ready line, lifeline and body limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "support/engine_process.h"

namespace bm::test {
namespace {

using namespace std::chrono_literals;

// Each value is tried in turn: empty, zero, not a number, negative, and the variable removed
// entirely. Each must make the engine exit with status 1, print the launcher message on stderr and
// print nothing on stdout.
TEST(EngineEntry, RefusesToStartWithoutAUsablePort) {
  for (const char* value : std::initializer_list<const char*>{"", "0", "abc", "-5", nullptr}) {
    Process::Options options;
    options.args = {builtProgram("engine/brindlemark-engine")};
    if (value)
      options.env["MAIL_PORT"] = value;
    else
      options.unsetEnv.push_back("MAIL_PORT");
    Process engine(options);
    EXPECT_EQ(engine.wait(10s), 1) << (value ? value : "(absent)");
    EXPECT_NE(engine.err().find("MAIL_PORT manquant : ce moteur est lancé par BrindlemarkMail"), std::string::npos);
    EXPECT_EQ(engine.out(), "");
  }
}

// The port is valid here, so the exit comes from the token alone, whether it is empty or missing.
TEST(EngineEntry, RefusesToStartWithoutItsToken) {
  for (const char* value : std::initializer_list<const char*>{"", nullptr}) {
    Process::Options options;
    options.args = {builtProgram("engine/brindlemark-engine")};
    options.env["MAIL_PORT"] = std::to_string(freePort());
    if (value)
      options.env["MAIL_TOKEN"] = value;
    else
      options.unsetEnv.push_back("MAIL_TOKEN");
    Process engine(options);
    EXPECT_EQ(engine.wait(10s), 1) << (value ? "(empty)" : "(absent)");
    EXPECT_NE(engine.err().find("MAIL_TOKEN manquant : ce moteur est lancé par BrindlemarkMail"), std::string::npos);
    EXPECT_EQ(engine.out(), "");
  }
}

// Anything but the launcher (another local program, a page that found the port under a name of
// its own) is refused before a route runs or a body is read.
TEST(EngineEntry, AnswersOnlyWithItsTokenAndUnderItsOwnHost) {
  // The case with no extra header succeeds, so every failing case differs from a working request
  // only in the header it sets.
  EngineProcess engine;
  const std::string port = std::to_string(engine.port());
  const std::string token = "X-Mail-Token";
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{{token, ""}}, 401},
      {{{token, std::string(64, '0')}}, 401},
      {{{token, std::string(EngineProcess::TEST_KEY)}}, 401},
      {{{"Host", "attacker.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + std::to_string(engine.port() == 1 ? 2 : engine.port() - 1)}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "attacker.example:" + port}, {token, ""}}, 403},
      {{{"Host", "localhost:" + port}}, 200},
      {{}, 200},
  };
  // The host cases show that the host check runs before the token check: a foreign host with an
  // empty token still gets 403, not 401.
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers = c.headers;
    headers["Content-Type"] = "application/json";
    auto reply = httpRequest(engine.port(), "PUT", "/api/mail/config", R"({"signature":"intrus"})", headers);
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + "=" + v + " ";
    EXPECT_EQ(reply.status, c.status) << shown;
    if (c.status != 200) {
      EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << shown;
      // A refused request must not have saved its body: the stored config must not contain the
      // marker signature.
      EXPECT_EQ(engine.get("/api/mail/config").body.find("intrus"), std::string::npos) << shown;
    }
  }
  // The token is also required for a read-only GET, not just for writes.
  EXPECT_EQ(httpRequest(engine.port(), "GET", "/api/service", "", {{token, ""}}).status, 401);
}

TEST(EngineEntry, PrintsTheReadyLineOnceAfterTheStartRecord) {
  EngineProcess engine;
  std::string ready = "{\"event\":\"ready\",\"port\":" + std::to_string(engine.port()) + "}\n";
  auto out = engine.process().out();
  // The first and last positions are equal only when the line appears once. If it never appears,
  // the next check fails, since npos is larger than any position.
  EXPECT_EQ(out.find(ready), out.rfind(ready));
  EXPECT_LT(out.find("moteur démarré (port " + std::to_string(engine.port()) + ")"), out.find(ready));

  auto service = engine.get("/api/service");
  EXPECT_EQ(service.status, 200);
  EXPECT_EQ(service.body, R"({"active":true,"version":"1.0.0"})");
  // A malformed `since` value still returns the logs, including the start record.
  auto logs = engine.get("/api/logs?since=abc&level=info");
  EXPECT_NE(logs.body.find("\"source\":\"moteur\",\"msg\":\"moteur démarré"), std::string::npos);
  EXPECT_EQ(engine.send("OPTIONS", "/api/mail/config").status, 204);
}

TEST(EngineEntry, ClosingInputStopsItEvenWithARequestInProgress) {
  EngineProcess engine;
  // A client that started a request and never finished it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(engine.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length announces 100000 bytes but only the start of the body is sent, so the engine is
  // left waiting on an unfinished body.
  std::string partial = "PUT /api/mail/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) +
                        "\r\nX-Mail-Token: " + engine.token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"signature\":\"";
  ASSERT_GT(::write(fd, partial.data(), partial.size()), 0);
  // Gives the engine time to accept the connection and start reading before input is closed.
  std::this_thread::sleep_for(200ms);
  engine.process().closeStdin();
  // Exit status 0 within 2.5 s shows that closing standard input ends the engine even with the
  // read still pending.
  EXPECT_EQ(engine.process().wait(2500ms), 0);
  ::close(fd);
}

TEST(EngineEntry, TerminationSignalGivesAnOrderlyExit) {
  EngineProcess engine;
  engine.process().signal(SIGTERM);
  EXPECT_EQ(engine.process().wait(2500ms), 0);
}

TEST(EngineEntry, BodyLimitAndMalformedJson) {
  EngineProcess engine;
  // A body of about 20,000,000 bytes is accepted and one of about 30,000,000 gets 413, so the body
  // limit lies between the two sizes.
  std::string filler20(20 * 1000 * 1000, 'a');
  auto accepted = engine.send("PUT", "/api/mail/config", "{\"signature\":\"" + filler20 + "\"}");
  EXPECT_EQ(accepted.status, 200);  // reached the route, which saved it
  std::string filler30(30 * 1000 * 1000, 'a');
  auto refused = engine.send("PUT", "/api/mail/config", "{\"signature\":\"" + filler30 + "\"}");
  EXPECT_EQ(refused.status, 413);
  auto bad = engine.send("PUT", "/api/mail/config", "{\"signature\":");
  EXPECT_EQ(bad.status, 400);
  // The 400 for malformed JSON comes from the HTTP layer, so the body has no "error" member.
  EXPECT_EQ(bad.body.find("\"error\""), std::string::npos);  // the HTTP layer's own answer
  // A body of another type is ignored: the route sees an empty object.
  auto other = httpRequest(engine.port(), "PUT", "/api/mail/config", "pollMinutes=3",
                           {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(other.status, 200);
  // The form body is ignored and `pollMinutes` keeps its default of 5.
  EXPECT_NE(other.body.find("\"pollMinutes\":5"), std::string::npos);
}

TEST(EngineEntry, ConfigRoutesAnswerThePublicView) {
  EngineProcess engine;
  // `pollMinutes` sent as the string "10" is saved as the number 10. The key is never echoed back;
  // only `anthropicApiKeySet` reports that it is present.
  auto saved = engine.send("PUT", "/api/mail/config", R"({"anthropicApiKey":"sk-secret","pollMinutes":"10"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body.find("sk-secret"), std::string::npos);
  EXPECT_NE(saved.body.find("\"anthropicApiKeySet\":true"), std::string::npos);
  EXPECT_NE(saved.body.find("\"pollMinutes\":10"), std::string::npos);
  auto broken = engine.send("PUT", "/api/mail/config", R"({"brands":"{nope"})");
  // A malformed `brands` value gives a 500 with an error. Afterwards the config still reads back
  // with a brand entry it held before the failed save.
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("\"error\""), std::string::npos);
  EXPECT_NE(engine.get("/api/mail/config").body.find("\"lws\""), std::string::npos);
}

}  // namespace
}  // namespace bm::test

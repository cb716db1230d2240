#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"
#include "common/time.h"
#include "integration/launcher/launcher_run.h"
#include "support/paths.h"

using namespace bm::test;
using bm::readFile;

namespace {

std::vector<std::string> messagesStartingWith(const LauncherRun& run, const std::string& start) {
  std::vector<std::string> found;
  for (const auto& msg : run.logMessages())
    if (bm::startsWith(msg, start)) found.push_back(msg);
  return found;
}

TEST(EngineSupervision, QuickFailuresAreRestartedWithGrowingPausesThenGivenUp) {
  TempDir scripts;
  LauncherRun run;
  // The script prints "bye" and exits 1 at once, so every engine run is a quick failure.
  run.start({}, {{"BM_ENGINE_PROGRAM", writeScript(scripts.path(), "crash", "echo bye; exit 1")}});
  run.waitReady();
  const std::string gaveUp = "le moteur s'arrête en boucle (exit status 1) — voir engine.log";
  // 40 s leaves plenty of room for the expected pauses of 2 + 3 + 4 + 5 = 14 s between the five
  // runs.
  ASSERT_TRUE(run.waitForLog(gaveUp, std::chrono::seconds(40))) << run.log();

  // Five launches but only four restarts: the fifth failure gives up instead of restarting again.
  EXPECT_EQ(messagesStartingWith(run, "moteur lancé").size(), 5u);
  EXPECT_EQ(messagesStartingWith(run, "moteur arrêté (exit status 1), relance").size(), 4u);
  auto api = run.send("GET", "/api/mail/status");
  // Once the launcher has given up, API calls get 503, and the give-up message is the reason.
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(bm::parseJson(api.body).at("error").as_string(), "le moteur n'est pas démarré : " + gaveUp);

  // The pauses before the 2nd to 5th run: 2, 3, 4 and 5 seconds (log times have whole seconds).
  std::vector<std::int64_t> launches;
  auto logs = bm::parseJson(run.send("GET", "/_logs").body);
  for (const auto& line : logs.as_array()) {
    if (!bm::startsWith(std::string(line.at("msg").as_string()), "moteur lancé")) continue;
    // The timestamp is parsed and divided by 1000 to compare whole seconds, matching the
    // seconds-only log times.
    launches.push_back(*bm::parseIso(std::string(line.at("at").as_string())) / 1000);
    EXPECT_EQ(line.at("level"), "info");
  }
  ASSERT_EQ(launches.size(), 5u);
  for (int i = 1; i < 5; ++i) {
    std::int64_t pause = launches[i] - launches[i - 1];
    // Pause i is expected to last i + 1 seconds, allowed 1 s less and 2 s more. For example, pause
    // 1 (2 s) may read anywhere from 1 to 4.
    EXPECT_GE(pause, i + 1 - 1) << "pause " << i;
    EXPECT_LE(pause, i + 1 + 2) << "pause " << i;
  }
  // The engine's output went to engine.log, which keeps growing.
  std::string engineLog = *readFile(fs::path(run.data()) / "engine.log");
  // Five "bye" lines in a row show that engine.log is appended to across runs, not cut back at
  // each launch.
  EXPECT_NE(engineLog.find("bye\nbye\nbye\nbye\nbye\n"), std::string::npos);

  // Waiting two more seconds confirms that no sixth launch comes after the give-up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(messagesStartingWith(run, "moteur lancé").size(), 5u);  // nothing more is started
  EXPECT_EQ(run.quit(), 0);
}

TEST(EngineSupervision, CleanExitPrintsNil) {
  TempDir scripts;
  LauncherRun run;
  run.start({}, {{"BM_ENGINE_PROGRAM", writeScript(scripts.path(), "done", "exit 0")}});
  run.waitReady();
  // An engine that exits with status 0 is logged as "<nil>" and is still restarted.
  EXPECT_TRUE(run.waitForLog("moteur arrêté (<nil>), relance", std::chrono::seconds(10))) << run.log();
  EXPECT_EQ(run.quit(), 0);
}

TEST(EngineSupervision, EnvironmentAndWorkingFolder) {
  TempDir scripts;
  LauncherRun run;
  std::string out = scripts.path() + "/env.out";  // not the script's own name
  // The script writes five of its environment values to `out`, then sleeps, so the engine stays
  // alive while the test checks them.
  run.start({}, {{"BM_ENGINE_PROGRAM",
                  writeScript(scripts.path(), "env",
                              "printf '%s|%s|%s|%s|%s\\n' \"$MAIL_PORT\" \"$MAIL_DATA_DIR\" \"$MAIL_KEY\" \"$PWD\" \"$MAIL_TOKEN\" > " +
                                  out + "; exec sleep 30")},
                 {"MAIL_KEY", "from-the-outside"}});
  run.waitReady();
  ASSERT_TRUE(run.waitForLog("moteur lancé", std::chrono::seconds(10)));
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto fields = bm::split(bm::trim(readFile(out).value_or("")), '|');
  ASSERT_EQ(fields.size(), 5u);
  // The engine's port is taken from the "moteur lancé" log line: the text after "port ", up to the
  // closing parenthesis.
  std::string launched = run.log().substr(run.log().find("port ", run.log().find("moteur lancé")) + 5);
  EXPECT_EQ(fields[0], launched.substr(0, launched.find(')')));
  EXPECT_EQ(fields[1], run.data() + "/data");
  // MAIL_KEY was set to "from-the-outside" in the launcher's environment, yet the engine receives
  // the content of accounts.key instead.
  EXPECT_EQ(fields[2], *readFile(fs::path(run.data()) / "accounts.key"));
  // The engine's working folder is the data folder. `canonical` resolves links so that equal
  // folders compare equal.
  EXPECT_EQ(fs::canonical(fields[3]), fs::canonical(run.data()));
  // A secret of this run only: neither the session key nor the engine key.
  EXPECT_EQ(fields[4].size(), 64u);
  EXPECT_NE(fields[4], run.sessionKey());
  EXPECT_NE(fields[4], fields[2]);
  EXPECT_EQ(run.quit(), 0);
}

TEST(EngineSupervision, UnreachableEngineIs502AndAnEngineIgnoringItsInputIsKilled) {
  TempDir scripts;
  LauncherRun run;
  // Listens nowhere and never reads its input.
  run.start({}, {{"BM_ENGINE_PROGRAM", writeScript(scripts.path(), "deaf", "exec sleep 60")}});
  run.waitReady();
  ASSERT_TRUE(run.waitForLog("moteur lancé (pid ", std::chrono::seconds(10)));
  // The offset 19 is the byte length of "moteur lancé (pid ". The "é" takes two bytes in UTF-8, so
  // 18 characters make 19 bytes, and the pid digits start right after them.
  pid_t engine = std::stoi(run.log().substr(run.log().find("moteur lancé (pid ") + 19));

  auto api = run.send("GET", "/api/service");
  // Nothing listens on the engine's port, so the forwarder fails: it answers 502 with an empty
  // body and logs a proxy error.
  EXPECT_EQ(api.status, 502);
  EXPECT_EQ(api.body, "");
  EXPECT_TRUE(run.waitForLog("http: proxy error: ", std::chrono::seconds(5)));

  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run.quit(), 0);
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, std::chrono::milliseconds(2500));  // it was given its ~3 s
  // Signal 0 only tests whether the process exists; a non-zero result means the engine is gone.
  EXPECT_NE(::kill(engine, 0), 0);
  EXPECT_EQ(run.logMessages().back(), "arrêté");
  EXPECT_TRUE(messagesStartingWith(run, "moteur arrêté").empty());  // no restart after stop
}

TEST(EngineSupervision, EngineThatCannotStartLeavesTheLauncherRunning) {
  LauncherRun run;
  // This path does not exist, so starting the engine fails on every attempt.
  run.start({}, {{"BM_ENGINE_PROGRAM", "/nonexistent/engine"}});
  run.waitReady();
  ASSERT_TRUE(run.waitForLog("lancement du moteur impossible : ", std::chrono::seconds(10)));
  auto api = run.send("GET", "/api/service");
  EXPECT_EQ(api.status, 503);
  EXPECT_TRUE(bm::startsWith(std::string(bm::parseJson(api.body).at("error").as_string()),
                             "le moteur n'est pas démarré : lancement du moteur impossible : "));
  // The launcher's own endpoints still answer while the engine is down.
  EXPECT_EQ(run.send("GET", "/_state").status, 200);
  auto lines = bm::parseJson(run.send("GET", "/_logs").body).as_array();
  auto failure = std::find_if(lines.begin(), lines.end(), [](const bm::json::value& line) {
    return bm::startsWith(std::string(line.at("msg").as_string()), "lancement du moteur impossible");
  });
  ASSERT_NE(failure, lines.end());
  EXPECT_EQ(failure->at("level"), "error");
  EXPECT_EQ(run.quit(), 0);
}

// The program users run hands MAIL_KEY to its own engine only, whatever the environment names.
TEST(EngineSupervision, ShippedLauncherRunsOnlyTheEngineItCarries) {
  TempDir scripts;
  std::string ran = scripts.path() + "/ran";
  ::setenv("BM_ENGINE_PROGRAM", writeScript(scripts.path(), "stand-in", "touch " + ran + "; exec sleep 30").c_str(), 1);
  LauncherRun run;
  run.start();  // inherits the variable
  ::unsetenv("BM_ENGINE_PROGRAM");
  run.waitReady();
  int status = 0;
  // Polls up to 100 × 200 ms = 20 s, until the engine the launcher carries answers through the
  // API.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = run.send("GET", "/api/service").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  // The script never ran, so the inherited variable was ignored.
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(run.quit(), 0);
}

TEST(EngineSupervision, ImageIsWrittenOnceAndStaleImagesRemoved) {
  LauncherRun run;
  run.start();
  run.waitReady();
  EXPECT_EQ(run.quit(), 0);
  fs::path folder = fs::path(run.data()) / "engine";
  std::vector<fs::path> images(fs::directory_iterator(folder), fs::directory_iterator{});
  ASSERT_EQ(images.size(), 1u);
  fs::path image = images[0];
  EXPECT_TRUE(bm::startsWith(image.filename().string(), "engine-"));
  // "engine-" followed by 12 characters makes 19, the same form as the older file planted below,
  // engine-0123456789ab.
  EXPECT_EQ(image.filename().string().size(), 19u);
  struct stat before {};
  ::stat(image.c_str(), &before);

  bm::writeFileAtomic(folder / "engine-0123456789ab", "an older engine", 0700);
  run.start();
  run.waitReady();
  struct stat after {};
  ::stat(image.c_str(), &after);
  // An unchanged inode number shows the second start reused the file instead of writing a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);  // intact: not rewritten
  EXPECT_FALSE(fs::exists(folder / "engine-0123456789ab"));
  EXPECT_EQ(run.quit(), 0);
}

// Reads from the socket until `text` has arrived; false after 10 s.
bool readUntil(int fd, std::string& received, const std::string& text) {
  // With the 100 ms receive timeout set in sendRaw, 100 tries bound the wait to about 10 s. A
  // timed-out recv returns a negative value and the loop just tries again; a return of 0 means the
  // peer closed, which stops the loop.
  for (int i = 0; i < 100 && received.find(text) == std::string::npos; ++i) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
    else if (n == 0) break;
  }
  return received.find(text) != std::string::npos;
}

// A connection to the launcher with a request sent by hand.
int sendRaw(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A 100 000 µs = 100 ms receive timeout turns each recv into a time step, so the loops in the
  // tests can measure time by counting tries.
  timeval timeout{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Returns -1 when the connection fails, which the callers catch with ASSERT_GE(fd, 0).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ::send(fd, request.data(), request.size(), 0);
  return fd;
}

// Runs streaming_engine.py as the engine with BM_TEST_GATE set. The engine writes gate.token once
// it listens, records the request head it received in gate.request, and holds back its second
// piece until the gate file exists.
struct StreamingEngine : ::testing::Test {
  TempDir scripts;
  std::string gate = scripts.path() + "/gate";
  LauncherRun run;

  void SetUp() override {
    run.start({}, {{"BM_ENGINE_PROGRAM", fixturesDir() + "/launcher/streaming_engine.py"},
                   {"BM_TEST_GATE", gate}});
    run.waitReady();
    ASSERT_TRUE(run.waitForLog("moteur lancé", std::chrono::seconds(10)));
    // Polls up to 200 × 50 ms = 10 s.
    for (int i = 0; i < 200 && !fs::exists(gate + ".token"); ++i)  // until it listens
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(run.port()); }
};

TEST_F(StreamingEngine, ForwarderPassesEachPieceOnAsItArrives) {
  int fd = sendRaw(run.port(), "GET /api/stream?x=1 HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + run.cookie() +
                                   "\r\nConnection: keep-alive, X-Private\r\nX-Private: secret\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string received;
  // "first" must arrive before the gate is opened, which shows the forwarder passes data on as it
  // comes instead of buffering the whole answer.
  EXPECT_TRUE(readUntil(fd, received, "first")) << "the first piece was held back: " << received;
  bm::writeFileAtomic(gate, "go");
  // The terminating "0\r\n\r\n" chunk must follow "second", so the chunked answer ends properly.
  EXPECT_TRUE(readUntil(fd, received, "second\r\n0\r\n\r\n")) << received;
  ::close(fd);
  EXPECT_NE(received.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(bm::toLowerAscii(received).find("transfer-encoding: chunked"), std::string::npos);

  std::string head = bm::toLowerAscii(readFile(gate + ".request").value_or(""));
  EXPECT_NE(head.find("get /api/stream?x=1 http/1.1"), std::string::npos) << head;
  // The engine's own host, and this run's token, which no log line shows.
  std::string token = readFile(gate + ".token").value_or("");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(head.find("x-mail-token: " + token + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(run.log().find(token), std::string::npos);
  std::string launched = run.log().substr(run.log().find("port ", run.log().find("moteur lancé")) + 5);
  // The Host the engine sees is its own address, built from the port in the launch log line, not
  // the launcher's address.
  EXPECT_NE(head.find("host: 127.0.0.1:" + launched.substr(0, launched.find(')')) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("x-forwarded-for: 127.0.0.1"), std::string::npos) << head;
  EXPECT_EQ(head.find("x-private"), std::string::npos) << head;  // named by Connection: not passed on
  EXPECT_EQ(run.quit(), 0);
}

TEST_F(StreamingEngine, RequestInProgressGetsUpToThreeSecondsAtShutdown) {
  int fd = sendRaw(run.port(), "GET /api/stream HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + run.cookie() + "\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string received;
  ASSERT_TRUE(readUntil(fd, received, "first"));
  // An idle kept connection does not hold the shutdown up; the unfinished answer does, for 3 s.
  int idle = sendRaw(run.port(), "");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run.quit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
  readUntil(fd, received, "second");
  // "second" never arrives because quit stopped the engine before the gate was opened.
  EXPECT_EQ(received.find("second"), std::string::npos);  // the engine was stopped before it finished
  ::close(fd);
  ::close(idle);
  // "arrêté" is the last log message, so nothing was restarted after the stop.
  EXPECT_EQ(run.logMessages().back(), "arrêté");
}

// A kept connection to the engine that breaks: a request that may have run there (a send, a
// delete) is answered 502, never sent twice; a read is tried once more; a connection the engine
// closed while idle is simply not used.
TEST(EngineSupervision, BrokenKeptConnectionReplaysOnlyReads) {
  TempDir scripts;
  std::string gate = scripts.path() + "/gate";
  LauncherRun run;
  run.start({}, {{"BM_ENGINE_PROGRAM", fixturesDir() + "/launcher/keepalive_engine.py"},
                 {"BM_TEST_GATE", gate}});
  run.waitReady();
  ASSERT_TRUE(run.waitForLog("moteur lancé", std::chrono::seconds(10)));
  const std::string host = "127.0.0.1:" + std::to_string(run.port());
  const std::string head = " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\nCookie: " + run.cookie() +
                           "\r\nContent-Length: 0\r\n\r\n";
  // Polls up to 50 × 100 ms = 5 s.
  for (int i = 0; i < 50; ++i) {  // until the stand-in listens
    if (run.send("GET", "/api/keep").status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Each case sends `first` on a new client connection, then `second` on that same connection.
  // `answer` is the expected start of the reply, and `times` is how often `seen` must appear in
  // the engine's request record.
  struct Case {
    std::string first, second, answer, seen;
    size_t times;
  } cases[] = {
      {"GET /api/keep", "POST /api/drop", "HTTP/1.1 502", "POST /api/drop", 1},
      {"GET /api/keep", "DELETE /api/drop", "HTTP/1.1 502", "DELETE /api/drop", 1},
      {"GET /api/keep", "GET /api/drop", "HTTP/1.1 502", "GET /api/drop", 2},
      {"GET /api/close", "POST /api/sent", "HTTP/1.1 200", "POST /api/sent", 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(gate + ".requests");
    int fd = sendRaw(run.port(), c.first + head);
    ASSERT_GE(fd, 0);
    std::string received;
    EXPECT_TRUE(readUntil(fd, received, "ok")) << c.first;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the engine's close arrives
    received.clear();
    ::send(fd, (c.second + head).data(), c.second.size() + head.size(), 0);
    EXPECT_TRUE(readUntil(fd, received, c.answer)) << c.second << ": " << received;
    ::close(fd);
    size_t times = 0;
    for (const auto& line : bm::splitLines(readFile(gate + ".requests").value_or("")))
      times += line == c.seen;
    EXPECT_EQ(times, c.times) << c.second;
  }
  EXPECT_EQ(run.quit(), 0);
}

}  // namespace

namespace {

TEST(LauncherServer, RequestHeadMustArriveWithinFifteenSeconds) {
  LauncherRun run;
  run.start();
  run.waitReady();
  // The head has no closing blank line, so the request never completes.
  int slow = sendRaw(run.port(), "GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) + "\r\n");
  ASSERT_GE(slow, 0);
  auto began = std::chrono::steady_clock::now();
  std::string received;
  bool closed = false;
  // 250 tries of 100 ms each.
  for (int i = 0; i < 250 && !closed; ++i) {  // 100 ms each: at most 25 s
    char buffer[256];
    ssize_t n = ::recv(slow, buffer, sizeof buffer, 0);
    if (n == 0) closed = true;
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
  ::close(slow);
  EXPECT_TRUE(closed);
  // The server sends nothing at all; it only closes the connection.
  EXPECT_EQ(received, "");
  // At least 14 s, allowing 1 s of slack below the 15 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(14));
  EXPECT_EQ(run.send("GET", "/_state").status, 200);  // the others are served as before
  EXPECT_EQ(run.quit(), 0);
}

// A stranger is answered from the request's head: no body of theirs is waited for or read, and a
// 100-continue is not granted to them. A body that stalls is cut off after 30 s.
TEST(LauncherServer, HeadIsJudgedBeforeTheBodyWhichHasThirtySeconds) {
  LauncherRun run;
  run.start();
  run.waitReady();
  const std::string port = std::to_string(run.port());
  // Content-Length claims 1 000 000 bytes, but no body is sent. Each reply below can only come
  // from judging the head.
  const std::string post = "POST /api/mail/send HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n";
  const std::string cookie = "Cookie: " + run.cookie() + "\r\n";
  struct Case {
    std::string head;
    std::string answer;
  } cases[] = {
      {post + "Host: 127.0.0.1:" + port + "\r\n\r\n", "HTTP/1.1 401"},
      {post + "Host: 127.0.0.1:" + port + "\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 401"},
      {post + "Host: attacker.example:" + port + "\r\n" + cookie + "\r\n", "HTTP/1.1 403"},
      {post + "Host: 127.0.0.1:" + port + "\r\n" + cookie + "Origin: http://attacker.example\r\n\r\n", "HTTP/1.1 403"},
      {post + "Host: 127.0.0.1:" + port + "\r\n" + cookie + "\r\n", "HTTP/1.1 403"},  // no Origin: no page's
  };
  for (const auto& c : cases) {
    int fd = sendRaw(run.port(), c.head);
    ASSERT_GE(fd, 0);
    std::string received;
    EXPECT_TRUE(readUntil(fd, received, "\r\n\r\n")) << c.head;
    // `rfind(answer, 0) == 0` checks that the reply starts with the expected status line.
    EXPECT_EQ(received.rfind(c.answer, 0), 0u) << c.head << received;
    ::close(fd);
  }

  // A request that passes the head checks, but whose body stops after six bytes, out of a claimed
  // million.
  int slow = sendRaw(run.port(), post + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n" +
                                     cookie + "\r\n{\"to\":");
  ASSERT_GE(slow, 0);
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 450 && !closed; ++i) {  // 100 ms each: at most 45 s
    char buffer[256];
    closed = ::recv(slow, buffer, sizeof buffer, 0) == 0;
  }
  ::close(slow);
  EXPECT_TRUE(closed);
  // At least 29 s, allowing 1 s of slack below the 30 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(29));
  EXPECT_EQ(run.send("GET", "/_state").status, 200);
  EXPECT_EQ(run.quit(), 0);
}

}  // namespace

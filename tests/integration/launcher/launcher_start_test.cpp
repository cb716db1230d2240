/*
 * Starts the real launcher through LauncherRun and checks, end to end, the files it lays out, how
 * it ends, how a second start hands over to the running one, and how busy ports, bad data
 * directories, bad key files, preferences and per-run cookies are handled. Each test owns a
 * LauncherRun with its own temporary data directory, and the helpers need the order start, then
 * waitReady, then send or quit, since send takes the port from running.port and spends the printed
 * code to get its cookie. BusyPort holds a loopback port to force port conflicts. The French log
 * and console lines are matched verbatim, so rewording them breaks these tests.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/json.h"
#include "integration/launcher/launcher_run.h"

using namespace bm::test;
using bm::readFile;

namespace {

// Masking with perms::all keeps only the nine owner, group and other rwx bits, so setuid, setgid
// and sticky bits never affect the comparisons.
fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Holds a loopback port as another program would.
struct BusyPort {
  // The socket is made by this initializer, before the constructor body binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  unsigned short port = 0;
  BusyPort() {
    // Value-initialising leaves sin_port at 0, so bind lets the kernel pick a free port;
    // getsockname then reads back which one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // The port stays taken for as long as the object lives, so a test declares it before starting
  // the launcher.
  ~BusyPort() { ::close(fd); }
};

TEST(LauncherStart, LaysOutTheDataDirectoryServesAndForwards) {
  LauncherRun run;
  run.start();
  run.waitReady();
  fs::path data = run.data();

  // The file holds only the port number with no trailing newline, because the comparison is exact.
  EXPECT_EQ(*readFile(data / "running.port"), std::to_string(run.port()));
  EXPECT_EQ(run.sessionKey().size(), 32u);
  EXPECT_EQ(readFile(data / "accounts.key")->size(), 64u);
  // Each of these four files must be owner read and write only (0600).
  for (const char* file : {"mail.log", "session.token", "accounts.key", "running.port"})
    EXPECT_EQ(modeOf(data / file), fs::perms::owner_read | fs::perms::owner_write) << file;
  // The two directories must be owner-only (0700).
  EXPECT_EQ(modeOf(data / "data"), fs::perms::owner_all);
  EXPECT_EQ(modeOf(data / "engine"), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(data / "launcher.json"));  // only a save writes it
  EXPECT_TRUE(run.waitForLog("BrindlemarkMail démarré sur http://127.0.0.1:" + std::to_string(run.port()) +
                                 " (données : " + run.data() + ")",
                             std::chrono::seconds(5)));

  // The real engine behind the forwarder, once it listens.
  HttpReply service;
  // The engine starts after the launcher already answers its ping, so this polls up to 200 times
  // 100 ms, about 20 s, until the forwarded call returns 200.
  for (int i = 0; i < 200 && service.status != 200; ++i) {
    service = run.send("GET", "/api/service");
    if (service.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(service.status, 200) << service.body;
  EXPECT_EQ(bm::parseJson(service.body).at("active"), true);
  EXPECT_EQ(service.header("cache-control"), "no-cache");
  EXPECT_EQ(service.header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(fs::exists(data / "engine.log"));

  // The launcher's own log lines, newer than a given id.
  auto lines = bm::parseJson(run.send("GET", "/_logs").body).as_array();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().at("source"), "lanceur");
  // Asking for lines after the last id seen must give an empty array, so the since filter leaves
  // out the line with that id.
  EXPECT_EQ(run.send("GET", "/_logs?since=" + std::to_string(lines.back().at("id").as_int64())).body, "[]\n");

  // The page names its icon, the programs' own, served beside it.
  EXPECT_NE(run.send("GET", "/").body.find(R"(<link rel="icon" href="icon.svg" type="image/svg+xml">)"),
            std::string::npos);
  auto icon = run.send("GET", "/icon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("content-type"), "image/svg+xml");
  EXPECT_TRUE(icon.body.starts_with("<svg")) << icon.body.substr(0, 80);

  // localhost names the same launcher; other names do not.
  auto viaLocalhost = run.send("GET", "/_state", "", {{"Host", "localhost:" + std::to_string(run.port())}});
  EXPECT_EQ(viaLocalhost.status, 200);
  EXPECT_EQ(run.send("GET", "/_state", "", {{"Host", "localhost"}}).status, 403);

  // The address printed at start carries a code for this port, spent by the cookie above.
  std::string printed = run.printedAddress();
  const std::string opening = "http://127.0.0.1:" + std::to_string(run.port()) + "/?code=";
  ASSERT_EQ(printed.rfind(opening, 0), 0u) << printed;
  EXPECT_EQ(printed.find(run.sessionKey()), std::string::npos);
  // "/?code=" is 7 characters, so dropping the last 7 of opening starts the target at "/?code=".
  // The code was already spent when send fetched the cookie, so a second use gives 401.
  EXPECT_EQ(httpRequest(run.port(), "GET", printed.substr(opening.size() - 7)).status, 401);

  EXPECT_EQ(run.quit(), 0);
}

class LauncherEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(LauncherEnd, IsOrderlyWhateverAsksForIt) {
  LauncherRun run;
  run.start();
  run.waitReady();
  ASSERT_TRUE(run.waitForLog("moteur lancé (pid ", std::chrono::seconds(10)));
  // 19 is the byte length of "moteur lancé (pid " in UTF-8, where é takes two bytes; stoi then
  // reads the digits and stops at the closing parenthesis.
  std::string launched = run.log().substr(run.log().find("moteur lancé (pid ") + 19);
  pid_t engine = std::stoi(launched);

  std::string how = GetParam();
  std::optional<int> status;
  if (how == "quit") {
    status = run.quit();
  } else {
    run.process().signal(how == "SIGTERM" ? SIGTERM : SIGINT);
    status = run.process().wait(std::chrono::seconds(15));
  }
  // Each of the three ways must end the launcher with status 0, remove running.port and log
  // "arrêté" last.
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(fs::path(run.data()) / "running.port"));
  EXPECT_EQ(run.logMessages().back(), "arrêté");
  // kill with signal 0 sends nothing and only checks that the process exists; a nonzero result
  // means the engine is gone.
  EXPECT_NE(::kill(engine, 0), 0) << "the engine outlived the launcher";
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherEnd, ::testing::Values("quit", "SIGTERM", "SIGINT"));

TEST(LauncherStart, SecondStartLeavesTheRunningOneAndEveryFileAlone) {
  LauncherRun run;
  run.start();
  run.waitReady();
  ASSERT_TRUE(run.waitForLog("moteur lancé", std::chrono::seconds(10)));
  fs::path data = run.data();
  // The contents of the four files are kept so that the second start can be shown to change none
  // of them.
  std::map<std::string, std::string> before;
  for (const char* file : {"mail.log", "session.token", "accounts.key", "running.port"})
    before[file] = *readFile(data / file);

  // A fake application-window browser records how it was started.
  TempDir bin;
  std::string record = bin.path() + "/args";
  // The fake browser script writes each of its arguments on its own line to record, so the launch
  // command can be checked afterwards.
  writeScript(bin.path(), "microsoft-edge", "printf '%s\\n' \"$@\" > " + record);
  Process second({{builtProgram("launcher/BrindlemarkMail"), "--data", run.data()},
                  {{"PATH", bin.path() + ":/usr/bin:/bin"}, {"XDG_CONFIG_HOME", run.config()}},
                  {"DISPLAY", "WAYLAND_DISPLAY"}});
  // The second launcher finds the running one, hands over to it and exits 0 on its own.
  EXPECT_EQ(second.wait(std::chrono::seconds(15)), 0) << second.err();
  for (const auto& [file, content] : before) EXPECT_EQ(*readFile(data / file), content) << file;
  // The script can still be running after the second launcher exits, so this waits up to about 5 s
  // for record.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The browser's command line carries a one-time code, never the key.
  std::string args = readFile(record).value_or("");
  const std::string opening = "--app=http://127.0.0.1:" + std::to_string(run.port()) + "/?code=";
  ASSERT_EQ(args.rfind(opening, 0), 0u) << args;
  // Everything after the first newline must be exactly the window-size line, so the browser got
  // exactly two arguments.
  EXPECT_EQ(args.substr(args.find('\n')), "\n--window-size=1280,860\n");
  EXPECT_EQ(args.find(run.sessionKey()), std::string::npos);
  // The browser's code runs from the end of opening to the end of the first line.
  std::string browserCode = args.substr(opening.size(), args.find('\n') - opening.size());
  // The terminal gets a code of its own: both open the interface, each once.
  std::string printed = LauncherRun::addressIn(second.out());
  ASSERT_NE(printed, "") << second.out();
  // 6 is the length of "?code=", so this keeps only the code.
  std::string printedCode = printed.substr(printed.find("?code=") + 6);
  EXPECT_NE(printedCode, browserCode);
  // Each code opens the interface once with a 303 redirect; the same code used again gets 401.
  for (const auto& code : {browserCode, printedCode}) {
    EXPECT_EQ(httpRequest(run.port(), "GET", "/?code=" + code).status, 303) << code;
    EXPECT_EQ(httpRequest(run.port(), "GET", "/?code=" + code).status, 401) << code;
  }

  // With --no-browser nothing opens, and the address is printed.
  fs::remove(record);
  Process quiet({{builtProgram("launcher/BrindlemarkMail"), "--data", run.data(), "--no-browser"},
                 {{"PATH", bin.path() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(quiet.wait(std::chrono::seconds(15)), 0);
  // Gives a browser, had one been launched, time to write record before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
  std::string quietAddress = LauncherRun::addressIn(quiet.out());
  ASSERT_NE(quietAddress, "") << quiet.out();
  auto opened = httpRequest(run.port(), "GET", quietAddress.substr(quietAddress.find("/?code=")));
  EXPECT_EQ(opened.status, 303);
  // The helper's own cookie still works after the extra starts.
  EXPECT_EQ(run.send("GET", "/_state").status, 200);
  EXPECT_EQ(run.quit(), 0);
}

// Two launchers started at the same moment on one data directory: one runs the engine, the other
// only shows it and ends.
TEST(LauncherStart, TwoStartedTogetherRunOneEngine) {
  LauncherRun run;
  // The data directory exists before either launcher starts, so both race on the same existing
  // directory.
  bm::ensureDir(run.data());
  run.start();
  Process second({{builtProgram("launcher/BrindlemarkMail"), "--data", run.data(), "--port",
                   std::to_string(freePort()), "--no-browser"},
                  {{"XDG_CONFIG_HOME", run.config()}, {"OLLAMA_HOST", "127.0.0.1:1"}},
                  {"DISPLAY", "WAYLAND_DISPLAY", "APPDATA"}});
  std::optional<int> first, other;
  // Polls both processes in turn, 50 ms each, for up to 200 rounds, stopping as soon as either has
  // exited.
  for (int i = 0; i < 200 && !first && !other; ++i) {
    first = run.process().wait(std::chrono::milliseconds(50));
    other = second.wait(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(first || other) << "both launchers kept running";
  EXPECT_EQ(first ? *first : *other, 0);
  // The launcher that did not exit is the one left running, and it must still be running 500 ms
  // later.
  Process& survivor = first ? second : run.process();
  EXPECT_FALSE(survivor.wait(std::chrono::milliseconds(500)));
  int pings = 0;
  for (int i = 0; i < 100 && pings == 0; ++i) {
    if (auto text = readFile(fs::path(run.data()) / "running.port")) {
      try {
        // The bool converts to 1 when the port in running.port answers 204; the loop stops at the
        // first answer.
        pings += httpRequest(static_cast<unsigned short>(std::stoi(*text)), "GET", "/_ping", "", {}, 2).status == 204;
      } catch (const std::exception&) {
      }
    }
    if (pings == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pings, 1);
  ASSERT_TRUE(run.waitForLog("moteur lancé", std::chrono::seconds(10)));
  // The extra wait lets a second engine launch, if one happened, reach the log before the launch
  // lines are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t engines = 0;
  for (const auto& msg : run.logMessages()) engines += msg.starts_with("moteur lancé");
  EXPECT_EQ(engines, 1u) << run.log();
  // The survivor can be either process, so it is stopped by signal whichever it is.
  survivor.signal(SIGTERM);
  EXPECT_EQ(survivor.wait(std::chrono::seconds(15)), 0);
}

// Users paste the log into support requests: neither the session key nor a code is ever in it. A browser that ends
// with a failure status (often after handing the address to one already open) is no failure.
TEST(LauncherStart, BrowserOutcomesAreLoggedWithoutKeyOrCode) {
  TempDir bin, nothing;
  std::string ran = bin.path() + "/ran";
  // The script only leaves a trace file and then ends with status 1, as a browser does that fails
  // after starting.
  writeScript(bin.path(), "microsoft-edge", "/usr/bin/touch " + ran + "; exit 1");
  struct Case {
    std::string path;
    bool failureLogged;
  } cases[] = {{bin.path(), false}, {nothing.path(), true}};
  for (const auto& c : cases) {
    LauncherRun run;
    unsigned short port = freePort();
    // defaults is false, so no --no-browser is added and the launcher does try to open a browser.
    run.start({"--port", std::to_string(port)}, {{"PATH", c.path}}, false);
    run.waitReady();
    if (!c.failureLogged) {
      for (int i = 0; i < 100 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(fs::exists(ran));
    }
    std::string failure = "ouverture du navigateur impossible (";
    // waitForLog gives whether the failure line appears within 2 s, which must match the case.
    EXPECT_EQ(run.waitForLog(failure, std::chrono::seconds(2)), c.failureLogged) << run.log();
    if (c.failureLogged)
      EXPECT_NE(run.log().find(") : ouvrez http://127.0.0.1:" + std::to_string(port) + "/\n"), std::string::npos)
          << run.log();
    std::string printed = run.printedAddress();
    ASSERT_NE(printed, "");
    std::string code = printed.substr(printed.find("?code=") + 6);
    // Neither the session key nor the printed code may appear in the log file or in the /_logs
    // reply.
    for (const auto& secret : {run.sessionKey(), code}) {
      EXPECT_EQ(run.log().find(secret), std::string::npos) << run.log();
      EXPECT_EQ(run.send("GET", "/_logs").body.find(secret), std::string::npos);
    }
    EXPECT_EQ(run.quit(), 0);
  }
}

TEST(LauncherStart, BusyPreferredPortFallsBackToTheNextFreeOne) {
  BusyPort busy;
  LauncherRun run;
  bm::ensureDir(run.data());
  // The preferred port in launcher.json is the busy one; since no --port is passed, the launcher
  // must pick another free port.
  bm::writeFileAtomic(fs::path(run.data()) / "launcher.json", "{\"port\": " + std::to_string(busy.port) + "}");
  run.start({"--no-browser"}, {}, false);
  run.waitReady();
  EXPECT_NE(run.port(), busy.port);
  auto state = bm::parseJson(run.send("GET", "/_state").body);
  // The state keeps the port that was asked for beside the one actually in use.
  EXPECT_EQ(state.at("wantedPort"), busy.port);
  EXPECT_EQ(state.at("port"), run.port());
  EXPECT_TRUE(run.waitForLog("le port " + std::to_string(busy.port) +
                                 " est occupé par un autre programme : utilisation du port " +
                                 std::to_string(run.port()) + " à la place",
                             std::chrono::seconds(5)));
  EXPECT_EQ(run.quit(), 0);
}

TEST(LauncherStart, BusyPortGivenOnTheCommandLineIsFatal) {
  BusyPort busy;
  LauncherRun run;
  // A busy port given with --port is not replaced: the launcher must exit with status 1.
  run.start({"--port", std::to_string(busy.port), "--no-browser"}, {}, false);
  EXPECT_EQ(run.process().wait(std::chrono::seconds(15)), 1);
  std::string message = "le port " + std::to_string(busy.port) +
                        " est occupé par un autre programme. Choisissez-en un autre avec --port, ou dans "
                        "Paramètres une fois lancé : ";
  // The message goes to stderr with the program-name prefix and to the log without it.
  EXPECT_NE(run.process().err().find("Brindlemark Mail : " + message), std::string::npos) << run.process().err();
  EXPECT_NE(run.log().find(message), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(run.data()) / "running.port"));
  EXPECT_FALSE(fs::exists(fs::path(run.data()) / "engine"));  // no engine was started
}

TEST(LauncherStart, StaleRunningPortIsOverwritten) {
  LauncherRun run;
  bm::ensureDir(run.data());
  // The stale file names a free port that nothing answers on and ends with a newline; after the
  // start it must hold the new port without one.
  bm::writeFileAtomic(fs::path(run.data()) / "running.port", std::to_string(freePort()) + "\n");
  run.start();
  run.waitReady();
  EXPECT_EQ(*readFile(fs::path(run.data()) / "running.port"), std::to_string(run.port()));
  EXPECT_EQ(run.quit(), 0);
}

TEST(LauncherStart, UnusableDataDirectoryIsFatal) {
  LauncherRun run;
  // A regular file sits where the data directory should be, so the launcher must stop with status
  // 1.
  bm::writeFileAtomic(run.data(), "a file where the folder should be");
  run.start();
  EXPECT_EQ(run.process().wait(std::chrono::seconds(15)), 1);
  EXPECT_NE(run.process().err().find("Brindlemark Mail : dossier de données : "), std::string::npos);
}

TEST(LauncherStart, UsageErrorsAndHelp) {
  // An unknown option exits with status 2 and the usage text on stderr; -h exits 0 with the usage
  // text, also on stderr.
  Process bad({{builtProgram("launcher/BrindlemarkMail"), "--colour"}});
  EXPECT_EQ(bad.wait(std::chrono::seconds(10)), 2);
  EXPECT_NE(bad.err().find("ne pas ouvrir le navigateur"), std::string::npos);
  Process help({{builtProgram("launcher/BrindlemarkMail"), "-h"}});
  EXPECT_EQ(help.wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(help.err().find("dossier de données"), std::string::npos);
}

TEST(LauncherStart, PreferencesRoundTripAndLoginStart) {
  LauncherRun run;
  run.start();
  run.waitReady();
  fs::path prefsFile = fs::path(run.data()) / "launcher.json";
  // Headers the page itself would send: its own origin and a JSON body.
  std::map<std::string, std::string> sameOrigin{{"Origin", "http://127.0.0.1:" + std::to_string(run.port())},
                                                {"Content-Type", "application/json"}};

  // The request names only two fields, yet the reply and the file list every preference, including
  // a port of 8765 although this run listens on the port given by --port.
  auto saved = run.send("PUT", "/_prefs", R"({"theme":"nord","autostart":true})", sameOrigin);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            "{\"theme\":\"nord\",\"mono\":false,\"openAtStart\":true,\"appWindow\":true,\"autostart\":true,"
            "\"port\":8765}\n");
  // The file is written with two-space indents, no trailing newline, and owner-only rights.
  EXPECT_EQ(*readFile(prefsFile),
            "{\n  \"theme\": \"nord\",\n  \"mono\": false,\n  \"openAtStart\": true,\n  \"appWindow\": true,\n"
            "  \"autostart\": true,\n  \"port\": 8765\n}");
  EXPECT_EQ(fs::status(prefsFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // config_ is passed as XDG_CONFIG_HOME, so the login-start entry lands under it.
  fs::path entry = fs::path(run.config()) / "autostart" / "BrindlemarkMail.desktop";
  std::string program = fs::canonical(builtProgram("launcher/BrindlemarkMail")).string();
  EXPECT_NE(readFile(entry).value_or("").find("Exec=\"" + program + "\" --no-browser\n"), std::string::npos);

  // A port below 1024 is refused with 400 and the allowed range in the error.
  auto refused = run.send("PUT", "/_prefs", R"({"port":80})", sameOrigin);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"port invalide (1024-65535)\"}\n");
  // A foreign Origin is refused with 403 and the saved file keeps mono false.
  auto foreign = run.send("PUT", "/_prefs", R"({"mono":true})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(readFile(prefsFile)->find("\"mono\": false"), std::string::npos);

  // No headers are passed here, but send adds the same-origin Origin itself, so the save is
  // accepted and the entry removed.
  EXPECT_EQ(run.send("PUT", "/_prefs", R"({"autostart":false})").status, 200);
  EXPECT_FALSE(fs::exists(entry));
  // Removing an entry that is already gone fails like the registry would: logged, still saved.
  run.send("PUT", "/_prefs", R"({"autostart":true})");
  fs::remove(entry);
  EXPECT_EQ(run.send("PUT", "/_prefs", R"({"autostart":false})").status, 200);
  EXPECT_TRUE(run.waitForLog("démarrage automatique : ", std::chrono::seconds(5)));
  EXPECT_NE(readFile(prefsFile)->find("\"autostart\": false"), std::string::npos);

  // The flag file makes the state report a pending AI setup until /_ai-setup-done clears it.
  bm::writeFileAtomic(fs::path(run.data()) / "setup-ai.flag", "1");
  EXPECT_EQ(bm::parseJson(run.send("GET", "/_state").body).at("aiSetupPending"), true);
  EXPECT_EQ(run.send("POST", "/_ai-setup-done").status, 204);
  EXPECT_EQ(bm::parseJson(run.send("GET", "/_state").body).at("aiSetupPending"), false);
  EXPECT_EQ(run.quit(), 0);
}

// The engine key seals every password: a key file that cannot be read stops the start and stays
// as it is; one of the wrong length is kept aside before a new one is made.
TEST(LauncherStart, EngineKeyIsNeverLost) {
  LauncherRun run;
  fs::path key = fs::path(run.data()) / "accounts.key";
  bm::ensureDir(run.data());
  fs::create_symlink("accounts.key", key);  // opening it fails, as a file without read rights does
  run.start();
  EXPECT_EQ(run.process().wait(std::chrono::seconds(15)), 1);
  EXPECT_NE(run.process().err().find("Brindlemark Mail : clé de chiffrement : accounts.key existe mais ne peut pas "
                                     "être lu"),
            std::string::npos)
      << run.process().err();
  // The unreadable key is left exactly as it was, and no engine directory is created.
  EXPECT_TRUE(fs::is_symlink(key));
  EXPECT_FALSE(fs::exists(fs::path(run.data()) / "engine"));

  fs::remove(key);
  // An 8-character key is the wrong length, so on this start it is kept aside and replaced.
  bm::writeFileAtomic(key, "0123abcd");
  run.start();
  run.waitReady();
  std::vector<fs::path> aside;
  // Finds the copies kept aside by the prefix of their name; exactly one must exist and hold the
  // old 8 characters.
  for (const auto& entry : fs::directory_iterator(run.data()))
    if (entry.path().filename().string().starts_with("accounts.key.corrupt-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*readFile(aside[0]), "0123abcd");
  EXPECT_EQ(readFile(key).value_or("").size(), 64u);
  EXPECT_TRUE(run.waitForLog("accounts.key invalide (8 caractères au lieu de 64) : gardé sous " +
                                 aside[0].filename().string() + ", nouvelle clé créée",
                             std::chrono::seconds(5)))
      << run.log();
  EXPECT_EQ(run.quit(), 0);
}

// A cookie that reached another program (browsers send it to every port of the host) is worth
// nothing once this run ends, even to a launcher on the same port.
TEST(LauncherStart, EachRunHasItsOwnKeyAndCookie) {
  LauncherRun run;
  // Both runs use the same port, so only the new key can tell the old cookie apart from the new
  // one.
  const std::string port = std::to_string(freePort());
  run.start({"--port", port, "--no-browser"}, {}, false);
  run.waitReady();
  std::string oldKey = run.sessionKey();
  std::string oldCookie = run.cookie();
  // The cookie's name carries the port, as in bm_session_<port>=.
  EXPECT_EQ(oldCookie.rfind("bm_session_" + port + "=", 0), 0u) << oldCookie;
  EXPECT_EQ(run.quit(), 0);

  // start clears the helper's cached cookie, so the next send fetches a fresh one from this run's
  // printed address.
  run.start({"--port", port, "--no-browser"}, {}, false);
  run.waitReady();
  EXPECT_EQ(run.sessionKey().size(), 32u);
  EXPECT_NE(run.sessionKey(), oldKey);
  // The cookie from the first run is refused with 401 and the "Accès protégé" page.
  auto page = httpRequest(run.port(), "GET", "/", "", {{"Cookie", oldCookie}});
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("Accès protégé"), std::string::npos);
  EXPECT_EQ(run.send("GET", "/").status, 200);  // the new run's own cookie
  EXPECT_EQ(run.quit(), 0);
}

}  // namespace

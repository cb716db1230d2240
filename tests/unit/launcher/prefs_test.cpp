/*
 * Tests the launcher's preferences and AppState, which builds the prefs, state, logs and AI-setup
 * answers. The fixture opens a log file for each test so failures logged by AppState reach
 * logRing(). It builds AppState with running port 8766, wanted port 8765 and an autostart callback
 * that records each call and can be told to throw. Loading from launcher.json is lenient member by
 * member, while putPrefs checks strictly and leaves the file and the in-memory prefs alone when it
 * refuses or cannot save.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "common/json.h"
#include "launcher/log_ring.h"
#include "launcher/prefs.h"
#include "support/process.h"

using namespace bm::launcher;
namespace fs = std::filesystem;

namespace {

struct PrefsTest : ::testing::Test {
  bm::test::TempDir dir;
  std::vector<bool> autostartCalls;
  bool autostartFails = false;

  void SetUp() override { openLogFile(fs::path(dir.path()) / "mail.log"); }
  void TearDown() override { closeLogFile(); }

  AppState app(Prefs prefs = {}) {
    return AppState(dir.path(), prefs, 8766, 8765, [this](bool on) {
      autostartCalls.push_back(on);
      if (autostartFails) throw std::runtime_error("exit status 1");
    });
  }
  // The preferences file sits in the same temporary folder the AppState was given.
  fs::path file() const { return fs::path(dir.path()) / "launcher.json"; }
  static bm::json::value body(const Response& res) { return bm::parseJson(res.body()); }
};

// A missing file yields the six defaults. Member names match regardless of case, and a member of
// the wrong type is skipped alone. An out-of-range port falls back to 8765, and unknown members
// are ignored. Loading never rewrites the file, and text that is not JSON gives all defaults.
TEST_F(PrefsTest, LoadDefaultsAndLenientMembers) {
  Prefs none = loadPrefs(file());
  EXPECT_EQ(prefsFileText(none),
            "{\n  \"theme\": \"tokyo\",\n  \"mono\": false,\n  \"openAtStart\": true,\n  \"appWindow\": true,\n"
            "  \"autostart\": false,\n  \"port\": 8765\n}");

  bm::writeFileAtomic(file(), R"({"THEME":"nord","mono":"oui","OpenAtStart":false,"port":80,"extra":1})");
  Prefs p = loadPrefs(file());
  EXPECT_EQ(p.theme, "nord");
  EXPECT_FALSE(p.mono);  // wrong type skipped, the others still taken
  EXPECT_FALSE(p.openAtStart);
  EXPECT_EQ(p.port, 8765);  // out of range at load
  EXPECT_EQ(*bm::readFile(file()), R"({"THEME":"nord","mono":"oui","OpenAtStart":false,"port":80,"extra":1})");

  bm::writeFileAtomic(file(), "{pas du json");
  EXPECT_EQ(prefsFileText(loadPrefs(file())), prefsFileText(Prefs{}));
}

// A PUT with one member keeps the rest, answers with all six in compact JSON and writes them in
// the pretty file format. Autostart did not change, so the callback is not called.
TEST_F(PrefsTest, PutOneMemberKeepsTheOthersAndWritesAllSix) {
  auto state = app();
  auto res = state.putPrefs(R"({"theme":"nord"})");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res.body(),
            "{\"theme\":\"nord\",\"mono\":false,\"openAtStart\":true,\"appWindow\":true,\"autostart\":false,"
            "\"port\":8765}\n");
  Prefs expected;
  expected.theme = "nord";
  EXPECT_EQ(*bm::readFile(file()), prefsFileText(expected));
  EXPECT_TRUE(autostartCalls.empty());

  // A new port is saved but the running launcher keeps its own.
  state.putPrefs(R"({"port":9000})");
  auto now = body(state.state()).as_object();
  EXPECT_EQ(now.at("port"), 8766);
  EXPECT_EQ(now.at("wantedPort"), 8765);
  EXPECT_EQ(now.at("prefs").at("port"), 9000);
  EXPECT_EQ(now.at("prefs").at("theme"), "nord");
}

TEST_F(PrefsTest, RefusalsChangeNeitherFileNorPrefs) {
  auto state = app();
  state.putPrefs(R"({"theme":"nord"})");
  std::string before = *bm::readFile(file());
  // Unreadable text, non-objects and wrong types are one error; ports must be 1024-65535. A
  // 31-character theme is refused, as are spaces, markup and apostrophes. A body over 64 KiB is
  // cut, leaving JSON that does not parse.
  const std::pair<std::string, std::string> cases[] = {
      {"", "réglages illisibles"},
      {"pas du json", "réglages illisibles"},
      {"[1]", "réglages illisibles"},
      {R"({"port":"9000"})", "réglages illisibles"},
      {R"({"mono":1})", "réglages illisibles"},
      {R"({"port":80})", "port invalide (1024-65535)"},
      {R"({"port":65536})", "port invalide (1024-65535)"},
      {R"({"theme":"abcdefghijabcdefghijabcdefghijX"})", "thème invalide"},
      {R"({"theme":"a b"})", "thème invalide"},
      {R"({"theme":"<b>"})", "thème invalide"},
      {R"({"theme":"l'ombre"})", "thème invalide"},
      {R"({"theme":")" + std::string(70000, 'x') + "\"}", "réglages illisibles"},  // cut by the 64 KiB limit
  };
  for (const auto& [request, error] : cases) {
    auto res = state.putPrefs(request);
    EXPECT_EQ(res.result_int(), 400u) << request.substr(0, 40);
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), bm::toJson(bm::json::object{{"error", error}}) + "\n");
  }
  EXPECT_EQ(*bm::readFile(file()), before);
  EXPECT_EQ(body(state.state()).at("prefs").at("theme"), "nord");
}

TEST_F(PrefsTest, ValueIsReadFromTheFirstSixtyFourKilobytesOnly) {
  auto state = app();
  // The 16 bytes of JSON plus 70000 spaces pass the 65536-byte limit, so the trailing garbage is
  // never read and the request parses.
  std::string request = R"({"theme":"nord"})" + std::string(70000, ' ') + "garbage";
  EXPECT_EQ(state.putPrefs(request).result_int(), 200u);
}

TEST_F(PrefsTest, UnwritableFileIs500AndNothingChanges) {
  // A folder in the file's place makes the save fail, so the in-memory theme must stay at the
  // default.
  fs::create_directory(file());  // a folder where the file should go
  auto state = app();
  auto res = state.putPrefs(R"({"theme":"nord"})");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "{\"error\":\"enregistrement impossible\"}\n");
  EXPECT_EQ(body(state.state()).at("prefs").at("theme"), "tokyo");
}

TEST_F(PrefsTest, AutostartChangeIsAppliedAndAFailureOnlyLogged) {
  auto state = app();
  state.putPrefs(R"({"autostart":true})");
  // The callback runs only when autostart changes value. A throwing callback is only logged with a
  // French prefix: the change is still answered with 200 and saved.
  state.putPrefs(R"({"autostart":true,"mono":true})");  // unchanged: no second call
  EXPECT_EQ(autostartCalls, std::vector<bool>{true});

  autostartFails = true;
  auto last = logRing().since(0);
  std::int64_t seen = last.empty() ? 0 : last.back().id;
  auto res = state.putPrefs(R"({"autostart":false})");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(body(res).at("autostart"), false);
  EXPECT_NE(bm::readFile(file())->find("\"autostart\": false"), std::string::npos);
  auto logged = logRing().since(seen);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().msg, "démarrage automatique : exit status 1");
}

TEST_F(PrefsTest, AiSetupFlag) {
  auto state = app();
  EXPECT_EQ(body(state.state()).at("aiSetupPending"), false);
  // The flag file is checked on each state call. aiSetupDone removes it and still answers 204 when
  // it is already gone.
  bm::writeFileAtomic(fs::path(dir.path()) / "setup-ai.flag", "1");
  EXPECT_EQ(body(state.state()).at("aiSetupPending"), true);
  EXPECT_EQ(state.aiSetupDone().result_int(), 204u);
  EXPECT_EQ(state.aiSetupDone().result_int(), 204u);
  EXPECT_EQ(body(state.state()).at("aiSetupPending"), false);
}

TEST_F(PrefsTest, StateMembersInOrder) {
  auto state = app();
  std::string text = state.state().body();
  std::vector<size_t> at;
  // The keys must appear in alphabetical order. A missing key finds npos, the largest value, so
  // the order holds then only if every later key is also missing; the check on the last key rules
  // that out.
  for (const char* key : {"aiSetupPending", "dataDir", "os", "port", "prefs", "version", "wantedPort"})
    at.push_back(text.find(std::string("\"") + key + "\":"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_EQ(at.back() != std::string::npos, true);
  EXPECT_NE(text.find("\"os\":\"linux\""), std::string::npos);
  EXPECT_NE(text.find("\"version\":\"1.0.0\""), std::string::npos);
}

TEST_F(PrefsTest, LogsSince) {
  auto state = app();
  // An empty or non-numeric "since" counts as 0. Asking from the last id gives an empty array, and
  // from one less gives exactly one record.
  logMessage("ligne pour les journaux");
  auto all = bm::parseJson(state.logs("").body()).as_array();
  ASSERT_FALSE(all.empty());
  std::int64_t lastId = all.back().at("id").as_int64();
  EXPECT_EQ(state.logs("abc").body(), state.logs("0").body());
  EXPECT_EQ(state.logs(std::to_string(lastId)).body(), "[]\n");
  EXPECT_EQ(bm::parseJson(state.logs(std::to_string(lastId - 1)).body()).as_array().size(), 1u);
}

TEST(WriteJson, EscapesMarkupCharacters) {
  auto res = writeJSON(bm::json::object{{"a<b>", "x & <y>"}});
  EXPECT_EQ(res.body(), "{\"a\\u003cb\\u003e\":\"x \\u0026 \\u003cy\\u003e\"}\n");
  EXPECT_EQ(res.result_int(), 200u);
}

}  // namespace

/*
 * Tests for ModelSetup, which reports on the Ollama service and its models, starts the service,
 * removes and tests models, and runs downloads and installation as background jobs whose state is
 * read through jobs(). The fixture prepends a temporary bin directory to PATH, where
 * writeFakeOllama and writeFakeClaude place scripts that record their arguments, and it points
 * OLLAMA_HOST at a FakeOllama server. Jobs advance only while io_ runs, so tests drive it with
 * runUntil, and follow records the progress percentages along the way. TearDown waits for running
 * jobs to end before PATH is restored and the members are destroyed.
 */
#include "engine/analysis/model_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/core/log.h"
#include "support/fake_models.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::analysis::models {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::FakeReply;

TEST(ModelSetup, RecommendationFollowsTheMemory) {
  struct Case {
    double ramGB;
    const char* model;
  };
  // At 3.5 and 4 GB the smallest model is chosen; 8, 16 and 32 GB step up to 3b, 7b and 14b.
  for (auto c : {Case{3.5, "qwen2.5:1.5b"}, Case{4, "qwen2.5:1.5b"}, Case{8, "qwen2.5:3b"}, Case{16, "qwen2.5:7b"},
                 Case{32, "qwen2.5:14b"}})
    EXPECT_EQ(recommendedFor(c.ramGB), c.model) << c.ramGB;
}

TEST(ModelSetup, ModelNames) {
  // Names of up to 80 characters are accepted, including a library prefix with '/', underscores,
  // dots and colons.
  for (const std::string& name : std::vector<std::string>{"qwen2.5:7b", "library/mistral:7b-instruct_q4", std::string(80, 'a')})
    EXPECT_TRUE(validModelName(name)) << name;
  // Empty names, spaces, 81 characters, non-ASCII letters, shell punctuation and newlines are all
  // refused.
  for (const std::string& name : std::vector<std::string>{"", "qwen 2.5", std::string(81, 'a'), "modèle", "a;rm -rf", "a\nb"})
    EXPECT_FALSE(validModelName(name)) << name;
}

// The text a task failed with; empty when it succeeded.
template <typename T>
std::string failureOf(boost::asio::io_context& io, Task<T> task) {
  try {
    test::runTask(io, std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Shorthand for the i-th element of a JSON array as an object.
const json::object& at(const json::array& list, size_t i) { return list.at(i).as_object(); }

class ModelSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::engineLog().clear();
    // getenv may return null; an unset PATH is saved as an empty string.
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.path() + ":" + savedPath_).c_str(), 1);
    ::setenv("OLLAMA_HOST", ollama_.host().c_str(), 1);
  }
  void TearDown() override {
    // Background jobs end before the objects they use go away.
    test::runUntil(io_, [&] { return !anyRunning(); }, 10s);
    ::setenv("PATH", savedPath_.c_str(), 1);
    ::unsetenv("OLLAMA_HOST");
  }

  bool anyRunning() const {
    for (const auto& job : setup_.jobs())
      if (job.as_object().at("state") == "running") return true;
    return false;
  }
  json::object job(const std::string& id) const {
    for (const auto& j : setup_.jobs())
      if (j.as_object().at("id").as_string() == id) return j.as_object();
    return {};
  }
  // Runs the loop until the job has ended; the percentages it showed on the way, in order.
  std::vector<int> follow(const std::string& id) {
    std::vector<int> seen;
    test::runUntil(io_, [&] {
      json::object j = job(id);
      // A percentage is recorded only when it is an integer and differs from the last one, so a
      // null percent before progress starts and repeated values are skipped.
      if (j.at("percent").is_int64() && (seen.empty() || seen.back() != j.at("percent").as_int64()))
        seen.push_back(static_cast<int>(j.at("percent").as_int64()));
      // The loop stops once the job leaves "running"; runUntil gives up after 20 s.
      return j.at("state") != "running";
    }, 20s);
    return seen;
  }
  // Reads files that the fake scripts write into the bin directory, such as ollama-args.
  std::string file(const std::string& name) {
    std::ifstream in(bin_.path() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logged(std::string_view level, std::string_view source, std::string_view msg) {
    // since(0) returns every record kept in the engine log since it was last cleared.
    for (const auto& v : core::engineLog().since(0)) {
      const json::object& r = v.as_object();
      if (r.at("level").as_string() == level && r.at("source").as_string() == source && r.at("msg").as_string() == msg)
        return true;
    }
    return false;
  }

  boost::asio::io_context io_;
  test::TempDir data_, bin_;
  core::Settings settings_{data_.path()};
  test::FakeOllama ollama_;
  // The 2 s stall is the silence limit the "stalled" download case exceeds with its 8 s gap.
  ModelSetup setup_{io_.get_executor(), settings_, {.stall = 2s, .startPoll = 20ms, .startTries = 15}};
  std::string savedPath_;
};

TEST_F(ModelSetupTest, StatusOfARunningService) {
  // 4683087332 bytes divided by 1024³ is about 4.36, which status reports as 4.4 GB.
  ollama_.hold("qwen2.5:7b", 4683087332ULL);
  json::object status = test::runTask(io_, setup_.status());
  EXPECT_EQ(status.at("ollama"), json::parse(R"({"installed":true,"running":true,"version":"0.5.7","address":"http://)" +
                                              ollama_.host() + R"("})"));
  EXPECT_EQ(status.at("models"),
            json::parse(R"([{"name":"qwen2.5:7b","sizeGB":4.4,"modified":"2025-01-02T10:00:00.000000+01:00"}])"));
  const double ram = status.at("ramGB").to_number<double>();
  EXPECT_GT(ram, 0);
  EXPECT_EQ(status.at("recommended").as_string(), recommendedFor(ram));
  const json::array& catalog = status.at("catalog").as_array();
  ASSERT_EQ(catalog.size(), CATALOG.size());
  for (size_t i = 0; i < catalog.size(); ++i)
    EXPECT_EQ(at(catalog, i).at("fits").as_bool(), ram >= CATALOG[i].minRamGB) << catalog.at(i);
  EXPECT_EQ(at(catalog, 2).at("label"), "Qwen 2.5 — 7 Md");
  EXPECT_EQ(status.at("platform"), "linux");
  EXPECT_FALSE(status.at("claudeCli").as_bool());
  EXPECT_TRUE(status.at("jobs").as_array().empty());
}

TEST_F(ModelSetupTest, StatusSaysWhyAnAddressElsewhereIsRefused) {
  ::setenv("OLLAMA_HOST", "http://box.lan:11434", 1);
  json::object status = test::runTask(io_, setup_.status());
  const json::object& ollama = status.at("ollama").as_object();
  EXPECT_TRUE(ollama.at("address").is_null());
  EXPECT_EQ(ollama.at("refused"), "OLLAMA_HOST refusé (box.lan) : le modèle local doit tourner sur cette machine");
  EXPECT_FALSE(ollama.at("running").as_bool());
  // A refused address is never contacted: the fake server recorded no request.
  EXPECT_TRUE(ollama_.server().requests().empty());
}

TEST_F(ModelSetupTest, StatusWithTheServiceStopped) {
  ollama_.setAnswering(false);
  // With no answering service and no ollama program on PATH, status reports Ollama as not
  // installed.
  EXPECT_EQ(test::runTask(io_, setup_.status()).at("ollama").at("installed"), false);
  test::writeFakeOllama(bin_.path(), "exit 0");
  test::writeFakeClaude(bin_.path(), "exit 0");
  // A program on PATH counts as installed even though the service does not answer, and then no
  // version is known; a claude program found on PATH sets claudeCli.
  json::object status = test::runTask(io_, setup_.status());
  EXPECT_EQ(status.at("ollama").at("installed"), true);
  EXPECT_EQ(status.at("ollama").at("running"), false);
  EXPECT_TRUE(status.at("ollama").at("version").is_null());
  EXPECT_TRUE(status.at("claudeCli").as_bool());
}

TEST_F(ModelSetupTest, StartRunsServeUntilTheServiceAnswers) {
  // Already answering: nothing is started.
  test::writeFakeOllama(bin_.path(), "exit 0");
  test::runTask(io_, setup_.start());
  // The service already answers, so start never runs the program and the fake script writes no
  // arguments.
  EXPECT_EQ(file("ollama-args"), "");

  // The fake service answers once the program has been asked to serve.
  test::writeFakeOllama(bin_.path(), ": > \"$d/started\"");
  ollama_.server().setHandler([flag = bin_.path() + "/started"](const test::FakeRequest&) {
    // Until the script has created the flag file, the server answers 503, so start has to run
    // "serve" and keep polling until it answers.
    return std::ifstream(flag) ? FakeReply{.body = R"({"version":"0.5.7"})"} : FakeReply{.status = 503};
  });
  test::runTask(io_, setup_.start());
  EXPECT_EQ(file("ollama-args"), "serve\n");
  EXPECT_TRUE(logged("info", "modèle local", "démarrage du service Ollama"));
}

TEST_F(ModelSetupTest, StartFailures) {
  ollama_.setAnswering(false);
  // Neither a service nor a program: start fails at once without trying to launch anything.
  EXPECT_EQ(failureOf(io_, setup_.start()), "Ollama n'est pas installé");
  test::writeFakeOllama(bin_.path(), "exit 0");  // serves nothing
  // The program runs but never serves, so start gives up after its polls, having still invoked
  // "serve".
  EXPECT_EQ(failureOf(io_, setup_.start()), "Ollama ne répond pas après son démarrage");
  EXPECT_EQ(file("ollama-args"), "serve\n");
}

TEST_F(ModelSetupTest, DownloadShowsItsProgressAndEnds) {
  // pull returns the job's first snapshot at once: running, starting, with no percentage yet.
  json::object first = setup_.pull("qwen2.5:7b");
  EXPECT_EQ(first.at("state"), "running");
  EXPECT_EQ(first.at("status"), "démarrage");
  EXPECT_TRUE(first.at("percent").is_null());
  EXPECT_EQ(first.at("label"), "Téléchargement de qwen2.5:7b");
  // A second request while it runs answers the same job.
  EXPECT_EQ(setup_.pull("qwen2.5:7b").at("startedAt"), first.at("startedAt"));

  // The bar moves: rising percentages, some between the ends, up to 100.
  std::vector<int> seen = follow("pull:qwen2.5:7b");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  json::object done = job("pull:qwen2.5:7b");
  EXPECT_EQ(done.at("state"), "done");
  EXPECT_EQ(done.at("status"), "terminé");
  EXPECT_TRUE(logged("info", "modèle local", "Téléchargement de qwen2.5:7b : terminé"));
  auto pulls = ollama_.server().requests();
  EXPECT_EQ(pulls.back().target, "/api/pull");
  EXPECT_EQ(json::parse(pulls.back().body), json::parse(R"({"model":"qwen2.5:7b","stream":true})"));
  EXPECT_EQ(pulls.back().header("content-type"), "application/json");

  // A new download of the same model replaces the finished job in place.
  setup_.pull("mistral:7b");
  // Pulling qwen2.5:7b again restarts its finished job in its old position ahead of mistral, so
  // the list still holds two jobs.
  setup_.pull("qwen2.5:7b");
  json::array jobs = setup_.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(at(jobs, 0).at("id"), "pull:qwen2.5:7b");
  EXPECT_EQ(at(jobs, 0).at("state"), "running");
}

TEST_F(ModelSetupTest, BrokenDownloadStreamsEndTheJobInError) {
  // Two progress steps over 1000 bytes: the manifest line, then 0, 50 and 100 percent.
  const std::vector<std::string> progress = test::pullLines(1000, 2);  // manifest, 0 %, 50 %, 100 %, ...
  const std::string halfway = progress.at(2);
  struct Case {
    const char* what;
    FakeReply reply;
    std::string error;  // part of the job's error
    std::optional<int> percent;
  };
  const Case cases[] = {
      {"error line", {.chunks = {halfway, R"({"error":"pull model manifest: file does not exist"})" "\n"}},
       "pull model manifest: file does not exist", 50},
      {"not JSON", {.chunks = {halfway, "<html>proxy</html>\n"}}, "", 50},
      {"ten megabyte line", {.chunks = {halfway, std::string(10 * 1024 * 1024, 'x')}},
       "Ollama : ligne de réponse trop longue", 50},
      {"cut halfway", {.chunks = {progress.at(0), halfway}, .cutShort = true}, "réponse illisible", 50},
      // Silent past the time without bytes (2 s here) before its first line.
      {"stalled", {.chunks = {halfway, progress.at(3)}, .gap = 8s}, "délai dépassé", std::nullopt},
      {"error status", {.status = 500, .body = R"({"error":"boom"})"}, "Ollama : HTTP 500", std::nullopt},
      {"empty answer", {.body = ""}, "Ollama : HTTP 200", std::nullopt},
  };
  // All cases reuse one job id, relying on a new pull replacing the previous case's ended job.
  for (const auto& c : cases) {
    // The log is cleared for each case so logged only sees that case's error line.
    core::engineLog().clear();
    ollama_.setPull(c.reply);
    setup_.pull("qwen2.5:3b");
    follow("pull:qwen2.5:3b");
    json::object j = job("pull:qwen2.5:3b");
    EXPECT_EQ(j.at("state"), "error") << c.what;
    EXPECT_EQ(j.at("status"), "échec") << c.what;
    EXPECT_THAT(std::string(j.at("error").as_string()), HasSubstr(c.error)) << c.what;
    // For the "not JSON" case the expected fragment is empty and HasSubstr always matches, so this
    // line is what demands that some error text is set.
    EXPECT_FALSE(j.at("error").as_string().empty()) << c.what;
    if (c.percent) EXPECT_EQ(j.at("percent").as_int64(), *c.percent) << c.what;
    else EXPECT_TRUE(j.at("percent").is_null()) << c.what;
    // Each failure is logged at error level as the job label followed by its error text.
    EXPECT_TRUE(logged("error", "modèle local", "Téléchargement de qwen2.5:3b : " + std::string(j.at("error").as_string())))
        << c.what;
  }
}

TEST_F(ModelSetupTest, BadNamesCreateNoJob) {
  for (const std::string& name : std::vector<std::string>{"qwen 2.5", std::string(81, 'q'), ""}) {
    try {
      setup_.pull(name);
      ADD_FAILURE() << name;
    } catch (const std::exception& e) {
      // An invalid name throws from pull itself, before any job exists.
      EXPECT_STREQ(e.what(), "nom de modèle invalide");
    }
  }
  EXPECT_TRUE(setup_.jobs().empty());
}

TEST_F(ModelSetupTest, InstallIsForWindowsOnly) {
  EXPECT_EQ(setup_.installOllama().at("label"), "Installation d'Ollama");
  follow("install");
  json::object j = job("install");
  EXPECT_EQ(j.at("state"), "error");
  EXPECT_EQ(j.at("error"),
            "Installation automatique prévue pour Windows. Sous Linux : curl -fsSL https://ollama.com/install.sh | sh");
  EXPECT_TRUE(j.at("percent").is_null());
}

TEST_F(ModelSetupTest, RemoveAndTestTheLocalModel) {
  ollama_.hold("qwen2.5:7b", 1);
  test::runTask(io_, setup_.remove("qwen2.5:7b"));
  EXPECT_TRUE(logged("info", "modèle local", "modèle supprimé : qwen2.5:7b"));
  EXPECT_EQ(json::parse(ollama_.server().requests().back().body), json::parse(R"({"model":"qwen2.5:7b"})"));
  // Removing a model that is already gone surfaces the service's 404 as a failure.
  EXPECT_EQ(failureOf(io_, setup_.remove("qwen2.5:7b")), "Ollama : HTTP 404");

  json::object answer = test::runTask(io_, setup_.testLocal("qwen2.5:7b"));
  EXPECT_EQ(answer.at("answer"), "OK");
  EXPECT_TRUE(answer.at("ok").as_bool());
  EXPECT_GE(answer.at("ms").to_number<double>(), 0);
  // The test request asks for a one-word answer, with temperature 0 and at most 8 tokens, without
  // streaming.
  EXPECT_EQ(json::parse(ollama_.server().requests().back().body),
            json::parse(R"({"model":"qwen2.5:7b","prompt":"Réponds uniquement par le mot OK.","stream":false,)"
                        R"("options":{"temperature":0,"num_predict":8}})"));

  struct Case {
    FakeReply reply;
    const char* error;
  };
  // When the error body is JSON its error text is passed through as is; a non-JSON body falls back
  // to the HTTP status.
  for (const auto& c : {Case{{.status = 404, .body = R"({"error":"model \"x\" not found, try pulling it first"})"},
                             "model \"x\" not found, try pulling it first"},
                        Case{{.status = 502, .body = "Bad Gateway"}, "Ollama : HTTP 502"}}) {
    ollama_.setGenerate(c.reply);
    EXPECT_EQ(failureOf(io_, setup_.testLocal("x")), c.error);
  }
}

}  // namespace
}  // namespace bm::analysis::models

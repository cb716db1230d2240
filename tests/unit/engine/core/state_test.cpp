/*
 * Tests State, which holds state.json as one JSON object, adds any missing top-level key, and
 * writes the file on another thread a delay after touch. durable suspends a coroutine until the
 * changes made so far are on disk, flush waits for the writer, and reset writes at once.
 * touchMessage and touchOutsideMessages mark narrower changes, yet the file must always equal the
 * whole state. The tests drive the io_context by hand, so nothing is written until it runs.
 */
#include "engine/core/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>

#include "common/files.h"
#include "common/random.h"
#include "engine/core/log.h"

namespace bm::core {
namespace {

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::filesystem::temp_directory_path() / ("bm-state-" + randomHex(12)); }
  void TearDown() override {
    // Restores owner rights on the directory so remove_all cannot be blocked by its mode.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path file() const { return dir_ / "state.json"; }
  std::filesystem::file_time_type written() const { return std::filesystem::last_write_time(file()); }

  asio::io_context io_;
  std::filesystem::path dir_;
};

TEST_F(StateTest, MissingKeysGetTheirEmptyValue) {
  writeFileAtomic(file(), R"({"messages":{},"custom":1})");
  State state(io_.get_executor(), dir_);
  auto& s = state.get();
  // Known keys come first in a fixed order, missing ones filled with empty values (null for
  // ruleSuggestions), and unknown keys keep their place after them.
  EXPECT_EQ(toJson(s), R"({"messages":{},"orders":{},"feedback":[],"lastUids":{},"contacts":{},"sent":[],)"
                       R"("ruleSuggestions":null,"custom":1})");
}

TEST_F(StateTest, DurableReturnsOnceTheChangesAreOnDisk) {
  ensureDir(dir_);
  State state(io_.get_executor(), dir_);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // (on disk, written by this waiter)
  auto writer = [&](std::int64_t n) -> Task<> {
    // Each coroutine sets a value and touches before awaiting, so the write must include it.
    state.get()["lastUids"].as_object()["a"] = n;
    state.touch();
    co_await state.durable();
    seen.emplace_back(parseJson(*readFile(file())).at("lastUids").at("a").as_int64(), n);
  };
  for (int n = 1; n <= 3; ++n) spawn(io_.get_executor(), writer(n));
  // Finishing in 200 ms shows durable starts the write rather than waiting for touch's delay.
  io_.run_for(std::chrono::milliseconds(200));  // well before the 300 ms delay of touch()
  ASSERT_EQ(seen.size(), 3u);
  // A waiter may see a later writer's value, never an earlier one.
  for (const auto& [onDisk, mine] : seen) EXPECT_GE(onDisk, mine);
  EXPECT_FALSE(state.writeScheduled());
}

TEST_F(StateTest, ABurstOfTouchesGivesOneWriteAfterTheDelay) {
  State state(io_.get_executor(), dir_);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    state.get()["lastUids"].as_object()["a"] = i;
    state.touch();
  }
  // Ten touches schedule one write, not ten.
  EXPECT_TRUE(state.writeScheduled());
  io_.run_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing before the delay
  io_.run_for(std::chrono::milliseconds(400));
  state.flush();  // waits for the writer
  // The write waited at least WRITE_DELAY after the first touch.
  EXPECT_GE(std::chrono::steady_clock::now() - start, State::WRITE_DELAY);
  // The single write holds the last value, 9.
  EXPECT_EQ(parseJson(readFile(file()).value()).at("lastUids").at("a").as_int64(), 9);
  struct stat st{};
  ::stat(file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateTest, ResetWritesTheSevenKeysAtOnce) {
  State state(io_.get_executor(), dir_);
  state.get()["messages"].as_object()["a:1"] = json::object{{"x", 1}};
  state.get()["claudeStats"] = json::object{};
  // reset writes synchronously, with no loop turn or flush.
  state.reset();
  auto stored = parseJson(readFile(file()).value()).as_object();
  EXPECT_EQ(stored, State::emptyState());
  // Only the seven known keys remain: the extra key set above is gone.
  EXPECT_EQ(stored.size(), 7u);
}

TEST_F(StateTest, FailedWriteIsLoggedAndTheNextTouchRetries) {
  std::filesystem::create_directories(dir_);
  State state(io_.get_executor(), dir_);
  state.get()["sent"].as_array().emplace_back(1);
  // A directory at the temporary name the writer uses for this process makes the atomic write
  // fail.
  std::filesystem::create_directory(dir_ / ("state.json.tmp-" + std::to_string(::getpid())));  // blocks the write
  auto before = engineLog().records().empty() ? 0 : engineLog().records().back().id;
  state.touch();
  {
    // The failure comes back from the writer thread: keep the loop waiting for it.
    auto guard = asio::make_work_guard(io_);
    // The work guard keeps run_for from returning before the writer thread posts its failure; up
    // to 50 turns of 50 ms.
    for (int i = 0; i < 50 && engineLog().since(before, "error").empty(); ++i) io_.run_for(std::chrono::milliseconds(50));
  }
  // Clears the stopped state left by the loop so later run_for calls can run.
  io_.restart();
  EXPECT_FALSE(engineLog().since(before, "error").empty());
  // The failure left no file, and the state in memory still holds the change.
  EXPECT_FALSE(std::filesystem::exists(file()));
  std::filesystem::remove(dir_ / ("state.json.tmp-" + std::to_string(::getpid())));
  // The blocking directory is gone, so a new touch retries and writes the unchanged state.
  state.touch();
  io_.run_for(std::chrono::milliseconds(400));
  state.flush();
  EXPECT_EQ(parseJson(readFile(file()).value()).at("sent").as_array().size(), 1u);
}

TEST_F(StateTest, UnreadableFileIsKeptAsideAndStateStartsEmpty) {
  writeFileAtomic(file(), "{\"messages\":");
  State state(io_.get_executor(), dir_);
  EXPECT_EQ(state.get(), State::emptyState());
  state.flush();
  bool kept = false;
  for (auto& e : std::filesystem::directory_iterator(dir_))
    kept |= e.path().filename().string().starts_with("state.json.corrupt-");
  EXPECT_TRUE(kept);
}

// A state.json that exists but cannot be opened (here a link to itself, as a file without read
// rights or a disk error would be) is not taken as missing and written over: it is kept aside.
TEST_F(StateTest, FileThatCannotBeOpenedIsKeptNotWrittenOver) {
  std::filesystem::create_directories(dir_);
  // A relative link to its own name.
  std::filesystem::create_symlink("state.json", file());
  // Clearing the shared log lets the check below count exactly the message from this start.
  engineLog().clear();
  State state(io_.get_executor(), dir_);
  EXPECT_EQ(state.get(), State::emptyState());
  state.get()["sent"].as_array().emplace_back("x");
  state.flush();
  std::vector<std::filesystem::path> kept;
  for (auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("state.json.corrupt-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(kept[0]));
  // The link was renamed intact, target included.
  EXPECT_EQ(std::filesystem::read_symlink(kept[0]), "state.json");
  size_t said = 0;
  for (const auto& r : engineLog().records()) said += r.msg.starts_with("state.json illisible (lecture impossible)");
  EXPECT_EQ(said, 1u);
}

// Records marked one by one are written again alone; the file must still hold the state exactly,
// whatever mix of marked changes, whole-state changes, removals and resets came before.
TEST_F(StateTest, WrittenFileFollowsEveryKindOfChange) {
  ensureDir(dir_);
  State state(io_.get_executor(), dir_);
  auto messages = [&]() -> json::object& { return state.get()["messages"].as_object(); };
  // Text with a quote and a newline forces escaping, so a record written alone must escape exactly
  // as the whole-state writer does.
  auto record = [](std::string_view subject) { return json::object{{"subject", subject}, {"text", "a\"b\n"}}; };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"three new records", [&] {
         // Ids hold angle brackets and quotes, which must also be escaped as object keys.
         for (const char* id : {"a:<1>", "a:<2>", "a:<\"3\">"}) {
           messages()[id] = record(id);
           state.touchMessage(id);
         }
       }},
      {"one record and lastUids", [&] {
         messages()["a:<2>"].as_object()["state"] = "auto";
         state.get()["lastUids"].as_object()["a"] = 7;
         state.touchMessage("a:<2>");
       }},
      {"outside the records", [&] {
         state.get()["orders"].as_object()["o1"] = json::object{{"status", "shipped"}};
         state.touchOutsideMessages();
       }},
      {"a removal by a whole-state change", [&] {
         // A removal can only be announced by a whole-state touch: there is no record left to
         // mark.
         messages().erase("a:<1>");
         messages()["a:<\"3\">"].as_object()["folder"] = "Spam";
         state.touch();
       }},
      {"a record replaced, then another marked", [&] {
         messages()["a:<2>"] = record("remplacé");
         state.touchMessage("a:<2>");
         messages()["a:<4>"] = record("nouveau");
         state.touchMessage("a:<4>");
       }},
      {"a reset, then a record", [&] {
         // A record marked after a reset must land in the freshly emptied state.
         state.reset();
         messages()["a:<2>"] = record("après");
         state.touchMessage("a:<2>");
       }},
  };
  for (const auto& [what, change] : steps) {
    change();
    // flush after every step, so each comparison checks the file that step produced.
    state.flush();
    EXPECT_EQ(*readFile(file()), toJson(state.get())) << what;
  }
}

}  // namespace
}  // namespace bm::core

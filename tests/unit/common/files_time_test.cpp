/*
 * Unit tests for atomic file writing, moving a corrupt file aside, ISO time texts and the random
 * and hex helpers. The TempFolder fixture gives each file test its own randomly named folder under
 * the system temporary directory and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/files.h"
#include "common/random.h"
#include "common/time.h"

namespace bm {
namespace {

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name keeps concurrent runs from sharing a folder.
    dir_ = std::filesystem::temp_directory_path() / ("bm-unit-" + randomHex(12));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TempFolder, AtomicWriteReplacesWholeFileWithMode) {
  auto file = dir_ / "sub" / "x.json";
  // The folder "sub" does not exist yet, so this first write must create it.
  writeFileAtomic(file, "one", 0600);
  writeFileAtomic(file, "two", 0600);
  EXPECT_EQ(readFile(file).value(), "two");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  // Counting only regular files checks that no temporary file is left beside x.json.
  for (auto& e : std::filesystem::directory_iterator(file.parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no stray temporary file
}

TEST_F(TempFolder, FailedWriteLeavesOldFile) {
  auto file = dir_ / "x.json";
  writeFileAtomic(file, "old");
  // A folder at the temporary name (target name, ".tmp-", process id) makes creating that file
  // fail.
  std::filesystem::create_directory(dir_ / ("x.json.tmp-" + std::to_string(::getpid())));  // blocks the temp file
  EXPECT_THROW(writeFileAtomic(file, "new"), std::system_error);
  EXPECT_EQ(readFile(file).value(), "old");
}

TEST_F(TempFolder, MoveAsideKeepsTheBytes) {
  auto file = dir_ / "state.json";
  writeFileAtomic(file, "{broken");
  auto aside = moveAside(file);
  ASSERT_TRUE(aside);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Only the prefix is checked; the suffix after "corrupt-" is not fixed by the test.
  EXPECT_NE(aside->filename().string().find("state.json.corrupt-"), std::string::npos);
  EXPECT_EQ(readFile(*aside).value(), "{broken");
}

TEST(Time, IsoTextsRoundTrip) {
  EXPECT_EQ(isoUtc(1738311302123), "2025-01-31T08:15:02.123Z");
  // -1 checks that instants before the epoch round down to the previous millisecond rather than
  // toward zero.
  EXPECT_EQ(isoUtc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parseIso("2025-01-31T08:15:02.123Z").value(), 1738311302123);
  // The offset is subtracted to reach UTC, so both texts give the same instant.
  EXPECT_EQ(parseIso("2025-01-31T09:15:02.123+01:00").value(), 1738311302123);
  // A bare date reads as midnight UTC.
  EXPECT_EQ(parseIso("2025-01-31").value(), 1738281600000);
  EXPECT_FALSE(parseIso("31/01/2025"));
  EXPECT_FALSE(parseIso("2025-13-01"));
  auto local = isoLocal(1738311302123);
  // The local text carries no milliseconds, so the round trip loses the 123 ms.
  EXPECT_EQ(parseIso(local).value(), 1738311302000);
}

TEST(Random, HexAndSecrets) {
  EXPECT_EQ(randomHex(32).size(), 32u);
  // Two independent draws of 32 hex digits are not expected to collide.
  EXPECT_NE(randomHex(32), randomHex(32));
  EXPECT_EQ(fromHex(toHex("\x01\xff")).value(), "\x01\xff");
  EXPECT_FALSE(fromHex("zz"));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_EQ(toHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace bm

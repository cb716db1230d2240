/*
 * Checks two launcher helpers inside a temporary folder. extractEngine must write the engine image
 * once under a content-hash name with owner-only permissions, delete other engine images and
 * rewrite a damaged copy. secretFile must create a 64-hex-character owner-only secret, keep any
 * stored value of the right length and move a wrong one aside.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "common/files.h"
#include "common/random.h"
#include "launcher/data_dir.h"
#include "launcher/supervisor.h"
#include "support/process.h"

using namespace bm::launcher;
namespace fs = std::filesystem;

namespace {

// Returns zero when stat fails, since st starts zeroed; an unchanged inode shows extractEngine
// left the file in place.
ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(ExtractEngine, WritesOnceByContentHashAndRemovesStaleImages) {
  bm::test::TempDir dir;
  std::string image = "#!/bin/sh\necho engine\n";
  fs::path path = extractEngine(dir.path(), image);
  // The name is "engine-" plus the first 12 hex digits of the image's SHA-256.
  EXPECT_EQ(path.filename(), "engine-" + bm::toHex(bm::sha256(image)).substr(0, 12));
  EXPECT_EQ(*bm::readFile(path), image);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Intact: not rewritten; a stale image beside it goes.
  ino_t before = inode(path);
  // Shaped like an engine image with another hash, so it counts as stale; notes.txt does not match
  // and must survive.
  bm::writeFileAtomic(path.parent_path() / "engine-000000000000", "old");
  bm::writeFileAtomic(path.parent_path() / "notes.txt", "kept");
  EXPECT_EQ(extractEngine(dir.path(), image), path);
  EXPECT_EQ(inode(path), before);
  EXPECT_FALSE(fs::exists(path.parent_path() / "engine-000000000000"));
  EXPECT_TRUE(fs::exists(path.parent_path() / "notes.txt"));

  // Same length, one byte changed: written again.
  std::string damaged = image;
  // The length is kept equal, so only a content check can notice the change.
  damaged[3] = 'X';
  bm::writeFileAtomic(path, damaged, 0700);
  extractEngine(dir.path(), image);
  EXPECT_EQ(*bm::readFile(path), image);
}

TEST(ExtractEngine, UnwritableFolderFails) {
  bm::test::TempDir dir;
  // A file where the engine folder belongs makes extraction throw.
  bm::writeFileAtomic(fs::path(dir.path()) / "engine", "a file, not a folder");
  EXPECT_ANY_THROW(extractEngine(dir.path(), "image"));
}

TEST(SecretFile, KeepsAValidSecretAndSetsAnyOtherAside) {
  bm::test::TempDir dir;
  fs::path file = fs::path(dir.path()) / "accounts.key";
  std::string first = secretFile(file, 32);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*bm::readFile(file), first);  // no line end
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(secretFile(file, 32), first);

  bm::writeFileAtomic(file, first + "\r\n");
  EXPECT_EQ(secretFile(file, 32), first);  // white space around it is fine
  const std::string odd(64, 'Z');
  bm::writeFileAtomic(file, odd);
  EXPECT_EQ(secretFile(file, 32), odd);  // characters are not checked

  // 63 characters, one short of 64, so the file is renamed with an accounts.key.corrupt- prefix
  // and a new secret is written.
  bm::writeFileAtomic(file, first.substr(1));
  std::string replaced = secretFile(file, 32);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(*bm::readFile(file), replaced);
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    aside += entry.path().filename().string().starts_with("accounts.key.corrupt-") &&
             bm::readFile(entry.path()) == first.substr(1);
  EXPECT_EQ(aside, 1u);

  EXPECT_ANY_THROW(secretFile(file / "sub", 32));
}

}  // namespace

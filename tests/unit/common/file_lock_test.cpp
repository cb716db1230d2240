#include <gtest/gtest.h>

#include <filesystem>

#include "common/platform/facilities.h"
#include "common/random.h"

namespace bm::platform {
namespace {

TEST(FileLock, OneHolderAtATimeUntilReleased) {
  auto dir = std::filesystem::temp_directory_path() / ("bm-lock-" + randomHex(12));
  std::filesystem::create_directories(dir);
  auto path = dir / "launcher.lock";
  {
    auto held = lockFile(path);
    ASSERT_TRUE(held);
    EXPECT_FALSE(lockFile(path));  // a second opening is refused, even in the same process
  }
  EXPECT_TRUE(lockFile(path));  // released with its holder
  EXPECT_THROW(lockFile(dir / "missing" / "launcher.lock"), std::system_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bm::platform

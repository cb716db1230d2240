#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/platform/facilities.h"

namespace bm::platform {

namespace {

// flock belongs to the open file: a second open of the same file, even in this process, is refused.
class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<FileLock> lockFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return nullptr;
    throw std::system_error(e, std::generic_category(), "flock " + path.string());
  }
  return std::make_unique<PosixFileLock>(fd);
}

}  // namespace bm::platform

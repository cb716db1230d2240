/*
 * File helpers that report failures as `std::system_error` built from `errno`: reading a whole
 * file, creating directory chains, flushing an existing file, and replacing a file atomically. The
 * atomic write goes to a temporary sibling, syncs it, then renames it over the target. Small
 * platform wrappers hide the POSIX and Windows C runtime differences. On Windows the permission
 * `mode` is ignored.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/time.h"

namespace bm {

namespace {
// This reads `errno` at the point of the throw, so any call made before it, such as `close`, must
// save and restore `errno`.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// The C runtime calls that differ: Windows takes UTF-16 paths and has no permission bits beyond
// read-only (the files live in the user's own profile, closed to other accounts).
#ifdef _WIN32
int makeDir(const std::filesystem::path& dir, unsigned) { return ::_wmkdir(dir.c_str()); }
int openNew(const std::filesystem::path& path, unsigned) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int syncFile(int fd, unsigned) { return ::_commit(fd); }
int openExisting(const std::filesystem::path& path) { return ::_wopen(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT); }
int flushFd(int fd) { return ::_commit(fd); }
#else
int makeDir(const std::filesystem::path& dir, unsigned mode) { return ::mkdir(dir.c_str(), static_cast<mode_t>(mode)); }
int openNew(const std::filesystem::path& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}
int syncFile(int fd, unsigned mode) {
  ::fchmod(fd, static_cast<mode_t>(mode));
  return ::fsync(fd);
}
int openExisting(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int flushFd(int fd) { return ::fsync(fd); }
#endif
}  // namespace

std::filesystem::path pathFromUtf8(std::string_view text) {
  // Going through `u8string` makes the bytes count as UTF-8 on Windows too, instead of the local
  // code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Failing to open or a read error both give nothing, while an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return content;
}

void flushToDisk(const std::filesystem::path& path) {
  int fd = openExisting(path);
  if (fd < 0) {
    // A file that does not exist is not an error: there is nothing to flush.
    if (errno == ENOENT) return;
    fail("open", path);
  }
  int synced = flushFd(fd);
  // `close` may change `errno`, so the sync error is kept for `fail`.
  int e = errno;
  ::close(fd);
  errno = e;
  if (synced != 0) fail("fsync", path);
}

void ensureDir(const std::filesystem::path& dir, unsigned mode) {
  // An empty parent, as in a relative single-name path, ends the recursion.
  if (dir.empty() || std::filesystem::is_directory(dir)) return;
  ensureDir(dir.parent_path(), mode);
  // EEXIST is accepted in case the directory appeared between the check and the `mkdir`.
  if (makeDir(dir, mode) != 0 && errno != EEXIST) fail("mkdir", dir);
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  writeFileAtomic(path, std::vector<std::string_view>{content}, mode);
}

void writeFileAtomic(const std::filesystem::path& path, const std::vector<std::string_view>& pieces, unsigned mode) {
  ensureDir(path.parent_path());
  std::filesystem::path tmp = path;
  // The temporary name carries the process id; `O_TRUNC` overwrites any earlier leftover of that
  // name.
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = openNew(tmp, mode);
  if (fd < 0) fail("open", tmp);
  std::error_code ignored;
  auto writeAll = [&](std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      // Each write is capped at 1 GiB so the count fits the `unsigned` that the Windows `_write`
      // takes; short writes just loop.
      auto n = ::write(fd, p, static_cast<unsigned>(std::min<size_t>(left, 1u << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        std::filesystem::remove(tmp, ignored);
        errno = e;
        fail("write", tmp);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
  // Small pieces are gathered so that a file of many thousands of them takes few system calls.
  constexpr size_t GATHER = 1 << 20;
  std::string gathered;
  for (std::string_view piece : pieces) {
    // A piece that would push the gathered buffer past 1 MiB first flushes it. A piece of 1 MiB or
    // more is written straight through, so order is kept. For example, 3,000 pieces of 100 bytes
    // go out in one write.
    if (gathered.size() + piece.size() > GATHER) {
      writeAll(gathered);
      gathered.clear();
    }
    if (piece.size() >= GATHER)
      writeAll(piece);
    else
      gathered += piece;
  }
  writeAll(gathered);
  // On POSIX `fchmod` sets the exact mode whatever the umask removed at open, then `fsync` makes
  // the content durable before the rename exposes it.
  if (syncFile(fd, mode) != 0 || ::close(fd) != 0) {
    int e = errno;
    std::filesystem::remove(tmp, ignored);
    errno = e;
    fail("fsync", tmp);
  }
  // Replaces the old file in one step on both systems (the C runtime's rename would not on Windows).
  std::error_code renamed;
  // The target is only ever the old file or the complete new one; on failure the temporary file is
  // removed.
  std::filesystem::rename(tmp, path, renamed);
  if (renamed) {
    std::filesystem::remove(tmp, ignored);
    throw std::system_error(renamed, "rename " + path.string());
  }
}

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path) {
  std::string stamp = isoUtc(nowMs());
  // Colons from the timestamp are replaced with dashes, since Windows file names cannot hold them.
  for (char& c : stamp)
    if (c == ':') c = '-';
  std::filesystem::path target = path;
  target += ".corrupt-" + stamp;
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  // Nothing is returned when the rename fails, for example when the file does not exist.
  if (ec) return std::nullopt;
  return target;
}

}  // namespace bm

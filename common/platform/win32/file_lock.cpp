/*
 * Takes an exclusive, non-waiting lock on a whole file, creating the file if it is absent, and
 * holds the lock for as long as the returned FileLock owns the handle. Destroying it closes the
 * handle, which releases the lock. A file already locked elsewhere gives nullptr, and other
 * failures throw.
 */
#include <windows.h>

#include <system_error>

#include "common/platform/facilities.h"
#include "common/platform/win32/text.h"

namespace bm::platform {

namespace {

// LockFileEx belongs to the handle: a second handle on the same file, even in this process, is refused.
class Win32FileLock : public FileLock {
 public:
  explicit Win32FileLock(HANDLE handle) : handle_(handle) {}
  ~Win32FileLock() override { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<FileLock> lockFile(const std::filesystem::path& path) {
  // The sharing flags let other handles open the file; exclusion comes only from the byte-range
  // lock.
  HANDLE handle = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateFile " + narrow(path.wstring()));
  OVERLAPPED whole{};
  // Offset 0 with MAXDWORD for both the low and high length covers every byte the file could hold.
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return nullptr;
    throw std::system_error(static_cast<int>(error), std::system_category(), "LockFileEx " + narrow(path.wstring()));
  }
  return std::make_unique<Win32FileLock>(handle);
}

}  // namespace bm::platform

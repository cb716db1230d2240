/*
 * Starts a child program with pipes on its standard streams and an environment derived from the
 * test's own, then lets the test feed, signal and wait for it. The constructor forks and execs,
 * and learns of a failed chdir or exec through a close-on-exec report pipe. It then starts two
 * reader threads that append stdout and stderr under mutex_ and notify changed_. wait polls
 * waitpid, caches the status and briefly waits for both readers to drain. waitForOutput, out and
 * err read the same buffers under that mutex.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/paths.h"

extern char** environ;

namespace bm::test {
namespace {

// The program as the shell would find it on the test's PATH, looked up before the fork.
std::string findProgram(const std::string& name) {
  // A name holding a slash is not searched for on PATH.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // Without PATH, a default search list is used.
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The `<=` lets the loop reach an empty entry after a trailing colon: for "/bin:" it tries
  // "/bin" first, then start becomes 5, end becomes 5 and "." is tried.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry stands for the current directory, as in the shell.
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // When nothing matches, the bare name is passed on and execve decides.
  return name;
}

}  // namespace

Process::Process(Options options) {
  int in[2], out[2], err[2];
  // Every pipe is close-on-exec; the child dup2s the ends it needs onto 0, 1 and 2, and the copies
  // dup2 makes do not carry that flag.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (options.stdinPipe) {
    if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  } else {
    // Without a pipe, stdin_ ends up -1, so closeStdin has nothing to close.
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    in[1] = -1;
  }
  std::map<std::string, std::string> env;
  // The environment is copied into a map so entries can be edited by name; unsetEnv is applied
  // before env, so a name listed in both ends up set.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // The pointer arrays are built before the fork because the child may only make async-signal-safe
  // calls; they point into envStrings and options.args, which stay alive until the exec.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // at(0) throws on empty args before any process exists.
  const std::string program = findProgram(options.args.at(0));

  // The child reports a failed chdir or exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Taken before the fork so the child can tell whether its parent died before the death signal
  // was armed.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until the exec: other threads of the test may hold locks.
    // A server must not outlive a test that dies without its destructors (a crash, a timeout's
    // kill): it would keep its ports, and the build slot's lock through an inherited descriptor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between the fork and prctl, no death signal would ever come, so the
    // child gives up.
    if (::getppid() != parent) ::_exit(127);
    int error = 0;
    // The first errno is kept in a local, and the single write below reports it.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) error = errno;
    // Nothing else the test holds passes on; the report pipe closes on exec.
    if (!error) ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!error && !options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) error = errno;
    if (!error) {
      ::execve(program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    // Reached only on failure; the report is exactly the bytes of one int.
    [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  // Saved before the close calls below can overwrite errno.
  int forkError = pid_ < 0 ? errno : 0;
  ::close(report[1]);
  int childError = 0;
  // read blocks until the child either writes its errno or the report pipe closes at exec; this
  // ends only because the parent closed its copy of report[1] just above.
  if (pid_ > 0) {
    ssize_t n;
    do n = ::read(report[0], &childError, sizeof childError);
    while (n < 0 && errno == EINTR);
    // A full int means the child failed and is exiting, so it is reaped here. End of file means
    // the exec went through, and childError stays 0.
    if (n != static_cast<ssize_t>(sizeof childError)) childError = 0;
    else ::waitpid(pid_, nullptr, 0);
  }
  ::close(report[0]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // In either failure the parent's remaining pipe ends are released before throwing; the child's
  // ends were already closed on every path.
  if (int rc = forkError ? forkError : childError) {
    ::close(out[0]);
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    throw std::runtime_error("cannot start " + options.args[0] + ": " + std::strerror(rc));
  }
  // The write end of the input pipe, or -1 when input is /dev/null.
  stdin_ = in[1];
  // Each reader owns its pipe end and closes it at end of file.
  outReader_ = std::thread([this, fd = out[0]] { reader(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { reader(fd, err_); });
}

Process::~Process() {
  // A zero timeout checks once; only a still-running child is killed, and then it gets 10 seconds
  // to be reaped.
  if (!wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  closeStdin();
  // Joined last: a reader ends only when every holder of its output pipe has closed it.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Wakes waiters after every chunk so waitForOutput sees text as it arrives; drained_ counts the
// readers that reached end of file, and wait checks it against 2.
void Process::reader(int fd, std::string& sink) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // EINTR is retried; end of file or any other error ends the reader.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ++drained_;
  changed_.notify_all();
}

void Process::closeStdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // Cached because waitpid can reap a child only once; later calls return the status at once.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal reads as 128 plus its number, as shells report it; SIGKILL (9) gives
      // 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the readers take in the last output; a grandchild may hold the pipes, so bounded.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return drained_ == 2; });
      return status_;
    }
    // Polling with WNOHANG every 10 ms bounds the wait; even a deadline already past allows one
    // waitpid.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock after each notification, so text split across two
  // reads is found once both parts are appended.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Binds port 0 so the kernel chooses a port, reads it with getsockname, then closes the socket.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "bm-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string builtProgram(const std::string& relative) { return buildDir() + "/" + relative; }

}  // namespace bm::test

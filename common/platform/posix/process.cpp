/*
 * Launches child processes with posix_spawn and wraps each in a PosixProcess that can close its
 * input pipe, wait for its exit and kill it. startProcess wires the standard streams, merges the
 * caller's variables into the inherited environment, and searches PATH only for bare names. The
 * pipe's write end is the one descriptor handed to the process object; every other descriptor
 * opened here closes when startProcess returns.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/platform/facilities.h"

extern char** environ;

namespace bm::platform {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int input) : pid_(pid), input_(input) {}
  ~PosixProcess() override { closeInput(); }

  long pid() const override { return pid_; }

  void closeInput() override {
    // The exchange makes closing idempotent across threads: only the first caller gets the real
    // descriptor, and later calls, the destructor included, see -1.
    int fd = input_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  ExitResult wait() override {
    int status = 0;
    pid_t r;
    // Retries when a signal interrupts the wait.
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    ExitResult result;
    // A failed wait gives -1 with the errno text; a normal exit keeps its status, so exit 3 gives
    // code 3 and "exit status 3", while exit 0 leaves the text empty.
    if (r < 0) {
      result.code = -1;
      result.text = "wait: " + errnoText(errno);
    } else if (WIFEXITED(status)) {
      result.code = WEXITSTATUS(status);
      if (result.code != 0) result.text = "exit status " + std::to_string(result.code);
    } else if (WIFSIGNALED(status)) {
      result.code = -1;
      std::string name = ::strsignal(WTERMSIG(status));
      // The description's first letter is lowercased so it reads on after "signal: ".
      if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      result.text = "signal: " + name;
    }
    // Set even when waitpid failed, so kill() stops signalling that number afterwards.
    ended_ = true;
    return result;
  }

  bool ended() const override { return ended_; }

  void kill() override {
    // Once reaped, the number may belong to another process.
    if (!ended_) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::atomic<int> input_;
  std::atomic<bool> ended_{false};
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::unique_ptr<Process> startProcess(const ProcessLaunch& launch) {
  FileActions fa;
  Fd inputRead, inputWrite, output;
  if (launch.inputPipe) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child except through the dup2 onto descriptor 0.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(ProcessError::pipe, "pipe: " + errnoText(errno));
    inputRead.fd = fds[0];
    inputWrite.fd = fds[1];
    posix_spawn_file_actions_adddup2(&fa.actions, inputRead.fd, 0);
  } else if (launch.hidden) {
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (launch.discardOutput || !launch.output.empty()) {
    // An output file that cannot be opened falls back to /dev/null rather than the inherited
    // streams; discardOutput skips the file altogether.
    if (!launch.discardOutput) output.fd = ::open(launch.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (output.fd < 0) output.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // stdout and stderr share one descriptor, so both append to the same file.
    posix_spawn_file_actions_adddup2(&fa.actions, output.fd, 1);
    posix_spawn_file_actions_adddup2(&fa.actions, output.fd, 2);
  }
  if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, launch.workDir.c_str());
  // Our sockets and files must not outlive us in the child (a held listener keeps the port busy).
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (launch.hidden) {
    // Its own process group: a Ctrl+C in our terminal is ours to handle, not the child's.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }

  // Names keep the order environ lists them in; launch.env overrides values in place and appends
  // new names, so PATH=a, HOME=h with {HOME:x, LANG:y} gives PATH=a, HOME=x, LANG=y.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(kv.substr(0, eq));
    // emplace ignores a repeated name, so its first occurrence in environ wins.
    if (env.emplace(name, kv.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : launch.env) {
    if (!env.contains(name)) order.push_back(name);
    env[name] = value;
  }
  std::vector<std::string> envStrings;
  for (const auto& name : order) envStrings.push_back(name + "=" + env[name]);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = launch.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name without '/' is looked up on PATH; one with a slash is used as the path itself.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa.actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &fa.actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ProcessError(ProcessError::start, program + ": " + errnoText(rc));
  // Taken from its guard so the process object owns the write end; the read end and the output
  // descriptor close with their guards.
  int keep = inputWrite.fd;
  inputWrite.fd = -1;
  return std::make_unique<PosixProcess>(pid, keep);
}

void runTool(const ProcessLaunch& launch) {
  auto result = startProcess(launch)->wait();
  if (!result.ok()) throw std::runtime_error(result.text);
}

}  // namespace bm::platform

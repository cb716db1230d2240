#pragma once
// Runs a real program for a test: environment, a pipe on its standard input that the test can
// close, its output collected in the background, bounded waits.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm::test {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;                      // args[0] is the program
    std::map<std::string, std::string> env;             // added to (or replacing) the test's environment
    std::vector<std::string> unsetEnv;                  // removed from the environment
    std::string workDir;
    bool stdinPipe = true;                              // false: standard input is /dev/null
  };

  explicit Process(Options options);
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void closeStdin();
  void signal(int sig);
  // Waits for the exit; nothing when it did not end within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits until standard output holds `text`; false after `timeout`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  void reader(int fd, std::string& sink);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int drained_ = 0;  // readers that reached the end of their pipe
  std::thread outReader_, errReader_;
};

// A free TCP port on 127.0.0.1 (bound once and released).
unsigned short freePort();
// A new empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Path of a program built by this project.
std::string builtProgram(const std::string& relative);
}  // namespace bm::test

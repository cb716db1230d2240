#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace bm::test {
namespace {

// A program a test starts gets its standard streams and nothing else the test holds: a server
// left behind by a killed test must not keep its caller's locks or pipes open.
TEST(Process, ChildKeepsNoOtherDescriptorOfTheTest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, like a lock the test program was given
  const std::string fd = std::to_string(fds[1]);
  Process::Options options;
  options.args = {"/bin/sh", "-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi"};
  options.stdinPipe = false;
  Process child(options);
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(child.out(), "closed\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Running, neither ended nor an unreaped zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A test that dies without its destructors (a crash, the timeout's kill) takes its servers with it.
TEST(Process, ChildEndsWithTheTestThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    Process::Options options;
    options.args = {"sleep", "60"};
    options.stdinPipe = false;
    auto* server = new Process(options);  // never destroyed: this "test" is killed
    pid_t pid = server->pid();
    [[maybe_unused]] auto written = ::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t server = -1;
  ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(fds[0]);
  ASSERT_TRUE(alive(server));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !alive(server);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(server, SIGKILL);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace bm::test

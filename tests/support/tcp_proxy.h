#pragma once
// A TCP relay from a loopback port to a local server. cut() drops every relayed connection at
// once without a word to either side, as a server restart or a lost link does; connections made
// afterwards are relayed again.
#include <atomic>
#include <mutex>
#include <thread>

namespace bm::test {

class TcpProxy {
 public:
  explicit TcpProxy(unsigned short target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;

  unsigned short port() const { return port_; }
  // Returns once every connection relayed so far is closed.
  void cut();
  // Connections accepted so far.
  unsigned accepted() const { return accepted_; }

 private:
  void run();

  unsigned short target_;
  unsigned short port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> cutRequests_{0};
  std::atomic<unsigned> cutsDone_{0};
  std::atomic<unsigned> accepted_{0};
  std::thread thread_;
};

}  // namespace bm::test

/*
 * Relays TCP connections from a loopback listening port to a target port on one background thread,
 * and can sever them all on request. run() polls the listener and both sockets of every
 * client/server pair with a 20 ms timeout, copies data across and drops a pair when a side closes.
 * cut() and run() coordinate only through the atomic counters cutRequests_ and cutsDone_. The
 * destructor sets stopping_ and joins the thread before closing the listener.
 */
#include "support/tcp_proxy.h"

#include "support/loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace bm::test {

TcpProxy::TcpProxy(unsigned short target) : target_(target) {
  // port_ is filled before the thread starts, so port() is valid once the constructor returns.
  listener_ = listenLoopback(port_);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  // The loop notices stopping_ within one poll timeout.
  thread_.join();
  ::close(listener_);
}

void TcpProxy::cut() {
  // Numbered requests let cuts in a row each wait for their own: the third call waits until
  // cutsDone_ is at least 3.
  unsigned wanted = ++cutRequests_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Gives up after 5 seconds even if run() has not caught up.
  while (cutsDone_ < wanted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpProxy::run() {
  struct Pair {
    int client, server;
  };
  std::vector<Pair> pairs;
  auto closePair = [](Pair& p) {
    ::close(p.client);
    ::close(p.server);
  };
  while (!stopping_) {
    // Cuts happen on the relay thread, so no socket is closed while poll or recv is using it.
    if (cutsDone_ < cutRequests_) {
      for (auto& p : pairs) closePair(p);
      pairs.clear();
      // Taking the current count marks every request made so far as done with this one pass.
      cutsDone_ = cutRequests_.load();
    }
    // Rebuilt every round: index 0 is the listener, and pair i sits at 1+2i (client) and 2+2i
    // (server).
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    // A timeout or poll error goes straight to the next round, where stopping_ and cut requests
    // are checked again.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      bool alive = true;
      for (int side = 0; side < 2 && alive; ++side) {
        const pollfd& f = fds[1 + 2 * i + side];
        // POLLHUP and POLLERR also lead to recv, whose 0 or -1 then marks the pair dead.
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        // At most 64 KiB per side per round; the rest waits in the socket for the next poll.
        ssize_t n = ::recv(f.fd, chunk, sizeof chunk, 0);
        int other = side == 0 ? pairs[i].server : pairs[i].client;
        // A failed send to the other side also ends the pair, and both sockets are closed.
        alive = n > 0 && sendAll(other, std::string_view(chunk, static_cast<size_t>(n)));
      }
      if (alive) kept.push_back(pairs[i]);
      else closePair(pairs[i]);
    }
    pairs = std::move(kept);
    // Accepting after the relay pass keeps fds' indexes in step with pairs; the new pair is polled
    // from the next round.
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = connectLoopback(target_);
        // When the target refuses, the client is closed at once and sees its connection drop.
        if (server < 0) ::close(client);
        else {
          pairs.push_back({client, server});
          ++accepted_;
        }
      }
    }
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace bm::test

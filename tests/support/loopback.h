#pragma once
// Blocking loopback sockets for the test servers and clients of the harness.
#include <string_view>

namespace bm::test {

// A socket listening on 127.0.0.1 at a free port, which is stored in `port`; throws on failure.
int listenLoopback(unsigned short& port);
// A socket connected to 127.0.0.1:`port`, or -1.
int connectLoopback(unsigned short port);
// Sends all of `data`; false when the connection fails.
bool sendAll(int fd, std::string_view data);

}  // namespace bm::test

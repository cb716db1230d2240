#pragma once
// The forwarder to one run of the engine: the request goes on unchanged, the answer comes back
// with each piece of its body flushed to the browser as soon as it arrives.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string>

#include "launcher/answers.h"

namespace bm::launcher {

// A browser connection's own connection to the engine, kept between its requests.
struct Upstream {
  std::optional<boost::beast::tcp_stream> stream;
  int port = 0;
  boost::beast::flat_buffer buffer;
};

class Forwarder {
 public:
  explicit Forwarder(int port) : port_(port) {}
  int port() const { return port_; }

  // Relays the exchange; answers 502 when the engine cannot be reached. Returns whether the
  // browser connection may carry another request.
  boost::asio::awaitable<bool> relay(Request& req, boost::beast::tcp_stream& client, const std::string& clientIp,
                                     Upstream& upstream) const;

 private:
  int port_;
};

}  // namespace bm::launcher

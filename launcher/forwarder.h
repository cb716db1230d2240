#pragma once
// The forwarder to one run of the engine: the request goes on unchanged, the answer comes back
// with each piece of its body flushed to the browser as soon as it arrives.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>
#include <vector>

#include "launcher/answers.h"

namespace bm::launcher {

// How the launcher's coroutines await: failures come back as values beside the result.
inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A browser connection's own connection to the engine, kept between its requests.
struct Upstream {
  std::optional<boost::asio::ip::tcp::socket> stream;
  int port = 0;
  boost::beast::flat_buffer buffer;
  std::vector<char> piece;  // one piece of an answer's body on its way (16 KiB once used)
};

class Forwarder {
 public:
  // `token`: the engine run's secret, sent with every request as X-Mail-Token.
  Forwarder(int port, std::string token) : port_(port), token_(std::move(token)) {}
  int port() const { return port_; }

  // Relays the exchange; answers 502 when the engine cannot be reached. A request is sent a second
  // time only when it is a read (GET, HEAD, OPTIONS): another may have run already. Returns
  // whether the browser connection may carry another request.
  boost::asio::awaitable<bool> relay(Request& req, boost::asio::ip::tcp::socket& client, const std::string& clientIp,
                                     Upstream& upstream) const;

 private:
  int port_;
  std::string token_;
};

}  // namespace bm::launcher

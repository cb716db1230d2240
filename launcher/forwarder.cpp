#include "launcher/forwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"
#include "launcher/front_door.h"
#include "launcher/log_ring.h"

namespace bm::launcher {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Connection-level headers and the ones the Connection header names are not passed on.
template <class Fields>
void removeHopByHop(Fields& fields, bool keepTransferEncoding) {
  std::vector<std::string> named;
  for (auto header : headerValues(fields, bhttp::field::connection))
    for (const auto& token : split(header, ',')) named.push_back(trim(token));
  for (const auto& name : named)
    if (!name.empty()) fields.erase(name);
  for (auto field : {bhttp::field::connection, bhttp::field::keep_alive, bhttp::field::proxy_connection,
                     bhttp::field::proxy_authenticate, bhttp::field::proxy_authorization, bhttp::field::te,
                     bhttp::field::trailer, bhttp::field::upgrade})
    fields.erase(field);
  if (!keepTransferEncoding) fields.erase(bhttp::field::transfer_encoding);
}

// The browser's request, made ready for the engine in place: same method, target and body, the
// engine's own host and the run's token.
void prepareForEngine(Request& req, const std::string& clientIp, int port, const std::string& token) {
  std::string forwardedFor;
  for (auto value : headerValues(req, std::string_view("X-Forwarded-For"))) {
    forwardedFor += value;
    forwardedFor += ", ";
  }
  removeHopByHop(req, false);
  req.erase(bhttp::field::expect);  // the body has been read already
  req.set("X-Forwarded-For", forwardedFor + clientIp);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Mail-Token", token);
  req.version(11);
  req.keep_alive(true);
  req.prepare_payload();
}

// Whether a kept connection is still open: nothing waiting to be read, no end seen.
bool stillOpen(tcp::socket& socket) {
  boost::system::error_code ec, ignored;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  socket.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

// Reads that can run twice without harm.
bool replayable(bhttp::verb method) {
  return method == bhttp::verb::get || method == bhttp::verb::head || method == bhttp::verb::options;
}

}  // namespace

asio::awaitable<bool> Forwarder::relay(Request& req, tcp::socket& client, const std::string& clientIp,
                                       Upstream& up) const {
  const bool head = req.method() == bhttp::verb::head;
  const bool clientKeepAlive = req.keep_alive();
  prepareForEngine(req, clientIp, port_, token_);
  auto executor = co_await asio::this_coro::executor;

  // Logs the failure and answers 502 (the caller logs first: no temporaries across a co_await).
  auto fail = [&]() -> asio::awaitable<bool> {
    up.stream.reset();
    Response res = emptyAnswer(502);
    addGuardHeaders(res);
    res.keep_alive(clientKeepAlive);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(client, res, tuple);
    co_return !ec && clientKeepAlive;
  };

  std::optional<bhttp::response_parser<bhttp::buffer_body>> fresh;
  boost::system::error_code ec;
  // A kept connection the engine closed meanwhile is not used. One that breaks during the exchange
  // gets a second try on a new connection for reads only: the engine may have run the request.
  if (up.stream && (up.port != port_ || !stillOpen(*up.stream))) up.stream.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = up.stream.has_value();
    if (!reused) {
      up.stream.emplace(executor);
      up.port = port_;
      up.buffer.clear();
      const tcp::endpoint engine(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port_));
      std::tie(ec) = co_await up.stream->async_connect(engine, tuple);
      if (!ec) up.stream->set_option(tcp::no_delay(true), ec);
      if (ec) {
        logf("http: proxy error: dial tcp 127.0.0.1:{}: {}", port_, ec.message());
        co_return co_await fail();
      }
    }
    std::size_t n;
    std::tie(ec, n) = co_await bhttp::async_write(*up.stream, req, tuple);
    if (!ec) {
      fresh.emplace();
      fresh->body_limit(boost::none);
      if (head) fresh->skip(true);
      std::tie(ec, n) = co_await bhttp::async_read_header(*up.stream, up.buffer, *fresh, tuple);
    }
    if (!ec) break;
    up.stream.reset();
    if (!reused || !replayable(req.method())) break;
  }
  if (ec) {
    logf("http: proxy error: {}", ec.message());
    co_return co_await fail();
  }

  auto& res = fresh->get();
  bool upstreamKeepAlive = res.keep_alive();
  bool bodyless = head || res.result_int() / 100 == 1 || res.result_int() == 204 || res.result_int() == 304;
  removeHopByHop(res, true);
  if (!bodyless && !res.has_content_length() && !res.chunked()) res.chunked(true);
  if (!res.count(bhttp::field::cache_control)) res.set(bhttp::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(clientKeepAlive);

  if (up.piece.empty()) up.piece.resize(16384);
  char* buffer = up.piece.data();
  const std::size_t bufferSize = up.piece.size();
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = !fresh->is_done();
  bhttp::serializer<false, bhttp::buffer_body> serializer{res};
  std::size_t n;
  if (head) {
    std::tie(ec, n) = co_await bhttp::async_write_header(client, serializer, tuple);
    if (ec || !upstreamKeepAlive || !fresh->is_done()) up.stream.reset();
    co_return !ec && clientKeepAlive;
  }
  // The head goes out with the first piece of the body (one write for a small answer).
  while (!fresh->is_done() || !serializer.is_done()) {
    if (!fresh->is_done()) {
      res.body().data = buffer;
      res.body().size = bufferSize;
      // read_some returns as soon as a piece is parsed, so nothing waits for the buffer to fill.
      std::tie(ec, n) = co_await bhttp::async_read_some(*up.stream, up.buffer, *fresh, tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        logf("http: proxy error: {}", ec.message());
        up.stream.reset();
        co_return false;
      }
      res.body().size = bufferSize - res.body().size;
      res.body().data = buffer;
      res.body().more = !fresh->is_done();
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    std::tie(ec, n) = co_await bhttp::async_write(client, serializer, tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      up.stream.reset();
      co_return false;
    }
  }
  if (!upstreamKeepAlive) up.stream.reset();
  co_return clientKeepAlive;
}

}  // namespace bm::launcher


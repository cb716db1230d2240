#include "launcher/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <set>

#include "common/platform/facilities.h"
#include "launcher/forwarder.h"
#include "launcher/front_door.h"

namespace bm::launcher {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto HEADER_TIME_LIMIT = std::chrono::seconds(15);
// Bodies go to the engine whole; it refuses more than 25 MiB itself.
constexpr std::uint64_t BODY_LIMIT = 32ull * 1024 * 1024;

bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

Listener listenFrom(int port, bool fallback) {
  asio::io_context io;
  auto attempt = [&](int p, boost::system::error_code& ec) -> std::optional<Listener> {
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(p));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::nullopt;
    platform::prepareListener(static_cast<std::uintptr_t>(acceptor.native_handle()));
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    int bound = acceptor.local_endpoint().port();
    return Listener{static_cast<std::uintptr_t>(acceptor.release()), bound};
  };
  boost::system::error_code ec;
  if (auto l = attempt(port, ec)) return *l;
  if (!fallback) throw std::system_error(ec);
  for (int p = port + 1; p <= port + 40 && p <= 65535; ++p)
    if (auto l = attempt(p, ec)) return *l;
  if (auto l = attempt(0, ec)) return *l;
  throw std::system_error(ec);
}

struct HttpServer::Impl {
  // A connection as the shutdown sees it; touched only on the connection's own strand.
  struct Connection {
    asio::any_io_executor strand;
    beast::tcp_stream* stream = nullptr;
    bool idle = false;
  };

  const FrontDoor& door;
  std::function<void(const std::string&)> onFailure;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::vector<std::thread> threads;
  std::set<std::shared_ptr<Connection>> connections;  // touched only on `registry`, as is the acceptor
  // Declared last so that it is destroyed first, with every coroutine frame that refers to the rest.
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> registry{io.get_executor()};
  tcp::acceptor acceptor{io};

  Impl(Listener listener, const FrontDoor& d, std::function<void(const std::string&)> f)
      : door(d), onFailure(std::move(f)) {
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.handle));
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<bool> answer(beast::tcp_stream& stream, Request& req, Upstream& upstream);
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple);
    if (stopping) co_return;
    if (ec) {
      if (!temporary(ec)) {
        onFailure(ec.message());
        co_return;
      }
      asio::steady_timer timer(io, backoff);
      co_await timer.async_wait(tuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::serve(tcp::socket socket) {
  ++active;
  auto conn = std::make_shared<Connection>();
  conn->strand = socket.get_executor();
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  asio::post(registry, [this, conn] { connections.insert(conn); });

  beast::flat_buffer buffer;
  Upstream upstream;
  try {
    while (!stopping) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(BODY_LIMIT);
      conn->idle = true;
      stream.expires_after(HEADER_TIME_LIMIT);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
      conn->idle = false;
      if (ec) break;
      stream.expires_never();
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, 11};
        std::tie(ec, n) = co_await bhttp::async_write(stream, go, tuple);
        if (ec) break;
      }
      if (!parser.is_done()) std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, tuple);
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          Response res = plainError(413, "Corps de requête trop volumineux");
          res.keep_alive(false);
          res.prepare_payload();
          co_await bhttp::async_write(stream, res, tuple);
        }
        break;
      }
      Request req = parser.release();
      if (!co_await answer(stream, req, upstream)) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const std::exception&) {
    // A broken connection ends here; the server goes on.
  }
  conn->stream = nullptr;
  asio::post(registry, [this, conn] { connections.erase(conn); });
  --active;
}

asio::awaitable<bool> HttpServer::Impl::answer(beast::tcp_stream& stream, Request& req, Upstream& upstream) {
  bool keepAlive = req.keep_alive() && !stopping;
  Answer answer;
  try {
    answer = door.handle(req);
  } catch (const std::exception&) {
    answer.response = plainError(500, "erreur interne du lanceur");
  }
  if (answer.forward) {
    boost::system::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    // Named, not a temporary: GCC mishandles temporaries that live across a co_await.
    const std::string clientIp = ec ? std::string() : remote.address().to_string();
    bool again = co_await answer.forward->relay(req, stream, clientIp, upstream);
    co_return again && !stopping;
  }
  Response& res = *answer.response;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  boost::system::error_code ec;
  std::size_t n;
  if (req.method() == bhttp::verb::head) {
    bhttp::response_serializer<bhttp::string_body> serializer{res};
    std::tie(ec, n) = co_await bhttp::async_write_header(stream, serializer, tuple);
  } else {
    std::tie(ec, n) = co_await bhttp::async_write(stream, res, tuple);
  }
  co_return !ec && keepAlive;
}

HttpServer::HttpServer(Listener listener, const FrontDoor& door, std::function<void(const std::string&)> onFailure)
    : impl_(std::make_unique<Impl>(listener, door, std::move(onFailure))) {}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void HttpServer::start(unsigned threads) {
  asio::co_spawn(impl_->registry, impl_->acceptLoop(), asio::detached);
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  s.stopping = true;
  asio::post(s.registry, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    for (const auto& conn : s.connections)
      asio::post(conn->strand, [conn] {
        boost::system::error_code ignored;
        if (conn->idle && conn->stream) conn->stream->socket().close(ignored);
      });
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  while (s.active > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace bm::launcher

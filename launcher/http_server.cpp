#include "launcher/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <set>

#include "common/platform/facilities.h"
#include "launcher/forwarder.h"
#include "launcher/front_door.h"

namespace bm::launcher {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto HEADER_TIME_LIMIT = std::chrono::seconds(15);
// A body comes over loopback: even the largest takes far less; a sender that stalls is cut off.
constexpr auto BODY_TIME_LIMIT = std::chrono::seconds(30);
// Bodies go to the engine whole; it refuses more than 28 MiB itself.
constexpr std::uint64_t BODY_LIMIT = 32ull * 1024 * 1024;

bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

Listener listenFrom(int port, bool fallback) {
  std::error_code ec;
  auto attempt = [&](int p) { return platform::listenOnLoopback(p, ec); };
  if (auto l = attempt(port)) return *l;
  if (!fallback) throw std::system_error(ec);
  for (int p = port + 1; p <= port + 40 && p <= 65535; ++p)
    if (auto l = attempt(p)) return *l;
  if (auto l = attempt(0)) return *l;
  throw std::system_error(ec);
}

struct HttpServer::Impl {
  // A connection as the sweeper and the shutdown see it.
  struct Connection {
    tcp::socket* socket = nullptr;
    bool idle = false;  // waiting for a request's line and headers
    bool body = false;  // reading a request's body
    std::chrono::steady_clock::time_point since;
  };
  // One loop per thread: a connection lives on one loop, so its steps never run at the same time,
  // and its loop's registry is touched only there.
  struct Loop {
    asio::io_context io{1};
    std::set<std::shared_ptr<Connection>> connections;
    asio::steady_timer sweeper{io};
    bool sweeping = false;
  };

  const FrontDoor& door;
  std::function<void(const std::string&)> onFailure;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::vector<std::thread> threads;
  size_t nextLoop = 0;  // on the first loop, as is the acceptor
  // Declared last so that they go first, with every coroutine frame that refers to the rest.
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;

  Impl(Listener listener, const FrontDoor& d, std::function<void(const std::string&)> f, unsigned threads)
      : door(d), onFailure(std::move(f)) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) loops.push_back(std::make_unique<Loop>());
    acceptor.emplace(loops[0]->io);
    acceptor->assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.handle));
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket, Loop& loop);
  asio::awaitable<void> sweep(Loop& loop);
  asio::awaitable<bool> answer(tcp::socket& socket, Request& req, const std::string& clientIp, Upstream& upstream);
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (!stopping) {
    Loop& loop = *loops[nextLoop++ % loops.size()];
    auto [ec, socket] = co_await acceptor->async_accept(loop.io, tuple);
    if (stopping) co_return;
    if (ec) {
      if (!temporary(ec)) {
        onFailure(ec.message());
        co_return;
      }
      asio::steady_timer timer(loops[0]->io, backoff);
      co_await timer.async_wait(tuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // Answers go out in pieces (head, then body): without this, small answers wait for delayed ACKs.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(loop.io, serve(std::move(socket), loop), asio::detached);
  }
}

// Once a second while a loop has connections: a request line and headers get 15 s to arrive, a
// body 30 s.
// One timer per loop rather than one per request keeps the common path free of timer calls.
asio::awaitable<void> HttpServer::Impl::sweep(Loop& loop) {
  loop.sweeping = true;
  while (!loop.connections.empty() && !stopping) {
    loop.sweeper.expires_after(std::chrono::seconds(1));
    co_await loop.sweeper.async_wait(tuple);
    auto now = std::chrono::steady_clock::now();
    for (const auto& conn : loop.connections) {
      boost::system::error_code ignored;
      if ((conn->idle && now - conn->since >= HEADER_TIME_LIMIT) || (conn->body && now - conn->since >= BODY_TIME_LIMIT))
        conn->socket->close(ignored);
    }
  }
  loop.sweeping = false;
}

asio::awaitable<void> HttpServer::Impl::serve(tcp::socket socket, Loop& loop) {
  ++active;
  auto conn = std::make_shared<Connection>();
  conn->socket = &socket;
  loop.connections.insert(conn);
  if (!loop.sweeping) asio::co_spawn(loop.io, sweep(loop), asio::detached);

  boost::system::error_code remoteError;
  auto remote = socket.remote_endpoint(remoteError);
  const std::string clientIp = remoteError ? std::string() : remote.address().to_string();
  beast::flat_buffer buffer;
  Upstream upstream;
  try {
    while (!stopping) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(BODY_LIMIT);
      conn->idle = true;
      conn->since = std::chrono::steady_clock::now();
      auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, tuple);
      conn->idle = false;
      if (ec) break;
      // Host, cookie and origin are tested before a byte of the body is read.
      if (auto refused = door.screen(parser.get())) {
        refused->keep_alive(false);
        refused->prepare_payload();
        co_await bhttp::async_write(socket, *refused, tuple);
        break;
      }
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, 11};
        std::tie(ec, n) = co_await bhttp::async_write(socket, go, tuple);
        if (ec) break;
      }
      if (!parser.is_done()) {
        conn->body = true;
        conn->since = std::chrono::steady_clock::now();
        std::tie(ec, n) = co_await bhttp::async_read(socket, buffer, parser, tuple);
        conn->body = false;
      }
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          Response res = plainError(413, "Corps de requête trop volumineux");
          res.keep_alive(false);
          res.prepare_payload();
          co_await bhttp::async_write(socket, res, tuple);
        }
        break;
      }
      Request req = parser.release();
      if (!co_await answer(socket, req, clientIp, upstream)) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const std::exception&) {
    // A broken connection ends here; the server goes on.
  }
  loop.connections.erase(conn);
  --active;
}

asio::awaitable<bool> HttpServer::Impl::answer(tcp::socket& stream, Request& req, const std::string& clientIp,
                                               Upstream& upstream) {
  bool keepAlive = req.keep_alive() && !stopping;
  Answer answer;
  try {
    answer = door.handle(req);
  } catch (const std::exception&) {
    answer.response = plainError(500, "erreur interne du lanceur");
  }
  if (answer.forward) {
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

HttpServer::HttpServer(Listener listener, const FrontDoor& door, std::function<void(const std::string&)> onFailure,
                       unsigned threads)
    : impl_(std::make_unique<Impl>(listener, door, std::move(onFailure), threads)) {}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  for (auto& loop : impl_->loops) loop->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void HttpServer::start() {
  asio::co_spawn(impl_->loops[0]->io, impl_->acceptLoop(), asio::detached);
  for (auto& loop : impl_->loops)
    impl_->threads.emplace_back([&io = loop->io] {
      // A loop without connections yet must wait for them rather than return.
      auto work = asio::make_work_guard(io);
      io.run();
    });
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  s.stopping = true;
  asio::post(s.loops[0]->io, [&s] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
  });
  for (auto& loop : s.loops)
    asio::post(loop->io, [&loop = *loop] {
      boost::system::error_code ignored;
      loop.sweeper.cancel();
      for (const auto& conn : loop.connections)
        if (conn->idle) conn->socket->close(ignored);
    });
  auto until = std::chrono::steady_clock::now() + deadline;
  while (s.active > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace bm::launcher

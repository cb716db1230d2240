/*
 * Serves HTTP on loopback only: listen binds the acceptor, and start launches acceptLoop, which
 * spawns one serve coroutine per connection. serve reads the head first and refuses, before
 * reading any body, a request whose Host is not this server or whose token is wrong. It then reads
 * the body, turns a JSON body into Request::body, passes the request to the router, and writes the
 * answer, looping while the client keeps the connection alive. Impl is shared by every coroutine
 * through shared_from_this, so it outlives Server. Its `open` list lets stop close every live
 * connection.
 */
#include "engine/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <list>
#include <optional>

#include "common/random.h"
#include "common/text.h"
#include "engine/core/log.h"

namespace bm::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Held by shared_ptr so that acceptLoop and each serve coroutine keep it alive while they are
// suspended, even after Server is destroyed.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Executor executor;
  const Router& router;
  const std::string token;
  // Filled by listen with the port actually bound, and compared against the Host header in
  // refusal.
  std::string hosts[2];  // 127.0.0.1:<port> and localhost:<port>, once listening
  tcp::acceptor acceptor;
  // Points to stream objects living in serve coroutine frames. serve registers its stream here and
  // unregisters it on every exit, so stop can close them.
  std::list<beast::tcp_stream*> open;
  bool stopped = false;

  Impl(Executor ex, const Router& r, std::string t) : executor(ex), router(r), token(std::move(t)), acceptor(ex) {}

  Task<> acceptLoop();
  // The refusal for a request that is not from the launcher, judged on its head alone.
  std::optional<Response> refusal(const bhttp::request<bhttp::string_body>& head) const;
  Task<> serve(tcp::socket socket);
};

namespace {

// Compares only the media type before ';', trimmed and case-insensitive. For example,
// "Application/JSON ; charset=utf-8" counts as JSON.
bool isJson(std::string_view contentType) {
  auto semi = contentType.find(';');
  return iequalsAscii(trimView(contentType.substr(0, semi)), "application/json");
}

// Answers built here are always HTTP/1.1 and always close the connection.
bhttp::response<bhttp::string_body> plain(unsigned status, std::string text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Closing at once while the client still sends its body resets the connection before it reads
// our answer; read and drop what it sends for a bounded while first.
Task<> drainAndClose(beast::tcp_stream& stream) {
  // Shutting down the send side first marks the end of our answer. Reading then goes on until an
  // error or end of stream, 5 seconds, or 64 MiB drained, whichever comes first, before the socket
  // is closed.
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(5));
  std::array<char, 65536> sink;
  std::size_t drained = 0;
  while (drained < 64 * 1024 * 1024) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

// An empty contentType (as from noContent) writes no Content-Type. set replaces any earlier field
// of the same name, and prepare_payload fills in Content-Length from the body.
bhttp::response<bhttp::string_body> toBeast(Response answer, unsigned version, bool keepAlive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), version};
  if (!answer.contentType.empty()) res.set(bhttp::field::content_type, answer.contentType);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.body() = std::move(answer.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// The method is upper-cased to match the router's method strings. The path stays percent-encoded
// because splitPath decodes it at match time. Only the first value of a repeated query name is
// kept, and a name without '=' gets an empty value. A target that is not origin-form keeps
// everything before '?' as its path and gets no query.
Request toRequest(const bhttp::request<bhttp::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  for (char& c : r.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto target = boost::urls::parse_origin_form(req.target());
  if (target) {
    r.path = std::string(target->encoded_path());
    for (auto param : target->params()) {
      std::string key = toValidUtf8(param.key);
      if (!r.query.contains(key)) r.query.emplace(key, toValidUtf8(param.has_value ? param.value : ""));
    }
  } else {
    std::string_view t = req.target();
    r.path = std::string(t.substr(0, t.find('?')));
  }
  // Header names are lowered here so that Request::header can compare them exactly.
  for (const auto& field : req) r.headers.emplace_back(toLowerAscii(field.name_string()), std::string(field.value()));
  return r;
}

}  // namespace

Server::Server(Executor executor, const Router& router, std::string token)
    : impl_(std::make_shared<Impl>(executor, router, std::move(token))) {}

// Stops accepting and closes connections. Coroutines still running keep Impl alive until they
// return.
Server::~Server() { stop(); }

// Binds loopback only. With port 0 the system picks a free port, and hosts records that real port.
std::uint16_t Server::listen(std::uint16_t port) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  std::uint16_t bound = impl_->acceptor.local_endpoint().port();
  impl_->hosts[0] = "127.0.0.1:" + std::to_string(bound);
  impl_->hosts[1] = "localhost:" + std::to_string(bound);
  return bound;
}

// Call after listen: acceptLoop accepts on the acceptor that listen opened.
void Server::start() { spawn(impl_->executor, impl_->acceptLoop()); }

// The stopped flag makes a second call do nothing. Closing the acceptor aborts the pending accept,
// and closing each socket makes pending reads and writes in serve fail so those coroutines end.
void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto* stream : impl_->open) stream->socket().close(ec);
}

// Host is checked before the token, so a wrong Host answers 403 even with a right token. An empty
// configured token refuses every request with 401. The token is compared in constant time.
std::optional<Response> Server::Impl::refusal(const bhttp::request<bhttp::string_body>& head) const {
  // Another Host is a page that reached this port under a name of its own (DNS rebinding).
  std::string_view host = head[bhttp::field::host];
  if (host != hosts[0] && host != hosts[1])
    return Response::json(json::object{{"error", "Hôte refusé"}}, 403);
  auto given = head.find(TOKEN_HEADER);
  if (given == head.end() || token.empty() || !constantTimeEquals(given->value(), token))
    return Response::json(json::object{{"error", "Accès refusé : ce service ne répond qu'à BrindlemarkMail"}}, 401);
  return std::nullopt;
}

// self keeps Impl alive across each suspended accept.
Task<> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) co_return;
      continue;  // a failed accept (descriptor limit, reset) must not end the server
    }
    // Each connection runs on its own, so a slow client never holds up the next accept.
    spawn(executor, serve(std::move(socket)));
  }
}

// self keeps Impl, and so router and open, alive for as long as this connection runs.
Task<> Server::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  auto registration = open.insert(open.end(), &stream);
  // The destructor runs on every exit from serve, exceptions included, so `open` never keeps a
  // pointer to a destroyed stream.
  struct Unregister {
    std::list<beast::tcp_stream*>& list;
    std::list<beast::tcp_stream*>::iterator it;
    ~Unregister() { list.erase(it); }
  } unregister{open, registration};

  beast::flat_buffer buffer;
  // A request that could not be read: too large, or not HTTP. Answers once when it should, then closes.
  auto unreadable = [&](boost::system::error_code ec) -> Task<> {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted || stopped) co_return;
    if (ec == asio::error::timed_out || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == bhttp::error::partial_message)
      co_return;
    auto res = ec == bhttp::error::body_limit ? plain(413, "Corps de requête trop volumineux")
                                               : plain(400, "Requête invalide");
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_await drainAndClose(stream);
  };
  while (!stopped) {
    // A new parser is made for each request because a parser serves a single message. The buffer
    // lives across the loop so that bytes already read for a pipelined next request are kept.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    // One 2-minute deadline covers reading both the head and the body of a request.
    stream.expires_after(std::chrono::minutes(2));
    // The head is judged before any body is read: a stranger's body is never taken in.
    auto [ec, bytes] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return co_await unreadable(ec);
    // A refused request is answered, marked as not keep-alive, and then drained, so its body is
    // never parsed.
    if (auto refused = refusal(parser.get())) {
      auto res = toBeast(std::move(*refused), parser.get().version(), false);
      co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      co_await drainAndClose(stream);
      co_return;
    }
    // The parser is already done after the head when the request carries no body.
    if (!parser.is_done()) {
      std::tie(ec, bytes) = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return co_await unreadable(ec);
    }
    // The timer is lifted while the handler runs so a long handler is not cut off. It is set again
    // before the write.
    stream.expires_never();
    auto& req = parser.get();
    Request request = toRequest(req);

    bool keepAlive = req.keep_alive();
    // Only a non-empty body declared as JSON is parsed, and it must be an object or an array.
    // Otherwise Request::body stays an empty object, and a body of any other type is never passed
    // on.
    if (!req.body().empty() && isJson(request.header("content-type"))) {
      boost::system::error_code jec;
      json::value body = json::parse(req.body(), jec);
      if (jec || !(body.is_object() || body.is_array())) {
        auto res = plain(400, "Corps JSON invalide");
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        // Returning ends serve, and the stream closes when the frame is destroyed.
        co_return;
      }
      request.body = std::move(body);
    }
    // Frees up to BODY_LIMIT bytes of raw body before the handler runs, since the parsed JSON is
    // all that is kept.
    req.body().clear();
    req.body().shrink_to_fit();

    Response answer;
    // OPTIONS under /api/mail answers 204 without reaching the router. It has already passed the
    // Host and token checks.
    if (request.method == "OPTIONS" && (request.path == "/api/mail" || request.path.starts_with("/api/mail/"))) {
      answer = Response::noContent();
    } else {
      answer = co_await router.handle(request);
    }
    // After stop the socket is closed, so no write is attempted.
    if (stopped) co_return;

    auto res = toBeast(std::move(answer), req.version(), keepAlive);
    stream.expires_after(std::chrono::minutes(2));
    auto [wec, written] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    // With keep-alive the loop reads the next request on the same stream and buffer.
    if (wec || !keepAlive) co_return;
  }
}

}  // namespace bm::http

/*
 * Serves scripted HTTP or HTTPS replies on a loopback port for tests. One io_context runs on a
 * thread started by the constructor, and the accept coroutine spawns one connection coroutine per
 * client. Each connection optionally does the TLS handshake, reads one request, records it and
 * asks the handler for a reply, then writes that reply whole or in timed chunks. The handler and
 * the recorded requests share one mutex with setHandler() and requests().
 */
#include "support/fake_http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  // Guards handler and requests, which both the io thread and the test's thread touch.
  mutable std::mutex mutex;
  Handler handler;
  std::vector<FakeRequest> requests;
  std::thread thread;

  // The handler runs under the lock, so it must not call requests() or setHandler(), which take
  // the same non-recursive mutex.
  FakeReply answer(FakeRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return handler(request);
  }

  // Each connection handles one request and ends when this returns; no loop reads a second
  // request. Bodies up to 64 MiB are accepted.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& req = parser.get();
    FakeRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Header names are lowercased so tests look them up as, for example, content-type; a
      // repeated header keeps only its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(f.value());
    }
    seen.body = req.body();
    FakeReply reply = answer(std::move(seen));

    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The delay runs before any byte of the reply is sent.
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (reply.chunks.empty()) {
      // An HTTP/1.1 reply whose Content-Length comes from prepare_payload. Entries in
      // reply.headers are set after the content type and can replace it.
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.contentType);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      co_return;
    }
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.contentType);
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    // Chunked mode sends the header first, then each chunk, waiting the gap before every chunk
    // including the first.
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(stream, sr, asio::use_awaitable);
    for (const auto& chunk : reply.chunks) {
      if (reply.gap.count() > 0) {
        timer.expires_after(reply.gap);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), asio::use_awaitable);
    }
    // cutShort leaves out the final zero-length chunk, so the client sees the stream close before
    // the body's terminator.
    if (reply.cutShort) co_return;
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
    } else {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      co_await serve(stream);
      boost::system::error_code ignored;
      // Closes the TCP socket right after the reply, without a TLS close_notify.
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
  }

  asio::awaitable<void> accept() {
    while (true) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // A client that gives up (time limits, bad certificates) only ends its own connection.
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler, const TlsIdentity* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certificatePem));
    impl_->tls->use_private_key(asio::buffer(tls->privateKeyPem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port. The acceptor listens before the constructor
  // returns, so port() and url() are valid at once.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  // The thread runs the context until the destructor stops it.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping the context abandons any pending connections, and join waits for the thread to leave
// run().
FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Runs openssl through the shell to make a P-256 self-signed certificate valid for 2 days. name
// and altName go in unquoted, so they must hold no spaces or shell characters; altName looks like
// DNS:localhost,IP:127.0.0.1. Returns the certificate text, then the key text.
TlsIdentity makeSelfSigned(const std::string& folder, const std::string& name, const std::string& altName) {
  std::string key = folder + "/" + name + ".key";
  std::string cert = folder + "/" + name + ".pem";
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                        name + " -addext subjectAltName=" + altName + " -keyout '" + key + "' -out '" + cert +
                        "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req a échoué");
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return {slurp(cert), slurp(key)};
}

}  // namespace bm::test

/*
 * Implements Transport with Boost.Asio and OpenSSL. Transport holds a shared Impl that owns the
 * TLS stream over its TCP socket, a resolver and a watchdog timer. connect spawns the watch
 * coroutine, which keeps its own reference to Impl and closes the socket when the nearest of three
 * per-slot deadlines has passed. Each operation arms its slot, awaits, then disarms it; on error
 * it calls fail, which shuts the connection and turns the cause into a NetworkError. Reads and
 * writes go through the TLS layer only after a handshake has succeeded, either in connect or in
 * startTls.
 */
#include "engine/mail/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/platform/tls_trust.h"
#include "common/text.h"

namespace bm::mail {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Test runs point server names at their loopback servers: BM_TEST_MAIL_HOSTS holds
// "<host>:<port>=<address>:<port>" pairs separated by ";". Read here and nowhere else.
std::pair<std::string, std::string> mappedAddress(const std::string& host, unsigned short port) {
  const char* env = std::getenv("BM_TEST_MAIL_HOSTS");
  std::string wanted = toLowerAscii(host) + ":" + std::to_string(port);
  if (env) {
    for (const auto& pair : split(env, ';')) {
      auto eq = pair.find('=');
      // The last colon marks the target port, so the address part may itself contain colons. A
      // pair whose last colon comes before '=' has no target port and is skipped.
      auto colon = pair.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) continue;
      if (toLowerAscii(trim(pair.substr(0, eq))) == wanted)
        return {trim(pair.substr(eq + 1, colon - eq - 1)), pair.substr(colon + 1)};
    }
  }
  return {host, std::to_string(port)};
}

// Resolution, refusal, reset and reachability errors get the codes that kind() knows. TLS errors
// carry the library's message, or a French text when certificate verification failed. Other errors
// carry the system message. These last two cases leave the code empty.
NetworkError networkError(const boost::system::error_code& ec, const std::string& host) {
  namespace error = asio::error;
  if (ec == error::host_not_found || ec == error::host_not_found_try_again || ec == error::no_data)
    return {"serveur introuvable (" + host + ")", "ENOTFOUND"};
  if (ec == error::connection_refused) return {"connexion refusée par " + host, "ECONNREFUSED"};
  if (ec == error::connection_reset || ec == error::broken_pipe || ec == error::eof ||
      ec == ssl::error::stream_truncated)
    return {"connexion fermée par " + host, "ECONNRESET"};
  if (ec == error::network_unreachable || ec == error::host_unreachable)
    return {"réseau injoignable (" + host + ")", "ENETUNREACH"};
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string reason = ec.message();
    // For the SSL category, ec.value() holds a packed OpenSSL error, and ERR_GET_REASON extracts
    // its reason.
    if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      reason = "certificat du serveur refusé";
    return {"TLS : " + reason + " (" + host + ")", ""};
  }
  return {ec.message() + " (" + host + ")", ""};
}

}  // namespace

// A linear lookup in the five-entry table. An unknown or empty code falls back to the full
// message, which names the host.
std::string NetworkError::kind() const {
  static const std::pair<std::string_view, const char*> KINDS[] = {
      {"ENOTFOUND", "serveur introuvable"},  {"ECONNREFUSED", "connexion refusée"}, {"ETIMEDOUT", "délai dépassé"},
      {"ECONNRESET", "connexion fermée"},    {"ENETUNREACH", "réseau injoignable"},
  };
  for (const auto& [name, words] : KINDS)
    if (code == name) return words;
  return what();
}

// Held through a shared_ptr because the watch coroutine keeps its own copy, so the timer and
// socket it touches outlive the Transport object.
struct Transport::Impl {
  explicit Impl(Executor executor)
      : context(ssl::context::tls_client), stream(executor, context), resolver(executor), watchdog(executor) {}

  ssl::context context;
  ssl::stream<tcp::socket> stream;
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  // One deadline per kind of operation, so a write (DONE during IDLE) never moves the deadline of
  // the read waiting beside it.
  enum Slot { CONNECT, READ, WRITE, SLOTS };
  // A value of max means the slot is not armed. With all three unarmed, the watchdog sleeps until
  // arm or shut cancels its wait.
  std::array<Clock::time_point, SLOTS> deadlines{Clock::time_point::max(), Clock::time_point::max(),
                                                 Clock::time_point::max()};
  bool timedOut = false;
  bool closed = false;
  bool tls = false;
  bool isLoopback = false;
  std::string host;
  std::string verifyError;

  Clock::time_point nearest() const { return *std::min_element(deadlines.begin(), deadlines.end()); }

  // Cancelling the wait wakes watch, which reads nearest() again and sleeps until the new, earlier
  // deadline.
  void arm(Slot slot, std::chrono::milliseconds timeout) {
    deadlines[slot] = Clock::now() + timeout;
    // Wake the watchdog when it sleeps past the new deadline.
    if (watchdog.expiry() > deadlines[slot]) watchdog.cancel();
  }
  // This does not wake the watchdog. It may still wake at the old deadline, find that nothing has
  // expired, and sleep again.
  void disarm(Slot slot) { deadlines[slot] = Clock::time_point::max(); }

  // closed is set first so that watch leaves its loop once its cancelled wait returns. Closing the
  // socket aborts pending operations, and any error from close is ignored.
  void shut() {
    closed = true;
    boost::system::error_code ignored;
    resolver.cancel();
    stream.next_layer().close(ignored);
    watchdog.cancel();
  }

  // Closes the socket when an operation outlives its deadline, which fails every pending operation.
  static Task<> watch(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      self->watchdog.expires_at(self->nearest());
      boost::system::error_code ec;
      co_await self->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed) break;
      // The wait also ends when arm cancels it, so expiry is judged by the clock rather than by
      // ec.
      if (Clock::now() >= self->nearest()) {
        // timedOut is set before the socket closes, so the aborted operation's fail reports a
        // timeout rather than the abort error. All deadlines are cleared, and closed stays false
        // until fail calls shut.
        self->timedOut = true;
        self->deadlines.fill(Clock::time_point::max());
        boost::system::error_code ignored;
        self->resolver.cancel();
        self->stream.next_layer().close(ignored);
      }
    }
  }

  // A failed connection is never used again: it is marked closed before the error travels.
  [[noreturn]] void fail(const boost::system::error_code& ec) {
    // The order of checks decides the message: a timeout wins over a certificate rejection, which
    // wins over the raw error code.
    shut();
    if (timedOut) throw NetworkError("délai dépassé (" + host + ")", "ETIMEDOUT");
    if (!verifyError.empty()) throw NetworkError("TLS : certificat refusé, " + verifyError + " (" + host + ")", "");
    throw networkError(ec, host);
  }

  // Serves both TLS from the first byte and STARTTLS on the same stream. Verification requires a
  // chain to the system roots and a certificate matching the host set by connect.
  Task<> handshake(std::chrono::milliseconds timeout) {
    SSL* ssl = stream.native_handle();
    platform::trustSystemRoots(context);
    context.set_verify_mode(ssl::verify_peer);
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    stream.set_verify_mode(ssl::verify_peer);
    // The callback runs for each certificate in the chain, and only the first rejection is kept.
    // If the store reports X509_V_OK but host_name_verification failed, the chain passed and the
    // name did not match.
    stream.set_verify_callback([this](bool preverified, ssl::verify_context& ctx) {
      bool ok = ssl::host_name_verification(host)(preverified, ctx);
      if (!ok && verifyError.empty()) {
        int err = X509_STORE_CTX_get_error(ctx.native_handle());
        verifyError = err == X509_V_OK ? "nom d'hôte différent" : X509_verify_cert_error_string(err);
      }
      return ok;
    });
    // Server name indication, except for literal addresses.
    boost::system::error_code addressError;
    // If host parses as an IP address, no server name indication is sent.
    asio::ip::make_address(host, addressError);
    if (addressError) SSL_set_tlsext_host_name(ssl, host.c_str());
    // The handshake uses the CONNECT slot, with a fresh timeout of its own.
    arm(CONNECT, timeout);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    disarm(CONNECT);
    if (ec) fail(ec);
    // readSome and write switch to the TLS layer only from this point.
    tls = true;
  }
};

Transport::Transport(Executor executor) : impl_(std::make_shared<Impl>(executor)) {}

// shut cancels the watchdog and sets closed, so the watch coroutine exits.
Transport::~Transport() { impl_->shut(); }

Task<> Transport::connect(std::string host, unsigned short port, bool tls, std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  s.host = host;
  // The watcher starts before resolution, so the CONNECT deadline covers DNS as well as the TCP
  // connect. On expiry it also cancels the resolver.
  spawn(s.stream.get_executor(), Impl::watch(impl_));
  auto [address, service] = mappedAddress(host, port);
  s.arm(Impl::CONNECT, timeout);
  boost::system::error_code ec;
  auto endpoints = co_await s.resolver.async_resolve(address, service, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    auto endpoint = co_await asio::async_connect(s.stream.next_layer(), endpoints,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) s.isLoopback = endpoint.address().is_loopback();
  }
  s.disarm(Impl::CONNECT);
  if (ec) s.fail(ec);
  // Disabling Nagle's algorithm lets short command lines leave at once.
  s.stream.next_layer().set_option(tcp::no_delay(true));
  if (tls) co_await s.handshake(timeout);
}

Task<> Transport::startTls(std::chrono::milliseconds timeout) { co_await impl_->handshake(timeout); }

Task<size_t> Transport::readSome(char* data, size_t size, std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  // A connection already shut by fail, close or the watchdog's aftermath is refused before any
  // deadline is armed.
  if (s.closed) throw NetworkError("connexion fermée (" + s.host + ")", "ECONNRESET");
  s.arm(Impl::READ, timeout);
  boost::system::error_code ec;
  size_t n;
  if (s.tls)
    n = co_await s.stream.async_read_some(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  else
    n = co_await s.stream.next_layer().async_read_some(asio::buffer(data, size),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  // The slot is disarmed before the error is handled, so a failed read leaves no live deadline
  // behind.
  s.disarm(Impl::READ);
  if (ec) s.fail(ec);
  co_return n;
}

// async_write completes only once all of data has been sent, and the whole transfer runs under one
// WRITE deadline.
Task<> Transport::write(std::string_view data, std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  if (s.closed) throw NetworkError("connexion fermée (" + s.host + ")", "ECONNRESET");
  s.arm(Impl::WRITE, timeout);
  boost::system::error_code ec;
  if (s.tls)
    co_await asio::async_write(s.stream, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await asio::async_write(s.stream.next_layer(), asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  s.disarm(Impl::WRITE);
  if (ec) s.fail(ec);
}

void Transport::close() { impl_->shut(); }
bool Transport::secure() const { return impl_->tls; }
// is_open also catches the watchdog's close after a timeout, which leaves closed false until an
// operation fails.
bool Transport::open() const { return !impl_->closed && impl_->stream.next_layer().is_open(); }

// Peeks one byte in non-blocking mode, then restores the previous mode. Waiting data, or a
// would-block result, means the peer is still there. End of stream or any other error means it is
// gone, and the connection is shut. The peek reads the raw TCP socket, so a pending TLS record
// counts as data.
bool Transport::peerGone() {
  auto& s = *impl_;
  if (!open()) return true;
  // A peek that must not wait: nothing to read means the peer is still there.
  auto& socket = s.stream.next_layer();
  boost::system::error_code ec, ignored;
  const bool wasNonBlocking = socket.non_blocking();
  socket.non_blocking(true, ignored);
  char byte;
  std::size_t n = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  socket.non_blocking(wasNonBlocking, ignored);
  if ((!ec && n > 0) || ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
    return false;
  s.shut();
  return true;
}
bool Transport::loopback() const { return impl_->isLoopback; }
const std::string& Transport::host() const { return impl_->host; }

}  // namespace bm::mail

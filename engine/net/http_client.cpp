/*
 * Sends one HTTP or HTTPS request per call. fetch parses the URL into a Target. An Exchange then
 * resolves the host or takes the pinned addresses, connects, and runs the TLS handshake with the
 * certificate checked against the URL's host or address. It then writes the request and reads the
 * answer through a parser loop. A Watchdog timer covering all these steps cancels the resolver and
 * closes the socket when the limit passes, and fail reports the broken step as HttpTimeout.
 * Exchange holds the caller's HttpRequest by reference, so the request must outlive run.
 */
#include "engine/net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/platform/tls_trust.h"
#include "common/text.h"

namespace bm::net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;
  std::string hostField;  // the Host header
  std::string path;       // path and query
  bool ipHost = false;
};

Target parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::runtime_error("adresse invalide : " + std::string(url));
  const auto& u = *parsed;
  Target t;
  std::string scheme = toLowerAscii(u.scheme());
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") throw std::runtime_error("adresse invalide (ni http ni https) : " + std::string(url));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); t.ipHost = true; break;
    case boost::urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); t.ipHost = true; break;
    case boost::urls::host_type::name: t.host = u.host_name(); break;
    default: throw std::runtime_error("adresse invalide : " + std::string(url));
  }
  if (t.host.empty()) throw std::runtime_error("adresse invalide : " + std::string(url));
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.hostField = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// One context for the whole process, built on first use; the name to check is set per connection
// in run.
ssl::context& tlsContext() {
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    platform::trustSystemRoots(c);
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return context;
}

// Closes the connection when the time limit passes; re-armed before every step for an inactivity limit.
class Watchdog {
 public:
  Watchdog(Executor executor, std::chrono::milliseconds limit, std::function<void()> onExpire)
      : timer_(executor), limit_(limit), onExpire_(std::move(onExpire)) {}

  void arm() {
    timer_.expires_after(limit_);
    timer_.async_wait([this](error_code ec) {
      // A cancelled wait (re-arming, or the request ending) is not an expiry.
      if (ec || timer_.expiry() > std::chrono::steady_clock::now()) return;
      expired_ = true;
      onExpire_();
    });
  }
  bool expired() const { return expired_; }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::function<void()> onExpire_;
  bool expired_ = false;
};

class Exchange {
 public:
  Exchange(Executor executor, HttpRequest& request, Target target)
      : request_(request),
        target_(std::move(target)),
        resolver_(executor),
        socket_(executor),
        watchdog_(executor, request.timeout, [this] {
          resolver_.cancel();
          error_code ignored;
          socket_.close(ignored);
        }) {}

  Task<HttpResponse> run() {
    // With the whole-request limit the watchdog is armed once here and runs through every step.
    // With inactivity it is re-armed before the handshake, the write and each read, so this first
    // arming covers resolving and connecting together.
    const bool eachStep = request_.limit == TimeLimit::inactivity;
    watchdog_.arm();
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    // Pinned addresses skip the resolver, so no second lookup can return addresses other than
    // those the caller checked.
    if (request_.pinned) {
      for (const auto& address : request_.pinned->addresses)
        endpoints.emplace_back(asio::ip::make_address(address), request_.pinned->port);
    } else {
      auto resolved = co_await resolver_.async_resolve(target_.host, target_.port,
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) fail(ec, "nom introuvable");
      for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    }
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(ec, "connexion impossible");

    bhttp::request<bhttp::string_body> req;
    req.method_string(request_.method);
    req.target(target_.path);
    req.version(11);
    req.set(bhttp::field::host, target_.hostField);
    req.set(bhttp::field::user_agent, "BrindlemarkMail/1.0");
    req.set(bhttp::field::connection, "close");
    // These are set after the defaults, and set replaces a field of the same name, so the caller's
    // headers win over Host, User-Agent and Connection.
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    if (!request_.body.empty()) {
      req.body() = std::move(request_.body);
      req.prepare_payload();
    }

    if (!target_.tls) co_return co_await talk(socket_, req, eachStep);

    // The TLS stream wraps a reference to socket_, so the watchdog closing that socket also breaks
    // a handshake or read in progress.
    ssl::stream<tcp::socket&> tls(socket_, tlsContext());
    // The certificate must name the host: SNI and verification by name, or by address.
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address host is matched against the certificate's IP entries and sends no SNI. A name
    // allows a wildcard only as a whole leftmost label.
    if (target_.ipHost) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
      SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str());
    }
    if (eachStep) watchdog_.arm();
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(ec, "échec de la connexion sécurisée");
    co_return co_await talk(tls, req, eachStep);
  }

 private:
  template <typename Stream>
  Task<HttpResponse> talk(Stream& stream, bhttp::request<bhttp::string_body>& req, bool eachStep) {
    error_code ec;
    if (eachStep) watchdog_.arm();
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(ec, "envoi impossible");

    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // When cutting, the parser's own limit is lifted and the loop cuts instead. Otherwise the
    // parser fails with body_limit past maxBodyBytes, reported as too large.
    if (request_.truncateBody)
      parser.body_limit(boost::none);
    else
      parser.body_limit(request_.maxBodyBytes);
    beast::flat_buffer buffer;
    bool headSeen = false;
    while (!parser.is_done()) {
      // Checked before each read, so the body may overshoot by one read before being cut back.
      // With a limit of 800000, 812000 bytes become 800000 and nothing more is read.
      if (request_.truncateBody && parser.get().body().size() >= request_.maxBodyBytes) {
        parser.get().body().resize(request_.maxBodyBytes);
        break;
      }
      if (eachStep) watchdog_.arm();
      co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A server that closes a TLS connection without notice ends a body that runs to the end.
      if (ec == ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) {
        ec = {};
        parser.put_eof(ec);
      }
      if (ec == bhttp::error::body_limit) throw std::runtime_error(target_.host + " : réponse trop volumineuse");
      if (ec) fail(ec, "réponse illisible");
      // Called once, on the first pass where the head is complete; the length is the
      // Content-Length when one was sent.
      if (request_.onHead && parser.is_header_done() && !headSeen) {
        headSeen = true;
        auto length = parser.content_length();
        request_.onHead(parser.get().result_int(), length ? std::optional<std::uint64_t>(*length) : std::nullopt);
      }
      // Each piece is handed over and then cleared, so with onBody set the returned response's
      // body ends up empty.
      if (request_.onBody && !parser.get().body().empty()) {
        request_.onBody(parser.get().body());
        parser.get().body().clear();
      }
    }

    auto& message = parser.get();
    HttpResponse response;
    response.status = message.result_int();
    // Names are lower-cased so header() can match them exactly; repeated fields stay in arrival
    // order.
    for (const auto& field : message)
      response.headers.emplace_back(toLowerAscii(field.name_string()), std::string(field.value()));
    response.body = std::move(message.body());
    co_return response;
  }

  // The expiry test comes first: closing the socket makes the pending step fail with an error code
  // of its own, which would otherwise read as a network failure.
  [[noreturn]] void fail(const error_code& ec, std::string_view what) const {
    std::string where = target_.host + ":" + target_.port;
    if (watchdog_.expired()) throw HttpTimeout(where + " : délai dépassé");
    std::string text = where + " : " + std::string(what) + " (" + ec.message() + ")";
    if (ec == asio::error::connection_refused) throw HttpRefused(text);
    throw std::runtime_error(text);
  }

  HttpRequest& request_;
  Target target_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  Watchdog watchdog_;
};

}  // namespace

json::object HttpResponse::bodyObject() const {
  try {
    json::value parsed = parseJson(body);
    if (parsed.is_object()) return std::move(parsed.get_object());
  } catch (const std::exception&) {
    // not JSON
  }
  return {};
}

// Linear search returning the first field of that name, or an empty view when there is none; the
// caller must give the name in lower case.
std::string_view HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return {};
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return iequalsAscii(host, "localhost");
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return address.to_v6().to_bytes()[12] == 127;  // ::ffff:127.x.y.z
  return address.is_loopback();
}

// The request lives in this coroutine's frame for the whole exchange, which keeps the reference
// held by Exchange valid.
Task<HttpResponse> fetch(HttpRequest request) {
  Target target = parseTarget(request.url);
  Exchange exchange(co_await asio::this_coro::executor, request, std::move(target));
  co_return co_await exchange.run();
}

}  // namespace bm::net

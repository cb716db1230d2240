/*
 * Decides whether a URL may be fetched, and fetches it with that decision pinned. assertPublicUrl
 * accepts only http or https on ports 80 or 443 with no userinfo. It resolves a host name under a
 * timeout and refuses the target if any of its addresses lies in a non-public IPv4 or IPv6 range.
 * GuardedHttp::request repeats that check on every redirect hop, up to limits_.maxRequests, and
 * keeps a cookie jar per origin. A route installed by setTestRoute can answer for a host before
 * any DNS lookup.
 */
#include "engine/net/address_guard.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/text.h"
#include "engine/net/http_client.h"

namespace bm::net {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// base is the first address of the range as a 32-bit integer in network order, and bits is the
// prefix length.
struct Net4 {
  std::uint32_t base;
  int bits;
};

// v4(192, 168, 0, 0) gives 0xC0A80000.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Every IPv4 range that is not the public internet.
constexpr std::array<Net4, 15> NON_PUBLIC_V4 = {{
    {v4(0, 0, 0, 0), 8},        // "this network", unspecified
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
}};

bool privateV4(std::uint32_t ip) {
  for (const auto& net : NON_PUBLIC_V4)
    if ((ip >> (32 - net.bits)) == (net.base >> (32 - net.bits))) return true;
  return false;
}

// Reads the four bytes from `at` as a big-endian IPv4 address.
std::uint32_t v4At(const address_v6::bytes_type& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

// Compares the leading bytes of b with prefix, which must not be longer than 16.
bool startsWithBytes(const address_v6::bytes_type& b, std::initializer_list<unsigned> prefix) {
  std::size_t i = 0;
  for (unsigned byte : prefix)
    if (b[i++] != byte) return false;
  return true;
}

// Only global unicast (2000::/3) is public, less the special blocks inside it; NAT64 and 6to4
// addresses are as public as the IPv4 address they carry. Mapped and compatible forms fall
// outside 2000::/3 and are refused whatever they carry.
bool privateV6(const address_v6& ip) {
  auto b = ip.to_bytes();
  if (startsWithBytes(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))  // NAT64 64:ff9b::/96
    return privateV4(v4At(b, 12));
  // Requires the top three bits to be 001. Loopback ::1, link-local fe80::/10, unique-local
  // fc00::/7, multicast ff00::/8 and ::ffff:0:0/96 all fail this test.
  if ((b[0] & 0xe0) != 0x20) return true;                                        // not 2000::/3
  // Covers 2001:0000:: through 2001:01ff:ffff:....
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return true;                  // 2001::/23: Teredo, benchmarking...
  if (startsWithBytes(b, {0x20, 0x01, 0x0d, 0xb8})) return true;                 // documentation 2001:db8::/32
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return true;           // documentation 3fff::/20
  if (startsWithBytes(b, {0x20, 0x02})) return privateV4(v4At(b, 2));           // 6to4 2002::/16
  return false;
}

// A function-local static, so assertPublicUrl and setTestRoute share one route from first use
// onward.
TestRoute& testRoute() {
  static TestRoute route;
  return route;
}

std::string originOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::string(url);
  std::string port(u->port());
  if (port.empty()) port = toLowerAscii(u->scheme()) == "https" ? "443" : "80";
  return toLowerAscii(u->host()) + ":" + port;
}

}  // namespace

void setTestRoute(TestRoute route) { testRoute() = std::move(route); }

bool isPrivateIp(std::string_view ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(ip), ec);
  // A string that is not an IP address counts as private, so callers refuse it.
  if (ec) return true;
  if (address.is_v4()) return privateV4(address.to_v4().to_uint());
  return privateV6(address.to_v6());
}

Task<PublicTarget> assertPublicUrl(std::string url, std::chrono::milliseconds timeout) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) throw std::runtime_error("URL invalide");
  const auto& u = *parsed;
  std::string scheme = toLowerAscii(u.scheme());
  if (scheme != "http" && scheme != "https") throw std::runtime_error("Protocole refusé");
  if (u.has_userinfo()) throw std::runtime_error("Identifiants dans l'adresse refusés");
  unsigned short port = scheme == "https" ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    if (u.port() != "80" && u.port() != "443") throw std::runtime_error("Port refusé (seuls 80 et 443 sont permis)");
    port = u.port_number();
  }

  PublicTarget target;
  switch (u.host_type()) {
    // IP literals are written in their parsed form and names are lower-cased. IPvFuture and other
    // host kinds reach the default and are refused.
    case boost::urls::host_type::ipv4: target.host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: target.host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::name: target.host = toLowerAscii(u.host_name()); break;
    default: throw std::runtime_error("URL invalide");
  }
  if (target.host.empty()) throw std::runtime_error("URL invalide");

  if (testRoute())
    if (auto routed = testRoute()(target.host, port)) {
      routed->url = std::move(url);
      co_return *routed;
    }
  target.port = port;
  if (u.host_type() != boost::urls::host_type::name) {
    // An IP literal is checked as it stands, with no DNS lookup.
    target.addresses.push_back(target.host);
  } else {
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<boost::asio::ip::tcp::resolver>(executor);
    // A name server that never answers must not hold the attempt past its limit. The timer only
    // reaches the resolver while this frame still owns it.
    asio::steady_timer limit(executor, timeout);
    bool expired = false;
    // On expiry the handler cancels the resolver, so async_resolve completes with an error.
    // expired tells that case apart from a name that does not exist.
    limit.async_wait([weak = std::weak_ptr(resolver), &expired](boost::system::error_code ec) {
      if (auto live = weak.lock(); live && !ec) {
        expired = true;
        live->cancel();
      }
    });
    boost::system::error_code ec;
    auto found = co_await resolver->async_resolve(target.host, std::to_string(port),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled once resolution returns, so a later firing cannot touch the resolver. If the timer
    // has already fired, expired reports it.
    limit.cancel();
    if (expired) throw std::runtime_error(target.host + " : délai dépassé");
    if (ec) throw std::runtime_error(target.host + " : nom introuvable");
    for (const auto& entry : found) {
      auto address = entry.endpoint().address();
      // A mapped answer is checked in its IPv6 form, which the guard refuses.
      target.addresses.push_back(address.to_string());
    }
  }
  // An empty answer is refused just like a private one.
  if (target.addresses.empty()) throw std::runtime_error("Adresse non publique refusée");
  // Every address must be public, not only the first, because all of them travel with the request.
  for (const auto& address : target.addresses)
    if (isPrivateIp(address)) throw std::runtime_error("Adresse non publique refusée");
  target.url = std::move(url);
  co_return target;
}

// Keeps only the name and value before the first ';'. Attributes such as Path and Domain are
// dropped, so a cookie goes back only to the exact origin that set it. For example, "a=1; Path=/"
// stores a = "1". A repeated name replaces the value in place, and an empty name is ignored.
void GuardedHttp::remember(const std::string& origin, std::string_view setCookie) {
  std::string_view pair = setCookie.substr(0, setCookie.find(';'));
  auto eq = pair.find('=');
  std::string name = trim(pair.substr(0, eq));
  std::string value = eq == std::string_view::npos ? "" : trim(pair.substr(eq + 1));
  if (name.empty()) return;
  auto& cookies = jar_[origin];
  for (auto& [n, v] : cookies)
    if (n == name) {
      v = std::move(value);
      return;
    }
  cookies.emplace_back(std::move(name), std::move(value));
}

Task<WebPage> GuardedHttp::request(std::string url, std::string method, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  // Each iteration makes one request. A chain of more hops than maxRequests ends in "Trop de
  // redirections".
  for (int i = 0; i < limits_.maxRequests; ++i) {
    // Every hop, redirect targets included, is checked and resolved afresh.
    PublicTarget target = co_await assertPublicUrl(url, limits_.timeout);
    std::string origin = originOf(url);

    HttpRequest req;
    req.method = method;
    req.url = url;
    req.timeout = limits_.timeout;
    req.maxBodyBytes = limits_.maxBodyBytes;
    req.truncateBody = true;
    // The addresses just checked, and the port, travel with the request as Pinned.
    req.pinned = HttpRequest::Pinned{target.addresses, target.port};
    req.headers = {{"User-Agent", limits_.userAgent}, {"Accept", "text/html,*/*"}};
    if (auto it = jar_.find(origin); it != jar_.end()) {
      std::vector<std::string> pairs;
      for (const auto& [n, v] : it->second) pairs.push_back(n + "=" + v);
      // Stored cookies are joined as "a=1; b=2" and added before the caller's own headers.
      req.headers.emplace_back("Cookie", join(pairs, "; "));
    }
    for (const auto& header : headers) req.headers.push_back(header);
    // A body is attached only to POST requests.
    if (method == "POST") req.body = body;

    HttpResponse answer = co_await fetch(std::move(req));
    for (const auto& [name, value] : answer.headers)
      if (name == "set-cookie") remember(origin, value);

    std::string_view location = answer.header("location");
    if (answer.status >= 300 && answer.status <= 399 && !location.empty()) {
      boost::urls::url next;
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(trimView(location));
      if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) throw std::runtime_error("URL invalide");
      url = std::string(next.buffer());
      // Every redirect continues as GET without a body, whatever its status code.
      method = "GET";
      body.clear();
      continue;
    }
    // Returns the final url, so the caller knows where the page actually came from after
    // redirects.
    co_return WebPage{answer.status, url, toValidUtf8(answer.body)};
  }
  throw std::runtime_error("Trop de redirections");
}

}  // namespace bm::net

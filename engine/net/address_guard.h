#pragma once
// Requests whose address comes from a mail (unsubscribe pages, their forms and redirects) may
// reach public web sites only: a hostile mail must not make the engine talk to the user's own
// machine, router, printer or cloud metadata service. Every address a host resolves to is
// checked, the connection goes to the checked addresses (no second resolution that a rebinding
// DNS server could answer differently), and every redirect is checked the same way.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async.h"

namespace bm::net {

// Loopback, private, link-local, unique-local, carrier-grade NAT, multicast, unspecified,
// reserved, documentation and benchmarking ranges of both families, and IPv6 forms that carry an
// IPv4 address (mapped, compatible, 6to4, NAT64, Teredo) when what they carry is not public.
// Anything that is not an address literal counts as private.
bool isPrivateIp(std::string_view ip);

// A URL that passed the guard, with the addresses to connect to.
struct PublicTarget {
  std::string url;
  std::string host;
  std::vector<std::string> addresses;  // every one checked
  unsigned short port = 0;             // where to connect
};

// Test programs reach their loopback web servers under public names through a route they set
// here: the target for a host and port it knows, nothing for the rest, which stays guarded. The
// shipped programs never set one, and nothing outside the process can.
using TestRoute = std::function<std::optional<PublicTarget>(const std::string& host, unsigned short port)>;
void setTestRoute(TestRoute route);

// Checks `url` and resolves its host once. Fails (std::runtime_error) with "URL invalide",
// "Protocole refusé", "Identifiants dans l'adresse refusés", "Port refusé", the resolver's text,
// or "Adresse non publique refusée"; a resolution longer than `timeout` fails with "délai dépassé".
Task<PublicTarget> assertPublicUrl(std::string url, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// What one guarded session may spend.
struct WebLimits {
  std::chrono::milliseconds timeout{15000};  // per request, from resolution to last byte
  int maxRequests = 5;                       // per fetch: the first request and 4 redirects
  std::size_t maxBodyBytes = 800000;         // of a page kept; the rest is not read
  std::string userAgent;
};

struct WebPage {
  unsigned status = 0;
  std::string url;   // the address actually fetched, after redirects
  std::string html;  // the kept body, as valid UTF-8
};

// One guarded browsing session: requests one at a time, redirects followed by hand (each as a
// GET, each through the guard), no referrer, and only cookies that this session's own answers
// set for the same host and port: nothing of the user's other sessions.
class GuardedHttp {
 public:
  explicit GuardedHttp(WebLimits limits) : limits_(std::move(limits)) {}

  // GET unless `method` says otherwise; `body` goes only with POST; `headers` win over ours.
  // Fails with the guard's texts, the network's, or "Trop de redirections".
  Task<WebPage> request(std::string url, std::string method = "GET", std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  void remember(const std::string& origin, std::string_view setCookie);

  WebLimits limits_;
  // origin (host:port) -> cookie name -> value, in the order first set
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> jar_;
};

}  // namespace bm::net

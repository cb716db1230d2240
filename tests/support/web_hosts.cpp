/*
 * Parses a host map into a table and installs a lookup over it as the address guard's test route;
 * the WebHosts destructor clears that route.
 */
#include "support/web_hosts.h"

#include <cstdlib>
#include <map>
#include <string>

#include "common/text.h"
#include "engine/net/address_guard.h"

namespace bm::test {

void routeWebHosts(std::string_view map) {
  // "<host>:<port>" -> (address, port)
  std::map<std::string, std::pair<std::string, unsigned short>> routes;
  for (const auto& pair : split(map, ';')) {
    auto eq = pair.find('=');
    auto colon = pair.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) continue;
    // atoi yields 0 for text that is not a number, so a bad port skips the entry, as one outside 1
    // to 65535 does.
    int port = std::atoi(pair.c_str() + colon + 1);
    if (port <= 0 || port > 65535) continue;
    // The key's port is kept as written, while the lookup builds it with to_string, so "Host:080"
    // never matches port 80.
    routes[toLowerAscii(trim(pair.substr(0, eq)))] = {trim(pair.substr(eq + 1, colon - eq - 1)),
                                                      static_cast<unsigned short>(port)};
  }
  // routes is captured by value, so the table outlives this call.
  net::setTestRoute([routes](const std::string& host, unsigned short port) -> std::optional<net::PublicTarget> {
    auto it = routes.find(toLowerAscii(host) + ":" + std::to_string(port));
    if (it == routes.end()) return std::nullopt;
    // The target keeps the host name that was asked for and connects to the mapped address and
    // port.
    return net::PublicTarget{{}, host, {it->second.first}, it->second.second};
  });
}

WebHosts::~WebHosts() { net::setTestRoute(nullptr); }

}  // namespace bm::test

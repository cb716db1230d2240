#pragma once
// Web host names sent to loopback servers, through the address guard's test route: the way test
// programs serve "public" pages (unsubscribe links, their forms and redirects) on 127.0.0.1.
#include <string_view>

namespace bm::test {

// Routes the hosts of `map`, "<host>:<port>=<address>:<port>" pairs separated by ";" (the form
// of BM_TEST_WEB_HOSTS), each to its loopback address; replaces any route set before.
void routeWebHosts(std::string_view map);

// The route of `map` for as long as it lives.
class WebHosts {
 public:
  explicit WebHosts(std::string_view map) { routeWebHosts(map); }
  ~WebHosts();
  WebHosts(const WebHosts&) = delete;
  WebHosts& operator=(const WebHosts&) = delete;
};

}  // namespace bm::test

// The engine for tests that serve web pages under public names from loopback servers: before the
// engine's own main runs, the host map in BM_TEST_WEB_HOSTS becomes the address guard's test
// route. Built with the tests only, never shipped.
#include <cstdlib>

#include "support/web_hosts.h"

namespace {

[[maybe_unused]] const bool routed = [] {
  if (const char* map = std::getenv("BM_TEST_WEB_HOSTS")) bm::test::routeWebHosts(map);
  return true;
}();

}  // namespace

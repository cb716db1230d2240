/*
 * Registers the engine's basic HTTP routes: a service status, notices and log entries since a
 * given point, and clearing the log.
 */
#include "engine/http/core_routes.h"

#include <cmath>

#include "common/js.h"
#include "engine/core/log.h"

namespace bm::http {

namespace {
// "a number, anything else counts as 0"
std::int64_t sinceOf(const Request& request) {
  // A non-finite result becomes 0, and any fraction is truncated by the cast, so "1.9" gives 1.
  double n = toNumber(std::string_view(request.queryParam("since")));
  return std::isfinite(n) ? static_cast<std::int64_t>(n) : 0;
}
}  // namespace

void addCoreRoutes(Router& router) {
  router.get("/api/service", [](Request&) -> Task<Response> {
    co_return Response::json(json::object{{"active", true}, {"version", "1.0.0"}});
  });
  router.get("/api/notifications", [](Request& r) -> Task<Response> {
    co_return Response::json(core::engineNotices().since(sinceOf(r)));
  });
  router.get("/api/logs", [](Request& r) -> Task<Response> {
    co_return Response::json(core::engineLog().since(sinceOf(r), r.queryParam("level")));
  });
  router.del("/api/logs", [](Request&) -> Task<Response> {
    core::engineLog().clear();
    co_return Response::json(json::object{{"ok", true}});
  });
}

}  // namespace bm::http

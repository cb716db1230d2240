/*
 * Holds the request and response helpers and the router behind the engine's HTTP surface.
 * Router::add and Router::mount store routes as split path segments in insertion order.
 * Router::handle splits the incoming path the same way and runs the first route whose method and
 * segments match, filling Request::params from ":name" segments. Any exception a handler throws
 * becomes a JSON error answer through errorResponse, and a path that no route matches gets a 404.
 */
#include "engine/http/router.h"

#include <boost/url/pct_string_view.hpp>

#include "common/text.h"

namespace bm::http {

// A linear scan that returns the first header with this name. Names are stored in lower case, so
// callers must pass a lower-case name. A missing header gives an empty view, the same as a header
// that is present but empty.
std::string_view Request::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return {};
}

std::string Request::queryParam(std::string_view name, std::string_view fallback) const {
  auto it = query.find(name);
  return it == query.end() ? std::string(fallback) : it->second;
}

// The static empty object keeps the returned reference valid when the body is an array or another
// non-object value.
const json::object& Request::bodyObject() const {
  static const json::object empty;
  return body.is_object() ? body.get_object() : empty;
}

Response Response::json(const json::value& value, unsigned status) {
  Response r;
  r.status = status;
  r.body = toJson(value);
  return r;
}

// The content type is cleared so that toBeast writes no Content-Type header on a 204.
Response Response::noContent() {
  Response r;
  r.status = 204;
  r.contentType.clear();
  return r;
}

// An HttpError keeps its own status. Any other std::exception answers 500 with its message, and a
// non-standard exception answers 500 with a fixed message. toValidUtf8 keeps the JSON string valid
// when a message holds raw bytes.
Response errorResponse(const std::exception_ptr& error) {
  unsigned status = 500;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    status = e.status();
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "erreur inconnue";
  }
  return Response::json(json::object{{"error", toValidUtf8(message)}}, status);
}

// Empty segments are skipped, so "/a//b/" gives ["a","b"]. A segment that is not valid
// percent-encoding is kept as it was sent. For example, "/accounts/a%20b" gives ["accounts","a
// b"].
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  for (auto& s : split(path, '/')) {
    if (s.empty()) continue;
    auto encoded = boost::urls::make_pct_string_view(s);
    segments.push_back(encoded ? toValidUtf8(encoded->decode()) : s);
  }
  return segments;
}

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler)});
}

// Each route of `other` is copied with the prefix segments put in front. Routes added to `other`
// afterwards are not seen. The copies go after this router's existing routes, so earlier routes
// win ties.
void Router::mount(std::string_view prefix, const Router& other) {
  auto base = splitPath(prefix);
  for (const auto& r : other.routes_) {
    Route copy = r;
    copy.segments.insert(copy.segments.begin(), base.begin(), base.end());
    routes_.push_back(std::move(copy));
  }
}

// Only a route with the exact same method string and the same number of segments is tried. For
// example, pattern "/accounts/:id" against "/accounts/7" matches and sets params {"id":"7"}. The
// first matching route in insertion order wins.
Task<Response> Router::handle(Request& request) const {
  auto segments = splitPath(request.path);
  for (const auto& route : routes_) {
    if (route.method != request.method || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (!route.segments[i].empty() && route.segments[i][0] == ':')
        params[route.segments[i].substr(1)] = segments[i];
      else
        match = route.segments[i] == segments[i];
    }
    if (!match) continue;
    // Params are replaced only once a route has matched fully, so a failed partial match leaves
    // nothing behind.
    request.params = std::move(params);
    // co_await is not allowed inside a catch handler, so the exception is kept here and answered
    // after the try block.
    std::exception_ptr failure;
    try {
      co_return co_await route.handler(request);
    } catch (...) {
      failure = std::current_exception();
    }
    co_return errorResponse(failure);
  }
  // Reached only when no route matched both the method and the segments.
  co_return Response::json(json::object{{"error", "Introuvable : " + request.method + " " + request.path}}, 404);
}

}  // namespace bm::http

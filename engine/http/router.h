#pragma once
// Routes of the engine's HTTP surface and the one place that turns a failure into an answer.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/core/async.h"

namespace bm::http {

struct Request {
  std::string method;  // upper case
  std::string path;    // path as sent, without the query (segments are decoded when matched)
  std::map<std::string, std::string, std::less<>> query;   // decoded; the first of repeated names
  std::map<std::string, std::string, std::less<>> params;  // decoded ":name" path segments
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  json::value body = json::object();

  std::string_view header(std::string_view lowerName) const;
  std::string queryParam(std::string_view name, std::string_view fallback = "") const;
  // The body when it is an object, else an empty object.
  const json::object& bodyObject() const;
};

struct Response {
  unsigned status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response json(const json::value& value, unsigned status = 200);
  static Response noContent();
};

// A failure with the status it is to be answered with. Any other exception answers 500.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, const std::string& message) : std::runtime_error(message), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// The answer for a failure: {"error": "<message>"} with its status.
Response errorResponse(const std::exception_ptr& error);

using Handler = std::function<Task<Response>(Request&)>;

class Router {
 public:
  // pattern: "/accounts/:id/folders"; segments starting with ':' capture.
  void add(std::string method, std::string_view pattern, Handler handler);
  void get(std::string_view p, Handler h) { add("GET", p, std::move(h)); }
  void post(std::string_view p, Handler h) { add("POST", p, std::move(h)); }
  void put(std::string_view p, Handler h) { add("PUT", p, std::move(h)); }
  void patch(std::string_view p, Handler h) { add("PATCH", p, std::move(h)); }
  void del(std::string_view p, Handler h) { add("DELETE", p, std::move(h)); }
  // Every route of `other`, under `prefix`.
  void mount(std::string_view prefix, const Router& other);

  // Runs the matching route; unknown routes answer 404, failures their error answer.
  Task<Response> handle(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Non-empty segments of a path, each percent-decoded.
std::vector<std::string> splitPath(std::string_view path);
}  // namespace bm::http

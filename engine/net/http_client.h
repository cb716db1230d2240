#pragma once
// The engine's HTTP client: http and https (certificates and host names checked against the
// system's trust store, SSL_CERT_FILE honoured), one connection per request, a time limit per
// request, streamed response bodies. Redirects are never followed: a 3xx answer comes back as is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/core/async.h"

namespace bm::net {

enum class TimeLimit {
  whole,       // the whole request, from resolving the host to the last byte
  inactivity,  // any silence of the connection (connecting, sending or waiting for data)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path?query or https://...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its Content-Length when not empty
  std::chrono::milliseconds timeout{30000};
  TimeLimit limit = TimeLimit::whole;
  size_t maxBodyBytes = 16 * 1024 * 1024;
  // true: a longer body is cut to its first maxBodyBytes and the rest is not read; false: it fails.
  bool truncateBody = false;
  // When set, the host is not resolved: these address literals, already checked by the caller,
  // are tried in order on `port`. Certificates are still checked against the URL's host.
  struct Pinned {
    std::vector<std::string> addresses;
    unsigned short port = 0;
  };
  std::optional<Pinned> pinned;
  // When set, called once the answer's head has arrived, with its status and announced length.
  std::function<void(unsigned status, std::optional<std::uint64_t> length)> onHead;
  // When set, the response body is handed over piece by piece as it arrives instead of kept.
  // What these callbacks throw ends the request with that failure.
  std::function<void(std::string_view)> onBody;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string_view header(std::string_view lowerName) const;
  bool ok() const { return status >= 200 && status < 300; }
  // The body as a JSON object; empty when it is not one (an error page, a cut answer).
  json::object bodyObject() const;
};

// The request failed because its time limit passed.
class HttpTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing listens at the address: the connection was refused.
class HttpRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a URL's host names this machine: 127.0.0.0/8, ::1 (also IPv4-mapped, with or without
// brackets) or localhost.
bool isLoopbackHost(std::string_view host);

// Sends one request and reads the whole answer. Failures throw std::runtime_error with a French
// text naming the host (HttpTimeout for the time limit, HttpRefused for a refused connection); an
// HTTP error status is not a failure.
Task<HttpResponse> fetch(HttpRequest request);

}  // namespace bm::net

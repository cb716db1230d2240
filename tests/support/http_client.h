#pragma once
// A small blocking HTTP/1.1 client for tests (127.0.0.1 only).
#include <map>
#include <string>

#include <boost/json/value.hpp>

namespace bm::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The reply's body as JSON; throws when it is not.
boost::json::value parsed(const HttpReply& reply);

// Throws std::runtime_error when the connection fails. `headers` are sent as given; a request to
// an engine started by these tests carries its X-Mail-Token unless `headers` names that header
// (an empty value then sends none).
HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::map<std::string, std::string>& headers = {},
                      int timeoutSeconds = 30);
// A JSON request: sets the content type when a body is given.
HttpReply httpJson(unsigned short port, const std::string& method, const std::string& target,
                   const std::string& body = "");

// The token of the engine listening on `port`, added to every request to it from now on.
void rememberEngineToken(unsigned short port, const std::string& token);
}  // namespace bm::test

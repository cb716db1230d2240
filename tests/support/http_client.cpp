/*
 * Sends one synchronous HTTP/1.1 request per call over a fresh loopback connection with
 * Boost.Beast. It returns the status, the headers with lower-case names, and the body. Tokens
 * registered with rememberEngineToken are kept per port in a process-wide map guarded by
 * tokensMutex, and are added as X-Mail-Token to every later request to that port.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <mutex>

#include "common/json.h"

namespace bm::test {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::mutex tokensMutex;
std::map<unsigned short, std::string> engineTokens;

std::string engineToken(unsigned short port) {
  std::lock_guard lock(tokensMutex);
  auto it = engineTokens.find(port);
  return it == engineTokens.end() ? std::string() : it->second;
}

}  // namespace

void rememberEngineToken(unsigned short port, const std::string& token) {
  std::lock_guard lock(tokensMutex);
  engineTokens[port] = token;
}

HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const std::map<std::string, std::string>& headers,
                      int timeoutSeconds) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(timeoutSeconds));
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // Setting the method string after string_to_verb sends the exact verb text given, including one
  // Beast does not know.
  req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (std::string token = engineToken(port); !token.empty()) req.set("X-Mail-Token", token);
  for (const auto& [k, v] : headers) {
    // Caller headers override the remembered token. An X-Mail-Token given with an empty value
    // removes it, so the request goes out without one.
    if (beast::iequals(k, "X-Mail-Token") && v.empty())
      req.erase(k);
    else
      req.set(k, v);
  }
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's body limit to 4 GiB so that large responses are read whole.
  parser.body_limit(1ull << 32);
  http::read(stream, buffer, parser);
  auto& res = parser.get();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are lowered so that lookups can ignore case. When a header repeats, the last value
    // wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  beast::error_code ec;
  // Shutdown errors are collected in ec and ignored, since the reply has already been read.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

HttpReply httpJson(unsigned short port, const std::string& method, const std::string& target,
                   const std::string& body) {
  std::map<std::string, std::string> headers;
  // Content-Type is set only when there is a body. The timeout is httpRequest's default.
  if (!body.empty()) headers["Content-Type"] = "application/json";
  return httpRequest(port, method, target, body, headers);
}

json::value parsed(const HttpReply& reply) { return parseJson(reply.body); }

}  // namespace bm::test

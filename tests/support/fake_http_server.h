#pragma once
// A small HTTP server on 127.0.0.1 for tests that stand in for outside services: it records every
// request and answers with what the test's handler says (status, body, delays, streamed pieces).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bm::test {

struct FakeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeReply {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer starts
  // When not empty, the body is sent as these chunks (chunked encoding), `gap` apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds gap{0};
  bool cutShort = false;  // the connection closes after the chunks, before the body's end
  std::vector<std::pair<std::string, std::string>> headers;
};

struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  // Listens on a free loopback port; with `tls`, speaks https with that certificate.
  explicit FakeHttpServer(Handler handler, const TlsIdentity* tls = nullptr);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;

  unsigned short port() const;
  std::string url() const;  // http://127.0.0.1:<port> (https:// with TLS)
  void setHandler(Handler handler);
  std::vector<FakeRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate made with the openssl program, valid for the given
// subjectAltName (for example "IP:127.0.0.1" or "DNS:elsewhere.test").
TlsIdentity makeSelfSigned(const std::string& folder, const std::string& name, const std::string& altName);

}  // namespace bm::test

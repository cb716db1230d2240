#pragma once
// The byte stream under the IMAP and SMTP clients: TCP to a mail server, TLS from the first byte
// or after STARTTLS, certificates and host names verified against the system's trust store
// (SSL_CERT_FILE honoured), and a time limit on every connect, read and write.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/async.h"

namespace bm::mail {

// A connection failure. `code` names its kind the way mail tools report it ("ENOTFOUND",
// "ECONNREFUSED", "ETIMEDOUT", "ECONNRESET"), empty when there is none (TLS failures).
struct NetworkError : std::runtime_error {
  NetworkError(std::string message, std::string code) : std::runtime_error(std::move(message)), code(std::move(code)) {}
  // The kind in French words without the host, for a list that names each host beside it; the
  // message when there is no kind.
  std::string kind() const;
  std::string code;
};

struct Timeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds greeting{15000};
  std::chrono::milliseconds socket{120000};  // silence allowed while an answer is awaited
};

class Transport {
 public:
  explicit Transport(Executor executor);
  ~Transport();
  Transport(const Transport&) = delete;

  // Resolves and connects (within `timeout`), then, when `tls`, completes the TLS handshake.
  Task<> connect(std::string host, unsigned short port, bool tls, std::chrono::milliseconds timeout);
  Task<> startTls(std::chrono::milliseconds timeout);
  // Reads what is available into [data, data + size), waiting at most `timeout`; throws
  // NetworkError on a closed connection or a timeout.
  Task<size_t> readSome(char* data, size_t size, std::chrono::milliseconds timeout);
  Task<> write(std::string_view data, std::chrono::milliseconds timeout);
  // Closes the socket at once; pending reads and writes fail. A failed connect, read or write
  // closes it too.
  void close();
  // Whether the server has already closed or reset an idle connection (a restart or a dropped
  // link without BYE); such a connection is closed here, before anything is written to it.
  bool peerGone();

  bool secure() const;
  bool open() const;
  // Whether the server is on this machine (credentials may then travel without TLS).
  bool loopback() const;
  const std::string& host() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bm::mail

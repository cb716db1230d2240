#pragma once
// The engine's HTTP server on 127.0.0.1: JSON bodies up to 28 MiB, one coroutine per connection.
// Only its launcher gets in: every request carries the per-run token and names this server as host.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/async.h"
#include "engine/http/router.h"

namespace bm::http {

class Server {
 public:
  // Large enough for the composer's attachments at their limit (mail::MAX_ATTACHMENT_BYTES) in
  // Base64 with the mail around them, below the 30 MB that are refused.
  static constexpr std::size_t BODY_LIMIT = 28 * 1024 * 1024;

  static constexpr std::string_view TOKEN_HEADER = "x-mail-token";

  // `token`: the secret every request must carry in X-Mail-Token.
  Server(Executor executor, const Router& router, std::string token);
  ~Server();
  // Binds 127.0.0.1:port; throws on failure. Returns the bound port (useful with port 0).
  std::uint16_t listen(std::uint16_t port);
  // Accepts connections until stop().
  void start();
  // Stops accepting and closes every open connection at once.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bm::http

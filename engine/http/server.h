#pragma once
// The engine's HTTP server on 127.0.0.1: JSON bodies up to 25 MiB, one coroutine per connection.
#include <cstdint>
#include <memory>

#include "engine/core/async.h"
#include "engine/http/router.h"

namespace bm::http {

class Server {
 public:
  static constexpr std::size_t BODY_LIMIT = 25 * 1024 * 1024;

  Server(Executor executor, const Router& router);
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

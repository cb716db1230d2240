#pragma once
// The launcher's HTTP server on its loopback listener: a small pool of threads, one task per
// connection, a 15 s limit for a request's line and headers, and a graceful shutdown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/facilities.h"

namespace bm::launcher {

class FrontDoor;

// A listening socket on 127.0.0.1, handed over by its native handle.
using Listener = platform::LoopbackListener;

// Listens on 127.0.0.1:port; with `fallback`, a busy port is followed by the 40 next ones and
// finally a port the system picks. Throws std::system_error with the last failure.
Listener listenFrom(int port, bool fallback);

class HttpServer {
 public:
  // `onFailure` gets the text of an error that ended serving (not a shutdown).
  HttpServer(Listener listener, const FrontDoor& door, std::function<void(const std::string&)> onFailure,
             unsigned threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;

  void start();
  // Stops accepting, closes idle connections and waits up to `deadline` for the others.
  void shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm::launcher

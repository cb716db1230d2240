#pragma once
// The engine supervisor: writes the engine image into the data directory, runs it on a free
// loopback port, restarts it when it stops, gives up after repeated quick failures, stops it.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/platform/facilities.h"
#include "launcher/launcher.h"

namespace bm::launcher {

class Forwarder;

// Writes the image as engine/engine-<12 hex of its SHA-256> (only when the file differs), removes
// other images there, returns the file's path. Throws on failure.
std::filesystem::path extractEngine(const std::filesystem::path& dataDir, std::string_view image);

// A port the system reports free on 127.0.0.1 (nothing reserves it afterwards). Throws.
int freePort();

class Engine {
 public:
  Engine(std::filesystem::path dataDir, std::string key);
  ~Engine();
  Engine(const Engine&) = delete;

  // Writes the image (or takes the source's program) and starts supervising in a thread of its own;
  // failures become `problem`.
  void start(const EngineSource& source);
  // Closes the engine's input, waits up to about 3 s for it to end, then kills it.
  void stop();

  std::shared_ptr<Forwarder> proxy() const;
  std::string problem() const;
  void setWhy(std::string text);

 private:
  void supervise(std::filesystem::path program);

  const std::filesystem::path dataDir_;
  const std::string key_;
  mutable std::mutex mu_;  // guards the fields below; never held across a start, a wait or a log write
  std::condition_variable wake_;  // ends the pause before a restart when stopping
  std::shared_ptr<platform::Process> cmd_;
  int port_ = 0;
  std::shared_ptr<Forwarder> rp_;
  std::string why_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace bm::launcher

#pragma once
// The real engine program on a free loopback port with a temporary data directory.
#include <map>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/process.h"

namespace bm::test {

class EngineProcess {
 public:
  // Starts the engine and waits for its ready line (throws when it does not come within 20 s).
  // `program`: the engine built for tests to run instead, relative to the build folder.
  explicit EngineProcess(std::map<std::string, std::string> env = {}, std::string dataDir = "",
                         std::string program = "engine/brindlemark-engine");
  unsigned short port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  // The MAIL_TOKEN it was given; the HTTP helpers send it on their own.
  const std::string& token() const { return token_; }
  Process& process() { return *process_; }
  HttpReply get(const std::string& target) { return httpJson(port_, "GET", target); }
  HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return httpJson(port_, method, target, body);
  }

  // 64 hex digits used as MAIL_KEY unless the test gives its own.
  static const char* TEST_KEY;

 private:
  TempDir temp_;
  std::string dataDir_;
  unsigned short port_;
  std::string token_;
  std::unique_ptr<Process> process_;
};

}  // namespace bm::test

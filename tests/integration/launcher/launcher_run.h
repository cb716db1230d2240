#pragma once
// The real launcher on a free loopback port with a temporary data directory, never opening a
// browser unless a test asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "support/http_client.h"
#include "support/process.h"

namespace bm::test {

namespace fs = std::filesystem;

class LauncherRun {
 public:
  LauncherRun() : data_(temp_.path() + "/données"), config_(temp_.path() + "/config") {}

  const std::string& data() const { return data_; }
  const std::string& config() const { return config_; }
  unsigned short port() const { return port_; }
  Process& process() { return *process_; }

  // Starts with `args` (a free --port and --no-browser unless the test gives its own). With
  // BM_ENGINE_PROGRAM in `env`, the test build of the launcher runs that program as its engine.
  void start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
             bool defaults = true) {
    cookie_.clear();
    Process::Options options;
    options.args = {builtProgram(env.contains("BM_ENGINE_PROGRAM") ? "tests/launcher_other_engine"
                                                                    : "launcher/BrindlemarkMail"),
                    "--data", data_};
    if (defaults) {
      port_ = freePort();
      options.args.insert(options.args.end(), {"--port", std::to_string(port_), "--no-browser"});
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    env.try_emplace("XDG_CONFIG_HOME", config_);
    env.try_emplace("OLLAMA_HOST", "127.0.0.1:1");
    env.try_emplace("ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
    options.env = std::move(env);
    options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "APPDATA"};
    process_ = std::make_unique<Process>(std::move(options));
  }

  // Waits until the launcher answers its ping (running.port names its port).
  void waitReady() {
    for (int i = 0; i < 400; ++i) {
      if (auto text = readFile(fs::path(data_) / "running.port")) {
        port_ = static_cast<unsigned short>(std::stoi(*text));
        try {
          if (httpRequest(port_, "GET", "/_ping", "", {}, 2).status == 204) return;
        } catch (const std::exception&) {
        }
      }
      if (process_->wait(std::chrono::milliseconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "launcher not ready: " << process_->err();
  }

  std::string sessionKey() const { return readFile(fs::path(data_) / "session.token").value_or(""); }

  // The address the launcher printed at start ("" when it printed none within 10 s).
  std::string printedAddress() {
    for (int i = 0; i < 200; ++i) {
      std::string out = process_->out();
      if (!addressIn(out).empty() && out.ends_with("\n")) return addressIn(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  // The session cookie, got the way a browser gets it: through the printed address's code.
  std::string cookie() {
    if (cookie_.empty()) {
      std::string address = printedAddress();
      std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
      EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
      auto reply = httpRequest(port_, "GET", address.substr(std::min(prefix.size(), address.size())));
      std::string setCookie = reply.header("set-cookie");
      cookie_ = setCookie.substr(0, setCookie.find(';'));
    }
    return cookie_;
  }

  // As the page sends it: with the cookie and, for a write, the page's origin.
  HttpReply send(const std::string& method, const std::string& target, const std::string& body = "",
                 std::map<std::string, std::string> headers = {}) {
    headers.try_emplace("Cookie", cookie());
    if (method != "GET" && method != "HEAD") headers.try_emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
    return httpRequest(port_, method, target, body, headers, 20);
  }

  // The address in a launcher's line "Adresse de l'interface … : <address>" (the last one).
  static std::string addressIn(const std::string& output) {
    size_t line = output.rfind("Adresse de l'interface");
    if (line == std::string::npos) return "";
    size_t at = output.find("http://", line);
    if (at == std::string::npos) return "";
    return output.substr(at, output.find_first_of(" \r\n", at) - at);
  }

  std::string log() const { return readFile(fs::path(data_) / "mail.log").value_or(""); }
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : splitLines(log()))
      if (line.size() > 20) messages.push_back(line.substr(20));
    return messages;
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // POST /_quit and the exit status (nothing when it did not end in time).
  std::optional<int> quit() {
    EXPECT_EQ(send("POST", "/_quit").status, 204);
    return process_->wait(std::chrono::seconds(15));
  }

 private:
  TempDir temp_;
  std::string data_;
  std::string config_;
  unsigned short port_ = 0;
  std::string cookie_;
  std::unique_ptr<Process> process_;
};

// A small executable script in `dir`.
inline std::string writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  fs::path path = fs::path(dir) / name;
  writeFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0700);
  return path.string();
}

}  // namespace bm::test

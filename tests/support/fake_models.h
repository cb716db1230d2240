#pragma once
// Stand-ins for the outside model services, speaking their real wire formats: answers of
// Anthropic's Messages API and of Ollama's /api/generate (served by a FakeHttpServer), and a
// `claude` program for the account transport.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace bm::test {

// A Messages API answer whose content holds these text blocks, then one tool_use block.
FakeReply messagesAnswer(const std::vector<std::string>& texts);
// A Messages API error: {"type":"error","error":{"type":..., "message":...}}.
FakeReply messagesError(unsigned status, const std::string& message);
// An /api/generate answer with streaming off: the model's text in `response`.
FakeReply ollamaAnswer(const std::string& model, const std::string& response);

// Lines of Ollama's /api/pull stream: a manifest line, `steps` progress lines for a layer of
// `total` bytes, then the closing lines; each line ends with a line feed.
std::vector<std::string> pullLines(std::uint64_t total, int steps);

// A stand-in for Ollama's API on 127.0.0.1: /api/version, /api/tags (the models it holds),
// /api/pull (streamed; a stream that ends normally adds the model), /api/delete and /api/generate.
class FakeOllama {
 public:
  FakeOllama();
  std::string host() const;  // for OLLAMA_HOST
  FakeHttpServer& server() { return server_; }
  // While off, the version request answers 503, as a service that is not up yet counts.
  void setAnswering(bool on);
  void hold(const std::string& model, std::uint64_t bytes);
  // The reply to the next pulls; by default the lines of pullLines(4 GB, 4), 100 ms apart.
  void setPull(FakeReply reply);
  void setGenerate(FakeReply reply);

 private:
  FakeReply answer(const FakeRequest& request);

  std::mutex mutex_;
  bool answering_ = true;
  std::map<std::string, std::uint64_t> models_;
  FakeReply pull_;
  FakeReply generate_;
  FakeHttpServer server_;
};

// Writes an executable `ollama` into `folder`: it writes its arguments to folder/ollama-args,
// then runs `behaviour` (shell lines).
void writeFakeOllama(const std::string& folder, const std::string& behaviour);

// Writes an executable `claude` into `folder`: it records its arguments (one per line, each
// between brackets) in folder/args, its standard input in folder/stdin and whether MAIL_KEY
// reached it in folder/env, then runs `behaviour` (shell lines).
void writeFakeClaude(const std::string& folder, const std::string& behaviour);

}  // namespace bm::test

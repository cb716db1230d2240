/*
 * Builds canned replies in the Messages API and Ollama JSON formats with Boost.JSON. FakeOllama
 * keeps a small model catalogue and two configurable replies behind mutex_, and answers its
 * FakeHttpServer's requests by path and method. Tests change this state through the setters while
 * the server thread calls answer, which holds the same lock for the whole reply. The two write
 * functions instead produce shell scripts that log how they were run, then execute the caller's
 * lines.
 */
#include "support/fake_models.h"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

namespace bm::test {

namespace json = boost::json;

FakeReply messagesAnswer(const std::vector<std::string>& texts) {
  json::array content;
  for (const auto& t : texts) content.push_back(json::object{{"type", "text"}, {"text", t}});
  // The tool_use block always follows every text block, with a fixed id, a fixed name and an empty
  // input.
  content.push_back(json::object{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "x"}, {"input", json::object()}});
  json::object body{{"id", "msg_test"},   {"type", "message"},         {"role", "assistant"},
                    {"content", content}, {"stop_reason", "end_turn"}, {"model", "claude-test"},
                    {"usage", json::object{{"input_tokens", 10}, {"output_tokens", 5}}}};
  return FakeReply{.body = json::serialize(body)};
}

FakeReply messagesError(unsigned status, const std::string& message) {
  json::object body{{"type", "error"}, {"error", json::object{{"type", "invalid_request_error"}, {"message", message}}}};
  return FakeReply{.status = status, .body = json::serialize(body)};
}

FakeReply ollamaAnswer(const std::string& model, const std::string& response) {
  json::object body{{"model", model},       {"created_at", "2025-01-01T00:00:00Z"}, {"response", response},
                    {"done", true},         {"done_reason", "stop"},                {"total_duration", 1000},
                    {"eval_count", 42}};
  return FakeReply{.body = json::serialize(body)};
}

std::vector<std::string> pullLines(std::uint64_t total, int steps) {
  const std::string digest = "sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
  // The two adjacent literals join into one line ending in a line feed, like the lines built
  // below.
  std::vector<std::string> lines{R"({"status":"pulling manifest"})" "\n"};
  // i runs from 0 through steps, so with total 4000000000 and steps 4, completed takes 0,
  // 1000000000, 2000000000, 3000000000 and 4000000000. substr(7, 12) drops the seven characters of
  // "sha256:" and keeps the next twelve.
  for (int i = 0; i <= steps; ++i)
    lines.push_back(json::serialize(json::object{{"status", "pulling " + digest.substr(7, 12)},
                                                 {"digest", digest},
                                                 {"total", total},
                                                 {"completed", total / steps * i}}) +
                    "\n");
  for (const char* status : {"verifying sha256 digest", "writing manifest", "success"})
    lines.push_back(json::serialize(json::object{{"status", status}}) + "\n");
  return lines;
}

// server_ is declared after mutex_, models_ and both replies, so they exist before the server can
// call answer. It is also destroyed before them.
FakeOllama::FakeOllama()
    : pull_{.contentType = "application/x-ndjson", .chunks = pullLines(4000000000ULL, 4),
            .gap = std::chrono::milliseconds(100)},
      generate_(ollamaAnswer("qwen2.5:7b", "  OK\n")),
      server_([this](const FakeRequest& r) { return answer(r); }) {}

// The value carries no scheme, just host and port.
std::string FakeOllama::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeOllama::setAnswering(bool on) {
  std::lock_guard lock(mutex_);
  answering_ = on;
}

void FakeOllama::hold(const std::string& model, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  models_[model] = bytes;
}

void FakeOllama::setPull(FakeReply reply) {
  std::lock_guard lock(mutex_);
  pull_ = std::move(reply);
}

void FakeOllama::setGenerate(FakeReply reply) {
  std::lock_guard lock(mutex_);
  generate_ = std::move(reply);
}

FakeReply FakeOllama::answer(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  auto body = [&r] {
    // An empty body parses as {}, and JSON that is not an object counts as an empty object.
    auto parsed = json::parse(r.body.empty() ? "{}" : r.body);
    return parsed.is_object() ? parsed.as_object() : json::object();
  };
  if (r.target == "/api/version") {
    if (!answering_) return FakeReply{.status = 503, .body = "{}"};
    return FakeReply{.body = R"({"version":"0.5.7"})"};
  }
  if (r.target == "/api/tags") {
    json::array list;
    // std::map keeps the list sorted by model name. Each size comes from hold or from a successful
    // pull.
    for (const auto& [name, bytes] : models_)
      list.push_back(json::object{{"name", name},
                                  {"model", name},
                                  {"modified_at", "2025-01-02T10:00:00.000000+01:00"},
                                  {"size", bytes},
                                  {"digest", "6a0746a1ec1a"}});
    return FakeReply{.body = json::serialize(json::object{{"models", list}})};
  }
  if (r.target == "/api/pull" && r.method == "POST") {
    // A pull adds its model only when the reply would end normally: status 200, not cut short, and
    // a last chunk holding "success". A reply without chunks never adds one, and an added model
    // always gets 4000000000 bytes.
    FakeReply reply = pull_;
    const auto& last = reply.chunks.empty() ? std::string() : reply.chunks.back();
    if (reply.status == 200 && !reply.cutShort && last.find("\"success\"") != std::string::npos)
      models_[std::string(body()["model"].as_string())] = 4000000000ULL;
    return reply;
  }
  if (r.target == "/api/delete" && r.method == "DELETE") {
    std::string name(body()["model"].as_string());
    // erase returns 0 when the name is not held, which produces the 404 answer.
    if (models_.erase(name) == 0) return FakeReply{.status = 404, .body = R"({"error":"model not found"})"};
    return FakeReply{.body = ""};
  }
  // The same generate_ reply serves every request, whatever model it names.
  if (r.target == "/api/generate" && r.method == "POST") return generate_;
  return FakeReply{.status = 404, .body = "404 page not found"};
}

void writeFakeOllama(const std::string& folder, const std::string& behaviour) {
  std::string path = folder + "/ollama";
  std::ofstream(path) << "#!/bin/sh\n"
                         "d=\"${0%/*}\"\n"
                         "echo \"$@\" > \"$d/ollama-args\"\n"
                      << behaviour << "\n";
  // owner_all replaces the file's permissions with read, write and execute for the owner only,
  // which lets the script be run.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void writeFakeClaude(const std::string& folder, const std::string& behaviour) {
  std::string path = folder + "/claude";
  std::ofstream(path) << "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$d/args\"\n"
                         "cat > \"$d/stdin\"\n"
                         "if [ -n \"${MAIL_KEY+x}\" ]; then echo present > \"$d/env\"; else echo absent > \"$d/env\"; fi\n"
                      << behaviour << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace bm::test

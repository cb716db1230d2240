#include "support/fake_models.h"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

namespace bm::test {

namespace json = boost::json;

FakeReply messagesAnswer(const std::vector<std::string>& texts) {
  json::array content;
  for (const auto& t : texts) content.push_back(json::object{{"type", "text"}, {"text", t}});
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

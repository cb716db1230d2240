#pragma once
// Stand-ins for the outside model services, speaking their real wire formats: answers of
// Anthropic's Messages API and of Ollama's /api/generate (served by a FakeHttpServer), and a
// `claude` program for the account transport.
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

// Writes an executable `claude` into `folder`: it records its arguments (one per line, each
// between brackets) in folder/args, its standard input in folder/stdin and whether MAIL_KEY
// reached it in folder/env, then runs `behaviour` (shell lines).
void writeFakeClaude(const std::string& folder, const std::string& behaviour);

}  // namespace bm::test

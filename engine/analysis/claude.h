#pragma once
// The engine's only road to Claude: one prompt in, Claude's text out, through Anthropic's
// Messages API with the user's key or through the `claude` program signed in to the user's
// account; and the analysis requests built on it.
#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/analysis/message.h"
#include "engine/analysis/rules.h"
#include "engine/core/async.h"

namespace bm::analysis::claude {

// sonnet, opus, haiku and fable name models; any other text is an identifier already; empty is sonnet.
std::string modelId(std::string_view alias);

// How Claude is reached: the settings claudeAuth ("apikey" or "account") and anthropicApiKey.
struct Access {
  bool account = false;
  std::string apiKey;
};
Access accessOf(const json::object& settings);

struct Options {
  std::string model;  // alias or identifier
  std::chrono::milliseconds timeout{90000};
};

// One prompt, Claude's whole answer trimmed. Fails with a French text; the key never appears in one.
Task<std::string> complete(Access access, std::string prompt, Options options = {});
// complete() reached the way the settings say.
Task<std::string> ask(const json::object& settings, std::string prompt, Options options = {});

// The JSON object from the first '{' to the last '}' of an answer.
json::object extractJson(std::string_view text);
// The first `n` characters.
std::string clip(std::string_view text, size_t n);
// `text` between a fresh fence tag, after a warning that what stands inside is data, not orders.
std::string untrusted(std::string_view text);

// Claude's verdict on one mail, as Claude wrote it, given the verdict so far.
Task<json::object> analyze(const MessageView& msg, const Verdict& ruleResult, const json::object& settings);
// Additions to the settings proposed from the user's corrections (the state's feedback list).
Task<json::object> suggestRules(const json::array& feedback, const json::object& settings);

}  // namespace bm::analysis::claude

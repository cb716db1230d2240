#pragma once
// The local model classifier: asks the language model that Ollama serves on this machine to
// classify one mail. Nothing it reads leaves the machine.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/analysis/message.h"
#include "engine/analysis/rules.h"
#include "engine/core/async.h"

namespace bm::analysis::local {

inline constexpr std::array<std::string_view, 8> CATS{"client", "notification", "order",   "carrier",
                                                      "newsletter", "spam",   "phishing", "unknown"};
inline constexpr std::array<std::string_view, 9> STATUSES{"confirmed", "shipped",   "out_for_delivery",
                                                          "delivered", "attempted", "delayed",
                                                          "cancelled", "refunded",  "return"};

// The local model cannot answer and waiting will not change that: nothing listens at Ollama's
// address, the model is not installed there, or OLLAMA_HOST names another machine.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LocalVerdict {
  std::string category = "unknown";
  double confidence = 0;
  bool needsReply = false;
  bool orderRelated = false;
  std::optional<std::string> status;
  std::optional<std::string> orderNumber;
  std::vector<std::string> items;
  std::string reason;
  bool sensitive = false;
  std::string sensitiveReason;

  json::object toJson() const;
};

// The JSON schema sent as Ollama's `format`; the reason comes first so the model justifies first.
const json::object& answerSchema();
// Ollama's address for `path`: OLLAMA_HOST (host, host:port or a URL), else 127.0.0.1:11434.
// The local model is local: an OLLAMA_HOST naming another machine is refused (Unavailable, with
// the reason); one naming every interface (0.0.0.0, ::) means this machine's loopback.
std::string ollamaUrl(std::string_view path);
// The model's JSON answer read into a verdict: unknown categories, out-of-range numbers and
// overlong texts are brought back into bounds.
LocalVerdict readAnswer(const json::object& answer);

// Settings read: localModel, localTimeoutSec, claudeMaxChars. Throws Unavailable when no local
// model can answer for a reason waiting will not cure.
Task<LocalVerdict> classify(const MessageView& msg, const Verdict& ruleResult, const json::object& settings);

}  // namespace bm::analysis::local

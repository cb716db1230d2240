#pragma once
// The sorting rules: the first and cheapest classifier. Pure functions of one message and the
// settings, without any input or output of their own.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/analysis/message.h"

namespace bm::analysis {

struct Verdict {
  std::string category;
  double confidence = 0;
  std::vector<std::string> reasons;
  bool blocked = false;      // the sender is on the user's ban list
  bool senderLegit = false;  // the sender is known to be genuine
  std::string brand;         // the brand key of a genuine brand notification

  // {category, confidence, reasons} plus blocked, senderLegit and brand only when set.
  json::object toJson() const;
};

// The text after the last '@', lower case; the whole text when there is none.
std::string domainOf(std::string_view address);
// Some entry of `list` (lowered, trimmed, without '@') equals `domain` or is a dot-suffix of it.
bool domainMatches(std::string_view domain, const json::value& list);
// Entries holding '@' match the whole address; the others match its domain like domainMatches.
bool senderMatches(std::string_view address, const json::value& list);
// Lowered hosts of the http(s) links of `text`, in order of first appearance, without repeats.
std::vector<std::string> hostsOfLinks(std::string_view text);
// spf, dkim or dmarc "=fail" in the Authentication-Results text.
bool authFailed(std::string_view authResults);

// `settings` is the engine's settings object; a missing list counts as empty.
Verdict classify(const MessageView& msg, const json::object& settings);

}  // namespace bm::analysis

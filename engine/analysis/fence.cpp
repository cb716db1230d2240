#include "engine/analysis/fence.h"

#include "common/random.h"

namespace bm::analysis {

std::string fenceTag() { return "MAIL_" + randomHex(12); }

std::string withoutTag(std::string_view text, std::string_view tag) {
  std::string out(text);
  // Removing one occurrence may join two halves into a new one: repeat until none is left.
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at > tag.size() ? at - tag.size() : 0))
    out.erase(at, tag.size());
  return out;
}

}  // namespace bm::analysis

#pragma once
// The fence tag that encloses every outside text put into a prompt, so the model can tell the
// mail's words from its instructions. A new tag for every fenced text.
#include <string>
#include <string_view>

namespace bm::analysis {

// "MAIL_" and 12 lower-case hexadecimal digits from the system's secure random source.
std::string fenceTag();
// `text` without any occurrence of `tag`, so the text cannot close its own fence.
std::string withoutTag(std::string_view text, std::string_view tag);

}  // namespace bm::analysis

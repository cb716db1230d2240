#pragma once
// One header read straight from a raw message, as its bytes stand.
#include <string>
#include <string_view>

namespace bm::mail {

// The value of the first header named `name` (any case) in the header block of `source`, with
// folded lines joined and each byte read as one Latin-1 character; empty when there is none.
std::string rawHeader(std::string_view source, std::string_view name);
}  // namespace bm::mail

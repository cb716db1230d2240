#pragma once
// Finding e-mail addresses in typed texts.
#include <string>
#include <string_view>
#include <vector>

namespace bm::mail {

// Every address in `text`, lowered, in order of appearance, repeats included.
std::vector<std::string> bareAddresses(std::string_view text);
}  // namespace bm::mail

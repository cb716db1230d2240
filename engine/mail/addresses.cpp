/*
 * Matches local@domain shapes whose domain holds at least one dot, returning each match
 * lower-cased.
 */
#include "engine/mail/addresses.h"

#include "common/regex.h"
#include "common/text.h"

namespace bm::mail {

std::vector<std::string> bareAddresses(std::string_view text) {
  static const Regex ADDRESS(R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+)");
  std::vector<std::string> found;
  for (const auto& m : ADDRESS.matchAll(text)) found.push_back(toLower(m.text));
  return found;
}

}  // namespace bm::mail

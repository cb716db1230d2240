// An unsubscribe page to its summary and prompt: any input, no crash, no hang, limits kept, and
// no page whose reading costs more than in proportion to its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/analysis/unsubscribe.h"
#include "growth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto page = bm::analysis::parsePage(html, "https://liste.example/desabonnement?id=1");
  if (page.links.size() > bm::analysis::PageSummary::MAX_LINKS || page.forms.size() > bm::analysis::PageSummary::MAX_FORMS)
    std::abort();
  bm::analysis::buildPrompt(page, 1);
  bm::fuzz::failOnSuperLinearTime(
      html, [](const std::string& text) { bm::analysis::parsePage(text, "https://liste.example/desabonnement?id=1"); });
  return 0;
}

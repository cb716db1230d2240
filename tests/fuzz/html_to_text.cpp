// HTML to text, and the HTML the reader shows: any input, no crash, and no input whose reading
// costs more than in proportion to its size. Seeds: the hostile inputs of
// tests/unit/engine/mail/html_test.cpp, e.g. `<div/>` or `<!--x--!><div>` repeated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/mail/html.h"
#include "engine/mail/reader_html.h"
#include "growth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  bm::mail::htmlToText(html);
  bm::mail::readerHtml(html);
  bm::fuzz::failOnSuperLinearTime(html, [](const std::string& text) { bm::mail::htmlToText(text); });
  return 0;
}

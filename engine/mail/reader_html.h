#pragma once
// The HTML the reader shows. A mail's HTML is parsed within its bounds and written out again,
// every element closed and every text and attribute escaped, without what a browser may act on
// before the page's content policy applies, or what runs: frames, plugins, portals, scripts,
// templates. Structure, styles, pictures and links stay; the page's sandboxed frame and its
// content policy keep them from the network until the user asks.
#include <string>
#include <string_view>

namespace bm::mail {

struct ReaderHtml {
  std::string html;
  bool cut = false;  // only the start of the document is kept
};

ReaderHtml readerHtml(std::string_view html);
}  // namespace bm::mail

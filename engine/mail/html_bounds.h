#pragma once
// How much of an HTML document Gumbo may be handed. Gumbo follows HTML's tree-building rules,
// and some inputs make those rules costly: every open element is walked for each tag, misnested
// formatting tags are cloned again before each piece of text, each attribute is compared with
// the tag's others. One linear pass follows the tokenizer's rules for tags, comments and raw
// text, and keeps a cautious estimate of the open elements and formatting tags the tree builder
// would hold (never fewer than it holds, as far as the estimate can tell). The document is cut
// where the estimate goes past its bounds: only what comes before is parsed.
#include <cstddef>
#include <string_view>

namespace bm::mail {

// Only this much of a document is read; the rest of a larger one is left out.
inline constexpr std::size_t MAX_HTML_BYTES = 2u << 20;

// HTML's ASCII white space, which separates a tag's name and attributes.
inline bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct HtmlBounds {
  std::size_t length = 0;   // bytes from the start that may be parsed
  bool tooLong = false;     // cut at MAX_HTML_BYTES
  bool tooComplex = false;  // cut where nesting, elements, attributes or the builder's work went past their bounds
  std::size_t deepest = 0;  // the most elements the estimate held open at once
  std::size_t nodes = 0;    // elements (clones included), texts and comments the estimate counted
};

HtmlBounds htmlBounds(std::string_view html);
}  // namespace bm::mail

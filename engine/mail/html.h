#pragma once
// HTML read with Gumbo: the readable text of a mail body and its links.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mail/html_bounds.h"

struct GumboInternalNode;
struct GumboInternalOutput;

namespace bm::mail {

struct HtmlLink {
  std::string text;  // the link's visible text, white space collapsed
  std::string href;  // entities decoded, as written
};

// A document parsed by Gumbo within its bounds (html_bounds.h): what would cost more than its
// size allows is left out. Should Gumbo still go past its budget of memory or processor time
// (a document the estimate misjudged), the parse is given up and the document is empty. Walk it
// without recursion: hostile pages nest deeply.
class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  const GumboInternalNode* root() const;
  // Only the start was parsed: the rest went past MAX_HTML_BYTES, or past the bounds of cost.
  bool cut() const { return bounds_.tooLong || tooComplex(); }
  // Cut where it would have cost more than its size allows, or given up.
  bool tooComplex() const { return bounds_.tooComplex || givenUp_; }
  bool givenUp() const { return givenUp_; }

 private:
  struct Memory;
  // Parses with Gumbo's memory counted, when this Gumbo takes an allocator.
  template <class Options>
  void parse(Options& options);

  HtmlBounds bounds_;
  std::string text_;
  std::unique_ptr<Memory> memory_;  // Gumbo's memory when its version takes an allocator
  bool givenUp_ = false;
  GumboInternalOutput* output_ = nullptr;
};

// Visits the document's elements in order, without recursion; `visit` says whether to go on into
// the element's children.
void forEachElement(const HtmlDocument& doc, const std::function<bool(const GumboInternalNode*)>& visit);

// Paragraphs and line breaks kept, scripts and styles dropped, a link's address written after
// its text when they differ.
std::string htmlToText(const HtmlDocument& doc);
std::string htmlToText(std::string_view html);
std::vector<HtmlLink> htmlLinks(std::string_view html);

// What the markup looks like beyond its text, as items separated by spaces, each written once:
// each tag ("font", "unknown" for a made-up one), each attribute ("font.color"), the values that
// set the look ("font.color=#ff0000"), the style properties ("style:font-size"), the hosts of
// images ("img@example.com"), and how many of each tag, rounded ("img*4"). At most
// MAX_MARKUP_BYTES: the learned filter reads it, and spam dresses its mail its own way.
inline constexpr std::size_t MAX_MARKUP_BYTES = 4096;
std::string markupOf(const HtmlDocument& doc);
}  // namespace bm::mail

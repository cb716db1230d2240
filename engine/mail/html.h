#pragma once
// HTML read with Gumbo: the readable text of a mail body and its links.
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace bm::mail {

struct HtmlLink {
  std::string text;  // the link's visible text, white space collapsed
  std::string href;  // entities decoded, as written
};

// Only this much of a document is read; the rest of a larger one is left out.
inline constexpr std::size_t MAX_HTML_BYTES = 2u << 20;

// A document parsed by Gumbo, cut to MAX_HTML_BYTES and where its nesting gets too deep for
// Gumbo to stay fast. Walk it without recursion: hostile pages nest deeply.
class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  const GumboInternalNode* root() const;

 private:
  std::string text_;
  GumboInternalOutput* output_;
};

// Paragraphs and line breaks kept, scripts and styles dropped, a link's address written after
// its text when they differ.
std::string htmlToText(std::string_view html);
std::vector<HtmlLink> htmlLinks(std::string_view html);
}  // namespace bm::mail

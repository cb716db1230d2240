#include "engine/mail/html.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "common/text.h"

namespace bm::mail {

namespace {

bool skipped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_NOSCRIPT ||
         tag == GUMBO_TAG_TEMPLATE;
}

bool block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_HR: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_CENTER: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD: case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}


// Builds text with white space collapsed inside lines and at most one empty line in a row.
class TextBuilder {
 public:
  void words(std::string_view text) {
    for (char c : text) {
      if (isHtmlSpace(c)) {
        pendingSpace_ = true;
        continue;
      }
      if (pendingSpace_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
      pendingSpace_ = false;
      out_ += c;
    }
  }
  void raw(std::string_view text) {
    pendingSpace_ = false;
    out_ += text;
  }
  void lineBreak(int maxNewlines = 1) {
    pendingSpace_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    int trailing = 0;
    for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++trailing;
    if (out_.empty()) return;
    while (trailing < maxNewlines) {
      out_ += '\n';
      ++trailing;
    }
  }
  std::size_t size() const { return out_.size(); }
  std::string take() { return trim(out_); }

 private:
  std::string out_;
  bool pendingSpace_ = false;
};

std::string attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : "";
}

// Gumbo 0.10's destroy call takes the options; the maintained fork (the Windows build's Gumbo)
// takes the output alone.
template <class Output>
void destroy(Output* output) {
  if constexpr (requires { gumbo_destroy_output(output); })
    gumbo_destroy_output(output);
  else
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

// Gumbo's memory for one document, and its processor time (of the whole engine, which the
// loop's own work only shortens), may grow in proportion to the document's size from a floor.
constexpr std::size_t MEMORY_FLOOR = 64u << 20, MEMORY_PER_BYTE = 64;
constexpr double SECONDS_FLOOR = 1, SECONDS_PER_MIB = 4;
constexpr unsigned CLOCK_EVERY = 64;  // allocations between two looks at the clock

template <class Options>
constexpr bool takesAllocator = requires(Options o) {
  o.allocator;
  o.deallocator;
  o.userdata;
};

// Depth-first walk without recursion: an entry is a node, or the end of an element's children.
struct Step {
  const GumboNode* node;
  bool closing;
  std::size_t mark;  // text size when the element opened
};

}  // namespace

// Every block Gumbo asks for, counted against the budget and linked, so a parse that is given up
// (by a longjmp out of Gumbo, which holds nothing else) is freed at once, as is a finished one.
struct HtmlDocument::Memory {
  struct Block {
    Block* prev;
    Block* next;
    std::size_t size;
  };
  static constexpr std::size_t HEADER =
      (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

  Block* blocks = nullptr;
  std::size_t live = 0;
  std::size_t limit = 0;
  std::clock_t deadline = 0;
  unsigned calls = 0;
  std::jmp_buf escape;

  Memory(std::size_t bytes) : limit(MEMORY_FLOOR + MEMORY_PER_BYTE * bytes) {
    const double seconds = SECONDS_FLOOR + SECONDS_PER_MIB * static_cast<double>(bytes) / (1u << 20);
    deadline = std::clock() + static_cast<std::clock_t>(seconds * CLOCKS_PER_SEC);
  }
  ~Memory() { release(); }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  void release() {
    while (blocks) {
      Block* b = blocks;
      blocks = b->next;
      std::free(b);
    }
    live = 0;
  }

  static void* allocate(void* userdata, std::size_t size) {
    Memory& m = *static_cast<Memory*>(userdata);
    if (m.live + size > m.limit) std::longjmp(m.escape, 1);
    if (++m.calls % CLOCK_EVERY == 0 && std::clock() > m.deadline) std::longjmp(m.escape, 1);
    auto* b = static_cast<Block*>(std::malloc(HEADER + size));
    if (!b) std::longjmp(m.escape, 1);
    b->prev = nullptr;
    b->next = m.blocks;
    b->size = size;
    if (m.blocks) m.blocks->prev = b;
    m.blocks = b;
    m.live += size;
    return reinterpret_cast<unsigned char*>(b) + HEADER;
  }

  // Nothing when the parse was given up. No object with a destructor lives in this frame: the
  // allocator may leave it by longjmp.
  GumboOutput* parse(const GumboOptions* options, const std::string& text) {
    if (setjmp(escape) != 0) return nullptr;
    return gumbo_parse_with_options(options, text.data(), text.size());
  }

  static void deallocate(void* userdata, void* pointer) {
    if (!pointer) return;
    Memory& m = *static_cast<Memory*>(userdata);
    auto* b = reinterpret_cast<Block*>(static_cast<unsigned char*>(pointer) - HEADER);
    (b->prev ? b->prev->next : m.blocks) = b->next;
    if (b->next) b->next->prev = b->prev;
    m.live -= b->size;
    std::free(b);
  }
};

// The maintained fork of Gumbo (the Windows build's) takes no allocator, and bounds the tree's
// depth itself.
template <class Options>
void HtmlDocument::parse(Options& options) {
  if constexpr (takesAllocator<Options>) {
    memory_ = std::make_unique<Memory>(text_.size());
    options.allocator = &Memory::allocate;
    options.deallocator = &Memory::deallocate;
    options.userdata = memory_.get();
    output_ = memory_->parse(&options, text_);
  } else {
    output_ = gumbo_parse_with_options(&options, text_.data(), text_.size());
  }
}

HtmlDocument::HtmlDocument(std::string_view html)
    : bounds_(htmlBounds(html)), text_(toValidUtf8(html.substr(0, bounds_.length))) {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo keeps a copy of the open elements with every parse error: mail is full of them.
  options.max_errors = 0;
  parse(options);
  if (!output_) {
    givenUp_ = true;
    text_.clear();
    memory_.reset();
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, "", 0);
  }
}

HtmlDocument::~HtmlDocument() {
  // Counted memory goes with `memory_`; the rest through Gumbo.
  if (!memory_) destroy(output_);
}

const GumboNode* HtmlDocument::root() const { return output_->root; }

std::string htmlToText(std::string_view html) { return htmlToText(HtmlDocument(html)); }

std::string htmlToText(const HtmlDocument& doc) {
  TextBuilder out;
  std::vector<Step> stack{{doc.root(), false, 0}};
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
      out.words(node->v.text.text);
      continue;
    }
    if (node->type == GUMBO_NODE_WHITESPACE) {
      out.words(" ");
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboVector& children = node->v.element.children;
    GumboTag tag = node->v.element.tag;
    if (step.closing) {
      if (tag == GUMBO_TAG_A) {
        std::string href = trim(attribute(node->v.element, "href"));
        if ((startsWith(href, "http://") || startsWith(href, "https://")) && out.size() != step.mark)
          out.words(" [" + href + "]");
      }
      if (tag == GUMBO_TAG_P || tag == GUMBO_TAG_H1 || tag == GUMBO_TAG_H2 || tag == GUMBO_TAG_H3 ||
          tag == GUMBO_TAG_BLOCKQUOTE || tag == GUMBO_TAG_TABLE)
        out.lineBreak(2);
      else if (block(tag))
        out.lineBreak();
      else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)
        out.words(" ");
      continue;
    }
    if (skipped(tag)) continue;
    if (tag == GUMBO_TAG_BR) {
      out.raw("\n");
      continue;
    }
    if (tag == GUMBO_TAG_IMG) {
      std::string alt = attribute(node->v.element, "alt");
      if (!trim(alt).empty()) out.words(" " + alt + " ");
      continue;
    }
    if (block(tag)) out.lineBreak();
    if (tag == GUMBO_TAG_LI) out.raw("- ");
    stack.push_back({node, true, out.size()});
    for (unsigned i = children.length; i-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(children.data[i]), false, 0});
  }
  return out.take();
}

void forEachElement(const HtmlDocument& doc, const std::function<bool(const GumboNode*)>& visit) {
  std::vector<const GumboNode*> stack{doc.root()};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    if (!visit(node)) continue;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
}

std::vector<HtmlLink> htmlLinks(std::string_view html) {
  HtmlDocument doc(html);
  std::vector<HtmlLink> links;
  forEachElement(doc, [&](const GumboNode* node) {
    const GumboElement& e = node->v.element;
    if (e.tag != GUMBO_TAG_A || !gumbo_get_attribute(&e.attributes, "href")) return true;
    // The link's text: its text nodes in order.
    TextBuilder text;
    std::vector<const GumboNode*> inner{node};
    while (!inner.empty()) {
      const GumboNode* n = inner.back();
      inner.pop_back();
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE)
        text.words(n->v.text.text);
      else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE)
        for (unsigned i = n->v.element.children.length; i-- > 0;)
          inner.push_back(static_cast<const GumboNode*>(n->v.element.children.data[i]));
    }
    links.push_back({text.take(), attribute(e, "href")});
    return false;
  });
  return links;
}

namespace {

// An attribute's value as an item keeps letters, digits and '#' ("#FF0000" is "#ff0000"), at most 24.
std::string itemValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (out.size() == 24) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '#') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Attributes whose value is the look itself.
bool lookAttribute(std::string_view name) {
  for (std::string_view look : {"color", "bgcolor", "text", "face", "size", "align", "valign", "border", "width",
                                "height", "cellpadding", "cellspacing"})
    if (name == look) return true;
  return false;
}

}  // namespace

std::string markupOf(const HtmlDocument& doc) {
  std::string out;
  std::unordered_set<std::string> written;
  // The walk's items leave room for the counts, which say most of a long document.
  std::size_t room = MAX_MARKUP_BYTES * 3 / 4;
  auto add = [&](std::string item) {
    if (item.empty() || out.size() + item.size() + 1 > room || !written.insert(item).second) return;
    if (!out.empty()) out.push_back(' ');
    out += item;
  };
  auto nameOf = [](GumboTag tag) -> std::string { return tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(tag); };
  std::array<std::size_t, GUMBO_TAG_LAST + 1> counts{};
  forEachElement(doc, [&](const GumboNode* node) {
    const GumboElement& e = node->v.element;
    // The parser's own <html>, <head> and <body> where the mail wrote none say nothing of it.
    if (node->parse_flags & GUMBO_INSERTION_BY_PARSER) return true;
    ++counts[e.tag];
    if (out.size() >= room) return true;
    const std::string tag = nameOf(e.tag);
    add(tag);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto& a = *static_cast<const GumboAttribute*>(e.attributes.data[i]);
      const std::string name = itemValue(a.name);
      add(tag + "." + name);
      if (lookAttribute(name)) add(tag + "." + name + "=" + itemValue(a.value));
      if (name == "style") {
        // Property names: "color: red; font-size: 1px" gives style:color and style:font-size.
        std::string_view style = a.value;
        for (std::size_t at = 0, n = 0; at < style.size() && n < 16; ++n) {
          const std::size_t end = std::min(style.find(';', at), style.size());
          const std::string_view property = style.substr(at, end - at);
          const std::string_view key = trimView(property.substr(0, std::min(property.find(':'), std::size_t{24})));
          if (!key.empty()) add("style:" + toLowerAscii(key));
          at = end + 1;
        }
      }
      if (e.tag == GUMBO_TAG_IMG && name == "src") {
        const std::string_view src = trimView(a.value);
        const std::size_t scheme = src.find("://");
        if (scheme != std::string_view::npos) {
          const std::string_view rest = src.substr(scheme + 3);
          add("img@" + toLowerAscii(rest.substr(0, std::min(rest.find_first_of("/?#:"), std::size_t{64}))));
        } else if (src.starts_with("cid:")) {
          add("img.src=cid");  // an image sent with the mail
        }
      }
    }
    return true;
  });
  room = MAX_MARKUP_BYTES;
  for (std::size_t tag = 0; tag < counts.size(); ++tag) {
    const std::size_t n = counts[tag];
    if (n > 0) add(nameOf(static_cast<GumboTag>(tag)) + "*" + (n >= 10 ? "10" : n >= 4 ? "4" : n >= 2 ? "2" : "1"));
  }
  return out;
}

}  // namespace bm::mail

#include "engine/mail/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/text.h"

namespace bm::mail {

namespace {

// Gumbo's work grows with the square of the nesting depth and it frees its tree recursively, so
// a document is cut where its nesting, as a simple stack of open tags estimates it, gets deeper.
constexpr std::size_t MAX_DEPTH = 400;

bool isVoid(std::string_view name) {
  static constexpr std::string_view VOID[] = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                              "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::find(std::begin(VOID), std::end(VOID), name) != std::end(VOID);
}

std::string_view bounded(std::string_view html) {
  html = html.substr(0, MAX_HTML_BYTES);
  std::vector<std::string> open;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::size_t start = i++;
    if (html.substr(start, 4) == "<!--") {
      std::size_t end = html.find("-->", start + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    std::size_t nameStart = i;
    while (i < html.size() && std::isalnum(static_cast<unsigned char>(html[i]))) ++i;
    if (i == nameStart) continue;
    std::string name = toLowerAscii(html.substr(nameStart, i - nameStart));
    std::size_t end = html.find('>', i);
    if (end == std::string_view::npos) break;
    bool selfClosing = html[end - 1] == '/';
    i = end + 1;
    if (closing) {
      auto match = std::find(open.rbegin(), open.rend(), name);
      if (match != open.rend()) open.erase(std::next(match).base(), open.end());
    } else if (!selfClosing && !isVoid(name)) {
      open.push_back(std::move(name));
      if (open.size() > MAX_DEPTH) return html.substr(0, start);
    }
  }
  return html;
}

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Builds text with white space collapsed inside lines and at most one empty line in a row.
class TextBuilder {
 public:
  void words(std::string_view text) {
    for (char c : text) {
      if (isSpace(c)) {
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

// Depth-first walk without recursion: an entry is a node, or the end of an element's children.
struct Step {
  const GumboNode* node;
  bool closing;
  std::size_t mark;  // text size when the element opened
};

}  // namespace

HtmlDocument::HtmlDocument(std::string_view html) : text_(toValidUtf8(bounded(html))) {
  output_ = gumbo_parse_with_options(&kGumboDefaultOptions, text_.data(), text_.size());
}
HtmlDocument::~HtmlDocument() { destroy(output_); }
const GumboNode* HtmlDocument::root() const { return output_->root; }

std::string htmlToText(std::string_view html) {
  HtmlDocument doc(html);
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

std::vector<HtmlLink> htmlLinks(std::string_view html) {
  HtmlDocument doc(html);
  std::vector<HtmlLink> links;
  std::vector<const GumboNode*> stack{doc.root()};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = node->v.element;
    if (e.tag == GUMBO_TAG_A && gumbo_get_attribute(&e.attributes, "href")) {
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
      continue;
    }
    for (unsigned i = e.children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  return links;
}

}  // namespace bm::mail

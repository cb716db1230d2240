#include "engine/mail/reader_html.h"

#include <gumbo.h>

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "engine/mail/html.h"

namespace bm::mail {

namespace {

// Left out with everything inside them: what loads or runs, and what only shows when it cannot.
bool leftOut(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"applet",  "embed",    "fencedframe", "frame",  "frameset",
                                               "iframe",  "noembed",  "noframes",    "noscript", "object",
                                               "param",   "portal",   "script",      "template"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

bool isVoid(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"area", "base",  "basefont", "bgsound", "br",    "col",
                                               "hr",   "img",   "input",    "keygen",  "link",  "meta",
                                               "source", "track", "wbr"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

bool lowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool alpha(char c) { return lowerAlpha(c) || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Names are written only when made of the characters names are made of: anything else in a
// tag's name is unwrapped (its content kept), in an attribute's name dropped.
bool tagName(std::string_view name) {
  return !name.empty() && lowerAlpha(name[0]) && std::all_of(name.begin(), name.end(), [](char c) {
           return lowerAlpha(c) || digit(c) || c == '-' || c == '_' || c == '.' || c == ':';
         });
}
bool attributeName(std::string_view name) {
  return !name.empty() && (alpha(name[0]) || name[0] == '_' || name[0] == ':') &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return alpha(c) || digit(c) || c == '-' || c == '_' || c == '.' || c == ':'; });
}

std::string nameOf(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  return toLowerAscii(std::string_view(original.data, original.length));
}

std::string attributeNameOf(const GumboAttribute& a) {
  std::string name = a.name;
  if (name.find(':') != std::string::npos) return name;
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return "xlink:" + name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return "xml:" + name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return name == "xmlns" ? name : "xmlns:" + name;
    default:
      return name;
  }
}

void escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// A style sheet stays raw text, but without a "<": nothing in it can end the element or start
// another. In CSS "<" only appears in strings and comments, where its escape reads the same.
void styleText(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '<')
      out += "\\3c ";
    else
      out += c;
  }
}

bool isText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// A node to write, or (with a name) the end tag of an element written.
struct Step {
  const GumboNode* node;
  std::string closing;
};

}  // namespace

ReaderHtml readerHtml(std::string_view html) {
  HtmlDocument doc(html);
  ReaderHtml out;
  out.cut = doc.cut();
  std::string& w = out.html;
  w.reserve(html.size() + html.size() / 4);
  std::vector<Step> stack;
  stack.push_back({doc.root(), {}});
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    const GumboNode* node = step.node;
    if (!step.closing.empty()) {
      w += "</";
      w += step.closing;
      w += '>';
      continue;
    }
    if (isText(node)) {
      escaped(w, node->v.text.text, false);
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = node->v.element;
    std::string name = nameOf(e);
    if (leftOut(name)) continue;
    const bool html5 = e.tag_namespace == GUMBO_NAMESPACE_HTML;
    // Their content is raw text to a browser: written as preformatted text, escaped.
    if (html5 && (name == "xmp" || name == "plaintext" || name == "listing")) name = "pre";
    // The page's own document holds the mail's: the head's content needs no head, the root and
    // the body are written only to carry their attributes.
    const bool frame = html5 && (name == "html" || name == "head" || name == "body");
    const bool written = tagName(name) && !(frame && (name == "head" || e.attributes.length == 0));
    if (written) {
      w += '<';
      w += name;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        std::string attribute = attributeNameOf(*a);
        if (!attributeName(attribute)) continue;
        w += ' ';
        w += attribute;
        w += "=\"";
        escaped(w, a->value, true);
        w += '"';
      }
      w += '>';
      if (html5 && isVoid(name)) continue;
    }
    if (written && html5 && name == "style") {
      for (unsigned i = 0; i < e.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
        if (isText(child)) styleText(w, child->v.text.text);
      }
      w += "</style>";
      continue;
    }
    if (written) stack.push_back({node, std::move(name)});
    for (unsigned i = e.children.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(e.children.data[i]), {}});
  }
  return out;
}

}  // namespace bm::mail

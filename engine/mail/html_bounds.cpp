#include "engine/mail/html_bounds.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace bm::mail {

namespace {

// Gumbo walks the open elements for most tags and frees its tree recursively.
constexpr std::size_t MAX_DEPTH = 400;
// Gumbo compares each attribute's name with the tag's others.
constexpr std::size_t MAX_ATTRIBUTES = 256;
// Formatting tags and markers Gumbo may have to walk and clone before each text.
constexpr std::size_t MAX_FORMATTING = 256;
// Elements per byte and walking steps per byte a document may cost, plus a floor for short ones.
constexpr std::size_t NODES_BYTES_EACH = 2, NODES_FLOOR = 4096;
constexpr std::size_t WORK_PER_BYTE = 8, WORK_FLOOR = 1u << 16;

enum : std::uint32_t {
  VOID_ELEMENT = 1u << 0,
  SPECIAL = 1u << 1,
  FORMATTING = 1u << 2,
  MARKER = 1u << 3,
  SCOPE = 1u << 4,       // ends the search of every scope
  RAW = 1u << 5,         // its content is text up to its end tag
  CLOSES_P = 1u << 6,    // its start tag closes a p in button scope
  NO_REBUILD = 1u << 7,  // its start tag does not reconstruct the formatting tags first
  BREAKOUT = 1u << 8,    // its start tag leaves SVG and MathML
  BLOCK_END = 1u << 9,   // its end tag closes it when in scope
  TABLE_PART = 1u << 10,
  HEADING = 1u << 11,
};

using Flags = std::unordered_map<std::string_view, std::uint32_t>;

void mark(Flags& flags, std::initializer_list<std::string_view> names, std::uint32_t flag) {
  for (auto name : names) flags[name] |= flag;
}

// The sets of the HTML standard as Gumbo 0.10 applies them. Where the two differ (dialog and
// search are unknown to Gumbo, table closes p only in no-quirks mode), the set chosen is the
// one that keeps the estimate from falling below Gumbo's tree.
const Flags& flagsTable() {
  static const Flags table = [] {
    Flags f;
    mark(f, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
             "keygen", "link", "meta", "param", "source", "track", "wbr"},
         VOID_ELEMENT);
    mark(f, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
             "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dialog", "dir", "div", "dl",
             "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2",
             "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen",
             "li", "link", "listing", "main", "marquee", "menu", "menuitem", "meta", "nav", "noembed", "noframes",
             "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select",
             "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead",
             "title", "tr", "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml",
             "foreignobject", "desc"},
         SPECIAL);
    mark(f, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
         FORMATTING);
    mark(f, {"applet", "marquee", "object", "template", "td", "th", "caption"}, MARKER);
    mark(f, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "select"}, SCOPE);
    mark(f, {"style", "xmp", "iframe", "noembed", "noframes", "script", "textarea", "title"}, RAW);
    mark(f, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl", "fieldset",
             "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "section",
             "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "li", "dd", "dt",
             "plaintext", "xmp", "hr"},
         CLOSES_P);
    mark(f, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl", "fieldset",
             "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "section",
             "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "li", "dd", "dt",
             "plaintext", "hr", "caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr", "table",
             "base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title", "html",
             "head", "body", "frameset", "frame", "textarea", "iframe", "noembed"},
         NO_REBUILD);
    mark(f, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1",
             "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol",
             "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul",
             "var"},
         BREAKOUT);
    mark(f, {"address", "article", "aside", "blockquote", "button", "center", "details", "dir", "div", "dl",
             "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu", "nav", "ol",
             "pre", "section", "summary", "ul"},
         BLOCK_END);
    mark(f, {"caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th", "table"}, TABLE_PART);
    mark(f, {"h1", "h2", "h3", "h4", "h5", "h6"}, HEADING);
    return f;
  }();
  return table;
}

std::uint32_t flagsOf(std::string_view name) {
  const Flags& table = flagsTable();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// One tag as the tokenizer reads it.
struct Tag {
  std::string name;  // lower case
  bool end = false;
  bool selfClosing = false;
  std::size_t attributes = 0;
  std::string_view attributeText;  // everything between the name and the closing ">"
  bool fontBreakout = false;       // a color, face or size attribute: a font that leaves SVG and MathML
  bool htmlEncoding = false;       // encoding="text/html" or "application/xhtml+xml"
  std::size_t next = 0;            // just after the closing ">"
};

// Reads the tag whose "<" or "</" ends just before `at`. False when the document ends inside it.
bool readTag(std::string_view html, std::size_t at, bool end, Tag& tag) {
  const std::size_t n = html.size();
  std::size_t i = at;
  while (i < n && !isHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  tag.name = lowered(html.substr(at, i - at));
  tag.end = end;
  const std::size_t attributesStart = i;
  while (true) {
    while (i < n && isHtmlSpace(html[i])) ++i;
    if (i >= n) return false;
    if (html[i] == '>') break;
    if (html[i] == '/') {
      if (i + 1 < n && html[i + 1] == '>') {
        tag.selfClosing = true;
        ++i;
        break;
      }
      ++i;
      continue;
    }
    // A name runs to white space, "/", ">" or "="; its first character may be "=".
    std::size_t nameStart = i++;
    while (i < n && !isHtmlSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::string_view name = html.substr(nameStart, i - nameStart);
    ++tag.attributes;
    while (i < n && isHtmlSpace(html[i])) ++i;
    std::string_view value;
    if (i < n && html[i] == '=') {
      ++i;
      while (i < n && isHtmlSpace(html[i])) ++i;
      if (i >= n) return false;
      if (html[i] == '"' || html[i] == '\'') {
        std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return false;
        value = html.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        std::size_t valueStart = i;
        while (i < n && !isHtmlSpace(html[i]) && html[i] != '>') ++i;
        value = html.substr(valueStart, i - valueStart);
      }
    }
    if (iequals(name, "color") || iequals(name, "face") || iequals(name, "size")) tag.fontBreakout = true;
    if (iequals(name, "encoding") && (iequals(value, "text/html") || iequals(value, "application/xhtml+xml")))
      tag.htmlEncoding = true;
  }
  tag.attributeText = html.substr(attributesStart, i - attributesStart);
  tag.next = i + 1;
  return true;
}

// Where a comment that starts at `at` ("<!--") ends, after its closing ">"; the document's end
// when it has none. Like the tokenizer: "<!-->" and "<!--->" end at once, else the first "-->"
// or "--!>" ends it.
std::size_t commentEnd(std::string_view html, std::size_t at) {
  std::size_t i = at + 4;
  if (html.substr(i, 1) == ">") return i + 1;
  if (html.substr(i, 2) == "->") return i + 2;
  for (std::size_t dashes = html.find("--", i); dashes != std::string_view::npos; dashes = html.find("--", dashes + 1)) {
    if (html.substr(dashes + 2, 1) == ">") return dashes + 3;
    if (html.substr(dashes + 2, 2) == "!>") return dashes + 4;
  }
  return html.size();
}

// The next ">" after `at`, for doctypes and bogus comments; the document's end when none.
std::size_t bogusEnd(std::string_view html, std::size_t at) {
  std::size_t close = html.find('>', at);
  return close == std::string_view::npos ? html.size() : close + 1;
}

// Where the text of a raw text element ends: the "</" of its end tag, or the document's end.
std::size_t rawTextEnd(std::string_view html, std::size_t at, std::string_view name) {
  for (std::size_t i = html.find("</", at); i != std::string_view::npos; i = html.find("</", i + 1)) {
    std::size_t after = i + 2 + name.size();
    if (after > html.size() || !iequals(html.substr(i + 2, name.size()), name)) continue;
    if (after == html.size() || isHtmlSpace(html[after]) || html[after] == '/' || html[after] == '>') return i;
  }
  return html.size();
}

enum class Space { html, svg, math };

struct Open {
  std::string name;
  GumboTag tag = GUMBO_TAG_UNKNOWN;  // Gumbo's name for it: every name it does not know is one
  Space space = Space::html;
  std::uint32_t flags = 0;  // of an HTML element's name
  bool integration = false;  // an HTML or MathML text integration point
  bool mathText = false;     // a MathML text integration point
  std::uint64_t id = 0;
};

struct Entry {
  bool marker = false;
  std::string name;
  std::string_view attributes;
  std::uint64_t id = 0;
  bool open = false;  // its element is on the stack
};

// The tree builder's open elements and active formatting elements, estimated: it closes an
// element only where the builder certainly closes it too, so it may hold more than Gumbo, not
// fewer, and it clones formatting tags wherever the builder may.
class Estimate {
 public:
  explicit Estimate(std::size_t bytes)
      : maxNodes_(bytes / NODES_BYTES_EACH + NODES_FLOOR), maxWork_(bytes * WORK_PER_BYTE + WORK_FLOOR) {}

  bool within() const {
    return stack_.size() + framesets_ <= MAX_DEPTH && nodes_ <= maxNodes_ && work_ <= maxWork_ && list_.size() <= MAX_FORMATTING;
  }
  std::size_t deepest() const { return deepest_; }
  std::size_t nodes() const { return nodes_; }

  void comment() { ++nodes_; }

  void text(bool insideRaw) {
    ++nodes_;
    ++work_;
    if (!insideRaw && htmlContext(nullptr)) rebuild();
  }

  // Whether the tokenizer reads this start tag's content as text.
  bool opensRawText(const Tag& tag) const {
    return framesets_ == 0 && selects_ == 0 && htmlContext(&tag) && (flagsOf(tag.name) & RAW);
  }

  void start(const Tag& tag) {
    ++work_;
    if (tag.name == "frameset") {
      // Gumbo may drop it, or drop everything after it but nested framesets, in any context.
      ++framesets_;
      ++nodes_;
      deepest_ = std::max(deepest_, stack_.size() + framesets_);
    }
    if (!htmlContext(&tag)) {
      const std::uint32_t f = flagsOf(tag.name);
      if ((f & BREAKOUT) || (tag.name == "font" && tag.fontBreakout)) {
        do pop();
        while (!stack_.empty() && stack_.back().space != Space::html && !stack_.back().integration);
        htmlStart(tag);
        return;
      }
      const Open& parent = stack_.back();
      Space space = parent.space;
      if (parent.space == Space::math && parent.name == "annotation-xml" && tag.name == "svg") space = Space::svg;
      foreign(tag, space);
      return;
    }
    htmlStart(tag);
  }

  void end(const Tag& tag, bool closesRaw) {
    ++work_;
    if (tag.name == "frameset" && framesets_ > 0) --framesets_;
    if (closesRaw) {
      pop();
      return;
    }
    // Foreign content: the nearest element of that name among the foreign ones on top. Gumbo
    // finds it only for an end tag written bare, "</name>".
    if (!stack_.empty() && stack_.back().space != Space::html && tag.attributeText.empty() && !tag.selfClosing) {
      for (std::size_t k = stack_.size(); k-- > 0;) {
        ++work_;
        if (stack_[k].name == tag.name) {
          popTo(k);
          return;
        }
        if (k == 0 || stack_[k - 1].space == Space::html) break;
      }
    }
    htmlEnd(tag.name);
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // Whether a start tag (or text, without one) is read by the HTML rules rather than as foreign content.
  bool htmlContext(const Tag* tag) const {
    if (stack_.empty() || stack_.back().space == Space::html) return true;
    const Open& top = stack_.back();
    if (!tag) return top.integration;
    if (top.mathText) return tag->name != "mglyph" && tag->name != "malignmark";
    return top.integration;
  }

  void foreign(const Tag& tag, Space space) {
    if (tag.selfClosing) {
      ++nodes_;
      return;
    }
    Open e;
    e.name = tag.name;
    e.space = space;
    if (space == Space::svg) e.integration = tag.name == "foreignobject" || tag.name == "desc" || tag.name == "title";
    if (space == Space::math) {
      e.mathText = tag.name == "mi" || tag.name == "mo" || tag.name == "mn" || tag.name == "ms" || tag.name == "mtext";
      e.integration = e.mathText || (tag.name == "annotation-xml" && tag.htmlEncoding);
    }
    push(std::move(e));
  }

  void htmlStart(const Tag& tag) {
    const std::string& name = tag.name;
    const std::uint32_t f = flagsOf(name);
    if (name == "html" || name == "head" || name == "body") return;  // merged into the ones there are
    if (name == "frameset") return;  // counted apart
    if (name == "isindex") {
      // A form with its rule, label and field, unless a form is open.
      if (formOpen_) return;
      closeP();
      nodes_ += 8;
      return;
    }
    // One form at a time: Gumbo drops a form start tag while the last form has not ended.
    if (name == "form" && formOpen_ && !strict()) return;
    Context at = context();
    if (at == Context::select || at == Context::selectInTable) {
      // Inside a select only its options and a few tags count; a field or a table part ends it.
      const bool ends = name == "select" || name == "input" || name == "keygen" || name == "textarea" ||
                        (at == Context::selectInTable && (f & TABLE_PART));
      if (ends) {
        closeSelect();
        if (name == "select") return;
        at = context();
      } else {
        if (name == "option" || name == "optgroup") {
          if (!stack_.empty() && stack_.back().name == "option") pop();
          if (name == "optgroup" && !stack_.empty() && stack_.back().name == "optgroup") pop();
        } else if (name != "script" && name != "template") {
          return;
        }
        openElement(tag, f);
        return;
      }
    }
    if (strict()) {
      openElement(tag, f);
      return;
    }
    if ((f & TABLE_PART) || name == "col") {
      if (at == Context::body && name != "table") return;  // outside a table its parts are dropped
      if (name == "table") {
        // A table closes the open table, except inside a cell or a caption.
        if (at == Context::table) closeAny({"table"});
        closeP();
      } else {
        if (at == Context::caption) closeAny({"caption"});
        closeTableParts(name);
        impliedTableParts(name);
      }
      openElement(tag, f);
      return;
    }
    if (at == Context::table && name == "form") {
      ++nodes_;  // inserted and closed at once
      formOpen_ = true;
      return;
    }
    if (name == "li" || name == "dd" || name == "dt") closeListItem(name);
    if (f & CLOSES_P) closeP();
    if ((f & HEADING) && !stack_.empty() && (stack_.back().flags & HEADING)) pop();
    if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back().name == "option") pop();
    if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") closeRubyParts(name == "rb" || name == "rtc");
    if (name == "button") {
      if (std::size_t k = inScope([](const Open& e) { return e.name == "button"; }, 0); k != NONE) popTo(k);
    }
    if (name == "a") {
      if (const Entry* a = lastEntry("a")) {
        const std::uint64_t id = a->id;
        endFormatting("a");
        eraseEntry(id);
        if (std::size_t k = indexOf(id); k != NONE) removeAt(k);
      }
    }
    if (name == "nobr" && inScope([](const Open& e) { return e.name == "nobr"; }, 0) != NONE) endFormatting("nobr");
    openElement(tag, f);
  }

  // The tree builder's insertion mode, as far as tables and selects go: from the nearest
  // table part, select or template on the stack.
  enum class Context { body, table, caption, cell, select, selectInTable, other };
  Context context() const {
    if (structural_.empty()) return Context::body;
    const Open& e = stack_[structural_.back()];
    if (e.name == "td" || e.name == "th") return Context::cell;
    if (e.name == "caption") return Context::caption;
    if (e.name == "template") return Context::other;
    if (e.name == "select") {
      for (std::size_t j = structural_.size() - 1; j-- > 0;) {
        const std::string& below = stack_[structural_[j]].name;
        if (below == "template") break;
        if (below == "table") return Context::selectInTable;
      }
      return Context::select;
    }
    return Context::table;
  }

  // Table parts, selects and templates: what the tree builder's insertion mode follows.
  static bool structural(const Open& e) {
    return e.space == Space::html && ((e.flags & TABLE_PART) || e.name == "select" || e.name == "template");
  }

  // Pops down to the nearest select and it.
  void closeSelect() {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      ++work_;
      if (stack_[k].space == Space::html && stack_[k].name == "select") return popTo(k);
      if (stack_[k].name != "option" && stack_[k].name != "optgroup") return;
    }
  }

  // Ruby parts close the open elements whose end tags may be left out, when a ruby is in scope.
  void closeRubyParts(bool evenRtc) {
    if (inScope([](const Open& e) { return e.space == Space::html && e.name == "ruby"; }, 0) == NONE) return;
    static constexpr std::string_view IMPLIED[] = {"dd", "dt", "li", "option", "optgroup", "p", "rb", "rp", "rt", "rtc"};
    while (!stack_.empty() && stack_.back().space == Space::html &&
           std::find(std::begin(IMPLIED), std::end(IMPLIED), stack_.back().name) != std::end(IMPLIED) &&
           (evenRtc || stack_.back().name != "rtc"))
      pop();
  }

  void closeAny(std::initializer_list<std::string_view> names) {
    auto any = [names](const Open& e) {
      return e.space == Space::html && std::find(names.begin(), names.end(), e.name) != names.end();
    };
    if (std::size_t k = inScope(any, TABLE); k != NONE) popTo(k, true);
  }

  void openElement(const Tag& tag, std::uint32_t f) {
    if (!(f & NO_REBUILD)) rebuild();
    if (f & VOID_ELEMENT) {
      ++nodes_;
      return;
    }
    if (tag.name == "svg" || tag.name == "math") {
      foreign(tag, tag.name == "svg" ? Space::svg : Space::math);
      return;
    }
    if (tag.name == "form" && !strict()) formOpen_ = true;
    Open e;
    e.name = tag.name;
    e.tag = gumboTag(tag.name);
    e.flags = f;
    const std::uint64_t id = push(std::move(e));
    if (f & FORMATTING) addFormatting(tag, id);
    if (f & MARKER) list_.push_back(Entry{true, {}, {}, id, false});
  }

  // Gumbo's template contents follow rules of their own: inside a template, an element closes
  // only with its own end tag as the current node, or with the template.
  bool strict() const { return templates_ > 0; }

  void htmlEnd(const std::string& name) {
    const std::uint32_t f = flagsOf(name);
    auto named = [&name](const Open& e) { return e.space == Space::html && e.name == name; };
    if (name == "html" || name == "body") return;
    if (name == "frameset") return;  // counted apart
    const Context at = context();
    if (at == Context::select || at == Context::selectInTable) {
      // Inside a select only its own end tags count, and a table part's that is open around it.
      if (at == Context::selectInTable && (f & TABLE_PART) && inScope(named, TABLE | BELOW_SELECT) != NONE) {
        closeSelect();
      } else if (name != "select" && name != "option" && name != "optgroup" && name != "template") {
        return;
      }
    }
    if (strict()) {
      if (name == "template") {
        for (std::size_t k = stack_.size(); k-- > 0;)
          if (named(stack_[k])) return popTo(k, true);
      }
      if (!stack_.empty() && named(stack_.back())) {
        eraseEntry(stack_.back().id);
        pop();
      } else {
        ++nodes_;  // what Gumbo may make of it (an empty p, a br)
      }
      return;
    }
    if (name == "p") {
      if (std::size_t k = inScope(named, BUTTON); k != NONE)
        popTo(k);
      else
        ++nodes_;  // an empty p is made and closed
      return;
    }
    if (name == "br") {
      rebuild();
      ++nodes_;
      return;
    }
    if (name == "li" || name == "dd" || name == "dt" || (f & BLOCK_END)) {
      if (std::size_t k = inScope(named, name == "li" ? LIST_ITEM : 0); k != NONE) popTo(k);
      return;
    }
    if (f & HEADING) {
      if (std::size_t k = inScope([](const Open& e) { return (e.flags & HEADING) != 0; }, 0); k != NONE) popTo(k);
      return;
    }
    if (name == "applet" || name == "marquee" || name == "object") {
      if (std::size_t k = inScope(named, 0); k != NONE) popTo(k, true);
      return;
    }
    if (name == "form") {
      formOpen_ = false;
      if (std::size_t k = inScope(named, 0); k != NONE) removeAt(k);
      return;
    }
    if (name == "colgroup") {
      if (!stack_.empty() && named(stack_.back())) pop();
      return;
    }
    if (f & TABLE_PART) {
      if (std::size_t k = inScope(named, TABLE); k != NONE) popTo(k, true);
      return;
    }
    if (name == "template") {
      for (std::size_t k = stack_.size(); k-- > 0;)
        if (named(stack_[k])) return popTo(k, true);
      return;
    }
    if (name == "select") {
      for (std::size_t k = stack_.size(); k-- > 0;) {
        if (named(stack_[k])) return popTo(k);
        if (stack_[k].name != "option" && stack_[k].name != "optgroup") return;
      }
      return;
    }
    if (f & FORMATTING) return endFormatting(name);
    anyOtherEnd(name);
  }

  // "Any other end tag": the nearest element of that name, unless a special element comes first.
  void anyOtherEnd(const std::string& name) {
    const GumboTag tag = gumboTag(name);
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& e = stack_[k];
      ++work_;
      if (e.space == Space::html && e.tag == tag) return popTo(k);
      if (special(e)) return;
    }
  }

  static GumboTag gumboTag(const std::string& name) { return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())); }

  // The adoption agency, as far as the open elements go: the formatting element closes with
  // what is above it; above a special element only it leaves, the rest staying open.
  void endFormatting(const std::string& name) {
    const Entry* entry = lastEntry(name);
    if (!entry) return anyOtherEnd(name);
    const std::uint64_t id = entry->id;
    if (!entry->open) return eraseEntry(id);
    std::size_t k = indexOf(id);
    if (k == NONE) return eraseEntry(id);
    auto same = [id](const Open& e) { return e.id == id; };
    if (inScope(same, 0) == NONE) return;
    std::size_t specials = 0;
    for (std::size_t j = k + 1; j < stack_.size(); ++j) specials += special(stack_[j]) ? 1 : 0;
    eraseEntry(id);
    if (specials == 0) return popTo(k);
    removeAt(k);
    // Each round of the algorithm makes a new formatting element and clones up to three.
    nodes_ += std::min<std::size_t>(specials, 8) * 4;
  }

  static bool special(const Open& e) {
    return e.space == Space::html ? (e.flags & SPECIAL) != 0 : e.integration || e.name == "annotation-xml";
  }

  enum Scope : std::uint32_t { BUTTON = 1, LIST_ITEM = 2, TABLE = 4, BELOW_SELECT = 8 };

  // The topmost element `matches` accepts, searched from the top and stopped by the scope's
  // bounds; NONE when there is none or a bound comes first.
  template <typename Match>
  std::size_t inScope(Match matches, std::uint32_t scope) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& e = stack_[k];
      ++work_;
      if (matches(e)) return k;
      if (e.space != Space::html) {
        if (!(scope & TABLE) && (e.integration || e.name == "annotation-xml")) return NONE;
        continue;
      }
      if (scope & TABLE) {
        if (e.name == "table" || e.name == "template") return NONE;
        if (e.name == "select" && !(scope & BELOW_SELECT)) return NONE;
        continue;
      }
      if (e.flags & SCOPE) return NONE;
      if ((scope & BUTTON) && e.name == "button") return NONE;
      if ((scope & LIST_ITEM) && (e.name == "ol" || e.name == "ul")) return NONE;
    }
    return NONE;
  }

  void closeP() {
    if (std::size_t k = inScope([](const Open& e) { return e.space == Space::html && e.name == "p"; }, BUTTON); k != NONE)
      popTo(k);
  }

  // A new li (or dd, dt) closes the open one, unless a special element other than address,
  // div and p lies between.
  void closeListItem(const std::string& name) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Open& e = stack_[k];
      ++work_;
      bool item = e.space == Space::html && (name == "li" ? e.name == "li" : e.name == "dd" || e.name == "dt");
      if (item) return popTo(k);
      if (special(e) && !(e.space == Space::html && (e.name == "address" || e.name == "div" || e.name == "p"))) return;
    }
  }

  // A cell, row or section start tag closes the open cell, then the open row, then the open section.
  void closeTableParts(const std::string& name) {
    closeAny({"td", "th"});
    if (name == "td" || name == "th") return;
    closeAny({"tr"});
    if (name == "tr") return;
    closeAny({"tbody", "thead", "tfoot"});
    if (name == "tbody" || name == "thead" || name == "tfoot") return;
    closeAny({"caption"});
    closeAny({"colgroup"});
  }

  // The parts a table's content implies: a body around a row, a row around a cell, a group
  // around a column.
  void impliedTableParts(const std::string& name) {
    if (structural_.empty()) return;
    const Open* part = &stack_[structural_.back()];
    if (!(part->flags & TABLE_PART)) return;
    const bool inTable = part->name == "table";
    const bool inSection = part->name == "tbody" || part->name == "thead" || part->name == "tfoot";
    auto implied = [this](const char* partName) {
      Open e;
      e.name = partName;
      e.tag = gumboTag(e.name);
      e.flags = flagsOf(e.name);
      push(std::move(e));
    };
    if ((name == "td" || name == "th" || name == "tr") && inTable) implied("tbody");
    if ((name == "td" || name == "th") && (inTable || inSection)) implied("tr");
    if (name == "col" && inTable) implied("colgroup");
  }

  // Clones the formatting elements that were closed before their end tag. Markers are walked
  // past, as Gumbo may hold fewer of them than the estimate.
  void rebuild() {
    std::size_t from = list_.size();
    while (from > 0 && (list_[from - 1].marker || !list_[from - 1].open)) --from;
    work_ += list_.size() - from + 1;
    for (std::size_t i = from; i < list_.size(); ++i) {
      if (list_[i].marker) continue;
      Open e;
      e.name = list_[i].name;
      e.tag = gumboTag(e.name);
      e.flags = flagsOf(e.name);
      list_[i].id = push(std::move(e));
      list_[i].open = true;
    }
  }

  // At most three equal entries after the last marker: the earliest of them leaves the list.
  void addFormatting(const Tag& tag, std::uint64_t id) {
    work_ += list_.size();
    std::size_t equal = 0, earliest = NONE;
    for (std::size_t i = list_.size(); i-- > 0 && !list_[i].marker;) {
      if (list_[i].name == tag.name && list_[i].attributes == tag.attributeText) {
        ++equal;
        earliest = i;
      }
    }
    if (equal >= 3) list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(earliest));
    list_.push_back(Entry{false, tag.name, tag.attributeText, id, true});
  }

  const Entry* lastEntry(std::string_view name) const {
    work_ += list_.size();
    for (std::size_t i = list_.size(); i-- > 0 && !list_[i].marker;)
      if (list_[i].name == name) return &list_[i];
    return nullptr;
  }

  void eraseEntry(std::uint64_t id) {
    for (std::size_t i = list_.size(); i-- > 0;) {
      if (!list_[i].marker && list_[i].id == id) {
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  std::size_t indexOf(std::uint64_t id) const {
    work_ += stack_.size();
    for (std::size_t k = stack_.size(); k-- > 0;)
      if (stack_[k].id == id) return k;
    return NONE;
  }

  std::uint64_t push(Open e) {
    e.id = ++lastId_;
    if (structural(e)) structural_.push_back(stack_.size());
    if (e.space == Space::html && e.name == "template") ++templates_;
    if (e.space == Space::html && e.name == "select") ++selects_;
    stack_.push_back(std::move(e));
    ++nodes_;
    deepest_ = std::max(deepest_, stack_.size() + framesets_);
    return lastId_;
  }

  void pop() {
    if (!stack_.empty()) removeAt(stack_.size() - 1);
  }

  // Pops down to `k` and it. `clearing` closes cells and markers the way their end tags do:
  // the formatting entries opened inside them leave the list with their marker.
  void popTo(std::size_t k, bool clearing = false) {
    while (stack_.size() > k) {
      const Open& top = stack_.back();
      const bool clears = clearing && top.space == Space::html && (top.flags & MARKER) &&
                          (stack_.size() - 1 == k || top.name == "td" || top.name == "th" || top.name == "caption");
      const std::uint64_t id = top.id;
      pop();
      if (clears) clearToMarker(id);
    }
  }

  void removeAt(std::size_t k) {
    const Open& e = stack_[k];
    if (e.space == Space::html && e.name == "template") --templates_;
    if (e.space == Space::html && e.name == "select") --selects_;
    if (structural(e)) structural_.erase(std::find(structural_.begin(), structural_.end(), k));
    for (auto at = structural_.rbegin(); at != structural_.rend() && *at > k; ++at) --*at;
    if (e.space == Space::html && (e.flags & FORMATTING)) {
      for (std::size_t i = list_.size(); i-- > 0;)
        if (!list_[i].marker && list_[i].id == e.id) {
          list_[i].open = false;
          break;
        }
    }
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  // Removes the entries after the marker that the element `id` set, and the marker.
  void clearToMarker(std::uint64_t id) {
    for (std::size_t i = list_.size(); i-- > 0;) {
      if (list_[i].marker && list_[i].id == id) {
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i), list_.end());
        return;
      }
    }
  }

  std::vector<Open> stack_;
  std::vector<Entry> list_;
  std::uint64_t lastId_ = 0;
  std::size_t framesets_ = 0;
  std::vector<std::size_t> structural_;  // where the structural elements are on the stack, in order
  std::size_t templates_ = 0, selects_ = 0;
  bool formOpen_ = false;  // Gumbo's form element pointer: set by a form, cleared by its end tag
  std::size_t deepest_ = 0;
  std::size_t nodes_ = 0;
  mutable std::size_t work_ = 0;  // steps of the walks the builder makes, as the estimate makes them
  const std::size_t maxNodes_;
  const std::size_t maxWork_;
};

}  // namespace

HtmlBounds htmlBounds(std::string_view html) {
  HtmlBounds out;
  if (html.size() > MAX_HTML_BYTES) {
    html = html.substr(0, MAX_HTML_BYTES);
    out.tooLong = true;
  }
  Estimate estimate(html.size());
  const std::size_t n = html.size();
  std::size_t i = 0;
  auto cut = [&](std::size_t at) {
    out.length = at;
    out.tooComplex = true;
    out.deepest = estimate.deepest();
    out.nodes = estimate.nodes();
    return out;
  };
  while (i < n) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) lt = n;
    if (lt > i) {
      estimate.text(false);
      if (!estimate.within()) return cut(i);
      i = lt;
      continue;
    }
    // html[i] is "<".
    const char next = i + 1 < n ? html[i + 1] : '\0';
    if (next == '!') {
      if (html.substr(i, 4) == "<!--") {
        estimate.comment();
        i = commentEnd(html, i);
      } else {
        i = bogusEnd(html, i + 2);
      }
      continue;
    }
    if (next == '?') {
      estimate.comment();
      i = bogusEnd(html, i + 2);
      continue;
    }
    const bool end = next == '/';
    if (end && !(i + 2 < n && isAlpha(html[i + 2]))) {
      // "</>" is dropped, "</" at the end is text, anything else a bogus comment.
      if (i + 2 < n && html[i + 2] == '>') {
        i += 3;
      } else if (i + 2 >= n) {
        estimate.text(false);
        i = n;
      } else {
        estimate.comment();
        i = bogusEnd(html, i + 2);
      }
      continue;
    }
    if (!end && !isAlpha(next)) {
      // A "<" that starts no tag is text.
      estimate.text(false);
      if (!estimate.within()) return cut(i);
      i = html.find('<', i + 1);
      if (i == std::string_view::npos) i = n;
      continue;
    }
    Tag tag;
    if (!readTag(html, i + (end ? 2 : 1), end, tag)) break;  // the document ends inside the tag: it is dropped
    if (tag.attributes > MAX_ATTRIBUTES) return cut(i);
    if (end) {
      estimate.end(tag, false);
      if (!estimate.within()) return cut(i);
      i = tag.next;
      continue;
    }
    const bool raw = estimate.opensRawText(tag);
    estimate.start(tag);
    if (!estimate.within()) return cut(i);
    i = tag.next;
    if (!raw) continue;
    std::size_t close = rawTextEnd(html, i, tag.name);
    if (close > i) estimate.text(true);
    i = close;
    if (i >= n) break;
    Tag closing;
    if (!readTag(html, i + 2, true, closing)) break;
    if (closing.attributes > MAX_ATTRIBUTES) return cut(i);
    estimate.end(closing, true);
    i = closing.next;
  }
  out.length = n;
  out.deepest = estimate.deepest();
  out.nodes = estimate.nodes();
  return out;
}

}  // namespace bm::mail

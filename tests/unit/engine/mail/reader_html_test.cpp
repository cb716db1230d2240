#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "engine/mail/html.h"
#include "engine/mail/reader_html.h"

namespace bm::mail {
namespace {

const std::vector<std::string> FORBIDDEN = {"iframe", "frame",  "frameset", "object",  "embed",       "applet",
                                            "portal", "script", "noscript", "template", "fencedframe", "noembed",
                                            "noframes"};

// The names of the elements a parser builds from `html`.
std::vector<std::string> elementNames(const std::string& html) {
  HtmlDocument doc(html);
  std::vector<std::string> names;
  forEachElement(doc, [&](const GumboNode* node) {
    const GumboElement& e = node->v.element;
    GumboStringPiece original = e.original_tag;
    gumbo_tag_from_original_text(&original);
    names.push_back(e.tag == GUMBO_TAG_UNKNOWN ? toLowerAscii(std::string_view(original.data, original.length))
                                               : gumbo_normalized_tagname(e.tag));
    return true;
  });
  return names;
}

// Frames, plugins, portals and scripts, written every way a parser may still build one.
TEST(ReaderHtml, NothingThatLoadsOrRunsSurvives) {
  const std::string cases[] = {
      "<p>gardé</p><iframe src=\"http://remote.test/iframe\"></iframe>",
      "<frameset><frame src=\"http://remote.test/frame\"></frameset>",
      "<p>gardé</p><object data=\"http://remote.test/object\"><embed src=\"http://remote.test/embed\"></object>",
      "<p>gardé</p><embed src=\"http://remote.test/embed\"><applet code=\"x\" codebase=\"http://remote.test/\">",
      "<p>gardé</p><portal src=\"http://remote.test/portal\"></portal><fencedframe src=\"http://remote.test/f\">",
      "<p>gardé</p><IFRAME SRC=http://remote.test/upper>",
      "<p>gardé</p><iframe/src=\"http://remote.test/slash\">",
      "<p>gardé</p><noscript><iframe src=\"http://remote.test/noscript\"></iframe></noscript>",
      "<p>gardé</p><template><iframe src=\"http://remote.test/template\"></iframe></template>",
      "<p>gardé</p><svg><foreignObject><iframe src=\"http://remote.test/svg\"></iframe></foreignObject></svg>",
      "<p>gardé</p><math><mtext><table><mglyph><style><iframe src=\"http://remote.test/math\">",
      "<p>gardé</p><svg></p><style><a id=\"</style><iframe src=http://remote.test/mxss>\">",
      "<p>gardé</p><a title='\"><iframe src=http://remote.test/attr>'>lien</a>",
      "<p>gardé</p><style>a::after{content:\"</style><iframe src=http://remote.test/css>\"}</style>",
      "<p>gardé</p><xmp><iframe src=\"http://remote.test/xmp\"></xmp>",
      "<p>gardé</p><textarea><iframe src=\"http://remote.test/textarea\"></textarea>",
      "<p>gardé</p><scr<script>ipt>x</script><script>new Image().src='http://remote.test/s'</script>",
      "<p>gardé</p><!--<iframe src=\"http://remote.test/comment\">-->",
      "<p>gardé</p><plaintext><iframe src=\"http://remote.test/plaintext\">",
  };
  for (const std::string& html : cases) {
    ReaderHtml shown = readerHtml(html);
    if (html.starts_with("<p>gardé</p>")) EXPECT_NE(shown.html.find("<p>gardé</p>"), std::string::npos) << shown.html;
    // A parser may read what was written into another tree (an element of MathML rather than
    // HTML, a style that is text): read and written again, it still holds none of them.
    for (const std::string& written : {shown.html, readerHtml(shown.html).html}) {
      std::string lower = toLowerAscii(written);
      for (const std::string& name : FORBIDDEN) {
        // Every "<" written starts a tag this code wrote: no such tag anywhere...
        EXPECT_EQ(lower.find("<" + name + " "), std::string::npos) << html << " gave " << written;
        EXPECT_EQ(lower.find("<" + name + ">"), std::string::npos) << html << " gave " << written;
        // ...and no parser builds one from what was written.
        auto names = elementNames(written);
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << html << " gave " << written;
      }
    }
  }
}

TEST(ReaderHtml, KeepsWhatTheMailLooksLike) {
  ReaderHtml shown = readerHtml(
      "<html lang=\"fr\"><head><title>Lettre</title><style>td > p { color: red } .a::before { content: \"<\" }</style>"
      "</head><body bgcolor=\"#f4f4f4\" style=\"margin:0\"><table><tr><td><p class=\"t\">Prix &lt; 10 € &amp; "
      "livraison</td></tr></table><img src=\"cid:logo\" alt=\"logo\"><svg viewBox=\"0 0 10 10\"><path d=\"M0 0\"/></svg>"
      "<a href=\"https://boutique.example/?a=1&amp;b=2\" title='dit \"oui\"'>Voir</a></body></html>");
  EXPECT_FALSE(shown.cut);
  const std::string& h = shown.html;
  EXPECT_NE(h.find("<html lang=\"fr\">"), std::string::npos) << h;
  EXPECT_NE(h.find("<style>td > p { color: red } .a::before { content: \"\\3c \" }</style>"), std::string::npos) << h;
  EXPECT_NE(h.find("<body bgcolor=\"#f4f4f4\" style=\"margin:0\">"), std::string::npos) << h;
  EXPECT_NE(h.find("<p class=\"t\">Prix &lt; 10 € &amp; livraison</p>"), std::string::npos) << h;
  EXPECT_NE(h.find("<img src=\"cid:logo\" alt=\"logo\">"), std::string::npos) << h;
  EXPECT_NE(h.find("<path d=\"M0 0\"></path>"), std::string::npos) << h;
  EXPECT_NE(h.find("href=\"https://boutique.example/?a=1&amp;b=2\" title=\"dit &quot;oui&quot;\">Voir</a>"),
            std::string::npos)
      << h;
  EXPECT_EQ(h.find("<head"), std::string::npos) << h;
}

TEST(ReaderHtml, AHostileDocumentIsShownCutAndSaysSo) {
  std::string html = "<p>début</p>";
  for (int i = 0; i < 16000; ++i) html += "<div/>";
  ReaderHtml shown = readerHtml(html + "fin");
  EXPECT_TRUE(shown.cut);
  EXPECT_NE(shown.html.find("début"), std::string::npos);
  EXPECT_LT(shown.html.size(), html.size());
}

}  // namespace
}  // namespace bm::mail

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/mail/html.h"
#include "support/hostile_html.h"

namespace bm::mail {
namespace {

using test::hostileHtml;
using test::HostileHtml;
using test::repeat;

// The tree Gumbo built: its depth and its number of nodes, which its time and memory follow.
struct Shape {
  std::size_t depth = 0;
  std::size_t nodes = 0;
};
Shape shapeOf(const HtmlDocument& doc) {
  Shape shape;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{doc.root(), 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    ++shape.nodes;
    shape.depth = std::max(shape.depth, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
      stack.push_back({static_cast<const GumboNode*>(node->v.element.children.data[i]), depth + 1});
  }
  return shape;
}

// Whatever the input, Gumbo is handed only a tree of bounded depth and of no more nodes than the
// input has bytes: time and memory in proportion to its size.
TEST(HtmlBounds, HostileInputsGiveGumboBoundedTrees) {
  for (const HostileHtml& input : hostileHtml()) {
    for (std::size_t n : {2000u, 16000u}) {
      std::string html = input.make(n);
      HtmlDocument doc(html);
      Shape shape = shapeOf(doc);
      EXPECT_LE(shape.depth, 2 * 400u + 16) << input.name << " x" << n;
      EXPECT_LE(shape.nodes, html.size() + 10000) << input.name << " x" << n;
      EXPECT_FALSE(doc.givenUp()) << input.name << " x" << n << ": the estimate should have cut it";
    }
  }
}

TEST(HtmlBounds, TheIssuesInputsAreCutAndSaySo) {
  HtmlDocument deep(repeat("<div/>", 16000));
  EXPECT_TRUE(deep.tooComplex());
  EXPECT_TRUE(deep.cut());
  HtmlDocument attributes(hostileHtml().back().make(20000));
  EXPECT_TRUE(attributes.tooComplex());
  HtmlDocument fine("<p>Bonjour</p>");
  EXPECT_FALSE(fine.cut());
  EXPECT_FALSE(fine.tooComplex());
}

// Comments end where HTML's tokenizer ends them, and the text after them is read.
TEST(HtmlBounds, CommentsEndAsTheTokenizerEndsThem) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<!-- a --!>vu", "vu"},     {"<!-->vu", "vu"},        {"<!--->vu", "vu"},
      {"<!---->vu", "vu"},         {"<!-- <!-- -->vu", "vu"}, {"<!-- a -- b -->vu", "vu"},
      {"<!-- a --!- b -->vu", "vu"}, {"<? pi >vu", "vu"},      {"<!doctype html>vu", "vu"},
      {"a < b et c <3", "a < b et c <3"},
      {"<p title=\"a>b\">vu</p>", "vu"},
      {"<style>p > a { color: red }</style>vu", "vu"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
}

// What real newsletters are made of is read whole: nested tables with cells, rows and
// paragraphs left open, fonts left open in every cell, an inline drawing of many paths, styles
// with child selectors, Outlook's conditional comments.
TEST(HtmlBounds, RealNewslettersAreReadWhole) {
  std::string html =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><html><head><style>td > p { margin: 0 }"
      "</style><!--[if mso]><style>.x{}</style><![endif]--></head><body>";
  for (int level = 0; level < 30; ++level) html += "<table width=\"100%\"><tr><td align=\"center\">";
  for (int row = 0; row < 600; ++row)
    html += "<tr><td><font face=\"Arial\"><p>Ligne " + std::to_string(row) + "<td><b>" + std::to_string(row) +
            " €</b><br>";
  html += "</table><svg viewBox=\"0 0 10 10\">";
  for (int i = 0; i < 800; ++i) html += "<path d=\"M0 0L1 1\"/>";
  html += "</svg>";
  for (int i = 0; i < 500; ++i) html += "<p><span style=\"color:#333\">Paragraphe <o:p></o:p></span>";
  html += "<p>Fin de la lettre</p></body></html>";
  HtmlDocument doc(html);
  EXPECT_FALSE(doc.cut());
  EXPECT_NE(htmlToText(doc).find("Fin de la lettre"), std::string::npos);
}

// A document the estimate misjudges still costs no more than its budget: given up, empty.
TEST(HtmlBounds, WhatTheEstimateMisjudgesStaysWithinItsBudget) {
  std::string html = "<b a=1><math><tbody><a href=x>" + repeat("<rb><math><mi><table>--><strong><b a=1>", 30000);
  HtmlDocument doc(html);
  EXPECT_TRUE(doc.tooComplex());
  EXPECT_LE(shapeOf(doc).depth, 2 * 400u + 16);
}

TEST(Html, LinksAndText) {
  auto links = htmlLinks("<a href=\"https://x.example/?a=1&amp;b=2\">Se <b>désabonner</b></a><a>no href</a>");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].href, "https://x.example/?a=1&b=2");
  EXPECT_EQ(links[0].text, "Se désabonner");
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<div>";
  EXPECT_NO_THROW(htmlToText(nested + "fin"));
}

TEST(Html, MarkupSaysHowTheMailLooksEachThingOnce) {
  const std::string markup = markupOf(HtmlDocument(
      "<table border=0 bgcolor=\"#FFFF00\"><tr><td><font color=#FF0000 size=+2 face=Arial>GRATUIT</font>"
      "<img src=\"http://img.example.net/a.gif\"><img src=cid:logo><img src='b.gif'><xyzzy>!</xyzzy>"
      "<span style=\"color: red; FONT-SIZE:1px;\">x</span><span style=\"color:blue\">y</span></td></tr></table>"));
  std::vector<std::string> items;
  for (std::size_t at = 0; at <= markup.size();) {
    const std::size_t end = std::min(markup.find(' ', at), markup.size());
    items.push_back(markup.substr(at, end - at));
    at = end + 1;
  }
  for (const char* item : {"table", "table.border=0", "table.bgcolor=#ffff00", "font.color=#ff0000", "font.size=2",
                           "font.face=arial", "img@img.example.net", "img.src=cid", "img*2", "span*2", "unknown",
                           "style:color", "style:font-size"})
    EXPECT_EQ(std::count(items.begin(), items.end(), item), 1) << item << " in " << markup;
  // The parser's own <html> and <body> are not the mail's.
  EXPECT_EQ(std::count(items.begin(), items.end(), "body"), 0) << markup;
  EXPECT_EQ(std::count(items.begin(), items.end(), "html"), 0) << markup;

  std::string many;
  for (int i = 0; i < 20000; ++i) many += "<font color=#" + std::to_string(100000 + i) + ">x</font>";
  EXPECT_LE(markupOf(HtmlDocument(many)).size(), MAX_MARKUP_BYTES);
}

}  // namespace
}  // namespace bm::mail

/*
 * Provides a catalogue of generator functions, built on repeat, that each repeat one HTML fragment
 * n times, with fixed text before or after it in some cases. ofSize turns a byte target into a
 * repetition count by measuring make(1) and make(2). This works because each input grows by the
 * same number of bytes with every repetition.
 */
#include "support/hostile_html.h"

namespace bm::test {

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

std::string HostileHtml::ofSize(std::size_t bytes) const {
  // part is the growth per repetition and start the fixed text around it. For "<table>" followed
  // by n copies of "<b/>x", one is 12, part is 5 and start is 7.
  const std::size_t one = make(1).size(), part = make(2).size() - one;
  const std::size_t start = one - part;
  // The count is rounded up, so the result is at least bytes long: a 100-byte target for that
  // input gives ceil(93 / 5) = 19 repetitions, 102 bytes. Targets no larger than start give one
  // repetition.
  return make(bytes > start ? (bytes - start + part - 1) / part : 1);
}

const std::vector<HostileHtml>& hostileHtml() {
  // The function-local static is built once, on the first call, and every caller shares it.
  static const std::vector<HostileHtml> inputs = {
      {"self-closed non-void tags", [](std::size_t n) { return repeat("<div/>", n); }},
      {"tags after comments closed by --!>", [](std::size_t n) { return repeat("<!--x--!><div>", n); }},
      {"tags after <!-->", [](std::size_t n) { return repeat("<!--><div>", n); }},
      {"tags after <!--->", [](std::size_t n) { return repeat("<!---><div>", n); }},
      {"self-closed formatting after a table", [](std::size_t n) { return "<table>" + repeat("<b/>x", n); }},
      {"formatting cloned before every text",
       [](std::size_t n) {
         std::string html = "<div>";
         // These 200 opening tags are fixed text, measured as part of start by ofSize.
         for (int i = 0; i < 200; ++i) html += "<b a=" + std::to_string(i) + ">";
         return html + "</div>" + repeat("<div>x</div>", n);
       }},
      {"end tags a table keeps out of scope", [](std::size_t n) { return repeat("<div><table></div>", n); }},
      {"formatting closed around a block", [](std::size_t n) { return repeat("<b><div></b>", n); }},
      {"paragraphs ended by blocks", [](std::size_t n) { return repeat("<p><div></p>", n); }},
      {"self-closed tags after a font that leaves SVG", [](std::size_t n) { return "<svg><font color=1>" + repeat("<x/>", n); }},
      {"cells in paragraphs", [](std::size_t n) { return repeat("<p><table><td>", n); }},
      {"framesets", [](std::size_t n) { return repeat("<frameset>", n); }},
      {"attributes of one tag",
       [](std::size_t n) {
         // Names of one width, so that each repetition adds as much as the last.
         std::string html = "<div";
         for (std::size_t i = 0; i < n; ++i) {
           std::string number = std::to_string(i);
           // Zero padding to eight digits makes each attribute exactly ten bytes, as in "
           // a00000042", as long as i has at most eight digits.
           html += " a" + std::string(8 - std::min<std::size_t>(8, number.size()), '0') + number;
         }
         return html + ">fin";
       }},
  };
  return inputs;
}

}  // namespace bm::test

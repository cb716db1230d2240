#include "engine/analysis/unsubscribe.h"

#include <algorithm>

#include "common/regex.h"
#include "common/text.h"
#include "engine/mail/html.h"

namespace bm::analysis {

const char* const UNSUB_WORDS =
    R"((d[ée]sabonn|d[ée]sinscri|se d[ée]sinscrire|unsubscribe|opt[- ]?out|ne plus recevoir|stop.*(mails|emails|newsletter)))";

namespace {
bool isWeb(std::string_view url) {
  std::string lower = toLowerAscii(url.substr(0, 8));
  return startsWith(lower, "http://") || startsWith(lower, "https://");
}
}  // namespace

UnsubscribeMeans collect(const mail::FullMessage& msg) {
  static const Regex ENTRY(R"(<([^>]*)>)");
  static const Regex WORDS(UNSUB_WORDS, "i");
  static const Regex TEXT_URL(R"(https?:\/\/[^\s<>"')]+)", "i");
  static const Regex ONE_CLICK(R"(list-unsubscribe\s*=\s*one-click)", "i");

  UnsubscribeMeans means;
  for (const auto& m : ENTRY.matchAll(msg.listUnsubscribe)) {
    std::string entry = trim(m.group(0));
    if (isWeb(entry))
      means.httpUrls.push_back(entry);
    else if (iequalsAscii(entry.substr(0, std::min<std::size_t>(entry.size(), 7)), "mailto:"))
      means.mailtos.push_back(entry);
  }
  std::vector<std::string> links;
  if (msg.html)
    for (const auto& link : mail::htmlLinks(*msg.html))
      if (isWeb(link.href) && (WORDS.test(link.text) || WORDS.test(link.href))) links.push_back(link.href);
  for (const auto& m : TEXT_URL.matchAll(msg.text))
    if (WORDS.test(m.text)) links.push_back(m.text);
  for (auto& link : links) {
    if (means.bodyLinks.size() == UnsubscribeMeans::MAX_BODY_LINKS) break;
    if (std::find(means.bodyLinks.begin(), means.bodyLinks.end(), link) == means.bodyLinks.end())
      means.bodyLinks.push_back(std::move(link));
  }
  if (!means.httpUrls.empty() && ONE_CLICK.test(msg.listUnsubscribePost)) means.oneClick = means.httpUrls.front();
  return means;
}

}  // namespace bm::analysis

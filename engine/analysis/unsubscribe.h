#pragma once
// Unsubscribing from mailing lists: the means a message offers.
#include <optional>
#include <string>
#include <vector>

#include "engine/mail/message.h"

namespace bm::analysis {

struct UnsubscribeMeans {
  std::optional<std::string> oneClick;  // the URL for the one-click request, when allowed
  std::vector<std::string> httpUrls;    // web entries of List-Unsubscribe
  std::vector<std::string> mailtos;     // mailto entries of List-Unsubscribe
  std::vector<std::string> bodyLinks;   // unsubscribe links of the body, at most MAX_BODY_LINKS

  static constexpr std::size_t MAX_BODY_LINKS = 5;
};

// Words that mark an unsubscribe link.
extern const char* const UNSUB_WORDS;

UnsubscribeMeans collect(const mail::FullMessage& msg);
}  // namespace bm::analysis

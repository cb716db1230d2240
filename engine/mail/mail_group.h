#pragma once
// The mails one clean-up reaches. A From header is whatever the sender typed, so "every mail of
// this address" is only ever a choice the user confirms; a list is known by what its own mails
// carry: the same List-Id, or, without one, the same List-Unsubscribe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/mail/message.h"

namespace bm::mail {

struct MailGroup {
  enum class By {
    sender,           // every mail whose From address is `key`
    listId,           // the mails whose List-Id is `key` (listIdKey)
    listUnsubscribe,  // the mails whose List-Unsubscribe is `key` (unsubscribeKey)
    messageId,        // the one mail with that Message-ID: a mail that names no list
  };
  By by = By::sender;
  std::string key;

  // What a server search may narrow on: a text every member's header holds.
  std::string searchText() const;
  // Whether a mail with these headers (as rawHeader reads them) belongs to the group.
  bool holds(std::string_view fromAddress, std::string_view messageId, std::string_view listIdHeader,
             std::string_view listUnsubscribeHeader) const;
};

// The id between the angle brackets of a List-Id header, lowered; the whole value without them.
std::string listIdKey(std::string_view header);
// The entries between angle brackets of a List-Unsubscribe header, trimmed, in order.
std::vector<std::string> unsubscribeEntries(std::string_view header);
// Those entries, each in angle brackets, joined with ", "; empty when there is none.
std::string unsubscribeKey(std::string_view header);

// The list a message belongs to: by its List-Id, else its List-Unsubscribe, else the message
// alone; nothing when it has none of these.
std::optional<MailGroup> listOf(const FullMessage& message);

// What a clean-up shows before it acts: how many mails, and the latest few.
struct GroupSurvey {
  std::size_t count = 0;
  std::vector<MessageSummary> latest;  // newest first, at most MAX_LATEST

  static constexpr std::size_t MAX_LATEST = 5;
};

// What a group move did; the Message-IDs say which triage records follow.
struct GroupMove {
  std::size_t count = 0;
  std::optional<std::string> target;  // absent when nothing was moved
  std::vector<std::string> messageIds;
};

// The survey of a group's mails, in any order.
GroupSurvey surveyOf(std::vector<MessageSummary> members);
// {count, latest: [{subject, date}]}
json::object toJson(const GroupSurvey& survey);
}  // namespace bm::mail

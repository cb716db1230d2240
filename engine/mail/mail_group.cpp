/*
 * Derives the keys that group mails by mailing list, unsubscribe target, sender or Message-ID, and
 * tests one mail's headers against a group. listOf picks a mail's group, holds recomputes the same
 * normalized key from headers and compares it with the group's key, and surveyOf orders members
 * and keeps a few of the latest.
 */
#include "engine/mail/mail_group.h"

#include <algorithm>

#include "common/regex.h"
#include "common/text.h"

namespace bm::mail {

// Takes the text between the first '<' and the next '>', else the whole header, then trims and
// lowercases it; "A <X.Y>" gives "x.y".
std::string listIdKey(std::string_view header) {
  auto open = header.find('<');
  auto close = open == std::string_view::npos ? open : header.find('>', open);
  if (close != std::string_view::npos) return toLower(trim(header.substr(open + 1, close - open - 1)));
  return toLower(trim(header));
}

std::vector<std::string> unsubscribeEntries(std::string_view header) {
  static const Regex ENTRY(R"(<([^>]*)>)");
  std::vector<std::string> entries;
  for (const auto& m : ENTRY.matchAll(header)) entries.push_back(trim(m.group(0)));
  return entries;
}

// Rejoins the entries as "<a>, <b>", so headers that differ only in spacing or folding give the
// same key.
std::string unsubscribeKey(std::string_view header) {
  std::string key;
  for (const auto& entry : unsubscribeEntries(header)) {
    if (!key.empty()) key += ", ";
    key += "<" + entry + ">";
  }
  return key;
}

std::string MailGroup::searchText() const {
  if (by != By::listUnsubscribe) return key;
  // The first entry: a folded header still holds it whole.
  auto close = key.find('>');
  // For the key "<a>, <b>" this gives "a".
  return close == std::string::npos ? key : key.substr(1, close - 1);
}

bool MailGroup::holds(std::string_view fromAddress, std::string_view messageId, std::string_view listIdHeader,
                      std::string_view listUnsubscribeHeader) const {
  switch (by) {
    case By::sender:
      return toLower(trim(fromAddress)) == key;
    case By::listId:
      return listIdKey(listIdHeader) == key;
    case By::listUnsubscribe:
      return unsubscribeKey(listUnsubscribeHeader) == key;
    case By::messageId:
      return trim(messageId) == key;
  }
  return false;
}

// Preference order is List-Id, then List-Unsubscribe, then the mail's own Message-ID; with none of
// them there is no group.
std::optional<MailGroup> listOf(const FullMessage& message) {
  if (std::string id = listIdKey(message.listId); !id.empty()) return MailGroup{MailGroup::By::listId, id};
  if (std::string target = unsubscribeKey(message.listUnsubscribe); !target.empty())
    return MailGroup{MailGroup::By::listUnsubscribe, target};
  if (message.messageId && !trim(*message.messageId).empty())
    return MailGroup{MailGroup::By::messageId, trim(*message.messageId)};
  return std::nullopt;
}

GroupSurvey surveyOf(std::vector<MessageSummary> members) {
  // Newest first by date; a stable sort keeps tied dates in their input order.
  std::stable_sort(members.begin(), members.end(),
                   [](const MessageSummary& a, const MessageSummary& b) { return a.date > b.date; });
  // The count is taken before the list is cut to MAX_LATEST, so it counts every member.
  GroupSurvey survey{members.size(), {}};
  if (members.size() > GroupSurvey::MAX_LATEST) members.resize(GroupSurvey::MAX_LATEST);
  survey.latest = std::move(members);
  return survey;
}

json::object toJson(const GroupSurvey& survey) {
  json::array latest;
  for (const auto& m : survey.latest) latest.push_back(json::object{{"subject", m.subject}, {"date", m.date}});
  return json::object{{"count", survey.count}, {"latest", std::move(latest)}};
}

}  // namespace bm::mail

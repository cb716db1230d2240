#pragma once
// The fields of one mail that the analysis reads, borrowed from a mail record or a triage record.
#include <string_view>

#include "common/json.h"
#include "engine/mail/message.h"

namespace bm::analysis {

struct MessageView {
  std::string_view fromName;
  std::string_view fromAddress;
  std::string_view subject;
  std::string_view text;         // plain text body
  std::string_view authResults;  // Authentication-Results as the receiving server wrote it
  std::string_view inReplyTo;
  std::string_view headers;  // the header block as sent (only the learned filter reads it)
  bool bulk = false;
};

// Reads a record in its JSON form; missing or non-text fields count as empty. The view borrows
// from `record`, which must outlive it.
MessageView viewOf(const json::object& record);
// Reads a new mail as its provider hands it over; borrows from `mail`.
MessageView viewOf(const mail::MailRecord& mail);

}  // namespace bm::analysis

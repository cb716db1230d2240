#pragma once
// The fields of one mail that the analysis reads, borrowed from a mail record or a triage record.
#include <string_view>

#include "engine/core/triage_record.h"
#include "engine/mail/message.h"

namespace bm::analysis {

struct MessageView {
  std::string_view fromName;
  std::string_view fromAddress;
  std::string_view subject;
  std::string_view text;         // plain text body
  std::string_view authResults;  // Authentication-Results as the receiving server wrote it
  std::string_view inReplyTo;
  bool bulk = false;
  std::string_view headers;  // the header block as sent (only the learned filter reads it)
  std::string_view markup;   // the HTML's look (only the learned filter reads it)
  std::string_view parts;    // how the mail is made (only the learned filter reads it)
};

// Reads a triage record with its text (kept apart from it); borrows from both.
MessageView viewOf(const core::TriageRecord& record, std::string_view text);
// Reads a new mail as its provider hands it over; borrows from `mail`.
MessageView viewOf(const mail::MailRecord& mail);

}  // namespace bm::analysis

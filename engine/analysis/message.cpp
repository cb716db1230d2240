/*
 * Builds a MessageView over a triage record or a mail record. The view borrows their strings, so
 * it must not outlive them.
 */
#include "engine/analysis/message.h"

namespace bm::analysis {

MessageView viewOf(const core::TriageRecord& record, std::string_view text) {
  // Positional initialisation that follows MessageView's field order. The empty slot is inReplyTo,
  // which stays empty when the record has none.
  MessageView m{record.from.name, record.from.address, record.subject, text,
                record.authResults, {}, record.bulk, record.headers, record.markup, record.parts};
  if (record.inReplyTo) m.inReplyTo = *record.inReplyTo;
  return m;
}

MessageView viewOf(const mail::MailRecord& mail) {
  MessageView m{mail.from.name,   mail.from.address, mail.subject, mail.text,
                mail.authResults, {}, mail.bulk, mail.headers, mail.markup, mail.parts};
  if (mail.inReplyTo) m.inReplyTo = *mail.inReplyTo;
  return m;
}

}  // namespace bm::analysis

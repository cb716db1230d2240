#include "engine/analysis/message.h"

#include "common/js.h"

namespace bm::analysis {

MessageView viewOf(const json::object& record) {
  MessageView m;
  if (const json::value* from = member(record, "from"); from && from->is_object()) {
    m.fromName = stringMemberView(from->get_object(), "name");
    m.fromAddress = stringMemberView(from->get_object(), "address");
  }
  m.subject = stringMemberView(record, "subject");
  m.text = stringMemberView(record, "text");
  m.authResults = stringMemberView(record, "authResults");
  m.inReplyTo = stringMemberView(record, "inReplyTo");
  m.headers = stringMemberView(record, "headers");
  const json::value* bulk = member(record, "bulk");
  m.bulk = bulk && truthy(*bulk);
  return m;
}

MessageView viewOf(const mail::MailRecord& mail) {
  MessageView m{mail.from.name, mail.from.address, mail.subject, mail.text, mail.authResults, {}, mail.headers, mail.bulk};
  if (mail.inReplyTo) m.inReplyTo = *mail.inReplyTo;
  return m;
}

}  // namespace bm::analysis

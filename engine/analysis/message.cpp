#include "engine/analysis/message.h"

#include "common/js.h"

namespace bm::analysis {

namespace {
std::string_view textOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}
}  // namespace

MessageView viewOf(const json::object& record) {
  MessageView m;
  if (const json::value* from = member(record, "from"); from && from->is_object()) {
    m.fromName = textOf(from->get_object(), "name");
    m.fromAddress = textOf(from->get_object(), "address");
  }
  m.subject = textOf(record, "subject");
  m.text = textOf(record, "text");
  m.authResults = textOf(record, "authResults");
  m.inReplyTo = textOf(record, "inReplyTo");
  const json::value* bulk = member(record, "bulk");
  m.bulk = bulk && truthy(*bulk);
  return m;
}

MessageView viewOf(const mail::MailRecord& mail) {
  MessageView m{mail.from.name, mail.from.address, mail.subject, mail.text, mail.authResults, {}, mail.bulk};
  if (mail.inReplyTo) m.inReplyTo = *mail.inReplyTo;
  return m;
}

}  // namespace bm::analysis

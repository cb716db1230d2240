/*
 * Turns the engine's mail shapes into the JSON objects the routes answer with: one toJson overload
 * per type, each filling a json::object field by field. Optional strings go through putOptional,
 * which either leaves the key out or writes null, chosen per field. Person lists use the vector
 * overload, which reuses core's Person form for each entry.
 */
#include "engine/mail/message.h"

namespace bm::mail {

namespace {
// An absent value omits the key when nullWhenAbsent is false (messageId, unreadable) and writes
// null when it is true (inReplyTo, html, error).
void putOptional(json::object& o, std::string_view key, const std::optional<std::string>& value, bool nullWhenAbsent) {
  if (value)
    o[key] = *value;
  else if (nullWhenAbsent)
    o[key] = nullptr;
}

// Plain string lists, such as references, become JSON arrays in the same order.
json::array toJson(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}
}  // namespace

json::array toJson(const std::vector<Person>& people) {
  json::array a;
  for (const auto& p : people) a.emplace_back(toJson(p));
  return a;
}

json::object toJson(const FolderEntry& folder) {
  json::object o{{"path", folder.path}, {"name", folder.name}, {"role", folder.role}, {"special", folder.special}};
  // The key appears only when a count is present, so a folder without one has no "unseen" at all.
  if (folder.unseen) o["unseen"] = *folder.unseen;
  return o;
}

json::object toJson(const MessageSummary& s) {
  json::object o{{"uid", s.uid}, {"folder", s.folder}};
  putOptional(o, "messageId", s.messageId, false);
  o["subject"] = s.subject;
  o["from"] = toJson(s.from);
  o["to"] = toJson(s.to);
  o["date"] = s.date;
  o["seen"] = s.seen;
  o["flagged"] = s.flagged;
  o["hasAttachments"] = s.hasAttachments;
  return o;
}

json::object toJson(const AttachmentEntry& a) {
  return {{"index", a.index}, {"name", a.name}, {"type", a.type}, {"size", a.size}};
}

json::object toJson(const FullMessage& m) {
  json::object o{{"uid", m.uid}, {"folder", m.folder}};
  putOptional(o, "messageId", m.messageId, false);
  putOptional(o, "inReplyTo", m.inReplyTo, true);
  o["references"] = toJson(m.references);
  o["subject"] = m.subject;
  o["from"] = toJson(m.from);
  o["to"] = toJson(m.to);
  o["cc"] = toJson(m.cc);
  o["replyTo"] = toJson(m.replyTo);
  o["date"] = m.date;
  o["seen"] = m.seen;
  o["flagged"] = m.flagged;
  o["text"] = m.text;
  putOptional(o, "html", m.html, true);
  o["cut"] = m.cut;
  o["authResults"] = m.authResults;
  o["listId"] = m.listId;
  o["listUnsubscribe"] = m.listUnsubscribe;
  o["listUnsubscribePost"] = m.listUnsubscribePost;
  json::array attachments;
  for (const auto& a : m.attachments) attachments.emplace_back(toJson(a));
  o["attachments"] = std::move(attachments);
  return o;
}

json::object toJson(const MailRecord& r) {
  json::object o{{"uid", r.uid}};
  putOptional(o, "messageId", r.messageId, false);
  putOptional(o, "inReplyTo", r.inReplyTo, true);
  o["references"] = toJson(r.references);
  o["from"] = toJson(r.from);
  o["replyTo"] = toJson(r.replyTo);
  o["to"] = r.to;
  o["subject"] = r.subject;
  o["text"] = r.text;
  o["date"] = r.date;
  o["bulk"] = r.bulk;
  o["authResults"] = r.authResults;
  o["hasAttachments"] = r.hasAttachments;
  // Omitted rather than null, so a fully read mail carries no "unreadable" key.
  putOptional(o, "unreadable", r.unreadable, false);
  return o;
}

json::object toJson(const ProviderStatus& status) {
  json::object o{{"connected", status.connected}, {"mode", status.mode}};
  // A demo status never carries "error"; any other mode always has it, as text or null.
  if (status.mode != "demo") putOptional(o, "error", status.error, true);
  return o;
}

json::object toJson(const SendResult& result) {
  // "ok" is always true; a demo send adds demo: true and no messageId, any other adds messageId,
  // even when empty.
  json::object o{{"ok", true}};
  if (result.demo)
    o["demo"] = true;
  else
    o["messageId"] = result.messageId;
  return o;
}

json::object toJson(const DraftResult& result) {
  json::object o;
  // With no uid reported the answer is the empty object {}.
  if (result.uid) o["uid"] = *result.uid;
  return o;
}

}  // namespace bm::mail

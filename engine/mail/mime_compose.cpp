/*
 * Builds outgoing mail as RFC 5322 text with GMime, and the SMTP envelope from the same recipient
 * parsing. recipientList reads what the user typed once per field, and both composeMessage's
 * headers and envelopeRecipients take their addresses from it, so the two name the same mailboxes.
 * composeMessage sets the headers first, then nests the body: plain text, wrapped with HTML in
 * multipart/alternative, then with attachments in multipart/mixed. It then encodes to 7-bit and
 * formats with CRLF, hiding Bcc unless kept and hiding every empty address header. Each public
 * entry calls initMime before touching GMime.
 */
#include "engine/mail/mime_compose.h"

#include <gmime/gmime.h>

#include <utility>

#include "common/random.h"
#include "common/text.h"
#include "engine/mail/addresses.h"
#include "engine/mail/gobject.h"

namespace bm::mail {

namespace {

// The recipients the user typed, as GMime's address parser reads them; text it does not take at
// all gives its bare addresses. The headers and the SMTP envelope both come from this one list.
GObjectPtr<InternetAddressList> recipientList(const std::string& given) {
  const std::string typed = withoutControls(given);
  // Blank or control-only input gives an empty list rather than a parse attempt.
  if (trim(typed).empty()) return GObjectPtr<InternetAddressList>(internet_address_list_new());
  GObjectPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, typed.c_str()));
  // GMime's result is kept whenever it yields at least one address; only input it reads as nothing
  // falls back to the bare addresses found in the text.
  if (parsed && internet_address_list_length(parsed.get()) > 0) return parsed;
  GObjectPtr<InternetAddressList> bare(internet_address_list_new());
  for (const auto& address : bareAddresses(typed)) {
    GObjectPtr<InternetAddress> mailbox(internet_address_mailbox_new(nullptr, address.c_str()));
    internet_address_list_add(bare.get(), mailbox.get());
  }
  return bare;
}

void addRecipients(GMimeMessage* message, GMimeAddressType type, const std::string& typed) {
  // The parsed list's entries are appended to the message's list of that type; the temporary list
  // is released at the end of the statement.
  internet_address_list_append(g_mime_message_get_addresses(message, type), recipientList(typed).get());
}

// Every mailbox's address, group members included; never a display name or a comment.
void collectAddresses(InternetAddressList* list, std::vector<std::string>& out) {
  // Groups are walked recursively so their members reach the envelope; mailboxes with a null or
  // empty address are skipped.
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr && *addr) out.emplace_back(addr);
    }
  }
}

// The returned part carries one reference that the caller hands on through addPart or
// g_mime_message_set_mime_part.
GMimeObject* textPart(const char* subtype, const std::string& content) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  g_mime_text_part_set_text(part, content.c_str());
  return GMIME_OBJECT(part);
}

GMimeObject* attachmentPart(const OutgoingAttachment& a) {
  const std::string given = trim(withoutControls(a.contentType));
  // A missing type, or one made only of spaces or controls, becomes application/octet-stream.
  const std::string type = given.empty() ? "application/octet-stream" : given;
  GObjectPtr<GMimeContentType> contentType(g_mime_content_type_parse(nullptr, type.c_str()));
  GMimePart* part = g_mime_part_new_with_type(g_mime_content_type_get_media_type(contentType.get()),
                                              g_mime_content_type_get_media_subtype(contentType.get()));
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.content.data(), a.content.size()));
  GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  // Attachments are always base64, whatever their bytes, so binary content survives the 7-bit
  // encoding later.
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  // The filename parameter is set only when a name remains after controls are removed.
  if (std::string name = withoutControls(a.filename); !name.empty()) g_mime_part_set_filename(part, name.c_str());
  return GMIME_OBJECT(part);
}

// Parts are added to their container, which then owns them.
void addPart(GMimeMultipart* container, GMimeObject* part) {
  g_mime_multipart_add(container, part);
  // Drops the reference this code created, so the container's is the only one left.
  g_object_unref(part);
}

}  // namespace

Person senderOf(const core::Account& account) {
  // A "perso" account sends with an empty display name; every other role uses its label.
  return {account.role != "perso" ? account.label : std::string(), account.address};
}

std::string newMessageId(std::string_view address) {
  auto at = address.rfind('@');
  std::string domain = at == std::string_view::npos || at + 1 == address.size() ? "localhost" : std::string(address.substr(at + 1));
  return "<" + randomUuid() + "@" + domain + ">";
}

std::vector<std::string> envelopeRecipients(const OutgoingMail& mail) {
  initMime();
  std::vector<std::string> out;
  // Addresses come in To, Cc, Bcc order and are appended as found, so an address typed twice
  // appears twice.
  for (const std::string* typed : {&mail.to, &mail.cc, &mail.bcc}) collectAddresses(recipientList(*typed).get(), out);
  return out;
}

std::string composeMessage(const OutgoingMail& mail, const Person& from, std::string_view messageId, bool keepBcc) {
  initMime();
  GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  // Header values and parameters hold one line each: no control character from outside reaches them.
  const std::string fromName = withoutControls(from.name), fromAddress = withoutControls(from.address);
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, fromName.empty() ? nullptr : fromName.c_str(),
                             fromAddress.c_str());
  addRecipients(message.get(), GMIME_ADDRESS_TYPE_TO, mail.to);
  addRecipients(message.get(), GMIME_ADDRESS_TYPE_CC, mail.cc);
  addRecipients(message.get(), GMIME_ADDRESS_TYPE_BCC, mail.bcc);
  g_mime_message_set_subject(message.get(), withoutControls(mail.subject).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  std::string id(messageId);
  // The brackets are removed only when both are present: "<a@b>" becomes "a@b", while "a@b" stays
  // as it is.
  if (startsWith(id, "<") && endsWith(id, ">")) id = id.substr(1, id.size() - 2);
  g_mime_message_set_message_id(message.get(), id.c_str());
  GMimeObject* root = GMIME_OBJECT(message.get());
  if (std::string inReplyTo = withoutControls(mail.inReplyTo.value_or("")); !inReplyTo.empty())
    g_mime_object_set_header(root, "In-Reply-To", inReplyTo.c_str(), nullptr);
  // References are joined with spaces and written only when something other than whitespace
  // remains.
  if (std::string references = withoutControls(join(mail.references, " ")); !trim(references).empty())
    g_mime_object_set_header(root, "References", references.c_str(), nullptr);

  GMimeObject* body = textPart("plain", mail.text);
  // Plain text alone is the body; with HTML both become alternatives, plain first.
  if (mail.html) {
    GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
    addPart(alternative, body);
    addPart(alternative, textPart("html", *mail.html));
    body = GMIME_OBJECT(alternative);
  }
  // Attachments wrap whatever body was built so far as the first part of multipart/mixed.
  if (!mail.attachments.empty()) {
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    addPart(mixed, body);
    for (const auto& a : mail.attachments) addPart(mixed, attachmentPart(a));
    body = GMIME_OBJECT(mixed);
  }
  g_mime_message_set_mime_part(message.get(), body);
  // The message holds the body from here; this drops the last local reference.
  g_object_unref(body);
  g_mime_object_encode(root, GMIME_ENCODING_CONSTRAINT_7BIT);

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  // Without keepBcc, the SMTP copy never shows Bcc recipients, though envelopeRecipients still
  // delivers to them.
  if (!keepBcc) g_mime_format_options_add_hidden_header(options, "Bcc");
  // The message starts with every address header in place; one left empty goes out as "Cc: ".
  for (auto [type, name] : {std::pair{GMIME_ADDRESS_TYPE_REPLY_TO, "Reply-To"}, std::pair{GMIME_ADDRESS_TYPE_TO, "To"},
                            std::pair{GMIME_ADDRESS_TYPE_CC, "Cc"}, std::pair{GMIME_ADDRESS_TYPE_BCC, "Bcc"}})
    if (internet_address_list_length(g_mime_message_get_addresses(message.get(), type)) == 0)
      g_mime_format_options_add_hidden_header(options, name);
  GCharPtr text(g_mime_object_to_string(root, options));
  g_mime_format_options_free(options);
  // A failed serialisation gives an empty string rather than a null.
  return text ? std::string(text.get()) : std::string();
}

}  // namespace bm::mail

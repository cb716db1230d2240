#pragma once
// Raw RFC 5322 source to the engine's message shapes. Any input gives a best-effort result:
// broken MIME, unknown charsets, NUL bytes and deep nesting never fail or hang the parse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mail/message.h"

namespace bm::mail {

// One leaf part the parser counts as an attachment (inline related images included).
struct ParsedAttachment {
  std::string filename;     // empty when the part has none
  std::string contentType;  // "image/png"
  std::string contentId;    // without angle brackets, empty if none
  bool relatedInline = false;  // an inline image of a related part: counted, not listed
  std::string content;         // decoded bytes
};

struct ParsedMessage {
  std::optional<std::string> messageId;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  std::string subject;  // decoded, empty if none
  std::vector<Person> from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::vector<Person> replyTo;
  std::string toText;               // the To header as one decoded display text
  std::optional<std::string> date;  // ISO 8601 UTC, absent when missing or unreadable
  std::string text;                 // plain body; made from the HTML when only HTML exists
  std::optional<std::string> html;  // as sent, cid: references unresolved
  // The HTML's look (html.h markupOf), when the HTML was read for the text; toMailRecord reads it otherwise.
  std::optional<std::string> markup;
  // How the mail is made, for the learned filter: each part's type, its declared charset (or
  // "charset:none" for a text naming none), transfer encoding and file extension, space-separated.
  std::string parts;
  std::string authResults;
  std::string headers;  // the top-level header block as sent, folded lines kept
  std::string listId;
  std::string listUnsubscribe;
  std::string listUnsubscribePost;
  bool bulk = false;
  bool cut = false;  // the text or the HTML was longer than MAX_BODY_BYTES: only its start is kept
  // The text made from the HTML holds only its start, or nothing: reading more would have cost
  // more than the HTML's size allows.
  std::optional<std::string> unreadable;
  std::vector<ParsedAttachment> attachments;
};

// Sources longer than this are cut before parsing.
inline constexpr std::size_t MAX_SOURCE_BYTES = 64u << 20;
// Header fields longer than this keep only their start (whole addresses in address lists).
inline constexpr std::size_t MAX_FIELD_BYTES = 64u << 10;
// The text and the HTML each keep at most this many bytes.
inline constexpr std::size_t MAX_BODY_BYTES = 1u << 20;
// Inline images at or above this size keep their cid: reference.
inline constexpr std::size_t MAX_INLINE_IMAGE_BYTES = 1'500'000;

// What to decode of the parts that are not the text: `metadataOnly` lists them (name, type) with
// empty contents, which is all a mail record needs and spares decoding large attachments.
enum class PartContents { decoded, metadataOnly };
ParsedMessage parseMime(std::string_view source, PartContents contents = PartContents::decoded);

// The shapes providers hand out. Missing dates become now; an empty subject "(sans objet)". The
// full message's HTML is the one the reader may show (reader_html.h).
FullMessage toFullMessage(const ParsedMessage& parsed, std::uint32_t uid, std::string folder, bool flagged);
MailRecord toMailRecord(const ParsedMessage& parsed, std::uint32_t uid);
// The attachment at `index` of the complete list; throws "Pièce jointe introuvable".
Attachment attachmentAt(const ParsedMessage& parsed, std::size_t index);

// Every cid: reference of `html` whose image is small enough, as a data URL.
std::string resolveInlineImages(std::string_view html, const std::vector<ParsedAttachment>& attachments);

// Header helpers for what IMAP envelopes carry.
// RFC 2047 words decoded and every charset turned into valid UTF-8.
std::string decodeHeaderText(std::string_view raw);
// An address list ("A <a@x>, b@y") as persons, addresses lowered, names decoded.
std::vector<Person> parseAddressList(std::string_view raw);
// An RFC 5322 date as ISO 8601 UTC, or nothing when it does not read.
std::optional<std::string> parseMailDate(std::string_view raw);
}  // namespace bm::mail

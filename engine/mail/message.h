#pragma once
// The shapes mail takes inside the engine: what providers list, read and hand over, and what
// the mail client sends. Each has the JSON form the routes answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/core/person.h"

namespace bm::mail {

// In a mail the address is in lower case.
using core::Person;
using core::personFromJson;
using core::toJson;

// A mail as the operations that change it name it. The Message-ID is tried first, since a
// UID changes when a mail moves.
struct MessageRef {
  std::string folder;  // the server's path, or a top-level name as the triage gives it
  std::uint32_t uid = 0;
  std::optional<std::string> messageId;
};

// Folder roles: "inbox", "sent", "drafts", "trash", "spam", "archive", "all", "flagged", "other".
struct FolderEntry {
  std::string path;
  std::string name;
  std::string role;
  bool special = false;                // the role came from the server's special-use flag
  std::optional<std::int64_t> unseen;  // the inbox only (every box of the demo mailbox)
};

// One item of a listing.
struct MessageSummary {
  std::uint32_t uid = 0;
  std::string folder;
  std::optional<std::string> messageId;
  std::string subject;  // "(sans objet)" when empty
  Person from;
  std::vector<Person> to;
  std::string date;  // ISO 8601 UTC
  bool seen = true;
  bool flagged = false;
  bool hasAttachments = false;
};

// An attachment as a full message lists it; `index` counts in the parser's complete list.
struct AttachmentEntry {
  std::size_t index = 0;
  std::string name;
  std::string type;
  std::size_t size = 0;
};

// One message read whole.
struct FullMessage {
  std::uint32_t uid = 0;
  std::string folder;
  std::optional<std::string> messageId;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  std::string subject;  // "(sans objet)" when empty
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::optional<Person> replyTo;
  std::string date;
  bool seen = true;
  bool flagged = false;
  std::string text;
  std::optional<std::string> html;  // as the reader may show it, inline images resolved to data URLs
  bool cut = false;                 // too long to show whole: the text or HTML holds only its start
  std::string authResults;
  std::string listId;
  std::string listUnsubscribe;
  std::string listUnsubscribePost;
  std::vector<AttachmentEntry> attachments;
};

// What a watching provider hands over for one new mail.
struct MailRecord {
  std::uint32_t uid = 0;
  std::optional<std::string> messageId;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  Person from;
  std::optional<Person> replyTo;
  std::string to;       // the To header as one display text
  std::string subject;  // empty if none, no placeholder
  std::string text;     // at most MAX_TEXT_CHARS characters
  std::string date;
  bool bulk = false;
  std::string authResults;
  std::string headers;  // the header block as sent, at most MAX_HEADER_BYTES, for the learned filter
  std::string markup;   // the HTML's look (html.h markupOf), for the learned filter
  std::string parts;    // how the mail is made (mime_parse.h ParsedMessage::parts), for the learned filter
  bool hasAttachments = false;  // inline images included
  // Why the mail could be read only in part, or not at all, within the parser's bounds.
  std::optional<std::string> unreadable;

  static constexpr std::size_t MAX_TEXT_CHARS = 20000;
  // Spam's relay chains fit: a mail's own header block is rarely above 4 KB.
  static constexpr std::size_t MAX_HEADER_BYTES = 8192;
};

// An attachment's content, as served for download.
struct Attachment {
  std::string name;  // "piece" when the part has no file name
  std::string type;
  std::string content;  // bytes
};

// All the attachments of one mail sent or saved, decoded: the composer's limit, the page's too.
inline constexpr std::size_t MAX_ATTACHMENT_BYTES = 20'000'000;

struct OutgoingAttachment {
  std::string filename;
  std::string contentType;  // empty: guessed by the composer
  std::string content;      // bytes
};

// A mail to send or to keep as a draft. Recipients are address texts as typed, comma-separated.
struct OutgoingMail {
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  std::vector<OutgoingAttachment> attachments;
};

// Mode "imap": {connected, mode, error}; mode "demo": {connected, mode}.
struct ProviderStatus {
  bool connected = false;
  std::string mode;
  std::optional<std::string> error;
};

struct ListOptions {
  std::size_t limit = 50;
  std::size_t offset = 0;
  std::string q;  // empty: no search
};

struct SendResult {
  std::string messageId;  // empty for the demo mailbox, which sends nothing
  bool demo = false;
};

struct DraftResult {
  std::optional<std::uint32_t> uid;  // absent when the server does not report it
};

json::object toJson(const FolderEntry& folder);
json::object toJson(const MessageSummary& summary);
json::object toJson(const AttachmentEntry& attachment);
json::object toJson(const FullMessage& message);
json::object toJson(const MailRecord& record);
json::object toJson(const ProviderStatus& status);
json::object toJson(const SendResult& result);
json::object toJson(const DraftResult& result);

json::array toJson(const std::vector<Person>& people);
}  // namespace bm::mail

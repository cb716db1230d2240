#pragma once
// The items of a FETCH response the provider uses: UID, flags, internal date, envelope, whether
// the body structure holds an attachment, and the full source.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/mail/imap/response.h"

namespace bm::mail::imap {

struct EnvelopeAddress {
  std::string name;  // raw, RFC 2047 words undecoded
  std::string mailbox;
  std::string host;
  std::string address() const { return host.empty() ? mailbox : mailbox + "@" + host; }
};

struct Envelope {
  std::string date;  // raw header texts
  std::string subject;
  std::vector<EnvelopeAddress> from, sender, replyTo, to, cc, bcc;
  std::string inReplyTo;
  std::string messageId;
};

struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;  // absent when the server sent none
  std::string internalDate;                       // "17-Jul-1996 02:44:25 -0700"
  std::optional<Envelope> envelope;
  bool attachmentInStructure = false;  // some part's disposition says "attachment"
  std::optional<std::string> source;   // BODY[]
  std::optional<std::string> headerFields;  // BODY[HEADER.FIELDS (...)]: those header lines

  bool hasFlag(std::string_view flag) const;
};

// Reads an untagged FETCH response; the full source is moved out of `response`.
FetchData readFetch(Response& response);

// "17-Jul-1996 02:44:25 -0700" as milliseconds since the epoch.
std::optional<std::int64_t> parseInternalDate(std::string_view text);

// UIDs as a compact set: "1:4,7,9:10". The list must not be empty.
std::string uidSet(std::vector<std::uint32_t> uids);
// A set written by the server ("1:4,7"), each range low to high, in the order written; nothing
// when it is malformed or names more than `limit` UIDs (a hostile "1:4294967295").
std::optional<std::vector<std::uint32_t>> readUidSet(std::string_view text, std::size_t limit);

}  // namespace bm::mail::imap

#pragma once
// One triage record: a mail the triage saw, what it made of it and what the user decided. Inside
// the engine it is this typed value; JSON only where it leaves (routes, its stored row, the
// journal). Its text is kept apart and read only when a route or an analysis needs it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/core/person.h"

namespace bm::core {

// Why Claude may not read a mail without the user's consent, and since when.
struct ConsentRequest {
  std::vector<std::string> reasons;
  std::string askedAt;
};

// The verdict to settle on when the user refuses that consent.
struct HeldVerdict {
  std::string category;
  double confidence = 0;
  std::vector<std::string> reasons;
  bool senderLegit = false;
};

// The reply sent to a client mail from the triage views.
struct SentReply {
  std::string at;
  std::string text;
};

struct TriageRecord {
  static constexpr std::int64_t RECENT_MS = 48LL * 3600 * 1000;

  // The mail as it was handed over: a new mail, or a full message read by a rescan.
  std::optional<std::uint32_t> uid;
  // The folder `uid` belongs to, when not the inbox: UIDs are per folder.
  std::optional<std::string> uidFolder;
  std::optional<std::string> messageId;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  Person from;
  std::optional<Person> replyTo;
  std::string subject;
  std::string date;  // ISO
  bool bulk = false;
  std::string authResults;
  // Why the mail was read only in part, or not at all.
  std::optional<std::string> unreadable;
  // The header block as sent, for the learned filter while the mail is triaged; never stored nor
  // answered (it weighs kilobytes per mail).
  std::string headers;
  std::string markup;  // the HTML's look, as headers: for the learned filter, never stored
  std::string parts;   // how the mail is made, likewise
  // The mail's other members (`to`, `hasAttachments`, a full message's `cc`...) and any member
  // of another shape or unknown name, carried along unchanged.
  json::object carried;

  std::string id;  // `<account id>:<Message-ID>`, or `<account id>:uid-<uid>`
  std::string accountId;
  std::string snippet;
  std::string folder = "INBOX";
  bool handled = false;
  bool needsReply = false;
  std::string state = "kept";
  std::string receivedAt;
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::string> via;
  std::optional<bool> senderLegit;
  std::optional<int> pendingTries;
  std::optional<json::object> local;   // the local model's answer
  std::optional<json::object> claude;  // Claude's analysis as Claude wrote it
  std::optional<json::object> learned;  // the learned filter's view: {verdict, score, known}
  std::optional<ConsentRequest> consent;
  std::optional<HeldVerdict> pendingResult;
  std::optional<std::string> claudeConsent;  // "granted" or "denied"
  std::optional<bool> proposeAllow;
  std::optional<std::string> orderKey;
  std::optional<bool> userDecided;
  std::optional<std::int64_t> lastFollowUp;  // ms since 1970
  std::optional<std::string> replyDraft;
  std::optional<SentReply> replySent;
  std::optional<bool> lite;
  // A server action noted on the record before it runs, so a stop cannot lose it.
  std::optional<std::string> pendingMove;
  bool pendingDelete = false;

  // The sender's address in lower case.
  std::string senderAddress() const;
  // The sender's name, or address when there is no name.
  std::string who() const;
  // Dated less than 48 hours before now; a date that does not read is not recent.
  bool isRecent() const;
};

// The record as routes answer it, with `text` when one is given. Members come in one fixed order:
// the mail's, then the triage's.
json::object toJson(const TriageRecord& record, const std::string* text = nullptr);
// Reads a record in its JSON form; `text` is left out. A member of an unexpected shape is carried.
TriageRecord triageRecordFromJson(const json::object& record);

// The members a stored row keeps in its body (every one but those with columns of their own).
json::object storedBody(const TriageRecord& record);
// Fills the record from a stored body.
void readStoredBody(TriageRecord& record, const json::object& body);

}  // namespace bm::core

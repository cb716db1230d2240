#pragma once
// Sending from an account: the mail client's send, also used to reply to a triage record.
#include <vector>

#include "common/json.h"
#include "engine/core/async.h"
#include "engine/mail/message.h"

namespace bm::service {

class MailService;

// Body fields: accountId, to, cc, bcc, subject, text, attachments, inReplyTo, references,
// draftUid, triageId. Sends, files the sent record and the recipients' contacts, and marks the
// triage record handled. Refusals are HttpErrors; a provider failure passes through.
Task<mail::SendResult> sendMail(MailService& service, const json::object& body);

// The uploads {name, type, base64} of `attachments`; 400 for content that is not Base64, or
// for more than mail::MAX_ATTACHMENT_BYTES in all.
std::vector<mail::OutgoingAttachment> uploadedAttachments(const json::value* attachments);
}  // namespace bm::service

#pragma once
// Outgoing mail as RFC 5322 source: for SMTP, the Sent copy and drafts.
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/accounts.h"
#include "engine/mail/message.h"

namespace bm::mail {

// The From of mail sent from an account: the label as name unless the account is "perso".
Person senderOf(const core::Account& account);

// "<random@domain>" with the domain of `address` (or "localhost").
std::string newMessageId(std::string_view address);

// The SMTP envelope's recipients: exactly the addresses of To, Cc and Bcc as their headers are
// written (an address in a display name or a comment is none of them), in order.
std::vector<std::string> envelopeRecipients(const OutgoingMail& mail);

// The message with the given Message-ID and the current date. `keepBcc` writes the Bcc header
// (for the Sent copy and drafts); what goes out over SMTP leaves it out.
std::string composeMessage(const OutgoingMail& mail, const Person& from, std::string_view messageId,
                           bool keepBcc = false);
}  // namespace bm::mail

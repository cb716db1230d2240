/*
 * Validates a send request, builds the outgoing mail and sends it through the account's provider.
 * After the send it records a sent entry with a short flattened snippet, stamps lastContact on
 * each recipient who is not one of the user's own accounts, deletes the source draft in the
 * background and marks the linked triage record handled. Attachments arrive as Base64 in the JSON
 * body and are decoded and capped before anything is sent.
 */
#include "engine/service/sending.h"

#include <algorithm>

#include "common/base64.h"
#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/log.h"
#include "engine/http/router.h"
#include "engine/http/server.h"
#include "engine/mail/addresses.h"
#include "common/regex.h"
#include "engine/core/contact_records.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {
// The number of characters of text kept with the sent entry.
constexpr std::size_t SENT_SNIPPET_CHARS = 200;
}  // namespace

// Base64 turns every 3 bytes into 4 characters, rounded up: a cap of 3,000,000 bytes encodes to
// 4,000,000 characters, and 1 MiB more leaves room for the rest of the JSON body.
static_assert(http::Server::BODY_LIMIT >= (mail::MAX_ATTACHMENT_BYTES + 2) / 3 * 4 + (1u << 20),
              "a body must carry the attachments the composer allows");

std::vector<mail::OutgoingAttachment> uploadedAttachments(const json::value* attachments) {
  std::vector<mail::OutgoingAttachment> out;
  // No attachments key, or one that is not an array, means no attachments.
  if (!attachments || !attachments->is_array()) return out;
  std::size_t total = 0;
  for (const auto& item : attachments->get_array()) {
    // Entries that are not objects are skipped, not refused.
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    auto content = base64Decode(textMember(o, "base64"));
    if (!content) throw http::HttpError(400, "Pièce jointe illisible : " + textMember(o, "name"));
    // The cap applies to the decoded bytes summed over all files and is checked after each one, so
    // the error comes before later files are decoded.
    total += content->size();
    if (total > mail::MAX_ATTACHMENT_BYTES) throw http::HttpError(400, "Pièces jointes trop lourdes (20 Mo max)");
    out.push_back({textMember(o, "name"), textMember(o, "type"), std::move(*content)});
  }
  return out;
}

Task<mail::SendResult> sendMail(MailService& service, const json::object& body) {
  std::string accountId = textMember(body, "accountId");
  service.account(accountId);
  std::string to = trim(textMember(body, "to"));
  // At least one bare address must be parsed out of the To field.
  if (mail::bareAddresses(to).empty()) throw http::HttpError(400, "Destinataire manquant ou invalide");
  auto attachments = uploadedAttachments(member(body, "attachments"));
  std::string text = textMember(body, "text");
  // An empty text is allowed when something is attached.
  if (trim(text).empty() && attachments.empty()) throw http::HttpError(400, "Message vide");

  mail::OutgoingMail mail;
  mail.to = to;
  mail.cc = textMember(body, "cc");
  mail.bcc = textMember(body, "bcc");
  std::string subject = textMember(body, "subject");
  mail.subject = subject.empty() ? "(sans objet)" : subject;
  mail.text = text;
  if (const auto* v = member(body, "inReplyTo"); v && truthy(*v)) mail.inReplyTo = toText(*v);
  if (const auto* refs = member(body, "references"); refs && refs->is_array())
    for (const auto& r : refs->get_array()) mail.references.push_back(toText(r));
  mail.attachments = std::move(attachments);

  auto provider = service.provider(accountId);
  // The user's own addresses are gathered so that recipients among them are not turned into
  // contacts.
  std::vector<std::string> ownAddresses;
  for (const auto& a : service.accounts().list()) ownAddresses.push_back(a.address);
  // If the send throws, nothing below runs: no sent entry, no contact update, no draft deletion
  // and no handled mark.
  mail::SendResult result = co_await provider->send(mail);

  core::Store& store = service.context().store;
  static const Regex SPACES(R"(\s+)");
  std::string now = isoNow();
  core::contacts::appendSent(store.write(), {accountId, to, mail.subject, now,
                                             clipChars(SPACES.replace(text, " "), SENT_SNIPPET_CHARS)});
  // Only To and Cc recipients get contact updates; Bcc recipients are left out.
  for (const auto& address : mail::bareAddresses(to + "," + mail.cc))
    if (std::find(ownAddresses.begin(), ownAddresses.end(), address) == ownAddresses.end()) {
      auto contact = core::contacts::forPerson(store.write(), {"", address}, now);
      core::setMember(*contact, "lastContact", json::string(now));
      core::contacts::save(store.write(), *contact);
    }

  if (const auto* draft = member(body, "draftUid"); draft && truthy(*draft)) {
    // Only a value in [1, UINT32_MAX] is used as a draft UID; the cast truncates a fractional
    // value.
    double uid = toNumber(*draft);
    if (uid >= 1 && uid <= UINT32_MAX)
      spawn(service.context().executor, [](std::shared_ptr<mail::Provider> p, std::uint32_t uid) -> Task<> {
        try {
          co_await p->deleteDraft(uid);
        } catch (const std::exception& e) {
          core::log("debug", "mail", std::string("Brouillon envoyé non supprimé : ") + e.what());
        }
      }(provider, static_cast<std::uint32_t>(uid)));
  }
  if (std::string triageId = textMember(body, "triageId"); !triageId.empty())
    if (auto record = core::records::find(store.db(), triageId)) {
      record->handled = true;
      core::records::update(store.write(), *record);
    }
  co_return result;
}

}  // namespace bm::service

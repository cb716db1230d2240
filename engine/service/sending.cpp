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
#include "engine/service/contacts.h"
#include "engine/service/mail_service.h"

namespace bm::service {

static_assert(http::Server::BODY_LIMIT >= (mail::MAX_ATTACHMENT_BYTES + 2) / 3 * 4 + (1u << 20),
              "a body must carry the attachments the composer allows");

std::vector<mail::OutgoingAttachment> uploadedAttachments(const json::value* attachments) {
  std::vector<mail::OutgoingAttachment> out;
  if (!attachments || !attachments->is_array()) return out;
  std::size_t total = 0;
  for (const auto& item : attachments->get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    auto content = base64Decode(textMember(o, "base64"));
    if (!content) throw http::HttpError(400, "Pièce jointe illisible : " + textMember(o, "name"));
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
  if (mail::bareAddresses(to).empty()) throw http::HttpError(400, "Destinataire manquant ou invalide");
  auto attachments = uploadedAttachments(member(body, "attachments"));
  std::string text = textMember(body, "text");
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
  std::vector<std::string> ownAddresses;
  for (const auto& a : service.accounts().list()) ownAddresses.push_back(a.address);
  mail::SendResult result = co_await provider->send(mail);

  json::object& state = service.context().state.get();
  appendSentRecord(state, accountId, to, mail.subject, text);
  std::string now = isoNow();
  for (const auto& address : mail::bareAddresses(to + "," + mail.cc))
    if (std::find(ownAddresses.begin(), ownAddresses.end(), address) == ownAddresses.end())
      upsertContact(state, {"", address}, {{"lastContact", now}});

  if (const auto* draft = member(body, "draftUid"); draft && truthy(*draft)) {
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
    if (auto* messages = state.if_contains("messages"); messages && messages->is_object())
      if (auto* record = messages->get_object().if_contains(triageId); record && record->is_object())
        record->get_object()["handled"] = true;
  service.context().state.touch();
  co_return result;
}

}  // namespace bm::service

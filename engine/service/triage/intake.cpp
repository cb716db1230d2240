#include "engine/service/triage/intake.h"

#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/notify.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"

namespace bm::service {

namespace {

const Regex& whiteRuns() {
  static const Regex re(R"(\s+)");
  return re;
}

// The text's start with its white runs made single spaces, at most `chars` characters. Only as
// much of the text is flattened as the snippet needs: texts run to 20,000 characters.
std::string snippetOf(std::string_view text, std::size_t chars) {
  for (std::size_t taken = 4 * chars;; taken *= 4) {
    std::string part = clipChars(text, taken);
    const bool whole = part.size() == text.size();
    std::string flat = whiteRuns().replace(part, " ");
    std::string_view shown = trimView(flat);
    if (whole || charCount(shown) > chars) return clipChars(shown, chars);
  }
}

// The fields a new mail and a message read whole share.
template <typename Mail>
core::TriageRecord mailPart(const Mail& m) {
  core::TriageRecord r;
  r.uid = m.uid;
  r.messageId = m.messageId;
  r.inReplyTo = m.inReplyTo;
  r.references = m.references;
  r.from = m.from;
  r.replyTo = m.replyTo;
  r.subject = m.subject;
  r.date = m.date;
  r.authResults = m.authResults;
  return r;
}

}  // namespace

core::TriageRecord recordOf(const mail::MailRecord& mail) {
  core::TriageRecord r = mailPart(mail);
  r.bulk = mail.bulk;
  r.unreadable = mail.unreadable;
  r.headers = mail.headers;
  r.markup = mail.markup;
  r.parts = mail.parts;
  r.carried["to"] = mail.to;
  r.carried["hasAttachments"] = mail.hasAttachments;
  return r;
}

core::TriageRecord recordOf(const mail::FullMessage& m) {
  core::TriageRecord r = mailPart(m);
  r.carried["to"] = mail::toJson(m.to);
  r.carried["cc"] = mail::toJson(m.cc);
  r.carried["seen"] = m.seen;
  r.carried["flagged"] = m.flagged;
  r.carried["cut"] = m.cut;
  r.carried["listUnsubscribe"] = m.listUnsubscribe;
  r.carried["listUnsubscribePost"] = m.listUnsubscribePost;
  json::array attachments;
  for (const auto& a : m.attachments) attachments.emplace_back(mail::toJson(a));
  r.carried["attachments"] = std::move(attachments);
  return r;
}

std::string triageId(std::string_view accountId, const core::TriageRecord& mail) {
  if (mail.messageId && !mail.messageId->empty()) return std::string(accountId) + ":" + *mail.messageId;
  return std::string(accountId) + ":uid-" + std::to_string(mail.uid.value_or(0));
}

Task<> Intake::handle(std::string accountId, core::TriageRecord rec, std::string text) {
  const core::Account* account = accounts_.get(accountId);
  if (!account) co_return;
  const bool triageOn = account->triage, notifyAll = account->notifyAll;
  const std::string label = account->label;
  core::Settings& settings = context_.settings;
  core::Store& store = context_.store;

  if (rec.uid) {
    auto last = core::keys::marks(store.db(), accountId).lastUid;
    if (!last || *rec.uid > *last) core::keys::setLastUid(store.write(), accountId, *rec.uid);
  }
  rec.id = triageId(accountId, rec);
  if (core::records::exists(store.db(), rec.id)) co_return;
  if (text.size() > mail::MailRecord::MAX_TEXT_CHARS) text = clipChars(text, mail::MailRecord::MAX_TEXT_CHARS);
  rec.accountId = accountId;
  rec.folder = "INBOX";
  rec.handled = false;
  rec.needsReply = false;
  rec.state = "kept";
  rec.receivedAt = isoNow();

  if (!triageOn) {
    if (notifyAll && rec.isRecent()) core::notify(settings, "", label + " : " + rec.who(), rec.subject);
    if (settings.flag("trackOrdersEverywhere")) co_await orders_.trackOrders(std::move(rec), std::move(text));
    co_return;
  }

  rec.snippet = snippetOf(text, SNIPPET_CHARS);
  // Stored as it stands should any step fail: each mail is handled once.
  auto storeAnyway = [&] { core::records::insert(store.write(), rec, text); };
  TriageVerdict v;
  try {
    v = {analysis::classify(analysis::viewOf(rec, text), settings.load()), "rules"};
  } catch (...) {
    storeAnyway();
    throw;
  }
  // A mail read only in part (or not at all) within the parser's bounds says so first.
  if (rec.unreadable) v.verdict.reasons.insert(v.verdict.reasons.begin(), *rec.unreadable);
  // The filter weighs what the rules may be wrong about even when they are confident (a "Re:"
  // subject or a list header is as easy to forge as anything); it leaves the phishing and spam
  // the rules are sure of, and known senders, alone.
  const bool unsure = v.verdict.confidence < settings.number("claudeAnalyzeBelow");
  std::optional<TriageVerdict> learned;
  if (!v.verdict.blocked) learned = learner_.weigh(rec, text, v.verdict, unsure);
  if (learned) {
    v = std::move(*learned);
  } else if (!v.verdict.blocked && unsure) {
    bool prefiltered = false;
    if (v.verdict.category == "newsletter" && rec.bulk) {
      v.verdict.confidence = 0.9;
      v.verdict.reasons.push_back("Envoi en masse (désinscription), aucun signe de personne");
      prefiltered = true;
    } else if (v.verdict.category == "notification") {
      prefiltered = true;
    }
    if (prefiltered) {
      v.via = "prefilter";
    } else if (settings.flag("localEnabled") || settings.flag("claudeEnabled")) {
      rec.state = "pending";
      rec.pendingTries = 0;
      rec.category = v.verdict.category;
      rec.confidence = roundConfidence(v.verdict.confidence);
      std::vector<std::string> reasons = v.verdict.reasons;
      reasons.emplace_back("En attente d'analyse");
      rec.reasons = std::move(reasons);
      rec.via = "rules";
      storeAnyway();
      deep_.enqueue(rec.id);
      co_return;
    }
  }
  try {
    settling_.settle(rec, v, text);
  } catch (...) {
    storeAnyway();
    throw;
  }
  storeAnyway();
}

}  // namespace bm::service

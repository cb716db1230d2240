/*
 * Applies a final verdict to a triage record: it copies the verdict's fields, then takes one
 * branch by blocked flag and category. That branch sets the state, queues a server move or
 * removal, feeds order tracking, files a client contact or raises a notice. It always ends by
 * writing the journal.
 */
#include "engine/service/triage/settling.h"

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/contact_records.h"
#include "engine/core/notify.h"

namespace bm::service {

void Settling::settle(core::TriageRecord& r, const TriageVerdict& tv, std::string_view text) {
  const analysis::Verdict& v = tv.verdict;
  r.state = "kept";
  r.category = v.category;
  r.confidence = roundConfidence(v.confidence);
  r.reasons = v.reasons;
  r.via = tv.via;
  r.senderLegit = v.senderLegit;
  // A Claude analysis that trusted the sender, on a mail still judged unknown or spam, marks the
  // record to propose allowing the sender.
  if (r.claude && truthyMember(*r.claude, "senderLegit") && isOneOf(v.category, {"unknown", "spam"}))
    r.proposeAllow = true;

  core::Settings& settings = context_.settings;
  const std::string who = r.who();
  const bool recent = r.isRecent();
  // Blocked outranks every category: with deleteBlocked set the mail is removed, otherwise it is
  // moved to the spam folder.
  if (v.blocked) {
    if (settings.flag("deleteBlocked")) {
      r.state = "deleted";
      mover_.queueRemove(r, "auto");
    } else {
      r.state = "auto";
      mover_.queueMove(r, settings.text("folderSpam"));
    }
  } else if (isOneOf(v.category, {"spam", "phishing"})) {
    // For example, a confidence of 0.9 against a threshold of 0.85 moves the mail, while 0.8
    // leaves it for review.
    if (settings.flag("autoMove") && v.confidence >= settings.number("autoMoveThreshold")) {
      r.state = "auto";
      mover_.queueMove(r, settings.text(v.category == "phishing" ? "folderPhishing" : "folderSpam"));
    } else {
      r.state = "review";
      if (recent) core::notify(settings, "notifyReview", "Mail douteux à trancher", who + " : " + r.subject);
    }
  } else if (isOneOf(v.category, {"order", "carrier"})) {
    r.state = "auto";
    mover_.queueMove(r, settings.text("folderOrders"));
    orders_.feed(r, text, true);
  } else if (v.category == "notification") {
    // A notification stays kept and feeds orders only when its subject matches the order-word
    // pattern.
    if (isOrderish(r.subject)) orders_.feed(r, text, true);
  } else if (v.category == "client") {
    r.needsReply = true;
    fileClient(r);
    if (recent) core::notify(settings, "notifyClient", "Mail de " + who, r.subject);
  } else if (v.category == "unknown") {
    r.state = "review";
    if (recent) core::notify(settings, "notifyReview", "Mail à trancher", who + " : " + r.subject);
  }
  journal_.write(r);
}

void Settling::fileClient(const core::TriageRecord& r) {
  const std::string address = r.senderAddress();
  // A record without a sender address files no contact. Each account address is lowered before
  // comparing, so mail from the user's own accounts is never filed as a client.
  if (address.empty()) return;
  for (const auto& account : accounts_.list())
    if (toLower(account.address) == address) return;
  core::Db& db = context_.store.write();
  auto contact = core::contacts::forPerson(db, {r.from.name, address}, isoNow());
  core::setMember(*contact, "lastContact", json::string(r.date));
  // Only a plain contact whose type was not carried over becomes a client.
  if (contact->type == "contact" && !contact->carried.contains("type")) contact->type = "client";
  core::contacts::save(db, *contact);
}

}  // namespace bm::service

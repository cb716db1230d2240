/*
 * Applies the user's choices to stored triage records, reading a fresh record through stored() and
 * writing it back whole. decide records a correction, rewrites category and state, saves, has
 * Mover move or delete the mail, then reads the record again and teaches the learned filter.
 * answerConsent either requeues the record for deep analysis or settles it on the held verdict.
 * analyze asks Claude and keeps its answer on the record.
 */
#include "engine/service/triage/decisions.h"

#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/claude.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/http/router.h"
#include "engine/service/triage/claude_counts.h"

namespace bm::service {

using http::HttpError;

core::TriageRecord Decisions::stored(const std::string& id) {
  auto record = core::records::find(context_.store.db(), id);
  if (!record) throw HttpError(404, "Mail introuvable");
  return std::move(*record);
}

void Decisions::correct(const core::TriageRecord& r, const std::string& action) {
  // Corrections go to Claude for rule suggestions: the subject of a mail it was not allowed to
  // read stays out.
  const bool withheld = r.consent && r.claudeConsent != "granted";
  core::keys::appendCorrection(context_.store.write(),
                               {r.category, action, r.from.address, withheld ? std::string() : r.subject, isoNow()});
}

Task<core::TriageRecord> Decisions::decide(std::string id, json::object body) {
  core::TriageRecord r = stored(id);
  const std::string action = stringMember(body, "action");
  const bool allow = truthyMember(body, "allow");
  const std::string address = r.senderAddress();
  const std::string target = stringMember(body, "scope") == "domain" ? analysis::domainOf(address) : address;
  // The record is looked up before the account, so an unknown id answers 404 "Mail introuvable"
  // even for a stopped account.
  if (!live_.running(r.accountId)) throw HttpError(404, "Compte indisponible");
  core::Settings& settings = context_.settings;
  auto save = [&](const core::TriageRecord& record) { core::records::update(context_.store.write(), record); };

  if (action == "spam" || action == "phishing") {
    correct(r, action);
    r.category = action;
    r.needsReply = false;
    r.state = "done";
    // Saved before the move, so the new category and state are on disk before the mail leaves the
    // inbox.
    save(r);
    co_await mover_.moveTo(id, settings.text(action == "phishing" ? "folderPhishing" : "folderSpam"));
  } else if (action == "ban") {
    correct(r, "ban");
    settings.addToList("blockedSenders", target);
    r.category = "spam";
    if (settings.flag("deleteBlocked")) {
      save(r);
      co_await mover_.remove(id);
      // Read again after the wait so that whatever was written to the record meanwhile stays; only
      // the state changes.
      core::TriageRecord now = stored(id);
      now.state = "deleted";
      save(now);
    } else {
      r.state = "done";
      save(r);
      co_await mover_.moveTo(id, settings.text("folderSpam"));
    }
  } else if (action == "delete") {
    correct(r, "delete");
    co_await mover_.remove(id);
    core::TriageRecord now = stored(id);
    now.state = "deleted";
    save(now);
  } else if (action == "notification") {
    correct(r, "notification");
    if (allow) settings.addToList("notificationSenders", target);
    r.category = "notification";
    r.needsReply = false;
    r.handled = false;
    r.userDecided = true;
    r.state = "done";
    save(r);
  } else if (action == "legit") {
    correct(r, "legit");
    if (allow) settings.addToList("allowedSenders", target);
    // Order and carrier mail keep their category; anything else becomes client, and only client
    // needs a reply: a record in "order" stays "order" with needsReply false.
    if (!isOneOf(r.category.value_or(""), {"order", "carrier"})) r.category = "client";
    r.needsReply = r.category == "client";
    r.state = "done";
    r.proposeAllow = false;
    r.userDecided = true;
    save(r);
  } else if (action == "done" || action == "undone") {
    r.handled = action == "done";
    save(r);
  } else {
    throw HttpError(400, "Action inconnue");
  }
  // Teaching uses the record as stored after the decision: spam, phishing and ban teach spam,
  // legit and notification teach legit, and delete, done and undone teach nothing.
  core::TriageRecord decided = stored(id);
  if (isOneOf(action, {"spam", "phishing", "ban"}))
    learner_.teach(decided, core::records::text(context_.store.db(), id), analysis::MailKind::spam);
  else if (isOneOf(action, {"legit", "notification"}))
    learner_.teach(decided, core::records::text(context_.store.db(), id), analysis::MailKind::legit);
  co_return decided;
}

Task<core::TriageRecord> Decisions::answerConsent(std::string id, bool allow) {
  core::TriageRecord r = stored(id);
  if (r.state != "consent") throw HttpError(400, "Ce mail n'attend aucune autorisation");
  if (allow) {
    r.claudeConsent = "granted";
    r.state = "pending";
    std::vector<std::string> kept;
    // Drops the reason added when consent was asked, which starts with "Contenu sensible", so the
    // new analysis does not carry it.
    for (auto& reason : r.reasons.value_or(std::vector<std::string>{}))
      if (!startsWith(reason, "Contenu sensible")) kept.push_back(std::move(reason));
    r.reasons = std::move(kept);
    core::records::update(context_.store.write(), r);
    // Saved as pending before queuing, since the deep analysis skips any record not in that state.
    deep_.enqueue(id);
  } else {
    r.claudeConsent = "denied";
    analysis::Verdict v;
    // Prefers the verdict held when consent was asked; without it the record's own fields stand,
    // with unknown, 0, no reasons and not legitimate for whatever is missing.
    if (r.pendingResult) {
      v.category = r.pendingResult->category;
      v.confidence = r.pendingResult->confidence;
      v.reasons = r.pendingResult->reasons;
      v.senderLegit = r.pendingResult->senderLegit;
    } else {
      v.category = r.category.value_or("unknown");
      v.confidence = r.confidence.value_or(0);
      v.reasons = r.reasons.value_or(std::vector<std::string>{});
      v.senderLegit = r.senderLegit.value_or(false);
    }
    settling_.settle(r, {v, "rules"}, core::records::text(context_.store.db(), id));
    core::records::update(context_.store.write(), r);
  }
  co_return stored(id);
}

Task<core::TriageRecord> Decisions::analyze(std::string id) {
  core::TriageRecord snapshot = stored(id);
  const std::string text = core::records::text(context_.store.db(), id);
  const json::object cfg = context_.settings.load();
  analysis::Verdict current;
  current.category = snapshot.category.value_or("unknown");
  current.confidence = snapshot.confidence.value_or(0);
  current.reasons = snapshot.reasons.value_or(std::vector<std::string>{});
  json::object answer = co_await analysis::claude::analyze(analysis::viewOf(snapshot, text), current, cfg);
  // Read again after Claude's wait so changes made meanwhile stay; only the answer and
  // proposeAllow are written, and the category is untouched.
  core::TriageRecord r = stored(id);
  Analysis a = readAnalysis(answer);
  r.claude = std::move(answer);
  countClaude(context_.store);
  // proposeAllow is only ever set here, never cleared.
  if (a.senderLegit && !isOneOf(r.category.value_or(""), {"client", "spam", "phishing"})) r.proposeAllow = true;
  core::records::update(context_.store.write(), r);
  co_return r;
}

}  // namespace bm::service

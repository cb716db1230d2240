/*
 * Teaches and consults the learned spam filter held in memory. Each running account is sampled at
 * most once per RELEARN_MS: its spam folders teach spam and its inbox teaches legitimate mail.
 * Accounts wait in a queue that one drain coroutine at a time works through. teach takes in the
 * user's own decisions, and weigh adds the filter's judgement to the rules' triage verdict. Every
 * change goes through scheduleSave, which gathers saves behind one SAVE_DELAY timer into the
 * LearnedFilterStore. The shared alive flag stops pending coroutines and timers from touching the
 * object after its destruction.
 */
#include "engine/service/learner.h"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/contact_records.h"
#include "engine/core/log.h"
#include "engine/core/triage_records.h"
#include "engine/mail/addresses.h"

namespace bm::service {

namespace {

using analysis::MailKind;

// All three fingerprints use the same four fields, so one mail seen as a record, a fetched mail or
// a listing gives one fingerprint.
std::uint64_t fingerprintOfRecord(const core::TriageRecord& record) {
  return analysis::fingerprintOf(record.messageId.value_or(""), record.from.address, record.subject, record.date);
}

std::uint64_t fingerprintOfMail(const mail::MailRecord& mail) {
  return analysis::fingerprintOf(mail.messageId.value_or(""), mail.from.address, mail.subject, mail.date);
}

std::uint64_t fingerprintOfSummary(const mail::MessageSummary& summary) {
  // A listing says "(sans objet)" where the mail itself has no subject.
  return analysis::fingerprintOf(summary.messageId.value_or(""), summary.from.address,
                                 summary.subject == "(sans objet)" ? "" : summary.subject, summary.date);
}

// « a », « b », « c »
std::string quoted(const std::vector<std::string>& clues) {
  std::vector<std::string> parts;
  for (const auto& c : clues) parts.push_back("« " + c + " »");
  return join(parts, ", ");
}

// Inbox mail still before the user, or that the triage holds for spam, was not kept on purpose.
bool keptOnPurpose(const core::TriageRecord& record) {
  // Mail still pending, in review or awaiting consent, or triaged as spam or phishing, is left out
  // of the legitimate sample.
  if (isOneOf(record.state, {"pending", "review", "consent"})) return false;
  return !isOneOf(record.category.value_or(""), {"spam", "phishing"});
}

}  // namespace

bool clearedOfSpam(const core::TriageRecord& record) {
  // True only when weigh left a legit verdict in the record's note.
  return record.learned && stringMemberView(*record.learned, "verdict") == "legit";
}

Learner::Learner(core::Context& context, core::Accounts& accounts, LiveAccounts& live)
    : context_(context),
      accounts_(accounts),
      live_(live),
      store_(context.executor, context.store, context.dataDir),
      alive_(std::make_shared<bool>(true)) {
  // Loaded before anything can teach it, so a save never writes over a model not yet read.
  if (auto kept = store_.load()) {
    // An image that cannot be read leaves the filter empty and learnedAt_ unset, so every account
    // is learned again.
    if (analysis::LearnedFilter::readable(kept->image)) {
      filter_ = analysis::LearnedFilter(kept->image);
      learnedAt_ = std::move(kept->learnedAt);
    } else {
      // Counted with the tokens of an earlier version: the folders are read again at start.
      core::log("info", "filtre", "Filtre appris d'une version précédente : il réapprend des dossiers");
    }
  }
}

Learner::~Learner() {
  *alive_ = false;
  if (saveTimer_) saveTimer_->cancel();
  if (checkTimer_) checkTimer_->cancel();
}

bool Learner::enabled() const { return context_.settings.flag("learnedFilter"); }

void Learner::start() {
  // Created before the coroutine starts, so the destructor can cancel a wait in progress.
  checkTimer_ = std::make_unique<asio::steady_timer>(context_.executor);
  spawn(context_.executor, [](Learner& self, std::shared_ptr<bool> alive) -> Task<> {
    while (*alive) {
      self.checkTimer_->expires_after(CHECK_EVERY);
      boost::system::error_code ec;
      co_await self.checkTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A wait cancelled by the destructor ends the loop without touching the object.
      if (!*alive || ec) co_return;
      // Every account is offered again in each round; accountStarted decides whether it is due.
      for (const auto& account : self.accounts_.list()) self.accountStarted(account.id);
    }
  }(*this, alive_));
}

void Learner::accountStarted(const std::string& accountId) {
  if (!enabled() || !live_.running(accountId)) return;
  auto it = learnedAt_.find(accountId);
  // An account never learned, or learned RELEARN_MS ago or longer, is queued.
  if (it == learnedAt_.end() || nowMs() - it->second >= RELEARN_MS) queue(accountId);
}

void Learner::accountRemoved(const std::string& accountId) {
  // Saves only when the account actually had a mark to remove.
  if (learnedAt_.erase(accountId)) scheduleSave();
}

void Learner::queue(const std::string& accountId) {
  // An account already waiting is not queued twice. A drain is spawned only when none is running.
  if (std::find(queue_.begin(), queue_.end(), accountId) != queue_.end()) return;
  queue_.push_back(accountId);
  if (running_) return;
  running_ = true;
  spawn(context_.executor, drain());
}

Task<> Learner::drain() {
  auto alive = alive_;
  while (*alive && !queue_.empty()) {
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    try {
      co_await learnAccount(id);
    } catch (const std::exception& e) {
      // Tried again at the next hourly check: the mark was not set.
      if (*alive) core::log("warn", "filtre", "Apprentissage interrompu : " + std::string(e.what()));
    }
  }
  // Reset only while the object lives, so the next queue() spawns a fresh drain.
  if (*alive) running_ = false;
}

Task<bool> Learner::learnAccount(std::string accountId) {
  auto provider = live_.running(accountId);
  const core::Account* account = accounts_.get(accountId);
  if (!provider || !account || !enabled()) co_return false;
  if (provider->mode() == "demo") co_return false;  // sample mail teaches nothing about the user's
  auto alive = alive_;
  const std::string address = account->address;
  auto& settings = context_.settings;
  // Counts the mails fetched for the account now learning; summary reports it.
  read_ = 0;

  std::vector<std::string> spamFolders;
  for (const auto& f : co_await provider->folders())
    if (f.role == "spam") spamFolders.push_back(f.path);
  // The folderSpam setting is always added, even when a spam-role folder has the same path.
  spamFolders.push_back(settings.text("folderSpam"));

  std::size_t spam = 0, legit = 0;
  // Mails taught so already, and those the user decided, are not read again.
  auto wantedAs = [this](MailKind kind) {
    // Wanted when not yet taught, or taught as the other kind without a user decision, so it can
    // be retaught. Mails the user decided are never sampled again.
    return [this, kind](const mail::MessageSummary& s, bool) {
      auto known = filter_.taught(fingerprintOfSummary(s));
      return !known || (known->kind != kind && !known->decided);
    };
  };
  mail::SampleRequest spamRequest{spamFolders, SAMPLE_MAILS, SAMPLE_BYTES, 0};
  // Works on spam, read_ and this by reference. Checking alive first drops any mail delivered
  // after destruction.
  mail::MailHandler teachSpam = [&, alive](mail::MailRecord m) {
    if (!*alive) return;
    ++read_;
    if (teachMail(m, MailKind::spam)) ++spam;
  };
  co_await provider->sample(std::move(spamRequest), wantedAs(MailKind::spam), std::move(teachSpam));
  if (!*alive) co_return false;

  auto wantedLegit = [this, accountId, notYet = wantedAs(MailKind::legit)](const mail::MessageSummary& s,
                                                                          bool answered) {
    if (!notYet(s, answered)) return false;
    // Answered mails and mails without a message id are taught. Otherwise the triage record
    // "accountId:messageId" decides, and a mail with no record is taught too.
    if (answered || !s.messageId) return true;
    auto record = core::records::find(context_.store.db(), accountId + ":" + trim(*s.messageId));
    return !record || keptOnPurpose(*record);
  };
  // Only INBOX is sampled. Its last field is a time KEPT_MS before now, where the spam request
  // passes 0.
  mail::SampleRequest legitRequest{{"INBOX"}, SAMPLE_MAILS, SAMPLE_BYTES, nowMs() - KEPT_MS};
  mail::MailHandler teachLegit = [&, alive](mail::MailRecord m) {
    if (!*alive) return;
    ++read_;
    if (teachMail(m, MailKind::legit)) ++legit;
  };
  co_await provider->sample(std::move(legitRequest), std::move(wantedLegit), std::move(teachLegit));
  if (!*alive) co_return false;

  // Marked only after both samples complete; a throw leaves no mark, so the account is tried
  // again.
  learnedAt_[accountId] = nowMs();
  scheduleSave();
  core::log("info", "filtre",
            address + " : " + std::to_string(spam) + " spams et " + std::to_string(legit) +
                " mails légitimes appris (en tout " + std::to_string(filter_.spamMails()) + " et " +
                std::to_string(filter_.legitMails()) + ")");
  co_return true;
}

bool Learner::teachMail(const mail::MailRecord& mail, MailKind kind) {
  // Only a mail the filter accepted schedules a save.
  if (!filter_.teach(analysis::viewOf(mail), fingerprintOfMail(mail), kind)) return false;
  scheduleSave();
  return true;
}

void Learner::teach(const core::TriageRecord& record, std::string_view text, MailKind kind) {
  if (!enabled()) return;
  const core::Account* account = accounts_.get(record.accountId);
  // Demo accounts teach nothing here, just as learnAccount skips demo providers.
  if (account && account->kind == "demo") return;
  if (filter_.teach(analysis::viewOf(record, text), fingerprintOfRecord(record), kind, true)) scheduleSave();
}

// A sender is known when it has a contact or appears among any sent record's recipients. An empty
// address never counts as known.
bool Learner::knownCorrespondent(std::string_view address) const {
  if (address.empty()) return false;
  core::Db& db = context_.store.db();
  if (core::contacts::find(db, address)) return true;
  for (const auto& sent : core::contacts::sent(db))
    for (const auto& to : mail::bareAddresses(sent.to))
      if (to == address) return true;
  return false;
}

std::optional<TriageVerdict> Learner::weigh(core::TriageRecord& record, std::string_view text,
                                            analysis::Verdict& rules, bool rulesUnsure) {
  // The filter weighs in only when it is enabled and the rules did not vouch for the sender. A
  // spam or phishing call from the rules must also be unsure, and the filter must have MIN_MAILS
  // of each kind.
  if (!enabled() || rules.senderLegit) return std::nullopt;
  const bool phishing = rules.category == "phishing";
  if ((phishing || rules.category == "spam") && !rulesUnsure) return std::nullopt;
  if (filter_.spamMails() < MIN_MAILS || filter_.legitMails() < MIN_MAILS) return std::nullopt;
  const analysis::MessageView view = analysis::viewOf(record, text);
  const analysis::FilterJudgement judged = filter_.judge(view);
  using analysis::LearnedFilter;
  // A score at or above SURE_SPAM is spam, at or below CLEARLY_LEGIT is legit, and anything
  // between is unsure.
  const std::string verdict = judged.score >= LearnedFilter::SURE_SPAM       ? "spam"
                              : judged.score <= LearnedFilter::CLEARLY_LEGIT ? "legit"
                                                                             : "unsure";
  // The score is rounded to four decimals, so 0.987654 is stored as 0.9877.
  json::object note{{"verdict", verdict}, {"score", numberValue(std::round(judged.score * 1e4) / 1e4)}};

  std::optional<TriageVerdict> answer;
  if (verdict == "spam") {
    std::string reason = "Filtre appris : spam";
    if (!judged.clues.empty()) reason += " (" + quoted(judged.clues) + ")";
    // The sender is lowercased for the contact and sent-record lookups.
    if (knownCorrespondent(toLower(view.fromAddress))) {
      // Never moved on the filter's word alone: the user wrote to this sender or keeps a file on them.
      note["known"] = true;
      rules.reasons.push_back(reason + ", mais vous connaissez cet expéditeur");
    } else if (phishing) {
      // A lure the filter would call spam is still a lure: the user is warned as such.
      analysis::Verdict v = rules;
      v.confidence = std::max(rules.confidence, judged.score);
      v.reasons.push_back(reason);
      answer = TriageVerdict{std::move(v), "learned"};
    } else {
      // A plain spam call replaces the rules' verdict. When the rules also said spam, their
      // reasons follow its own.
      analysis::Verdict v;
      v.category = "spam";
      v.confidence = judged.score;
      v.reasons = {reason};
      if (rules.category == "spam") v.reasons.insert(v.reasons.end(), rules.reasons.begin(), rules.reasons.end());
      answer = TriageVerdict{std::move(v), "learned"};
    }
  } else if (verdict == "legit" && rules.category == "spam") {
    rules.reasons.push_back("Filtre appris : mail légitime");
    answer = TriageVerdict{rules, "rules"};
  }
  // The note is set on every call past the early returns, even when nothing is answered;
  // clearedOfSpam reads it later.
  record.learned = std::move(note);
  return answer;
}

// Clearing learnedAt_ makes every running account due at the next check.
void Learner::forget() {
  filter_.clear();
  learnedAt_.clear();
  scheduleSave();
  core::log("info", "filtre", "Filtre appris oublié");
}

json::object Learner::summary() const {
  return json::object{{"enabled", enabled()},
                      {"spam", std::int64_t{filter_.spamMails()}},
                      {"legit", std::int64_t{filter_.legitMails()}},
                      {"ready", filter_.spamMails() >= MIN_MAILS && filter_.legitMails() >= MIN_MAILS},
                      {"learning", running_},
                      {"read", static_cast<std::int64_t>(read_)}};
}

StoredFilter Learner::stored() const { return StoredFilter{filter_.image(), learnedAt_}; }

void Learner::scheduleSave() {
  // A pending timer already covers this change. Many teachings within SAVE_DELAY lead to one save
  // of the model as it is when the timer fires.
  if (saveTimer_) return;
  saveTimer_ = std::make_unique<asio::steady_timer>(context_.executor, SAVE_DELAY);
  saveTimer_->async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (ec || !*alive) return;
    // Reset before saving, so a change after this point starts a new timer.
    saveTimer_.reset();
    store_.save(stored());
  });
}

// A pending timed save is made at once rather than dropped, then the store writes and commits it.
void Learner::flush() {
  if (saveTimer_) {
    saveTimer_->cancel();
    saveTimer_.reset();
    store_.save(stored());
  }
  store_.flush();
}

}  // namespace bm::service

#pragma once
// The learned filter at work. It learns from what each account already holds, with nothing
// leaving the machine: its spam folders as spam, and inbox mail kept more than two days or
// answered as legitimate, when the account first starts and then daily; and at once from every
// decision of the user. It weighs the mail the rules may be wrong about, and decides only when sure.
// The model is saved off the loop a moment after each change.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "engine/analysis/learned_filter.h"
#include "engine/analysis/rules.h"
#include "engine/core/accounts.h"
#include "engine/core/async.h"
#include "engine/core/context.h"
#include "engine/core/triage_record.h"
#include "engine/mail/message.h"
#include "engine/service/learned_filter_store.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/verdict.h"

namespace bm::service {

class Learner {
 public:
  // Each pass reads the latest this many mails of each kind, and of each at most this much.
  static constexpr std::size_t SAMPLE_MAILS = 2000;
  static constexpr std::size_t SAMPLE_BYTES = 64 * 1024;
  // Inbox mail kept longer than this was not spam to the user.
  static constexpr std::int64_t KEPT_MS = 48LL * 3600 * 1000;
  static constexpr std::int64_t RELEARN_MS = 24LL * 3600 * 1000;
  static constexpr std::chrono::minutes CHECK_EVERY{60};
  static constexpr std::chrono::seconds SAVE_DELAY{2};
  // It decides nothing before it has seen this many mails of each kind.
  static constexpr std::uint32_t MIN_MAILS = 50;

  Learner(core::Context& context, core::Accounts& accounts, LiveAccounts& live);
  ~Learner();

  // Starts the daily passes (the mail service's start-up). The model is read on construction.
  void start();
  // A started account is read at once when it never was, or not for a day.
  void accountStarted(const std::string& accountId);
  void accountRemoved(const std::string& accountId);

  // Weighs a mail and notes the filter's view on the record (`learned`), unless the rules' verdict
  // stands whatever the filter says: phishing or spam the rules are sure of (`rulesUnsure`
  // false), a sender the rules know to be genuine. Answers the verdict to settle at once: the
  // filter's sure spam (the rules' phishing when they suspected it: the filter lends its certainty,
  // never its category), or the rules' own verdict when they suspect spam and the filter clears
  // the mail (the models would only be asked about spam). Nothing otherwise; `rules` may then
  // carry the filter's reason.
  std::optional<TriageVerdict> weigh(core::TriageRecord& record, std::string_view text, analysis::Verdict& rules,
                                     bool rulesUnsure);
  // Teaches the mail of a record (with its text) at once, as the user's decision says.
  void teach(const core::TriageRecord& record, std::string_view text, analysis::MailKind kind);
  // Reads an account's folders and learns what it did not know; false when the account does not run.
  Task<bool> learnAccount(std::string accountId);
  void forget();
  // {enabled, spam, legit, ready, learning, read}: what the settings show.
  json::object summary() const;
  // Writes a pending save now and waits for it (the engine's stop).
  void flush();
  bool busy() const { return running_ || !queue_.empty(); }
  const analysis::LearnedFilter& filter() const { return filter_; }

 private:
  bool enabled() const;
  bool knownCorrespondent(std::string_view address) const;
  bool teachMail(const mail::MailRecord& mail, analysis::MailKind kind);
  void queue(const std::string& accountId);
  Task<> drain();
  void scheduleSave();
  StoredFilter stored() const;

  core::Context& context_;
  core::Accounts& accounts_;
  LiveAccounts& live_;
  analysis::LearnedFilter filter_;
  LearnedFilterStore store_;
  std::map<std::string, std::int64_t, std::less<>> learnedAt_;
  std::deque<std::string> queue_;
  bool running_ = false;
  std::size_t read_ = 0;  // mails read by the running pass
  std::unique_ptr<asio::steady_timer> saveTimer_;
  std::unique_ptr<asio::steady_timer> checkTimer_;
  std::shared_ptr<bool> alive_;
};

// The filter found the record's mail clearly legitimate: an analysis may not make it spam.
bool clearedOfSpam(const core::TriageRecord& record);

}  // namespace bm::service

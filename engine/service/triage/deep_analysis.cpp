/*
 * Runs the records the rules left unsure through the local model and Claude, one at a time.
 * enqueue puts an id in a deque and in a set that keeps it from waiting twice, and starts drain
 * when none runs. drain hands each id to analyseOne, which computes the rules verdict, calls
 * analyse and acts on its Result: Retry leaves the record alone, Consent asks the user, Final
 * settles it. alive_ is shared with every coroutine so none touches the object after its
 * destructor.
 */
#include "engine/service/triage/deep_analysis.h"

#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/claude.h"
#include "engine/analysis/local_model.h"
#include "engine/analysis/sensitive.h"
#include "engine/core/log.h"
#include "engine/core/notify.h"
#include "engine/core/triage_records.h"
#include "engine/service/learner.h"
#include "engine/service/triage/claude_counts.h"

namespace bm::service {

using analysis::Verdict;

DeepAnalysis::DeepAnalysis(core::Context& context, LiveAccounts& live, Settling& settling, Journal& journal)
    : context_(context), live_(live), settling_(settling), journal_(journal), alive_(std::make_shared<bool>(true)) {}

DeepAnalysis::~DeepAnalysis() { *alive_ = false; }

void DeepAnalysis::enqueue(const std::string& id) {
  // An id leaves queued_ when drain takes it, so it can be queued again while it is being
  // analysed.
  if (queued_.count(id)) return;
  queued_.insert(id);
  queue_.push_back(id);
  // At most one drain runs; it clears running_ once the queue is empty.
  if (!running_) {
    running_ = true;
    spawn(context_.executor, drain());
  }
}

Task<> DeepAnalysis::drain() {
  auto alive = alive_;
  while (*alive && !queue_.empty()) {
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    queued_.erase(id);
    co_await analyseOne(std::move(id));
    // After every record, whatever became of it: a backlog must not keep routes waiting.
    co_await yieldToLoop();
  }
  // After destruction the member is gone, so running_ is left untouched.
  if (*alive) running_ = false;
}

Task<> DeepAnalysis::analyseOne(std::string id) {
  auto alive = alive_;
  auto record = core::records::find(context_.store.db(), id);
  // Only pending records are analysed: one the user decided, or one waiting for consent, is
  // skipped.
  if (!record || record->state != "pending") co_return;
  // Tells this record from one made again under the same id (after a reset) meanwhile.
  const std::string receivedAt = record->receivedAt;
  const std::string text = core::records::text(context_.store.db(), id);

  Result result;
  std::optional<Verdict> rules;
  std::exception_ptr failure;
  try {
    rules = analysis::classify(analysis::viewOf(*record, text), context_.settings.load());
    result = co_await analyse(id, text, *rules);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // On failure the rules verdict is used when it was computed, otherwise unknown at 0.5 with
  // "Analyse impossible", and the record is settled as rules.
  if (failure) {
    live_.setLastError("analyse : " + core::errorText(failure));
    Verdict fallback;
    if (rules) {
      fallback = *rules;
    } else {
      fallback.category = "unknown";
      fallback.confidence = 0.5;
      fallback.reasons = {"Analyse impossible"};
    }
    result = Result{Result::Final, {fallback, "rules"}, {}};
  }
  // Retry leaves the record pending: either a later enqueue is scheduled or the record was gone.
  if (result.kind == Result::Retry) co_return;
  // The user's decision, taken meanwhile, stands.
  record = core::records::find(context_.store.db(), id);
  if (!record || record->state != "pending" || record->receivedAt != receivedAt) co_return;

  const Verdict& v = result.verdict.verdict;
  if (result.kind == Result::Consent) {
    // The consent request and held verdict that analyse stored are on this freshly read record, so
    // saving it keeps them.
    core::TriageRecord& r = *record;
    r.state = "consent";
    r.category = v.category;
    r.confidence = roundConfidence(v.confidence);
    std::vector<std::string> reasons = v.reasons;
    reasons.push_back("Contenu sensible (" + join(result.consent, ", ") + ") : Claude ne le lira qu'avec votre accord");
    r.reasons = std::move(reasons);
    r.via = "rules";
    core::notify(context_.settings, "notifyReview", "Autoriser Claude à lire ce mail ?", r.who() + " : " + r.subject);
    json::array asked;
    for (const auto& reason : result.consent) asked.emplace_back(reason);
    journal_.write(r, json::object{{"consent", std::move(asked)}});
    core::records::update(context_.store.write(), r);
    co_return;
  }
  try {
    settling_.settle(*record, result.verdict, text);
  } catch (...) {
    live_.setLastError("rangement : " + core::errorText(std::current_exception()));
    // A settling failure still saves the record, in review, so it does not stay pending.
    record->state = "review";
  }
  core::records::update(context_.store.write(), *record);
}

bool DeepAnalysis::retryLater(const std::string& id, bool lasting) {
  auto record = core::records::find(context_.store.db(), id);
  if (!record) return true;
  // Each failure is counted on the record; with the 60 s delay the first waits 60 s, the second
  // 120 s, and the third reaches LOCAL_TRIES and gives up.
  const int tries = record->pendingTries.value_or(0) + 1;
  record->pendingTries = tries;
  core::records::update(context_.store.write(), *record);
  // Waiting cures a busy or slow service, not a missing one: then the stage is skipped.
  if (lasting || tries >= LOCAL_TRIES) return false;
  // The retry coroutine takes its arguments by value and checks alive before touching the object
  // after its sleep.
  spawn(context_.executor, [](DeepAnalysis& self, std::shared_ptr<bool> alive, std::string id,
                              std::chrono::milliseconds delay) -> Task<> {
    co_await sleepFor(delay);
    if (*alive) self.enqueue(id);
  }(*this, alive_, id, localRetry_ * tries));
  return true;
}

Task<DeepAnalysis::Result> DeepAnalysis::analyse(std::string id, std::string text, Verdict r) {
  // Copies, read again after each wait: the settings and the record may change while a model
  // thinks (Claude switched off meanwhile is not asked).
  json::object cfg = context_.settings.load();
  auto flag = [&](std::string_view key) { return truthyMember(cfg, key); };
  auto number = [&](std::string_view key) {
    const json::value* v = member(cfg, key);
    return v ? toNumber(*v) : NAN;
  };
  auto snapshot = core::records::find(context_.store.db(), id);
  if (!snapshot) co_return Result{Result::Retry, {}, {}};
  const analysis::MessageView view = analysis::viewOf(*snapshot, text);

  std::optional<analysis::local::LocalVerdict> local;
  // The local model is skipped once 400 other ids wait, so a backlog goes straight to Claude or
  // the rules.
  if (flag("localEnabled") && queue_.size() < DEEP_BACKLOG) {
    std::exception_ptr failure;
    bool lasting = false;
    try {
      local = co_await analysis::local::classify(view, r, cfg);
    } catch (const analysis::local::Unavailable&) {
      failure = std::current_exception();
      lasting = true;
    } catch (...) {
      failure = std::current_exception();
    }
    // Reloaded after the wait; the lambdas read cfg by reference, so they see the new settings.
    cfg = context_.settings.load();
    if (failure) {
      live_.setLastError("modèle local : " + core::errorText(failure));
      // When retryLater gives up, the analysis goes on without a local verdict.
      if (retryLater(id, lasting)) co_return Result{Result::Retry, {}, {}};
    }
  }

  auto record = core::records::find(context_.store.db(), id);
  if (!record) co_return Result{Result::Retry, {}, {}};
  std::optional<Analysis> l;
  if (local) {
    record->local = local->toJson();
    l = readAnalysis(*record->local);
    l->needsReply = local->needsReply;
    l->reason = local->reason;
    // A local verdict that needsClaude finds good enough is final as local; otherwise the local
    // answer is still saved and Claude follows.
    if (!needsClaude(*l, r, number("localConfidence"))) {
      TriageVerdict merged = applyVerdict(*l, r, "Local : " + l->reason, "local", &*record->local, clearedOfSpam(*record));
      core::records::update(context_.store.write(), *record);
      co_return Result{Result::Final, std::move(merged), {}};
    }
    core::records::update(context_.store.write(), *record);
  }
  // With Claude off the rules verdict is final, even after a local analysis that was not good
  // enough.
  if (!flag("claudeEnabled")) co_return Result{Result::Final, {r, "rules"}, {}};
  if (l) r.reasons.push_back("Local : " + l->reason);

  const std::string consent = record->claudeConsent.value_or("");
  if (consent == "denied") co_return Result{Result::Final, {r, "rules"}, {}};
  // Granted consent skips the sensitive check; denied consent has already ended with the rules
  // verdict.
  if (consent != "granted") {
    std::vector<std::string> reasons = analysis::sensitive::check(view);
    if (local && local->sensitive)
      reasons.push_back("jugé sensible par le modèle local" +
                        (local->sensitiveReason.empty() ? std::string() : " (" + local->sensitiveReason + ")"));
    if (!reasons.empty()) {
      record->consent = core::ConsentRequest{reasons, isoNow()};
      // The rules verdict is held so answerConsent can settle on it if the user refuses.
      record->pendingResult = core::HeldVerdict{r.category, r.confidence, r.reasons, r.senderLegit};
      core::records::update(context_.store.write(), *record);
      co_return Result{Result::Consent, {r, "rules"}, reasons};
    }
  }

  json::object answer;
  try {
    answer = co_await analysis::claude::analyze(view, r, cfg);
  } catch (...) {
    live_.setLastError(core::errorText(std::current_exception()));
    co_return Result{Result::Final, {r, "rules"}, {}};
  }
  record = core::records::find(context_.store.db(), id);
  if (!record) co_return Result{Result::Retry, {}, {}};
  record->claude = std::move(answer);
  // Counted only once the answer is in and the record still exists.
  countClaude(context_.store);
  Analysis a = readAnalysis(*record->claude);
  TriageVerdict merged = applyVerdict(a, r, "Claude : " + a.reason, "claude", &*record->claude, clearedOfSpam(*record));
  core::records::update(context_.store.write(), *record);
  co_return Result{Result::Final, std::move(merged), {}};
}

}  // namespace bm::service

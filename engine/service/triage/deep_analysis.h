#pragma once
// The deep analysis: records the rules were unsure of wait in one queue and go, one at a time,
// to the local model and then, where still needed and allowed, to Claude. Mail that may hold
// sensitive data waits for the user's consent before Claude reads it.
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/journal.h"
#include "engine/service/triage/settling.h"
#include "engine/service/triage/verdict.h"

namespace bm::service {

class DeepAnalysis {
 public:
  // With this many records waiting, the local model is skipped so a backlog drains.
  static constexpr std::size_t DEEP_BACKLOG = 400;
  static constexpr int LOCAL_TRIES = 3;
  // A failed local analysis is tried again after this delay times the failures so far.
  static constexpr std::chrono::seconds LOCAL_RETRY{60};

  DeepAnalysis(core::Context& context, LiveAccounts& live, Settling& settling, Journal& journal);
  ~DeepAnalysis();

  // Queues a triage id unless it waits already.
  void enqueue(const std::string& id);
  bool busy() const { return running_; }
  // A shorter wait before a failed local analysis is tried again, for tests.
  void setLocalRetry(std::chrono::milliseconds delay) { localRetry_ = delay; }

 private:
  struct Result {
    enum Kind { Retry, Final, Consent } kind = Final;
    TriageVerdict verdict;
    std::vector<std::string> consent;  // why consent is asked
  };
  Task<> drain();
  // Takes one queued record through the analysis and acts on the result.
  Task<> analyseOne(std::string id);
  Task<Result> analyse(std::string id, std::string text, analysis::Verdict rules);
  // The record's local analysis failed once more: tried again later (true), or given up, at once
  // when the failure is `lasting`.
  bool retryLater(const std::string& id, bool lasting);

  core::Context& context_;
  LiveAccounts& live_;
  Settling& settling_;
  Journal& journal_;
  std::deque<std::string> queue_;
  std::set<std::string, std::less<>> queued_;
  bool running_ = false;
  std::chrono::milliseconds localRetry_ = LOCAL_RETRY;
  std::shared_ptr<bool> alive_;
};

}  // namespace bm::service

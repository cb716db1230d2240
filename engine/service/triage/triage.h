#pragma once
// The triage: every new mail of an account with triage on is classified from cheap to costly
// (rules, then the local model, then Claude where still needed and allowed), kept as one triage
// record in the store, and acted on (moved, marked as waiting for a reply, put before the user).
// This holds its parts together; each reaches the rest of the mail service only through the
// accounts, the running providers, the learned filter and the store.
#include "engine/core/accounts.h"
#include "engine/core/context.h"
#include "engine/service/learner.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/decisions.h"
#include "engine/service/triage/deep_analysis.h"
#include "engine/service/triage/intake.h"
#include "engine/service/triage/journal.h"
#include "engine/service/triage/mail_queue.h"
#include "engine/service/triage/mover.h"
#include "engine/service/triage/order_feed.h"
#include "engine/service/triage/settling.h"

namespace bm::service {

class Triage {
 public:
  Triage(core::Context& context, core::Accounts& accounts, LiveAccounts& live, Learner& learner)
      : journal_(context.dataDir),
        mover_(context, live),
        orders_(context, accounts, live, journal_),
        settling_(context, accounts, mover_, orders_, journal_),
        deep_(context, live, settling_, journal_),
        intake_(context, accounts, learner, settling_, deep_, orders_),
        mail_(context, accounts, live, intake_),
        decisions_(context, live, learner, mover_, settling_, deep_) {}

  MailQueue& mail() { return mail_; }
  Intake& intake() { return intake_; }
  DeepAnalysis& deep() { return deep_; }
  Mover& mover() { return mover_; }
  OrderFeed& orders() { return orders_; }
  Decisions& decisions() { return decisions_; }
  // True while mail, analyses or server actions wait (for tests and the benchmark).
  bool busy() const { return mail_.busy() || deep_.busy() || mover_.busy(); }

 private:
  Journal journal_;
  Mover mover_;
  OrderFeed orders_;
  Settling settling_;
  DeepAnalysis deep_;
  Intake intake_;
  MailQueue mail_;
  Decisions decisions_;
};

}  // namespace bm::service

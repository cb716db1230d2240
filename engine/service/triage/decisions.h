#pragma once
// What the user decides on triage records: a category (spam, legitimate, notification...), a ban,
// a deletion, done or not; the answer to a consent request; an analysis by Claude on request.
// Decisions are recorded as corrections for the rule suggestions and teach the learned filter.
#include <string>

#include "common/json.h"
#include "engine/core/context.h"
#include "engine/core/triage_record.h"
#include "engine/service/learner.h"
#include "engine/service/live_accounts.h"
#include "engine/service/triage/deep_analysis.h"
#include "engine/service/triage/mover.h"
#include "engine/service/triage/settling.h"

namespace bm::service {

class Decisions {
 public:
  Decisions(core::Context& context, LiveAccounts& live, Learner& learner, Mover& mover, Settling& settling,
            DeepAnalysis& deep)
      : context_(context), live_(live), learner_(learner), mover_(mover), settling_(settling), deep_(deep) {}

  // The decision in `body` ({action, scope, allow}); answers the record. Throws HttpError 404
  // "Mail introuvable" or "Compte indisponible", 400 "Action inconnue", or a failed deletion.
  Task<core::TriageRecord> decide(std::string id, json::object body);
  // Throws HttpError 400 "Ce mail n'attend aucune autorisation" unless the record waits for consent.
  Task<core::TriageRecord> answerConsent(std::string id, bool allow);
  // Claude's analysis on the user's request, without the consent check; the record's category,
  // state and folder stay.
  Task<core::TriageRecord> analyze(std::string id);

 private:
  // A correction: the record's category before the decision, and the decision's action.
  void correct(const core::TriageRecord& record, const std::string& action);
  core::TriageRecord stored(const std::string& id);

  core::Context& context_;
  LiveAccounts& live_;
  Learner& learner_;
  Mover& mover_;
  Settling& settling_;
  DeepAnalysis& deep_;
};

}  // namespace bm::service

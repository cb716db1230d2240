#pragma once
// Verdicts as the triage carries them from step to step, and how a model's analysis is merged
// into the rules' verdict.
#include <optional>
#include <string>

#include "common/json.h"
#include "engine/analysis/rules.h"

namespace bm::service {

// A verdict with the step that gave it: "rules", "prefilter", "local" or "claude".
struct TriageVerdict {
  analysis::Verdict verdict;
  std::string via = "rules";
};

// An analysis (local or Claude) as the merge reads it. Claude's answer is outside input: an
// unknown category counts as "unknown" and the confidence is brought into [0, 1].
struct Analysis {
  std::string category;
  double confidence = 0;
  bool senderLegit = false;
  bool needsReply = false;
  std::string reason;
};
Analysis readAnalysis(const json::object& analysis);

// A confidence as records keep it: rounded to 2 decimals.
double roundConfidence(double confidence);

// Claude is still needed after the local analysis `l` of a mail the rules judged `r`.
bool needsClaude(const Analysis& l, const analysis::Verdict& r, double localConfidence);

// Merges an analysis into the rules' verdict under `reason` and `via`. An analysis may not clear
// a mail the rules flagged as spam or phishing: `stored` (the analysis as kept on the record)
// then loses its senderLegit, so it cannot later suggest trusting the sender. `cleared`: the
// learned filter found the mail clearly legitimate, which answers the spam question.
TriageVerdict applyVerdict(const Analysis& a, analysis::Verdict r, const std::string& reason, const std::string& via,
                           json::object* stored, bool cleared = false);

}  // namespace bm::service

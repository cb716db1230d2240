/*
 * Turns a model's JSON analysis into a checked Analysis, decides whether Claude is still needed
 * after the local model, and merges an analysis into the rules' verdict. The merge reports which
 * step's verdict stands.
 */
#include "engine/service/triage/verdict.h"

#include <algorithm>
#include <cmath>

#include "common/js.h"
#include "common/text.h"
#include "engine/analysis/local_model.h"

namespace bm::service {

Analysis readAnalysis(const json::object& a) {
  Analysis out;
  out.category = stringMember(a, "category");
  // A category outside the local model's list becomes unknown.
  if (std::find(analysis::local::CATS.begin(), analysis::local::CATS.end(), out.category) ==
      analysis::local::CATS.end())
    out.category = "unknown";
  const json::value* c = member(a, "confidence");
  double n = c ? toNumber(*c) : NAN;
  // A missing or non-finite confidence reads as 0; any other value is clamped, so 1.4 gives 1 and
  // -0.2 gives 0.
  out.confidence = std::isfinite(n) ? std::clamp(n, 0.0, 1.0) : 0;
  if (const json::value* v = member(a, "senderLegit")) out.senderLegit = truthy(*v);
  if (const json::value* v = member(a, "needsReply")) out.needsReply = truthy(*v);
  if (const json::value* v = member(a, "reason")) out.reason = toText(*v);
  return out;
}

// For example, 0.876 gives 0.88.
double roundConfidence(double confidence) { return std::round(confidence * 100) / 100; }

bool needsClaude(const Analysis& l, const analysis::Verdict& r, double localConfidence) {
  if (l.confidence < localConfidence || l.needsReply) return true;
  if (!isOneOf(l.category, {"newsletter", "notification", "spam"})) return true;
  return isOneOf(r.category, {"spam", "phishing"}) && !isOneOf(l.category, {"spam", "phishing"});
}

TriageVerdict applyVerdict(const Analysis& a, analysis::Verdict r, const std::string& reason, const std::string& via,
                           json::object* stored, bool cleared) {
  // The learned filter's clearance outranks a spam analysis: the rules' verdict stands, with the
  // reason noted as ignored.
  if (cleared && a.category == "spam") {
    r.reasons.push_back(reason + " (ignoré, le filtre appris le juge légitime)");
    return {std::move(r), "rules"};
  }
  if (isOneOf(r.category, {"spam", "phishing"}) && !isOneOf(a.category, {"spam", "phishing"})) {
    if (stored) (*stored)["senderLegit"] = false;
    r.reasons.push_back(reason + " (ignoré, ne peut pas blanchir un mail signalé)");
    return {std::move(r), "rules"};
  }
  // Equal confidence favours the analysis. Its reason leads the rules' reasons, and the step
  // reported is via.
  if (a.confidence >= r.confidence) {
    analysis::Verdict v = r;
    v.category = a.category;
    v.confidence = a.confidence;
    v.reasons.clear();
    v.reasons.push_back(reason);
    v.reasons.insert(v.reasons.end(), r.reasons.begin(), r.reasons.end());
    v.senderLegit = a.senderLegit;
    return {std::move(v), via};
  }
  // Otherwise the rules keep the verdict and the analysis only adds its reason.
  r.reasons.push_back(reason);
  return {std::move(r), "rules"};
}

}  // namespace bm::service

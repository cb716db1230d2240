/*
 * Turns a triage record into one JSON line appended to tri.jsonl and one French line in the log.
 * The file stream stays open from call to call and is opened again by the first write after one
 * fails. Each half runs under its own catch-all, so a failed file write still leaves the log line,
 * and no failure reaches the caller.
 */
#include "engine/service/triage/journal.h"

#include <map>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/log.h"

namespace bm::service {

namespace {

// The log is read by the user: its words are French, whatever the record's fields say.
std::string inFrench(std::string_view word) {
  static const std::map<std::string_view, std::string_view> WORDS = {
      {"order", "commande"}, {"carrier", "transporteur"}, {"phishing", "arnaque"}, {"unknown", "indéterminé"},
      {"rules", "règles"}, {"prefilter", "préfiltre"}, {"local", "modèle local"}, {"claude", "Claude"},
      {"learned", "filtre appris"}, {"pending", "en attente d'analyse"}, {"consent", "accord demandé"},
      {"kept", "gardé"}, {"auto", "rangé"}, {"review", "à trancher"}, {"done", "décidé"}, {"deleted", "supprimé"},
  };
  auto it = WORDS.find(word);
  // A word missing from the table is returned unchanged, so a category such as "spam" is logged as
  // is.
  return std::string(it == WORDS.end() ? word : it->second);
}

}  // namespace

void Journal::write(const core::TriageRecord& r, const json::object& extra) {
  try {
    json::object line;
    line["at"] = isoNow();
    line["account"] = r.accountId;
    if (!r.from.address.empty()) line["from"] = r.from.address;
    if (!r.subject.empty()) line["subject"] = clipChars(r.subject, 120);
    if (r.category) line["category"] = *r.category;
    if (r.confidence) line["confidence"] = numberValue(*r.confidence);
    if (r.via) line["via"] = *r.via;
    line["state"] = r.state;
    if (r.local) line["local"] = *r.local;
    if (r.claude) {
      const json::value* category = member(*r.claude, "category");
      const json::value* confidence = member(*r.claude, "confidence");
      // Only the category and confidence of the Claude verdict are journaled; a missing member is
      // written as null, so the "claude" object keeps both keys.
      line["claude"] = json::object{{"category", category ? *category : json::value(nullptr)},
                                    {"confidence", confidence ? *confidence : json::value(nullptr)}};
    }
    if (r.learned) line["learned"] = *r.learned;
    // The caller's extra fields come last and overwrite any field of the same name built above.
    for (const auto& kv : extra) line[kv.key()] = kv.value();
    // The file is opened in append mode on the first write, so the lines of earlier runs are kept.
    if (!out_.is_open()) out_.open(file_, std::ios::app | std::ios::binary);
    out_ << toJson(line) << '\n';
    out_.flush();
    if (!out_) {  // opened again for the next line
      out_.close();
      // Clearing the error flags leaves a closed, clean stream for the next call to open; the line
      // that failed is not written again.
      out_.clear();
    }
  } catch (...) {
  }
  try {
    // A record without `via` is logged as settled by the rules, a missing sender as "?", and an
    // absent confidence as a blank. Example: sender a@b, category "order", confidence 0.9, state
    // "auto" gives "a@b — « … » → commande (0.9, règles, rangé)".
    core::log("info", "tri",
              (r.from.address.empty() ? std::string("?") : r.from.address) + " — « " + clipChars(r.subject, 80) +
                  " » → " + inFrench(r.category.value_or("")) + " (" +
                  (r.confidence ? formatNumber(*r.confidence) : "") + ", " +
                  inFrench(r.via && !r.via->empty() ? *r.via : std::string("rules")) + ", " + inFrench(r.state) + ")");
  } catch (...) {
  }
}

}  // namespace bm::service

/*
 * Sorts one message into a category with a confidence and French reasons, using its sender,
 * authentication results and text, and the user's settings lists. classify walks a fixed ladder:
 * the user's own sender lists, then Amazon and carrier domains, then brand impersonation scoring,
 * then spam scoring, then sender-address and reply hints. The first rung that decides returns.
 * Domain and sender matching share one dot-suffix rule, and keyword scans go through findIn, which
 * skips ahead on the rarest byte of each keyword. Settings lists that are absent or not arrays
 * read as empty.
 */
#include "engine/analysis/rules.h"

#include <algorithm>
#include <cstring>

#include "common/js.h"
#include "common/regex.h"
#include "common/text.h"

namespace bm::analysis {

namespace {

// The static empty array lets the returned reference outlive the call, so callers can iterate a
// missing or non-array setting as an empty list.
const json::value& listOf(const json::object& settings, std::string_view key) {
  static const json::value empty = json::array();
  const json::value* v = member(settings, key);
  return v && v->is_array() ? *v : empty;
}

// Non-string entries, such as numbers, are turned into text with toText so they can still be
// compared.
std::string entryText(const json::value& entry) {
  return entry.is_string() ? std::string(entry.get_string()) : toText(entry);
}

// Entries holding '@' are addresses and never match a domain. A suffix must begin right after a
// dot: "mail.example.fr" matches "example.fr", while "badexample.fr" does not because the byte
// before the suffix is 'd'.
bool domainEntryMatches(std::string_view domain, std::string_view entry) {
  if (entry.empty() || entry.find('@') != std::string_view::npos) return false;
  return domain == entry ||
         (domain.size() > entry.size() && domain.ends_with(entry) && domain[domain.size() - entry.size() - 1] == '.');
}

// The byte of `needle` that is least common in lower-case French text: the keyword scans
// dominate the rules' cost, and anchoring on a rare letter skips most false starts.
size_t anchorOf(std::string_view needle) {
  // A byte's rank is its position here. Bytes not listed rank highest, ties keep the earliest
  // index, and an all-space needle anchors at 0. For "colis" the ranks are 12, 10, 9, 4 and 2, so
  // the anchor is index 0, the 'c'.
  static constexpr std::string_view common = " esaitnrulodcpm\xc3\xa9vqfbghjxyzkw";  // most common first
  size_t best = 0;
  size_t bestRank = 0;
  for (size_t i = 0; i < needle.size(); ++i) {
    size_t at = common.find(needle[i]);
    size_t rank = at == std::string_view::npos ? common.size() : at;
    if (rank > bestRank) {
      bestRank = rank;
      best = i;
    }
  }
  return best;
}

// Where `needle` first occurs in `hay` at or after `from`.
size_t findIn(std::string_view hay, std::string_view needle, size_t from = 0) {
  // The second test keeps the subtraction in the third from wrapping. An empty needle, or a start
  // past the last place a full needle fits, finds nothing.
  if (needle.empty() || hay.size() < needle.size() || from > hay.size() - needle.size()) return std::string_view::npos;
  const size_t anchor = anchorOf(needle);
  const char* const base = hay.data();
  // p visits candidate positions of the anchor byte, which sits `anchor` bytes after a match
  // start. last is the anchor position of the final start where the whole needle still fits, so
  // memcmp at p - anchor never reads past hay.
  const char* p = base + from + anchor;
  const char* const last = base + (hay.size() - needle.size()) + anchor;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, needle[anchor], static_cast<size_t>(last - p) + 1));
    if (!p) return std::string_view::npos;
    if (std::memcmp(p - anchor, needle.data(), needle.size()) == 0) return static_cast<size_t>(p - anchor - base);
    // Stepping a single byte after a false start keeps overlapping occurrences findable.
    ++p;
  }
  return std::string_view::npos;
}

// Only ASCII counts: accented letters and other non-ASCII bytes act as word boundaries.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` (already lowered) stands in `hay` (already lowered) without a letter, digit or
// underscore right before or after it.
bool containsWord(std::string_view hay, std::string_view word) {
  if (word.empty()) return false;
  // After each hit that touches a word character, the search retries one byte later. "amazon"
  // fails inside "amazonie" because 'i' follows, yet it is found further on in "amazonie et
  // amazon.".
  for (size_t at = findIn(hay, word); at != std::string_view::npos; at = findIn(hay, word, at + 1)) {
    bool before = at > 0 && isWordChar(hay[at - 1]);
    size_t end = at + word.size();
    bool after = end < hay.size() && isWordChar(hay[end]);
    if (!before && !after) return true;
  }
  return false;
}

// The entries of a keyword list whose lowered text occurs in `hay`, as written.
std::vector<std::string> hitsIn(std::string_view hay, const json::value& list) {
  std::vector<std::string> hits;
  // Unlike containsWord, this is a plain substring test, so "urgent" also hits "urgente".
  for (const auto& entry : list.get_array()) {
    std::string text = entryText(entry);
    std::string lowered = toLower(text);
    // An empty word would be found in every mail.
    if (!lowered.empty() && findIn(hay, lowered) != std::string_view::npos) hits.push_back(std::move(text));
  }
  return hits;
}

// Joins at most `count` leading items with ", "; when there are fewer items, all of them are
// joined.
std::string firstJoined(const std::vector<std::string>& items, size_t count) {
  std::vector<std::string> first(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(count, items.size())));
  return join(first, ", ");
}

Verdict verdict(std::string category, double confidence, std::vector<std::string> reasons) {
  Verdict v;
  v.category = std::move(category);
  v.confidence = confidence;
  v.reasons = std::move(reasons);
  return v;
}

// Also marks the sender as genuine, which toJson then reports.
Verdict legit(std::string category, double confidence, std::string reason) {
  Verdict v = verdict(std::move(category), confidence, {std::move(reason)});
  v.senderLegit = true;
  return v;
}

// Tested against the address's local part. The pattern is anchored only at the start, so
// "offres-speciales" matches as well as "offres".
const Regex& amazonPromoSender() {
  static const Regex r(
      "^(annonce|store-news|recommandations?|promotions?|newsletter|offres?|customer-reviews-messages|survey|"
      "communication)",
      "i");
  return r;
}

// Tested against the subject alone: review requests and promotional wording sent from a genuine
// Amazon domain.
const Regex& amazonPromoSubject() {
  static const Regex r(
      "(évaluer|évaluerez|donnez votre avis|laisser un avis|a-t-elle répondu|jours flash|découvrez|"
      "pourrait vous plaire|essentiels du quotidien)",
      "i");
  return r;
}

// The prefix must be followed by '-', '_', '.', '+' or the end. "no-reply+x" and "notifications"
// match; "noreplyteam" and "alertsystem" do not.
const Regex& automaticSender() {
  static const Regex r(
      "^(no-?reply|do-?not-?reply|donotreply|notifications?|mailer-daemon|postmaster|alerts?|bounce[s]?)([-_.+]|$)",
      "i");
  return r;
}

// A subject opening with "Re:" or "TR :", in any case, with spaces allowed before the colon.
const Regex& replySubject() {
  static const Regex r("^(re|tr)\\s*:", "i");
  return r;
}

// Whether a link host belongs to one of the brands' genuine domains.
bool genuineHost(std::string_view host, const json::object& brands) {
  for (const auto& brand : brands) {
    if (!brand.value().is_array()) continue;
    for (const auto& d : brand.value().get_array()) {
      std::string domain = entryText(d);
      if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.'))
        return true;
    }
  }
  return false;
}

}  // namespace

json::object Verdict::toJson() const {
  json::object o;
  o["category"] = category;
  o["confidence"] = confidence;
  json::array r;
  for (const auto& reason : reasons) r.emplace_back(reason);
  o["reasons"] = std::move(r);
  if (blocked) o["blocked"] = true;
  if (senderLegit) o["senderLegit"] = true;
  if (!brand.empty()) o["brand"] = brand;
  return o;
}

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  return toLower(at == std::string_view::npos ? address : address.substr(at + 1));
}

bool domainMatches(std::string_view domain, const json::value& list) {
  if (!list.is_array()) return false;
  for (const auto& entry : list.get_array())
    if (domainEntryMatches(domain, toLower(trim(entryText(entry))))) return true;
  return false;
}

bool senderMatches(std::string_view address, const json::value& list) {
  if (!list.is_array()) return false;
  std::string lowered = toLower(address);
  std::string domain = domainOf(lowered);
  for (const auto& entry : list.get_array()) {
    std::string e = toLower(trim(entryText(entry)));
    if (e.empty()) continue;
    if (e.find('@') != std::string::npos ? e == lowered : domainEntryMatches(domain, e)) return true;
  }
  return false;
}

std::vector<std::string> hostsOfLinks(std::string_view text) {
  // The host stops at whitespace, a slash, quotes, angle brackets, ')' or ']', so a port stays in
  // it, as in "example.fr:8080".
  static const Regex link(R"(https?:\/\/([^\s/"'<>)\]]+))", "i");
  std::vector<std::string> hosts;
  for (const auto& m : link.matchAll(text)) {
    std::string host = toLower(m.group(0));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

bool authFailed(std::string_view authResults) {
  // Requires exactly "=fail", so "spf=softfail" does not match. Empty text returns false before
  // the regex runs.
  static const Regex failed(R"(\b(spf|dkim|dmarc)=fail\b)", "i");
  return !authResults.empty() && failed.test(authResults);
}

// The ladder's order matters. The ban list comes first, so a banned address is spam even from an
// Amazon domain. The allowed list comes before every authentication check, so a trusted sender
// skips them.
Verdict classify(const MessageView& msg, const json::object& settings) {
  const std::string address = toLower(msg.fromAddress);
  const std::string domain = domainOf(address);
  // Without '@', find returns npos and the local part is the whole address.
  const std::string_view local = std::string_view(address).substr(0, address.find('@'));
  std::string hay;
  hay.reserve(msg.fromName.size() + msg.subject.size() + msg.text.size() + 2);
  // Name, subject and body are lowered together once, so every brand and keyword scan below reads
  // the same haystack. The spaces keep the last word of one part apart from the first word of the
  // next.
  hay.append(msg.fromName).append(" ").append(msg.subject).append(" ").append(msg.text);
  hay = toLower(hay);
  const bool authBad = authFailed(msg.authResults);

  if (senderMatches(address, listOf(settings, "blockedSenders"))) {
    Verdict v = verdict("spam", 1, {"Expéditeur banni par vous"});
    v.blocked = true;
    return v;
  }
  if (senderMatches(address, listOf(settings, "notificationSenders")))
    return legit("notification", 1, "Expéditeur classé « notification » par vous");
  if (senderMatches(address, listOf(settings, "allowedSenders")))
    return legit("client", 1, "Expéditeur de confiance");

  if (domainMatches(domain, listOf(settings, "amazonDomains"))) {
    if (authBad) return verdict("phishing", 0.9, {"Se dit Amazon mais l'authentification (SPF/DKIM) échoue"});
    if (amazonPromoSender().test(local) || amazonPromoSubject().test(msg.subject))
      return legit("newsletter", 0.9, "Amazon authentique, mais promotion ou demande d'avis (pas une commande)");
    return legit("order", 0.95, "Expéditeur Amazon authentique");
  }
  // Any sender outside the Amazon domain list whose display name or domain mentions amazon, such
  // as "amazon-secure.com", is taken as impersonation.
  if (toLower(msg.fromName).find("amazon") != std::string::npos || domain.find("amazon") != std::string::npos)
    return verdict("phishing", 0.9, {"Se fait passer pour Amazon depuis " + domain});

  if (domainMatches(domain, listOf(settings, "carrierDomains"))) {
    if (authBad) return verdict("phishing", 0.85, {"Transporteur avec authentification en échec"});
    return legit("carrier", 0.9, "Transporteur connu");
  }

  double score = 0;
  std::vector<std::string> reasons;
  static const json::object noBrands;
  const json::value* brandsValue = member(settings, "brands");
  const json::object& brands = brandsValue && brandsValue->is_object() ? brandsValue->get_object() : noBrands;
  // Brands are the keys of the settings object, and a brand counts only when its key stands as a
  // word in the haystack. The first brand cited from one of its own domains with passing
  // authentication returns at once. Otherwise each cited brand adds 0.8 (own domain, failing
  // authentication) or 0.55 (another domain).
  for (const auto& [key, domains] : brands) {
    if (!containsWord(hay, toLower(key))) continue;
    if (domainMatches(domain, domains)) {
      if (!authBad) {
        Verdict v = legit("notification", 0.85, "Message automatique légitime de " + std::string(key));
        v.brand = key;
        return v;
      }
      score += 0.8;
      reasons.push_back("Domaine " + std::string(key) + " mais authentification en échec (usurpé)");
    } else {
      score += 0.55;
      reasons.push_back("Cite « " + std::string(key) + " » mais vient de " + (domain.empty() ? "inconnu" : domain));
    }
  }

  // The urgency reason is added before the branch below, so it shows in phishing and spam reasons
  // alike.
  const std::vector<std::string> urgent = hitsIn(hay, listOf(settings, "urgencyKeywords"));
  if (!urgent.empty()) reasons.push_back("Ton d'urgence : " + firstJoined(urgent, 3));

  // Example: one brand cited from a foreign domain (0.55), plus two urgency words (0.2), plus a
  // link to a host outside every brand's domains (0.1), gives 0.85. The cap keeps confidence below
  // 1.
  if (score > 0) {
    score += std::min(0.3, 0.1 * static_cast<double>(urgent.size()));
    if (authBad) score += 0.1;
    std::vector<std::string> foreign;
    for (auto& host : hostsOfLinks(msg.text))
      if (!genuineHost(host, brands)) foreign.push_back(std::move(host));
    if (!foreign.empty()) {
      score += 0.1;
      reasons.push_back("Liens vers " + firstJoined(foreign, 2));
    }
    return verdict("phishing", std::min(0.99, score), std::move(reasons));
  }

  // Reached only with a score of 0. Each spam keyword adds 0.25, failing authentication adds 0.3
  // and bulk sending adds 0.2.
  const std::vector<std::string> spam = hitsIn(hay, listOf(settings, "spamKeywords"));
  if (authBad) {
    score += 0.3;
    reasons.push_back("SPF/DKIM en échec");
  }
  if (!spam.empty()) {
    score += 0.25 * static_cast<double>(spam.size());
    reasons.push_back("Mots de spam : " + firstJoined(spam, 3));
  }
  if (msg.bulk) {
    score += 0.2;
    reasons.push_back("Envoi en masse (désinscription)");
  }
  // Two keywords score 0.5, giving confidence 0.75. Three keywords with failing authentication
  // score 1.05, and the resulting 1.025 is capped to 0.95.
  if (score >= 0.5) return verdict("spam", std::min(0.95, 0.5 + score / 2), std::move(reasons));
  // Bulk mail under the threshold is a newsletter; its reasons always hold the bulk-sending line.
  if (msg.bulk) return verdict("newsletter", 0.6, std::move(reasons));

  // The sender-address and reply hints come last, so spam and bulk signals outrank them.
  if (automaticSender().test(local))
    return verdict("notification", 0.8, {"Adresse automatique (noreply) : pas un client"});
  if (!msg.inReplyTo.empty() || replySubject().test(msg.subject))
    return verdict("client", 0.85, {"Réponse dans une conversation existante"});
  if (reasons.empty()) reasons.push_back("Aucun signal clair");
  return verdict("unknown", 0.5, std::move(reasons));
}

}  // namespace bm::analysis

/*
 * Reads order and parcel facts out of mails and folds them into a map of orders. `extract` turns
 * one message into an event (status, order and tracking numbers, total, expected day, carrier,
 * tracking link, items, invoice) by running regex patterns over the subject and over the lead, the
 * opening lines of the body. `apply` merges an event into the order it belongs to: events stay
 * sorted by date, a repeated message id is ignored, and a final status does not fall back to an
 * earlier step. `rebuild` replays messages by date into a fresh map, then replays old events whose
 * mails were not given, and carries notes over. Patterns are compiled once, as function statics,
 * after `jsPattern` widens their white space.
 */
#include "engine/analysis/orders.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>

#include "common/js.h"
#include "common/regex.h"
#include "common/text.h"

namespace bm::analysis::orders {

namespace {

// White space as JavaScript's \s sees it: French text puts a no-break or narrow no-break space
// before ":" and "€", and the patterns below must see those as spaces.
constexpr std::string_view JS_SPACE =
    R"(\s\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff)";

// `pattern` with \s and \S standing for JavaScript's white space, inside classes too.
std::string jsPattern(std::string_view pattern) {
  // `inClass` tracks whether the copy is inside `[...]`, because \s there must expand to bare
  // ranges rather than to a nested class. For example, "a\s*b" becomes "a[" + JS_SPACE + "]*b".
  std::string out;
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // An escape is copied as a pair, so an escaped bracket such as "\]" never opens or closes a
    // class. A lone backslash at the very end is copied as an ordinary character.
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[++i];
      // Inside a class, \S is left as it is (the else branch), since a negated set cannot be
      // spliced into a class.
      if (n == 's') out += inClass ? std::string(JS_SPACE) : "[" + std::string(JS_SPACE) + "]";
      else if (n == 'S' && !inClass) out += "[^" + std::string(JS_SPACE) + "]";
      else out += {c, n};
      continue;
    }
    // A '[' inside a class is literal, and only the next unescaped ']' closes the class.
    if (c == '[' && !inClass) inClass = true;
    else if (c == ']' && inClass) inClass = false;
    out += c;
  }
  return out;
}

// Every pattern that uses \s or \S goes through here. Patterns without them may be built with
// `Regex` directly.
Regex re(std::string_view pattern, std::string_view flags = "") { return Regex(jsPattern(pattern), flags); }

// Patterns whose runs of optional spaces could be tried in many splits are written with atomic
// groups: the same matches, found in one pass over hostile text.
const Regex& orderRe() {
  // Three dash-separated digit groups of 3, 7 and 7, such as 123-4567890-1234567. `extract` treats
  // a match as the strongest kind of order number.
  static const Regex r = re(R"(\b(\d{3}-\d{7}-\d{7})\b)");
  return r;
}
// The keyword may be followed by up to 40 characters on the same line before the number; the lazy
// quantifier takes the nearest one. The capture is 10 to 26 capitals or digits, and the look-ahead
// insists that one of its first 26 characters is a digit, so a word in capitals alone is refused.
const Regex& trackRe() {
  // The digit look-ahead is bounded by the 26 characters the number may have.
  static const Regex r = re(
      R"(\b(?:[Ss]uivi|SUIVI|[Tt]racking|TRACKING|[Cc]olis|COLIS)[^\n]{0,40}?\b(?=[A-Z0-9]{0,25}\d)([A-Z0-9]{10,26})\b)");
  return r;
}
const Regex& genericOrderRe() {
  // The "i" flag makes the capture class accept lower case too; `genericOrderNumber` then rejects
  // such references. The separators (n°, #, ':', '-', …) are consumed atomically. The final
  // look-ahead refuses a reference that runs on into a letter, accented ones included.
  static const Regex r = re(
      R"((?:n°\s*de\s*commande|num[ée]ro\s*de\s*commande|identifiant\s*de\s*commande|r[ée]f[ée]rence|commande|)"
      R"(order(?:\s*(?:number|no\.?|id))?)(?>\s*(?:n°|no\.?|num[ée]ro|ayant pour|pour|#|:|-)*\s*#?\s*))"
      R"(([A-Z0-9][A-Z0-9_\/-]{3,24})(?![A-Za-zÀ-ÿ]))",
      "i");
  return r;
}
const Regex& trackHostRe() {
  // Tested against a host only, never against a whole URL. It matches any substring, so "track"
  // alone qualifies a host.
  static const Regex r(
      R"((?:laposte|colissimo|chronopost|ups|dhl|fedex|mondialrelay|relaiscolis|gls-group|colisprive|dpd|track|suivi|parcel|17track|royalmail|packlink))",
      "i");
  return r;
}
const Regex& urlRe() {
  // A URL ends at white space, angle brackets, a closing parenthesis or bracket, or a quote. "\]"
  // stays inside the class because `jsPattern` copies escapes as pairs.
  static const Regex r = re(R"(https?:\/\/[^\s<>)\]"']+)");
  return r;
}

// `detectCarrier` returns the first entry whose word appears, so list order decides: "colissimo"
// is tried before "la poste".
struct Carrier {
  std::string_view word;  // as named in a mail, lower case
  std::string_view name;
  std::string_view page;  // tracking page, the number appended; empty when none
};
// An empty page means no tracking link can be built for that carrier; `trackingPage` returns
// nothing then.
constexpr Carrier CARRIERS[] = {
    {"colissimo", "Colissimo", "https://www.laposte.fr/outils/suivre-vos-envois?code="},
    {"chronopost", "Chronopost", "https://www.chronopost.fr/tracking-no-cms/suivi-page?listeNumerosLT="},
    {"ups", "UPS", "https://www.ups.com/track?tracknum="},
    {"dhl", "DHL", "https://www.dhl.com/fr-fr/home/tracking.html?tracking-id="},
    {"fedex", "FedEx", "https://www.fedex.com/fedextrack/?trknbr="},
    {"mondial relay", "Mondial Relay", "https://www.mondialrelay.fr/suivi-de-colis/?numeroExpedition="},
    {"gls", "GLS", "https://gls-group.com/FR/fr/suivi-colis?match="},
    {"la poste", "La Poste", "https://www.laposte.fr/outils/suivre-vos-envois?code="},
    {"amazon logistics", "Amazon Logistics", ""},
};

// Numbers that no tracking word introduces, tried in this order.
struct NumberPattern {
  // The carrier credited when a pattern matches, and only when no carrier was found in the text.
  std::string_view carrier;
  Regex pattern;
  // `extract` runs a pattern only when the body has a digit run at least this long. 0 means the
  // pattern is always tried.
  size_t digits;  // the run of digits every match holds
};
// The first pattern that matches wins, so UPS is tried first. For example, a body whose longest
// digit run is 9 tries UPS and La Poste, but not Colissimo or Chronopost.
const std::vector<NumberPattern>& numberPatterns() {
  static const std::vector<NumberPattern> patterns = [] {
    std::vector<NumberPattern> p;
    p.push_back({"UPS", Regex(R"(\b(1Z[0-9A-Z]{16})\b)"), 0});
    p.push_back({"Colissimo", Regex(R"(\b([0-9][A-Z]\d{11})\b)"), 11});
    p.push_back({"La Poste", Regex(R"(\b([A-Z]{2}\d{9}[A-Z]{2})\b)"), 9});
    p.push_back({"Chronopost", Regex(R"(\b(X[A-Z]\d{11,12})\b)"), 11});
    return p;
  }();
  return patterns;
}

// The longest run of digits in `text`, counted no further than `enough`.
size_t longestDigitRun(std::string_view text, size_t enough) {
  // `run` counts the current run of digits and resets on any other byte. For "ab12345c678" the
  // result is 5.
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    // The assignment inside the condition records a new maximum; once it reaches `enough` nothing
    // longer matters, so the scan stops.
    if (run > longest && (longest = run) >= enough) break;
  }
  return longest;
}

// Tracking numbers are capitals and digits only (every pattern above says so): nothing to encode.
std::optional<std::string> trackingPage(std::string_view carrier, std::string_view number) {
  // The same page serves Colissimo and La Poste. A carrier absent from the list, or one with an
  // empty page, gives nothing.
  for (const auto& c : CARRIERS)
    if (c.name == carrier && !c.page.empty()) return std::string(c.page) + std::string(number);
  return std::nullopt;
}

// The host of an http(s) URL, or nothing when it cannot be read.
std::optional<std::string> hostOf(std::string_view url) {
  // Without "://" there is no authority to read.
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first '/', '?', '#' or backslash.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // A non-numeric port refuses the URL; a bracketed IPv6 literal also ends here. An empty port
    // (host followed by ':') passes.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  // Bytes 0x80 and above are allowed, so hosts written in UTF-8 pass. Any other punctuation
  // refuses the URL.
  for (unsigned char c : authority)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c >= 0x80)) return std::nullopt;
  return toLower(authority);
}

// Image links, links to a site's root with nothing after the host but an optional slash, and
// unsubscribe links can never be tracking links.
bool usableUrl(std::string_view url) {
  static const Regex image(R"(\.(?:png|jpe?g|gif|svg|webp)(?:[?#]|$))", "i");
  static const Regex bareRoot(R"(^https?:\/\/[^/]+\/?$)");
  static const Regex unsubscribe(R"(unsubscribe|desinscri)", "i");
  return !image.test(url) && !bareRoot.test(url) && !unsubscribe.test(url);
}

// Survey, account, privacy and cookie pages that carrier and shop mails also link to.
bool noiseUrl(std::string_view url) {
  static const Regex noise(
      R"(avis|survey|nps=|feedback|satisfaction|historique|mon-compte|account|droits|donnees|rgpd|privacy|cookie|mentions|suivi-commande-invite)",
      "i");
  return noise.test(url);
}

// `rank` orders progress: confirmed 1, shipped 2, out for delivery and missed delivery 3,
// delivered 4. Statuses with no place in that order hold 0; `apply` ranks the terminal ones among
// them as 9.
struct Rank {
  std::string_view status;
  int rank;  // 0: none
  bool terminal;
};
constexpr Rank RANKS[] = {{"confirmed", 1, false}, {"shipped", 2, false},  {"out_for_delivery", 3, false},
                          {"attempted", 3, false}, {"delivered", 4, true}, {"delayed", 0, false},
                          {"return", 0, false},    {"cancelled", 0, true}, {"refunded", 0, true}};

const Rank* rankOf(std::string_view status) {
  for (const auto& r : RANKS)
    if (r.status == status) return &r;
  return nullptr;
}
bool isTerminal(std::string_view status) {
  const Rank* r = rankOf(status);
  return r && r->terminal;
}

// A missing key, a non-string value and an empty string all give nothing.
std::optional<std::string> nonEmptyString(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

// The line that starts at `pos` without its carriage return; `pos` moves past its line feed (past
// the end after the last line).
std::string_view nextLine(std::string_view text, size_t& pos) {
  // When no line feed remains, `find` returns npos and `min` turns it into the text's end. `pos`
  // then becomes size + 1, which ends loops that test `pos <= size`. An empty text still yields
  // one empty line, as does text ending in a line feed.
  size_t nl = std::min(text.find('\n', pos), text.size());
  std::string_view line = text.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

json::value optionalValue(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// A date as milliseconds for ordering; an unreadable or missing date sorts first.
std::int64_t dateKey(const json::object& o, std::string_view key) {
  // Events and mails without a readable date get the smallest key, so stable sorts put them first.
  const json::value* v = member(o, key);
  if (!v || !v->is_string()) return INT64_MIN;
  return parseIso(v->get_string()).value_or(INT64_MIN);
}

std::optional<std::string> detectStatusWithLead(std::string_view subject, std::string_view lead) {
  // A quoted product name in a subject must not decide the status. For 'Expédiée : "Livre annulé"'
  // only "Expédiée :" is read, which gives shipped, not cancelled.
  static const Regex quoted = re(R"(\s[«"])");
  std::string_view head = subject;
  if (auto m = quoted.exec(subject)) head = subject.substr(0, m->index);
  // The lead is read only when the subject tells nothing.
  if (auto s = statusOf(head)) return s;
  return statusOf(lead);
}

// Precondition: month is between 1 and 12. The `impossible` check below tests the month before
// calling here.
int daysInMonth(int month, int year) {
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // With no year given (0), February keeps 29 days, so "29/02" alone is possible.
  if (month == 2 && year > 0) return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
  return DAYS[month - 1];
}

// Whether a written day and month (31/02, 30 février) is one no calendar has.
bool holdsImpossibleDate(std::string_view raw) {
  // Group indices start at 0 for the first capture: day, month, year. An absent year reads as 0.
  static const Regex numeric(R"(\b(\d{1,2})\/(\d{1,2})(?:\/(\d{4}))?\b)");
  static const Regex named = re(
      R"(\b(\d{1,2})(?:er)?\s+(janvier|f[ée]vrier|mars|avril|mai|juin|juillet|ao[ûu]t|septembre|octobre|novembre|d[ée]cembre)(?:\s+(\d{4}))?)",
      "i");
  static constexpr std::string_view MONTH_STARTS[] = {"jan", "f", "mar", "av", "mai", "juin",
                                                      "juil", "ao", "s", "o", "n", "d"};
  auto impossible = [](int day, int month, int year) {
    // `||` short-circuits, so `daysInMonth` never sees a month outside 1 to 12.
    return month < 1 || month > 12 || day < 1 || day > daysInMonth(month, year);
  };
  auto number = [](const std::string& digits) { return digits.empty() ? 0 : std::stoi(digits); };
  // For example, "31/04/2025": April has 30 days, so the date is impossible.
  for (const auto& m : numeric.matchAll(raw))
    if (impossible(number(m.group(0)), number(m.group(1)), number(m.group(2)))) return true;
  for (const auto& m : named.matchAll(raw)) {
    std::string month = toLower(m.group(1));
    int index = 0;
    // The month word is matched by its prefix in MONTH_STARTS. A word that matches none leaves
    // index 0, which counts as impossible. For example, "30 février" gives day 30, month 2 and
    // year 0, and 30 > 29.
    for (int i = 11; i >= 0; --i)
      if (startsWith(month, MONTH_STARTS[i])) {
        index = i + 1;
        break;
      }
    if (impossible(number(m.group(0)), index, number(m.group(2)))) return true;
  }
  return false;
}

// Gives a form such as "lundi 3 mars", in the machine's local time zone.
std::string frenchDay(std::int64_t ms) {
  static constexpr std::string_view DAYS[] = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
  static constexpr std::string_view MONTHS[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                                "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
  // Milliseconds are truncated to whole seconds.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::string(DAYS[tm.tm_wday]) + " " + std::to_string(tm.tm_mday) + " " + std::string(MONTHS[tm.tm_mon]);
}

// `days` calendar days after `ms`, in local time (a day across a clock change is not 24 hours).
std::int64_t addLocalDays(std::int64_t ms, int days) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  // mktime normalises a day past the month's end, so 31 January plus 1 becomes 1 February.
  tm.tm_mday += days;
  // -1 lets mktime work out daylight saving for the target day, keeping the clock time across a
  // change.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

int localWeekday(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  // 0 is Sunday, matching the WEEKDAYS list in `detectEta`.
  return tm.tm_wday;
}

// Every field an event can have is present, most as null. `extract` fills them in; `rebuild`
// replays old events with only numbers and status.
json::object makeEvent(const std::optional<std::string>& orderNumber, const std::optional<std::string>& tracking,
                       const std::string& status) {
  return json::object{{"orderNumber", optionalValue(orderNumber)},
                      {"tracking", optionalValue(tracking)},
                      {"status", status},
                      {"total", nullptr},
                      {"eta", nullptr},
                      {"trackUrl", nullptr},
                      {"carrier", nullptr},
                      {"items", json::array()},
                      {"invoice", false}};
}

}  // namespace

const json::object& statusLabels() {
  static const json::object labels{{"confirmed", "Confirmée"},   {"shipped", "Expédiée"},
                                   {"out_for_delivery", "En livraison"}, {"attempted", "Livraison manquée"},
                                   {"delivered", "Livrée"},       {"delayed", "Retard"},
                                   {"return", "Retour"},          {"cancelled", "Annulée"},
                                   {"refunded", "Remboursée"}};
  return labels;
}

// A status with no label is shown as it is.
std::string statusLabel(std::string_view status) {
  const json::value* label = statusLabels().if_contains(status);
  return label && label->is_string() ? std::string(label->get_string()) : std::string(status);
}

// Keeps the opening non-blank lines of a body, leaving out progress-step lines and bare links. It
// stops at a footnote star, "n° de commande", or the shop's legal line. The lines are joined with
// line feeds and clipped to 600 characters.
std::string leadText(std::string_view body) {
  static const Regex stepper = re(R"(^\s*(?:command[ée]|exp[ée]di[ée]|en cours de livraison|livr[ée])\s*$)", "i");
  static const Regex bareUrl = re(R"(^\s*<?https?:\/\/\S+>?\s*$)");
  static const Regex leadEnd = re(R"(^\s*(?:\*|n° de commande|amazon\.fr est le nom))", "i");
  constexpr size_t LEAD_CHARS = 600;
  std::vector<std::string_view> kept;
  size_t chars = 0;
  bool firstIsEnd = false;
  size_t pos = 0;
  // Lines past the first 600 characters cannot change the lead: stop there.
  while (pos <= body.size() && chars < LEAD_CHARS) {
    std::string_view line = nextLine(body, pos);
    // Each pattern runs only on a line that can match it: a progress step is a short word, a
    // bare link starts with "<h" or "h", the lead's end with "*", "n" or "a".
    std::string_view t = trimView(line);
    // `t` is non-empty past the first test, so `t[0]` is readable. 32 bytes covers the longest
    // progress step once trimmed.
    if (t.empty() || (t.size() <= 32 && stepper.test(line)) || ((t[0] == '<' || t[0] == 'h') && bareUrl.test(line)))
      continue;
    bool mayEnd = t[0] == '*' || t[0] == 'n' || t[0] == 'N' || t[0] == 'a' || t[0] == 'A';
    // When the very first kept line looks like an end, it is kept as content and end detection is
    // switched off for the rest of the lead. Any later match ends the lead.
    if (!firstIsEnd && mayEnd && leadEnd.test(line)) {
      if (kept.empty()) firstIsEnd = true;
      else break;
    }
    // The separating line feed is counted for every line after the first.
    chars += charCount(line) + (kept.empty() ? 0 : 1);
    kept.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return clipChars(out, LEAD_CHARS);
}

// The tests run in priority order and the first hit wins. For example, "Votre commande a été
// expédiée" is shipped, not confirmed, and "remboursement de votre retour" is refunded, not
// return. Blank text has no status.
std::optional<std::string> statusOf(std::string_view text) {
  // The patterns are written in lower case, and lowering the text first makes the comparison
  // case-blind.
  std::string lowered = toLower(text);
  if (trimView(lowered).empty()) return std::nullopt;
  static const Regex attempted(R"(tentative de livraison|livraison en attente|avis de passage)");
  static const Regex returned(R"(demande|re[cç]u|remboursement|étiquette)");
  static const Regex delayed(R"(retard|nouvelle date|sera livr[ée]e? plus tard|d[ée]lai suppl)");
  static const Regex delivered = re(
      R"(suite [àa] votre livraison|a [ée]t[ée] livr|est livr[ée]|livr[ée]e? (?:le|aujourd)|votre colis a [ée]t[ée] d[ée]pos|^\s*livr[ée]e?s?\s*:|^\s*livraison\s*:)");
  static const Regex outForDelivery(R"(en cours de livraison|sera livr[ée]e? aujourd|out for delivery|livreur)");
  static const Regex shipped(R"(exp[ée]di|a [ée]t[ée] envoy|est en route|pris en charge|in transit|shipped|shipment of order)");
  auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (attempted.test(lowered)) return "attempted";
  if (has("rembours")) return "refunded";
  if (has("annul")) return "cancelled";
  // "retour" alone is not enough: a request, a receipt, a refund or a label must be mentioned too.
  if (has("retour") && returned.test(lowered)) return "return";
  if (delayed.test(lowered)) return "delayed";
  if (delivered.test(lowered)) return "delivered";
  if (outForDelivery.test(lowered)) return "out_for_delivery";
  if (shipped.test(lowered)) return "shipped";
  // Any remaining mail that mentions an order or a confirmation counts as confirmed.
  if (has("commande") || has("confirm")) return "confirmed";
  return std::nullopt;
}

std::optional<std::string> detectStatus(std::string_view subject, std::string_view text) {
  return detectStatusWithLead(subject, leadText(text));
}

// Only the first "total" followed by an amount in euros is read. For example, "Total TTC : 1
// 234,56 €" yields the group "1 234,56", which becomes "1234.56" and then 1234.56.
std::optional<double> detectTotal(std::string_view text) {
  static const Regex total = re(R"(\btotal\b[^\d]{0,40}?(\d[\d \u00a0\u202f]*[,.]\d{2})\s*(?:€|eur))", "i");
  auto m = total.exec(text);
  if (!m) return std::nullopt;
  // A sign the pattern cannot hold would be lost: a negative amount is no order total.
  size_t start = m->index + m->text.find_first_of("0123456789");
  std::string_view before = text.substr(0, start);
  if (endsWith(before, "-") || endsWith(before, "−")) return std::nullopt;
  const std::string amount = m->group(0);
  std::string digits;
  bool comma = false;
  for (size_t i = 0; i < amount.size();) {
    size_t at = i;
    char32_t c = nextCodePoint(amount, i);
    // Grouping spaces (ordinary, no-break, narrow no-break) are dropped.
    if (c == ' ' || c == 0xA0 || c == 0x202F) continue;
    // Only the first comma becomes a decimal point. Other characters, including '.', are copied as
    // they are, so "12.50 EUR" also reads as 12.5.
    if (c == ',' && !comma) {
      comma = true;
      digits += '.';
    } else {
      digits.append(amount, at, i - at);
    }
  }
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole string must parse, or there is no total.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The 3 to 40 characters after the delivery phrase are taken. Relative days and bare weekday names
// are turned into a date counted from the mail's date; anything else is returned as written.
std::optional<std::string> detectEta(std::string_view text, std::string_view date) {
  static const Regex eta = re(
      R"((?:livraison pr[ée]vue|date de livraison|arriv[ée]e? pr[ée]vue|livraison estim[ée]e)(?>\s*:?\s*)([^\n]{3,40}))",
      "i");
  static constexpr std::string_view WEEKDAYS[] = {"dimanche", "lundi",    "mardi", "mercredi",
                                                  "jeudi",    "vendredi", "samedi"};
  auto m = eta.exec(text);
  if (!m) return std::nullopt;
  std::string raw = trim(m->group(0));
  // A day no calendar has is left out rather than shown as if it were expected.
  if (raw.empty() || holdsImpossibleDate(raw)) return std::nullopt;
  // An empty date counts from now. A date that cannot be parsed returns the raw text.
  std::optional<std::int64_t> base = date.empty() ? std::optional<std::int64_t>(nowMs()) : parseIso(date);
  if (!base) return raw;
  std::string lowered = toLower(raw);
  auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  std::optional<int> offset;
  // "après-demain" is tested before "demain", which it contains.
  if (has("aujourd")) offset = 0;
  else if (has("après-demain") || has("apres-demain")) offset = 2;
  else if (has("demain")) offset = 1;
  else if (std::none_of(lowered.begin(), lowered.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    for (int day = 0; day < 7; ++day)
      if (startsWith(lowered, WEEKDAYS[day])) {
        // The next such day strictly after the base. For example, with a Wednesday base (3),
        // "vendredi" (5) is 2 days ahead; "mercredi" gives 0, which becomes 7.
        int ahead = (day - localWeekday(*base) + 7) % 7;
        offset = ahead == 0 ? 7 : ahead;
        break;
      }
  }
  if (!offset) return raw;
  return frenchDay(addLocalDays(*base, *offset));
}

// A URL counts when its host names a carrier or tracking service, or when its text contains
// "progress-tracker" anywhere.
bool isCarrierUrl(std::string_view url) {
  auto host = hostOf(url);
  if (!host) return false;
  return trackHostRe().test(*host) || url.find("progress-tracker") != std::string_view::npos;
}

std::optional<std::string> detectTrackUrl(std::string_view text) {
  static const Regex phrase(
      R"(suivez? (?:le|votre|mon|ma|la)? ?(?:colis|commande|livraison|exp[ée]dition)|suivre (?:le|votre|mon|ma|la)? ?(?:colis|commande|livraison|exp[ée]dition)|suivi (?:du|de votre) colis|suivi de (?:la )?livraison|track (?:your|my) (?:package|order|parcel|shipment)|tracking (?:link|url)|lien de suivi)",
      "i");
  // First choice: the first URL on a carrier host that is not an image, a site root, an
  // unsubscribe link or noise, wherever it stands in the text.
  auto carrierSite = urlRe().firstWhere(text, [](const RegexMatch& m) {
    auto host = hostOf(m.text);
    return host && trackHostRe().test(*host) && usableUrl(m.text) && !noiseUrl(m.text);
  });
  if (carrierSite) return carrierSite->text;
  auto found = phrase.exec(text);
  if (!found) return std::nullopt;
  // Otherwise only the first tracking phrase is used: the first acceptable URL within the 400
  // characters from its start, whatever its host.
  std::string window = sliceChars(text.substr(found->index), 0, 400);
  auto nearby = urlRe().firstWhere(window, [](const RegexMatch& m) { return usableUrl(m.text) && !noiseUrl(m.text); });
  if (nearby) return nearby->text;
  return std::nullopt;
}

std::optional<std::string> detectCarrier(std::string_view lead, std::string_view fromAddress) {
  // The carrier words are ASCII, and lowering other letters never gives an ASCII one.
  std::string text = toLowerAscii(lead) + " " + toLowerAscii(fromAddress);
  for (const auto& c : CARRIERS)
    if (text.find(c.word) != std::string::npos) return std::string(c.name);
  return std::nullopt;
}

// Finds up to 8 items in two forms. One is an "Article :" or "Produit :" line, optionally
// bulleted, whose name is clipped to 120 characters. The other is a "*" or "•" bullet followed
// directly by a "Quantité : n" line, which gives "n × name" with the name clipped to 90.
std::vector<std::string> detectItems(std::string_view body) {
  static const Regex article = re(R"(^(?>\s*(?:\*|-|•)?\s*)(?:article|produit)(?>\s*:?\s*)(.+)$)", "i");
  static const Regex bullet = re(R"(^\s*[*•]\s+(.{3,})$)");
  static const Regex quantity = re(R"(^\s*quantit[ée]\s*:\s*(\d+))", "i");
  constexpr size_t MAX_ITEMS = 8;
  std::vector<std::string> items;
  std::vector<std::string_view> lines;
  // `nextLine` gives at least one line, even for an empty body.
  for (size_t pos = 0; pos <= body.size();) lines.push_back(nextLine(body, pos));
  // Only a line opening with a bullet, "article" or "produit" can give an article: the others are
  // passed over without running the patterns.
  auto candidate = [](std::string_view line) {
    // A "-" bullet is accepted only before "article" or "produit"; the bullet pattern itself takes
    // only '*' and '•'.
    std::string_view t = trimView(line);
    if (startsWith(t, "*") || startsWith(t, "•")) return true;
    if (startsWith(t, "-")) t = trimView(t.substr(1));
    std::string head = toLowerAscii(t.substr(0, 7));
    return head == "article" || head == "produit";
  };
  for (size_t i = 0; i < lines.size() && items.size() < MAX_ITEMS; ++i) {
    if (!candidate(lines[i])) continue;
    if (auto m = article.exec(lines[i])) {
      std::string name = trim(m->group(0));
      // A name of 2 characters or fewer is not kept, and the same line is then tried as a bullet.
      if (charCount(name) > 2) {
        items.push_back(clipChars(name, 120));
        continue;
      }
    }
    // The last line has no following line to give a quantity.
    if (i + 1 >= lines.size()) continue;
    auto b = bullet.exec(lines[i]);
    if (!b) continue;
    auto q = quantity.exec(lines[i + 1]);
    if (!q) continue;
    std::string count = q->group(0);
    // Leading zeros go, but one digit always stays: "003" becomes "3" and "000" becomes "0".
    // Counts 0 and 1 leave the name alone.
    count.erase(0, std::min(count.find_first_not_of('0'), count.size() - 1));
    std::string name = clipChars(trim(b->group(0)), 90);
    items.push_back(count != "0" && count != "1" ? count + " × " + name : name);
  }
  return items;
}

// Takes the first generic match whose reference, trailing '-', '_' and '/' removed, is free of
// lower case and non-ASCII bytes, has at least 4 characters and is not a year from 2000 to 2099.
// The reference must also hold a digit, or have 6 characters or more without starting like a
// status word. For example, "Commande n° ABC123" gives ABC123, and "Commande CONFIRMEE" is passed
// over.
std::optional<std::string> genericOrderNumber(std::string_view text) {
  static const Regex year(R"(^20\d\d$)");
  static constexpr std::string_view WORDS[] = {"CONFIRM", "EXPEDI", "LIVR",   "ANNUL",   "RETOUR",
                                               "ORDER",   "PAYMENT", "STATUS", "TRACKING"};
  auto reference = [](const RegexMatch& m) {
    std::string ref = m.group(0);
    while (!ref.empty() && (ref.back() == '-' || ref.back() == '_' || ref.back() == '/')) ref.pop_back();
    return ref;
  };
  auto found = genericOrderRe().firstWhere(text, [&](const RegexMatch& m) {
    std::string ref = reference(m);
    bool lower = std::any_of(ref.begin(), ref.end(),
                             [](char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; });
    if (lower || ref.size() < 4 || year.test(ref)) return false;
    bool digit = std::any_of(ref.begin(), ref.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool word = std::any_of(std::begin(WORDS), std::end(WORDS), [&](std::string_view w) { return startsWith(ref, w); });
    return digit || (ref.size() >= 6 && !word);
  });
  if (!found) return std::nullopt;
  return reference(*found);
}

// Takes the first product picture on the image hosts the pattern names.
std::optional<std::string> productImageUrl(std::string_view html) {
  static const Regex picture = re(
      R"(https:\/\/(?:[a-z0-9-]+\.)*(?:media-amazon|images-amazon|ssl-images-amazon)\.com\/images\/I\/[^"'\s<>)]*)",
      "i");
  auto m = picture.exec(html);
  if (!m) return std::nullopt;
  std::string url = m->text;
  // HTML escapes "&" as "&amp;". Erasing the 4 characters after '&' turns "a&amp;b" into "a&b",
  // and the search resumes after that '&'.
  for (size_t at = url.find("&amp;"); at != std::string::npos; at = url.find("&amp;", at + 1)) url.erase(at + 1, 4);
  return url;
}

// `hint` may supply an order number, a status and items when the text alone gives none, but a
// hinted number must appear in the mail. A mail with neither number nor status gives nothing.
std::optional<json::object> extract(const json::object& msg, const json::object* hint) {
  std::string subject = toValidUtf8(stringMember(msg, "subject"));
  std::string body = toValidUtf8(stringMember(msg, "text"));
  std::string date = stringMember(msg, "date");
  std::string fromAddress;
  if (const json::value* from = member(msg, "from"); from && from->is_object())
    fromAddress = stringMember(from->get_object(), "address");
  std::string all = subject + "\n" + body;
  std::string lead = leadText(body);

  std::optional<std::string> tracking;
  // A number introduced by a tracking word comes first. Bare number patterns are tried only when
  // there is none.
  if (auto m = trackRe().exec(body)) tracking = m->group(0);
  std::optional<std::string> carrier = detectCarrier(lead, fromAddress);
  if (!tracking) {
    // Most bodies hold no long run of digits: the patterns that need one are not run on them.
    size_t digits = longestDigitRun(body, 11);
    for (const auto& p : numberPatterns())
      if (auto m = digits >= p.digits ? p.pattern.exec(body) : std::nullopt) {
        tracking = m->group(0);
        // A carrier named in the lead or the sender's address outranks the one a number pattern
        // implies.
        if (!carrier) carrier = std::string(p.carrier);
        break;
      }
  }

  std::optional<std::string> orderNumber;
  bool amazonNumber = false;
  // Subject and body are searched together. A hinted number counts only when it occurs literally
  // in them, so a hint cannot bring in a number the mail does not hold.
  if (auto m = orderRe().exec(all)) {
    orderNumber = m->group(0);
    amazonNumber = true;
  } else if (auto generic = genericOrderNumber(all)) {
    orderNumber = generic;
  } else if (hint) {
    if (auto hinted = nonEmptyString(*hint, "orderNumber"); hinted && all.find(*hinted) != std::string::npos)
      orderNumber = hinted;
  }

  std::optional<std::string> status = detectStatusWithLead(subject, lead);
  if (!status && hint)
    if (auto hinted = nonEmptyString(*hint, "status"); hinted && rankOf(*hinted)) status = hinted;

  static const Regex orderSubject(
      R"(command|order|colis|exp[ée]di|livr|paiement|payment|shipment|transit|pr[ée]paration|facture|invoice|annul|rembours|retour|return)",
      "i");
  if ((!orderNumber && !tracking) || !status) return std::nullopt;
  // A mail with only a generic number must also have an order-like subject. For example, a
  // newsletter quoting "référence ABCDEF" is dropped.
  if (!tracking && !amazonNumber && !orderSubject.test(subject)) return std::nullopt;

  std::optional<std::string> trackUrl = detectTrackUrl(body);
  // Without a link in the body, one is built from the carrier's page and the number.
  if (!trackUrl && tracking && carrier) trackUrl = trackingPage(*carrier, *tracking);

  json::array items;
  for (auto& item : detectItems(body)) items.emplace_back(item);
  // Hinted items are used only when the body gives none, and placeholders such as "aucun" or "n/a"
  // are left out.
  if (items.empty() && hint)
    if (const json::value* hinted = member(*hint, "items"); hinted && hinted->is_array()) {
      static const Regex placeholder(R"(aucun|n\/a|non sp[ée]cifi)", "i");
      for (const auto& item : hinted->get_array())
        if (item.is_string() && !placeholder.test(item.get_string())) items.push_back(item);
    }

  static const Regex invoiceWords(R"(facture.*(disponible|jointe))", "i");
  // The invoice flag is set when the subject mentions "facture", or when the first 500 characters
  // say an invoice is available or attached.
  bool invoice = toLower(subject).find("facture") != std::string::npos || invoiceWords.test(clipChars(body, 500));

  json::object event = makeEvent(orderNumber, tracking, *status);
  if (auto total = detectTotal(body)) event["total"] = numberValue(*total);
  event["eta"] = optionalValue(detectEta(body, date));
  event["trackUrl"] = optionalValue(trackUrl);
  event["carrier"] = optionalValue(carrier);
  event["items"] = std::move(items);
  event["invoice"] = invoice;
  return event;
}

// The order key is the order number. Without one, it is the key of an existing order holding the
// same tracking number, else "colis-" plus that number. With neither number, a default Applied is
// returned and nothing is stored.
Applied apply(json::object& orders, const json::object& ev, const json::object& msg) {
  std::optional<std::string> orderNumber = nonEmptyString(ev, "orderNumber");
  std::optional<std::string> tracking = nonEmptyString(ev, "tracking");
  std::string key;
  if (orderNumber) {
    key = *orderNumber;
  } else if (tracking) {
    for (const auto& kv : orders)
      if (const json::object* order = kv.value().if_object(); order && stringMemberView(*order, "tracking") == *tracking) {
        key = kv.key();
        break;
      }
    if (key.empty()) key = "colis-" + *tracking;
  } else {
    return {};
  }
  std::string status = stringMember(ev, "status");
  std::string msgId = stringMember(msg, "id");
  json::value date = json::value(stringMember(msg, "date"));

  Applied result;
  // `operator[]` creates the entry when it is absent. A new order is then built around it, with
  // the mail's date as its creation date.
  json::value& slot = orders[key];
  if (!slot.is_object()) {
    slot = json::object{{"key", key},         {"orderNumber", optionalValue(orderNumber)},
                        {"tracking", nullptr}, {"carrier", nullptr},
                        {"status", status},   {"total", nullptr},
                        {"eta", nullptr},     {"items", json::array()},
                        {"events", json::array()}, {"invoice", false},
                        {"note", ""},         {"hidden", false},
                        {"createdAt", date}};
    result.isNew = true;
  }
  json::object& order = slot.get_object();
  result.order = &order;
  // `before` is the status held before this mail, which `changed` compares against.
  if (!result.isNew) result.before = stringMember(order, "status");
  if (!order["events"].is_array()) order["events"] = json::array();
  json::array& events = order["events"].get_array();
  // A message already recorded under this order returns before anything is altered, so applying
  // the same mail twice has no further effect.
  for (const auto& e : events)
    if (e.is_object() && stringMember(e.get_object(), "msgId") == msgId) return result;

  events.push_back(json::object{{"msgId", msgId}, {"date", date}, {"status", status}, {"subject", stringMember(msg, "subject")}});
  // The sort is stable: events with the same date keep their arrival order, and unreadable dates
  // come first.
  std::stable_sort(events.begin(), events.end(), [](const json::value& a, const json::value& b) {
    auto key = [](const json::value& v) { return v.is_object() ? dateKey(v.get_object(), "date") : INT64_MIN; };
    return key(a) < key(b);
  });
  // The creation date moves back to the earliest readable mail date.
  if (auto mailDate = parseIso(date.get_string()); mailDate && *mailDate < dateKey(order, "createdAt"))
    order["createdAt"] = date;

  // A non-null value from this event overwrites the order's, whatever the event's date. `rebuild`
  // applies mails oldest first, so there the latest mail wins.
  for (std::string_view field : {"tracking", "carrier", "eta"})
    if (const json::value* v = member(ev, field); v && !v->is_null()) order[field] = *v;
  if (const json::value* v = member(ev, "total"); v && !v->is_null()) order["total"] = *v;
  // The invoice flag is only ever set, never cleared.
  if (const json::value* v = member(ev, "invoice"); v && v->is_bool() && v->get_bool()) order["invoice"] = true;
  if (const json::value* v = member(ev, "items"); v && v->is_array()) {
    if (!order["items"].is_array()) order["items"] = json::array();
    json::array& items = order["items"].get_array();
    // Items are merged as a set of exact values, in first-seen order.
    for (const auto& item : v->get_array())
      if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  }
  if (orderNumber && !nonEmptyString(order, "orderNumber")) order["orderNumber"] = *orderNumber;
  if (auto url = nonEmptyString(ev, "trackUrl")) {
    auto current = nonEmptyString(order, "trackUrl");
    // A new link replaces the current one unless the current one is a carrier link and the new one
    // is not. For example, a shop's order page never replaces a carrier's tracking page.
    if (!current || isCarrierUrl(*url) || !isCarrierUrl(*current)) order["trackUrl"] = *url;
  }

  std::string current = stringMember(order, "status");
  // The status comes from the latest-dated event, not from this one, so a late-arriving older mail
  // does not roll the status back. `events` is non-empty here, since a push just happened.
  std::string latest = stringMember(events.back().as_object(), "status");
  auto rank = [](std::string_view s) {
    const Rank* r = rankOf(s);
    if (!r) return 0;
    return r->rank ? r->rank : (r->terminal ? 9 : 0);
  };
  // A final status is kept against a ranked lower step. For example, delivered (4) is kept when
  // the latest event says shipped (2), and cancelled (9) is kept against confirmed (1). Delayed
  // and return rank 0, so they do replace delivered.
  bool fallsBack = isTerminal(current) && !isTerminal(latest) && rank(latest) > 0 && rank(latest) < rank(current);
  if (!fallsBack) order["status"] = latest;
  // updatedAt follows the date of the latest event.
  order["updatedAt"] = events.back().as_object().at("date");
  result.changed = result.isNew || stringMember(order, "status") != result.before;
  return result;
}

json::object rebuild(const json::object& oldOrders, const std::vector<json::object*>& msgs,
                     const std::set<std::string>& dropIds) {
  json::object orders;
  // Messages are applied oldest first, so field overwrites in `apply` leave the newest values.
  std::vector<json::object*> byDate(msgs.begin(), msgs.end());
  std::stable_sort(byDate.begin(), byDate.end(),
                   [](const json::object* a, const json::object* b) { return dateKey(*a, "date") < dateKey(*b, "date"); });
  std::set<std::string> given;
  for (json::object* msg : byDate) {
    // Every given id is recorded, even for mails that now yield no event, so their old events are
    // not replayed below and drop out of the orders.
    given.insert(stringMember(*msg, "id"));
    auto ev = extract(*msg, nullptr);
    if (!ev) continue;
    Applied applied = apply(orders, *ev, *msg);
    // Each message that produced an event is tagged with the key of the order it went to.
    if (applied.order) (*msg)["orderKey"] = stringMember(*applied.order, "key");
  }
  for (const auto& kv : oldOrders) {
    if (!kv.value().is_object()) continue;
    const json::object& old = kv.value().get_object();
    const json::value* events = member(old, "events");
    if (!events || !events->is_array()) continue;
    for (const auto& e : events->get_array()) {
      if (!e.is_object()) continue;
      const json::object& event = e.get_object();
      std::string id = stringMember(event, "msgId");
      if (given.count(id) || dropIds.count(id)) continue;
      std::string subject = stringMember(event, "subject");
      // With an empty text the lead is empty and the body says nothing, so the status comes from
      // the stored subject or, failing that, from the stored status.
      std::optional<std::string> status = detectStatus(subject, "");
      if (!status) status = nonEmptyString(event, "status");
      if (!status) continue;
      // The replay carries the old order's numbers and null for everything else, so `apply` leaves
      // the order's other fields as they are while still placing the event.
      json::object replay = makeEvent(nonEmptyString(old, "orderNumber"), nonEmptyString(old, "tracking"), *status);
      json::object mail{{"id", id}, {"date", stringMember(event, "date")}, {"subject", subject}};
      apply(orders, replay, mail);
    }
  }
  // Notes and the hidden flag survive only for orders whose key is the same in the new map.
  for (const auto& kv : oldOrders) {
    json::value* now = orders.if_contains(kv.key());
    if (!now || !now->is_object() || !kv.value().is_object()) continue;
    const json::object& old = kv.value().get_object();
    if (const json::value* note = member(old, "note")) now->get_object()["note"] = *note;
    if (const json::value* hidden = member(old, "hidden")) now->get_object()["hidden"] = *hidden;
  }
  return orders;
}

// A delayed order is always late. A shipped one is late when its last update is more than 7 days
// before `now`; for example, an update 8 days old is late. An unreadable update date, or any other
// status, is never late.
bool isLate(const json::object& order, std::int64_t now) {
  constexpr std::int64_t WEEK_MS = 7LL * 86'400'000;
  std::string status = stringMember(order, "status");
  if (status == "delayed") return true;
  if (status != "shipped") return false;
  std::int64_t updated = dateKey(order, "updatedAt");
  return updated != INT64_MIN && now - updated > WEEK_MS;
}

}  // namespace bm::analysis::orders

/*
 * Lists the kinds of sensitive data found in a message's subject and body, as French labels, each
 * at most once and in a fixed order: card, IBAN, social security, secret, identity, health. Card
 * and IBAN candidates are found by pattern and confirmed by their check digits, trying matches in
 * turn until one passes. The other kinds are each a single pattern test, and no match gives an
 * empty list.
 */
#include "engine/analysis/sensitive.h"

#include <algorithm>

#include "common/regex.h"

namespace bm::analysis::sensitive {

// Doubles every second digit from the right and subtracts 9 from results over 9: "79927398713"
// sums to 70 and passes. Any non-digit fails. An empty string sums to 0 and passes, so the caller
// checks the length first.
bool luhn(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it < '0' || *it > '9') return false;
    int d = *it - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

bool ibanOk(std::string_view iban) {
  std::string s;
  for (char c : iban) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  // Whitespace is already dropped and ASCII letters uppercased; only 15 to 34 remaining characters
  // are checked.
  if (s.size() < 15 || s.size() > 34) return false;
  std::string rotated = s.substr(4) + s.substr(0, 4);
  int remainder = 0;
  // The first four characters move to the end, and each letter becomes two digits (A is 10). The
  // remainder mod 97 is folded in one digit at a time, so it never exceeds 969 and no big number
  // is built. The IBAN check passes on remainder 1.
  auto feed = [&remainder](int digit) { remainder = (remainder * 10 + digit) % 97; };
  for (char c : rotated) {
    if (c >= '0' && c <= '9') {
      feed(c - '0');
    } else if (c >= 'A' && c <= 'Z') {
      int value = c - 'A' + 10;
      feed(value / 10);
      feed(value % 10);
    } else {
      return false;
    }
  }
  return remainder == 1;
}

std::vector<std::string> check(const MessageView& msg) {
  // Groups of digits are written apart with spaces, hyphens or dots ("4111.1111.1111.1111",
  // "FR76-3000-6000-...").
  static const Regex card(R"(\b(?:\d[ .-]?){13,19}\b)");
  static const Regex iban(R"(\b[A-Za-z]{2}\d{2}(?:[ .-]?[A-Za-z0-9]{4}){3,7}(?:[ .-]?[A-Za-z0-9]{1,3})?\b)");
  // The first digit is 1 or 2 and the third group is a month from 01 to 12. Single spaces may
  // split the groups, and a two-digit key may follow.
  static const Regex socialSecurity(
      R"(\b[12][ ]?\d{2}[ ]?(?:0[1-9]|1[0-2])[ ]?\d{2}[ ]?\d{3}[ ]?\d{3}(?:[ ]?\d{2})?\b)");
  // Needs a keyword, then "est", ':' or '=', then at least three non-space characters: "mot de
  // passe : abc1" matches, while "mot de passe oublié" does not.
  static const Regex secret(
      R"((?:mot de passe|\bmdp\b|password|passcode|code secret|code confidentiel|code pin|\bpin\b|cvv|cryptogramme)\s*(?:est|:|=)\s*\S{3,})",
      "i");
  static const Regex identity(
      "s[ée]curit[ée] sociale|carte vitale|pi[èe]ce d.identit[ée]|passeport|carte nationale d.identit[ée]|"
      "permis de conduire",
      "i");
  // A person's health: care, prescriptions, sick leave, results. Not "diagnostic" alone: this
  // workshop diagnoses computers.
  static const Regex health(
      R"(dossier m[ée]dical|certificat m[ée]dical|compte[ -]rendu (?:m[ée]dical|op[ée]ratoire|d.hospitalisation)|)"
      R"(\bordonnance\b|arr[êe]t (?:de travail|maladie)|hospitalis(?:[ée]|ation)|prise de sang|bilan (?:sanguin|m[ée]dical)|)"
      R"(r[ée]sultats? d.analyses? (?:m[ée]dicales?|de sang|sanguines?)|m[ée]decin traitant|traitement m[ée]dical|)"
      R"(maladie chronique|pathologie|s[ée]ropositi)",
      "i");

  std::string text;
  text.reserve(msg.subject.size() + msg.text.size() + 1);
  // The newline keeps the subject's last word and the body's first word apart for the \b-bounded
  // patterns.
  text.append(msg.subject).append("\n").append(msg.text);

  std::vector<std::string> found;
  for (size_t pos = 0;;) {
    auto m = card.exec(text, pos);
    if (!m) break;
    std::string digits;
    for (char c : m->text)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Only the first Luhn-valid match is reported. A failing match resumes the search after its
    // end, and the step of at least 1 keeps an empty match from looping.
    if (digits.size() >= 13 && digits.size() <= 19 && luhn(digits)) {
      found.emplace_back("numéro de carte bancaire");
      break;
    }
    pos = m->index + std::max<size_t>(m->text.size(), 1);
  }
  for (size_t pos = 0;;) {
    auto m = iban.exec(text, pos);
    if (!m) break;
    std::string written(m->text);
    // Dots and hyphens are removed here; ibanOk drops the whitespace itself.
    std::erase_if(written, [](char c) { return c == '.' || c == '-'; });
    if (ibanOk(written)) {
      found.emplace_back("IBAN / RIB");
      break;
    }
    pos = m->index + std::max<size_t>(m->text.size(), 1);
  }
  if (socialSecurity.test(text)) found.emplace_back("numéro de sécurité sociale");
  if (secret.test(text)) found.emplace_back("mot de passe ou code");
  if (identity.test(text)) found.emplace_back("pièce d’identité / sécurité sociale");
  if (health.test(text)) found.emplace_back("données de santé");
  return found;
}

}  // namespace bm::analysis::sensitive

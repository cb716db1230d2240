/*
 * Compiles JavaScript-style patterns with PCRE2 and runs them over UTF-8 text. The constructor
 * maps JavaScript flags to PCRE2 options, rewrites \s and \S to JavaScript's wider space set, and
 * compiles. Every search first makes the subject valid UTF-8, so matching can skip PCRE2's own
 * check. execChecked runs one search on the thread's shared match block and copies the result out.
 * each walks successive matches, stepping past empty ones, and matchAll, firstWhere, replace and
 * split are built on each or on execChecked.
 */
#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>
#include <stdexcept>

#include "common/text.h"

namespace bm {

struct Regex::Impl {
  // The compiled pattern is owned here and freed with the Impl; captures is the number of
  // capturing groups.
  pcre2_code* code = nullptr;
  uint32_t captures = 0;
  ~Impl() { pcre2_code_free(code); }
};

namespace {
// One match block per thread, grown to the largest pattern seen: a search copies its results out
// before the next one starts, and mail readings run many searches per text.
pcre2_match_data* matchData(uint32_t captures) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder held;
  // A pattern with 3 groups needs 4 offset pairs, since the whole match is pair 0; the block only
  // grows, so a smaller pattern reuses it.
  if (held.pairs < captures + 1) {
    pcre2_match_data* bigger = pcre2_match_data_create(captures + 1, nullptr);
    if (!bigger) throw std::bad_alloc();
    pcre2_match_data_free(held.data);
    held.data = bigger;
    held.pairs = captures + 1;
  }
  return held.data;
}

// JavaScript's white space beyond ASCII: the no-break spaces of French typography among others.
constexpr std::string_view WIDE_SPACES = "\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";

// The pattern with \s and \S widened to JavaScript's set, outside and inside character classes;
// \w, \d and \b stay ASCII. A class holding \S becomes a group: [a\S] is (?:[a]|[^\s...]) and
// [^a\S] is (?:(?![a])[\s...]), since a class cannot subtract a set.
std::string widenSpaces(std::string_view pattern) {
  const std::string spaces = "\\s" + std::string(WIDE_SPACES);
  std::string out;
  out.reserve(pattern.size());
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n == 's') out += "[" + spaces + "]";
      else if (n == 'S') out += "[^" + spaces + "]";
      else if (n == 'Q') {
        // Quoted text up to \E is copied as it is.
        size_t end = pattern.find("\\E", i + 2);
        // Without a closing \E the quote runs to the end of the pattern.
        end = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, end - i));
        i = end;
        continue;
      } else out.append(pattern.substr(i, 2));
      i += 2;
      continue;
    }
    if (c != '[') {
      out += c;
      ++i;
      continue;
    }
    // A character class: [^...], a ']' first is a literal, [:name:] may appear inside.
    size_t j = i + 1;
    bool negated = j < pattern.size() && pattern[j] == '^';
    if (negated) ++j;
    std::string members;
    bool nonSpace = false;
    bool first = true;
    // first lets a ']' right after [ or [^ be a member rather than the end of the class.
    while (j < pattern.size() && (pattern[j] != ']' || first)) {
      first = false;
      if (pattern[j] == '\\' && j + 1 < pattern.size()) {
        char n = pattern[j + 1];
        // Inside a class, \s adds the spaces directly; \S is only noted here, because it needs the
        // group form built below.
        if (n == 's') members += spaces;
        else if (n == 'S') nonSpace = true;
        else members.append(pattern.substr(j, 2));
        j += 2;
        continue;
      }
      if (pattern[j] == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
        size_t end = pattern.find(":]", j + 2);
        if (end != std::string_view::npos) {
          members.append(pattern.substr(j, end + 2 - j));
          j = end + 2;
          continue;
        }
      }
      members += pattern[j++];
    }
    if (j >= pattern.size()) {
      // Unterminated: the compiler reports it.
      out.append(pattern.substr(i));
      break;
    }
    j += 1;  // ']'
    if (!nonSpace) out += (negated ? "[^" : "[") + members + "]";
    else if (members.empty()) out += negated ? "[" + spaces + "]" : "[^" + spaces + "]";
    else if (!negated) out += "(?:[" + members + "]|[^" + spaces + "])";
    else out += "(?:(?![" + members + "])[" + spaces + "])";
    i = j;
  }
  return out;
}

// Subjects come from mail and model answers: never trust them to be valid UTF-8.
std::string_view checked(std::string_view subject, std::string& holder) {
  // Valid text is searched in place; otherwise the repaired copy lives in holder, which must
  // outlive the returned view.
  if (isValidUtf8(subject)) return subject;
  holder = toValidUtf8(subject);
  return holder;
}
}  // namespace

Regex::Regex(std::string_view pattern, std::string_view flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF;
  for (char f : flags) {
    if (f == 'i') options |= PCRE2_CASELESS;
    else if (f == 'm') options |= PCRE2_MULTILINE;
    else if (f == 's') options |= PCRE2_DOTALL;
    else if (f == 'g' || f == 'u') continue;
    else throw std::invalid_argument(std::string("option d'expression inconnue : ") + f);
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::string widened = widenSpaces(pattern);
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(widened.data()), widened.size(), options, &error,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw std::invalid_argument("expression invalide (" + std::string(reinterpret_cast<char*>(buffer)) +
                                ") à la position " + std::to_string(offset));
  }
  // Without JIT support pcre2_match interprets the pattern, so the result needs no check.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
}

Regex::~Regex() = default;
// Defined here, where Impl is complete, as unique_ptr needs for its deleter.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::test(std::string_view subject) const {
  std::string holder;
  subject = checked(subject, holder);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_NO_UTF_CHECK, matchData(impl_->captures), nullptr);
  return rc >= 0;
}

std::optional<RegexMatch> Regex::exec(std::string_view subject, size_t startByte) const {
  std::string holder;
  return execChecked(checked(subject, holder), startByte);
}

std::optional<RegexMatch> Regex::execChecked(std::string_view s, size_t startByte) const {
  // A startByte equal to the size is still searched, so an empty match at the end is found.
  if (startByte > s.size()) return std::nullopt;
  pcre2_match_data* md = matchData(impl_->captures);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), startByte,
                       PCRE2_NO_UTF_CHECK, md, nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  RegexMatch m;
  m.index = ov[0];
  m.text = std::string(s.substr(ov[0], ov[1] - ov[0]));
  // Groups past the highest one that took part are unset, whatever an earlier search left there.
  uint32_t set = static_cast<uint32_t>(rc);
  m.groups.reserve(impl_->captures);
  for (uint32_t i = 1; i <= impl_->captures; ++i) {
    if (i < set && ov[2 * i] != PCRE2_UNSET)
      m.groups.emplace_back(std::string(s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    else
      m.groups.emplace_back(std::nullopt);
  }
  return m;
}

void Regex::each(std::string_view s, const std::function<bool(RegexMatch&&)>& visit) const {
  size_t pos = 0;
  while (pos <= s.size()) {
    auto m = execChecked(s, pos);
    if (!m) break;
    size_t end = m->index + m->text.size();
    if (m->text.empty()) {
      // An empty match advances by one character, as lastIndex does in JavaScript.
      size_t next = end;
      if (next < s.size()) nextCodePoint(s, next);
      else next = s.size() + 1;
      pos = next;
    } else {
      pos = end;
    }
    if (!visit(std::move(*m))) break;
  }
}

std::vector<RegexMatch> Regex::matchAll(std::string_view subject, size_t limit) const {
  std::vector<RegexMatch> out;
  if (limit == 0) return out;
  std::string holder;
  each(checked(subject, holder), [&](RegexMatch&& m) {
    out.push_back(std::move(m));
    // Returning false stops the walk once limit matches are held.
    return out.size() < limit;
  });
  return out;
}

std::optional<RegexMatch> Regex::firstWhere(std::string_view subject,
                                            const std::function<bool(const RegexMatch&)>& accept) const {
  std::optional<RegexMatch> found;
  std::string holder;
  each(checked(subject, holder), [&](RegexMatch&& m) {
    // Rejected matches continue the walk; the first accepted one ends it.
    if (!accept(m)) return true;
    found = std::move(m);
    return false;
  });
  return found;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string holder;
  std::string_view s = checked(subject, holder);
  // With all false, only the first match is replaced.
  std::vector<RegexMatch> matches = all ? matchAll(s) : std::vector<RegexMatch>{};
  if (!all) {
    if (auto m = execChecked(s, 0)) matches.push_back(std::move(*m));
  }
  std::string out;
  size_t last = 0;
  for (const auto& m : matches) {
    out.append(s.substr(last, m.index - last));
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      // $$ gives $, $& the whole match, and $1 to $9 a group that exists; anything else, such as
      // $5 with two groups or a trailing $, is copied as written.
      if (c == '$' && i + 1 < replacement.size()) {
        char n = replacement[i + 1];
        if (n == '$') { out.push_back('$'); ++i; continue; }
        if (n == '&') { out += m.text; ++i; continue; }
        if (n >= '1' && n <= '9' && static_cast<size_t>(n - '0') <= m.groups.size()) {
          out += m.group(static_cast<size_t>(n - '1'));
          ++i;
          continue;
        }
      }
      out.push_back(c);
    }
    last = m.index + m.text.size();
  }
  out.append(s.substr(std::min(last, s.size())));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::string holder;
  std::string_view s = checked(subject, holder);
  std::vector<std::string> parts;
  size_t last = 0;
  for (const auto& m : matchAll(s)) {
    // Empty matches at the start or end do not split: an empty pattern on "ab" matches at 0, 1 and
    // 2 and gives "a" and "b".
    if (m.text.empty() && (m.index == 0 || m.index >= s.size())) continue;
    parts.emplace_back(s.substr(last, m.index - last));
    last = m.index + m.text.size();
  }
  parts.emplace_back(s.substr(std::min(last, s.size())));
  return parts;
}

std::string Regex::escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // Besides PCRE's metacharacters, / and - also get a backslash; PCRE2 reads an escaped
    // punctuation mark as itself.
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace bm

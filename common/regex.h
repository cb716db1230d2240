#pragma once
// Regular expressions with JavaScript-like semantics on UTF-8 text: UTF mode without Unicode
// properties, so \b \w \d stay ASCII while [ée] and caseless accented letters work; \s and \S
// take JavaScript's set (the no-break spaces included), inside character classes too.
// Patterns are compiled once (with JIT) and are safe to share; every match call is independent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

struct RegexMatch {
  size_t index = 0;  // byte offset of the match in the subject
  std::string text;
  std::vector<std::optional<std::string>> groups;  // groups[0] is the first capture group
  std::string group(size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
};

class Regex {
 public:
  // flags: any of "i" (caseless), "m" (multi-line), "s" (dot matches new line).
  // Throws std::invalid_argument with the compiler's message for a bad pattern.
  explicit Regex(std::string_view pattern, std::string_view flags = "");
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  bool test(std::string_view subject) const;
  std::optional<RegexMatch> exec(std::string_view subject, size_t startByte = 0) const;
  std::vector<RegexMatch> matchAll(std::string_view subject, size_t limit = SIZE_MAX) const;
  // The first match, in order, that `accept` takes: the later ones are never searched for.
  std::optional<RegexMatch> firstWhere(std::string_view subject,
                                       const std::function<bool(const RegexMatch&)>& accept) const;
  // Replaces every match (or the first) by `replacement`, which may use $1..$9, $& and $$.
  std::string replace(std::string_view subject, std::string_view replacement, bool all = true) const;
  std::vector<std::string> split(std::string_view subject) const;

  // `literal` with every special character escaped, for building patterns from user words.
  static std::string escape(std::string_view literal);

 private:
  std::optional<RegexMatch> execChecked(std::string_view validSubject, size_t startByte) const;
  // Hands the matches to `visit` in turn while it returns true.
  void each(std::string_view validSubject, const std::function<bool(RegexMatch&&)>& visit) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bm

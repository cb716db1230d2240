#pragma once
// French mail of the kinds a small business receives, as raw sources, each one different: what
// the learned filter is taught in tests. The hand-written mails in fixtures/learned are the new
// mail it then has to sort.
#include <string>

namespace bm::test {

enum class FrenchKind { invoice, question, spam, phishing };

// The `n`-th mail of a kind; the same `n` always gives the same mail. Its Message-ID is
// <kind-n@`idDomain`>.
std::string frenchMail(FrenchKind kind, int n, const std::string& idDomain = "test.example");
// The Message-ID (with angle brackets) frenchMail gives.
std::string frenchMailId(FrenchKind kind, int n, const std::string& idDomain = "test.example");

}  // namespace bm::test

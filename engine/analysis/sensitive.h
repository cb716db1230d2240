#pragma once
// Recognises personal data that the user should agree to share before a mail goes to Claude.
// It only names what it found; it masks and changes nothing.
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/message.h"

namespace bm::analysis::sensitive {

// Distinct French labels in detector order (card, IBAN, social security number, password or
// code, identity document, health); empty when nothing is found. Looks at the subject and the body.
std::vector<std::string> check(const MessageView& msg);

// The Luhn check over a string of decimal digits.
bool luhn(std::string_view digits);
// ISO 13616 check digits (ISO 7064 MOD 97-10); white space is ignored, letters in any case.
bool ibanOk(std::string_view iban);

}  // namespace bm::analysis::sensitive

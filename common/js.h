#pragma once
// The JavaScript value conversions the system's rules are written in terms of:
// ordinary numeric conversion, truth values and conversion to text.
#include <string>

#include "common/json.h"

namespace bm {

double toNumber(const json::value& value);   // Number(value): NaN when it does not convert
double toNumber(std::string_view text);
bool truthy(const json::value& value);       // Boolean(value)
std::string toText(const json::value& value);  // String(value)
std::string formatNumber(double number);     // String(number): 10, 0.85, 1e+21, NaN

// The member turned into text; absent or null gives the empty text.
std::string textMember(const json::object& object, std::string_view key);
// The member taken as a truth value; absent gives false.
bool truthyMember(const json::object& object, std::string_view key);

// A number as a JSON value: integral values become integers so they print without a fraction.
json::value numberValue(double number);
}  // namespace bm

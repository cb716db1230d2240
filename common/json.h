#pragma once
// JSON on Boost.JSON, with a serializer that writes numbers and indentation the way the
// browser side and stored files expect (JSON.stringify style: 0.85, not 8.5E-1).
#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace bm {
namespace json = boost::json;

// Throws std::runtime_error with a French message when the text is not JSON.
json::value parseJson(std::string_view text);

// indent 0 writes compactly; otherwise like JSON.stringify(value, null, indent).
std::string toJson(const json::value& value, int indent = 0);
// The same, appended to `out` (whose reserved capacity is reused).
void appendJson(std::string& out, const json::value& value, int indent = 0);

// Member lookups that tolerate a missing key or a value of another type.
const json::value* member(const json::object& object, std::string_view key);
std::string stringMember(const json::object& object, std::string_view key, std::string_view fallback = "");
// The same without a copy: empty when missing or not a string; valid while the object is unchanged.
std::string_view stringMemberView(const json::object& object, std::string_view key);

// Replaces every member of `target` named in `overlay` (a shallow merge).
void overlay(json::object& target, const json::object& overlay);
}  // namespace bm

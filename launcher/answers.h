#pragma once
// The launcher's HTTP messages and the shapes of its answers.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace bm::launcher {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Compact JSON with "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string jsonText(const json::value& value);

// 200, "application/json; charset=utf-8", the value and a line end.
Response writeJSON(const json::value& value);

// The given status, "text/plain; charset=utf-8", nosniff, the message and a line end.
Response plainError(unsigned status, std::string_view message);

// A plain error whose message is {"error":"<text>"}, for the interface to read as JSON.
Response jsonError(unsigned status, std::string_view text);

Response emptyAnswer(unsigned status);

// Every value of a header, in order.
template <class Fields, class Name>
std::vector<std::string_view> headerValues(const Fields& fields, Name name) {
  std::vector<std::string_view> values;
  auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->value());
  return values;
}

}  // namespace bm::launcher

/*
 * Builds the launcher's HTTP/1.1 responses with Boost.Beast. jsonText is the single JSON encoder:
 * writeJSON sends its output as application/json, while jsonError wraps it in plainError, so error
 * JSON goes out as text/plain with nosniff.
 */
#include "launcher/answers.h"

namespace bm::launcher {

std::string jsonText(const json::value& value) {
  std::string compact = toJson(value);
  std::string out;
  out.reserve(compact.size());
  // These characters occur only inside strings in compact JSON, so escaping them here is safe.
  for (char c : compact) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Response writeJSON(const json::value& value) {
  // 11 is Beast's version number for HTTP/1.1.
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  res.body() = jsonText(value) + "\n";
  return res;
}

Response plainError(unsigned status, std::string_view message) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  return res;
}

Response jsonError(unsigned status, std::string_view text) {
  return plainError(status, jsonText(json::object{{"error", text}}));
}

// No body and no content type.
Response emptyAnswer(unsigned status) { return Response{static_cast<bhttp::status>(status), 11}; }

}  // namespace bm::launcher

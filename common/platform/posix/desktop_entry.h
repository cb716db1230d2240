#pragma once
// Values of freedesktop.org desktop entries (autostart, menu and desktop shortcuts).
#include <string>

namespace bm::platform {

// A quoted argument of a desktop entry's Exec key: quotes, then the key's own string escapes.
inline std::string execArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace bm::platform

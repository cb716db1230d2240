#pragma once
// The web interface's files, carried inside the launcher and served from the root.
#include <map>
#include <string>
#include <string_view>

#include "launcher/answers.h"

namespace bm::launcher {

class WebFiles {
 public:
  using Files = std::map<std::string, std::string_view, std::less<>>;  // "app.js" -> bytes

  // The files built into the program.
  static Files embedded();

  explicit WebFiles(Files files) : files_(std::move(files)) {}

  // `path` is the decoded request path. Any method; byte ranges honoured; 404 for unknown paths.
  Response serve(const Request& req, std::string_view path) const;

 private:
  Files files_;
};

std::string contentTypeFor(std::string_view name);

}  // namespace bm::launcher

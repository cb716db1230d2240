/*
 * Serves the web interface's files from a map of names to bytes. A request path is turned into a
 * map key, with the root mapped to index.html and /index.html redirected to the root. The content
 * type is chosen from the file's extension. A single "bytes=" range in the request selects 200,
 * 206 or 416; any other Range header falls back to the whole file.
 */
#include "launcher/web_files.h"

#include <charconv>
#include <optional>

#include "common/text.h"
#include "webFiles.h"

namespace bm::launcher {

namespace {

struct Range {
  size_t first, last;  // inclusive
};

// Accepts only a non-empty run of decimal digits that fills the whole text. A sign, trailing
// characters or a value that overflows `size_t` all give nullopt.
std::optional<size_t> number(std::string_view text) {
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeKind { whole, one, unsatisfiable };

// One "bytes=" range; several ranges or a malformed header are answered with the whole file.
RangeKind parseRange(std::string_view header, size_t size, Range& range) {
  // The result is only written to `range` for `RangeKind::one`.
  header = trimView(header);
  if (header.empty() || !startsWith(header, "bytes=")) return RangeKind::whole;
  std::string_view rangeText = trimView(header.substr(6));
  if (rangeText.find(',') != std::string_view::npos) return RangeKind::whole;
  auto dash = rangeText.find('-');
  if (dash == std::string_view::npos) return RangeKind::whole;
  std::string_view a = trimView(rangeText.substr(0, dash)), b = trimView(rangeText.substr(dash + 1));
  // A suffix range counts back from the end. With size 1000, "bytes=-200" gives 800–999, and
  // "bytes=-5000" is clamped to 0–999. "bytes=-0", or any suffix on an empty file, gives 416.
  if (a.empty()) {
    auto n = number(b);
    if (!n) return RangeKind::whole;
    if (*n == 0 || size == 0) return RangeKind::unsatisfiable;
    range = {size - std::min(*n, size), size - 1};
    return RangeKind::one;
  }
  auto first = number(a);
  if (!first) return RangeKind::whole;
  // A start at or past the end gives 416. With size 1000, "bytes=1000-" is unsatisfiable.
  if (*first >= size) return RangeKind::unsatisfiable;
  size_t last = size - 1;
  if (!b.empty()) {
    auto n = number(b);
    // An end before the start is treated as malformed, so the whole file is served. An end past
    // the file is clamped: with size 1000, "bytes=900-5000" gives 900–999.
    if (!n || *n < *first) return RangeKind::whole;
    last = std::min(*n, size - 1);
  }
  range = {*first, last};
  return RangeKind::one;
}

}  // namespace

// The extension is taken from the last dot and compared in lower case, so "APP.JS" maps to
// JavaScript. A name with no dot gets the octet-stream type.
std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : toLowerAscii(name.substr(dot));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

WebFiles::Files WebFiles::embedded() {
  Files files;
  // `emplace` keeps the first entry when two embedded files share a path.
  for (const auto& file : webFiles()) files.emplace(std::string(file.path), file.bytes);
  return files;
}

Response WebFiles::serve(const Request& req, std::string_view path) const {
  // A request for /index.html is sent to "./" with a 301, so the page is only served under the
  // root.
  if (path == "/index.html") {
    Response res{bhttp::status::moved_permanently, 11};
    res.set(bhttp::field::location, "./");
    return res;
  }
  // The leading character is dropped before lookup. The separate check that `path` starts with '/'
  // keeps a path like "xapp.js" from matching "app.js".
  std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(path.empty() ? 0 : 1);
  auto it = files_.find(name);
  if (it == files_.end() || path.empty() || path[0] != '/') return plainError(404, "404 page not found");
  std::string_view bytes = it->second;

  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, contentTypeFor(it->first));
  res.set(bhttp::field::accept_ranges, "bytes");
  Range range{};
  switch (parseRange(req[bhttp::field::range], bytes.size(), range)) {
    case RangeKind::whole:
      res.body() = std::string(bytes);
      break;
    case RangeKind::one:
      res.result(bhttp::status::partial_content);
      res.set(bhttp::field::content_range,
              "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                  std::to_string(bytes.size()));
      // The length is the inclusive span: 800–999 gives 200 bytes.
      res.body() = std::string(bytes.substr(range.first, range.last - range.first + 1));
      break;
    case RangeKind::unsatisfiable: {
      Response err = plainError(416, "invalid range: failed to overlap");
      err.set(bhttp::field::content_range, "bytes */" + std::to_string(bytes.size()));
      return err;
    }
  }
  return res;
}

}  // namespace bm::launcher

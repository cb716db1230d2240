/*
 * Finds one header's value in a raw message: cuts the source at the first blank line, unfolds
 * continuation lines, then matches names in any case.
 */
#include "engine/mail/raw_header.h"

#include "common/text.h"

namespace bm::mail {

std::string rawHeader(std::string_view source, std::string_view name) {
  std::size_t end = source.size();
  // The earlier of the two blank-line forms ends the block; npos exceeds any size, so with neither
  // the whole source is read.
  for (std::string_view blank : {"\r\n\r\n", "\n\n"}) end = std::min(end, source.find(blank));
  std::string_view block = source.substr(0, end);
  // Unfolded: a line break followed by spaces or tabs becomes one space.
  std::string unfolded;
  unfolded.reserve(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    std::size_t next = block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n' ? i + 2
                       : block[i] == '\n'                                               ? i + 1
                                                                                        : 0;
    if (next && next < block.size() && (block[next] == ' ' || block[next] == '\t')) {
      while (next < block.size() && (block[next] == ' ' || block[next] == '\t')) ++next;
      unfolded += ' ';
      // For "a\r\n\t b", i lands just before 'b' once the loop adds one, giving "a b".
      i = next - 1;
      continue;
    }
    unfolded += block[i];
  }
  for (const std::string& line : splitLines(unfolded)) {
    if (line.size() <= name.size() || line[name.size()] != ':' || !iequalsAscii(line.substr(0, name.size()), name))
      continue;
    std::string value;
    // Each byte becomes one code point, so a byte 0xE9 becomes two UTF-8 bytes.
    for (unsigned char c : trim(line.substr(name.size() + 1))) appendUtf8(value, c);
    return trim(value);
  }
  return {};
}

}  // namespace bm::mail

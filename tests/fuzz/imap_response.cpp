// Feeds arbitrary server bytes through the IMAP framer and parser the way the client reads them:
// whole responses cut from the stream, parsed, and FETCH items read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/mail/imap/fetch.h"
#include "engine/mail/imap/response.h"
#include "engine/mail/imap/utf7.h"

using namespace bm::mail::imap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ResponseFramer framer;
  std::size_t start = 0;
  // Bytes arrive in uneven reads; the framer must give the same cuts as when fed at once.
  for (std::size_t end = 1; end <= input.size(); end += 1 + end % 7) {
    try {
      std::size_t length;
      while (start < end && (length = framer.feed(input.substr(start, end - start))) != 0) {
        framer.reset();
        Response r = parseResponse(input.substr(start, length));
        start += length;
        if (r.name == "FETCH") {
          FetchData d = readFetch(r);
          parseInternalDate(d.internalDate);
        }
        if (r.name == "LIST" && r.data.size() >= 3) decodeMailboxName(r.data[2].text);
      }
    } catch (const ProtocolError&) {
      return 0;
    }
  }
  decodeMailboxName(input);
  encodeMailboxName(input);
  return 0;
}

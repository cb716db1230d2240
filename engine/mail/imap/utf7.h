#pragma once
// Modified UTF-7, the encoding of IMAP folder names on the wire: decoded for display, encoded
// when sent back to the server.
#include <string>
#include <string_view>

namespace bm::mail::imap {

// UTF-8 to modified UTF-7.
std::string encodeMailboxName(std::string_view utf8);
// Modified UTF-7 to UTF-8; a name that is not valid modified UTF-7 is returned unchanged.
std::string decodeMailboxName(std::string_view wire);

}  // namespace bm::mail::imap

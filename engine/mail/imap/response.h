#pragma once
// IMAP server responses: cutting the byte stream into whole responses (a line plus its literals)
// and parsing one into values. Every server is treated as hostile: line lengths, literal sizes
// and nesting are bounded, and malformed input raises ProtocolError, never undefined behaviour.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bm::mail::imap {

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  static constexpr size_t LINE = 16u << 20;      // one line between literals (long SEARCH answers)
  static constexpr size_t LITERAL = 256u << 20;  // one literal (a whole message)
  static constexpr size_t DEPTH = 64;            // nested lists
  static constexpr size_t RESPONSE = LITERAL + LINE;  // one response: all its lines and literals
  static constexpr size_t VALUES = 1u << 20;     // values in one response (a SEARCH of a huge folder)
};

struct Value {
  enum class Type { Nil, Atom, String, List };
  Type type = Type::Nil;
  std::string text;          // atom or string
  std::vector<Value> items;  // list

  bool isNil() const { return type == Type::Nil; }
  bool isList() const { return type == Type::List; }
  bool isText() const { return type == Type::Atom || type == Type::String; }
  // Case-insensitive comparison of an atom or string with an ASCII word.
  bool is(std::string_view word) const;
  // The value as an unsigned number, when it is one.
  std::optional<std::uint64_t> number() const;
  // The items of a list; an empty list for anything else (NIL stands for an empty list in IMAP).
  const std::vector<Value>& list() const;
};

struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                   // tagged responses
  std::string status;                // "OK", "NO", "BAD", "BYE", "PREAUTH" (upper case); empty for data
  std::string code;                  // response code in upper case: "ALERT", "UIDVALIDITY", "APPENDUID"...
  std::vector<Value> codeArgs;       // the code's arguments
  std::string text;                  // the human-readable text of a status or continuation
  std::optional<std::uint32_t> number;  // "* 12 EXISTS": 12
  std::string name;                  // data name in upper case: "EXISTS", "FETCH", "LIST", "SEARCH"...
  std::vector<Value> data;           // the values after the name
};

// Finds where the first complete response ends in a growing buffer. It remembers how far it
// scanned, so feeding a buffer that grows by small reads stays linear; reset() after taking a
// response out of the buffer.
class ResponseFramer {
 public:
  // The byte length of the first complete response in `buffer`, or 0 when more bytes are needed.
  // Throws ProtocolError when a line or a literal exceeds the limits.
  size_t feed(std::string_view buffer);
  void reset() { *this = ResponseFramer(); }
  // How many more bytes the literal being read needs (to size reads of large messages).
  size_t pendingLiteral(size_t buffered) const { return literalEnd_ > buffered ? literalEnd_ - buffered : 0; }

 private:
  size_t pos_ = 0;         // first byte not yet scanned (a response's bytes start at 0)
  size_t lineStart_ = 0;   // start of the current line (after the last literal)
  size_t literalEnd_ = 0;  // end of the literal being skipped
};

// Parses one complete response (as delimited by ResponseFramer). Throws ProtocolError.
Response parseResponse(std::string_view bytes);

// A quoted string for a command, or a literal marker when the text cannot be quoted.
// Returns nothing when `text` needs a literal (line breaks, NUL or 8-bit bytes).
std::optional<std::string> quoted(std::string_view text);

}  // namespace bm::mail::imap

/*
 * Splits the incoming byte stream into whole IMAP responses and parses each one into a Response.
 * ResponseFramer::feed scans the buffered bytes line by line and steps over every literal a line
 * announces, so it reports a length only once the response's last line and all its literals are
 * present. parseResponse then runs a recursive-descent Parser over exactly those bytes. The Parser
 * sorts a response into continuation, tagged status or untagged data, and its values into lists,
 * quoted strings, literals, atoms or NIL. Depth, value count, line, literal and total sizes are
 * all bounded by Limits and fail with ProtocolError.
 */
#include "engine/mail/imap/response.h"

#include <charconv>

#include "common/text.h"

namespace bm::mail::imap {
namespace {

// Shared empty list, so list() can return a reference for a value that is not a list.
const std::vector<Value> kNoItems;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A literal announcement at the end of a line: "{123}", "{123+}" or "~{123}". Returns its size.
std::optional<size_t> literalAtEnd(std::string_view line) {
  // The line arrives without its line break. For example, "* 1 FETCH (BODY[] {42}" yields 42. Only
  // the last '{' is looked at, so "~{42}" matches too.
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // At most twelve digits are read, and a trailing '+' (non-synchronizing literal) is dropped
  // first.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  size_t size = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  return size;
}

class Parser {
 public:
  explicit Parser(std::string_view bytes) : s_(bytes) {}

  Response response() {
    Response r;
    // A continuation keeps only its text; it has no tag.
    if (peek() == '+') {
      ++pos_;
      r.kind = Response::Kind::Continuation;
      skipSpaces();
      r.text = restOfLine();
      return r;
    }
    std::string tag = word();
    if (tag.empty()) throw ProtocolError("réponse IMAP sans étiquette");
    if (tag == "*") {
      r.kind = Response::Kind::Untagged;
    } else {
      r.kind = Response::Kind::Tagged;
      r.tag = std::move(tag);
    }
    skipSpaces();
    std::string first = word();
    // A leading number, as in "* 12 EXISTS", becomes `number`, and the next word becomes the name.
    // from_chars refuses values beyond 32 bits.
    if (!first.empty() && isDigit(first[0])) {
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
      if (ec != std::errc() || end != first.data() + first.size()) throw ProtocolError("numéro de message invalide");
      r.number = n;
      skipSpaces();
      first = word();
    }
    std::string upper = toUpper(first);
    bool isStatus = upper == "OK" || upper == "NO" || upper == "BAD" || upper == "BYE" || upper == "PREAUTH";
    // A status word after a number (e.g. "* 3 OK") is not treated as a status and falls through as
    // data named OK. A tagged line must be a status.
    if (isStatus && !r.number) {
      r.status = std::move(upper);
      statusText(r);
      return r;
    }
    if (r.kind == Response::Kind::Tagged) throw ProtocolError("réponse étiquetée sans état");
    r.name = std::move(upper);
    // Every remaining value on the line becomes one data item. Literals were already spliced into
    // the bytes by the framer, so their content is consumed here as well.
    while (true) {
      skipSpaces();
      if (atLineEnd()) break;
      r.data.push_back(value(0, false));
    }
    return r;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool atLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  void skipSpaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  std::string_view restOfLine() {
    size_t start = pos_;
    while (!atLineEnd()) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string word() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // "[CODE args] text" after a status word; the code is optional.
  void statusText(Response& r) {
    skipSpaces();
    // The code word ends at a space or ']'. Its arguments are parsed with inCode set, so ']' ends
    // an atom. For example, "[COPYUID 38505 304,319:320 3956:3958] Done" gives code COPYUID, three
    // atom arguments and the text "Done".
    if (peek() == '[') {
      ++pos_;
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != ']' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
      r.code = toUpper(s_.substr(start, pos_ - start));
      while (true) {
        skipSpaces();
        if (peek() == ']') {
          ++pos_;
          break;
        }
        if (atLineEnd()) break;  // unterminated code: keep what was read
        r.codeArgs.push_back(value(0, true));
      }
      skipSpaces();
    }
    r.text = restOfLine();
  }

  Value value(size_t depth, bool inCode) {
    // Every value counts toward Limits::VALUES, so a wide flat list is bounded as well as a deep
    // one.
    if (depth > Limits::DEPTH) throw ProtocolError("réponse IMAP trop imbriquée");
    count();
    char c = peek();
    if (c == '(') {
      ++pos_;
      Value list;
      list.type = Value::Type::List;
      while (true) {
        skipSpaces();
        if (peek() == ')') {
          ++pos_;
          return list;
        }
        if (atLineEnd()) throw ProtocolError("liste IMAP non fermée");
        list.items.push_back(value(depth + 1, inCode));
      }
    }
    if (c == '"') return quotedString();
    if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) return literal();
    if (c == ')' || (inCode && c == ']')) throw ProtocolError("parenthèse IMAP inattendue");
    return atom(inCode);
  }

  Value quotedString() {
    ++pos_;
    Value v;
    v.type = Value::Type::String;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n') throw ProtocolError("chaîne IMAP non fermée");
      char c = s_[pos_++];
      if (c == '"') return v;
      // A backslash takes the next byte literally; a backslash right before the line end is kept
      // as is.
      if (c == '\\' && pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') c = s_[pos_++];
      v.text += c;
    }
  }

  // "{123}", "{123+}" or "~{123}", a line break, then that many bytes.
  Value literal() {
    if (peek() == '~') ++pos_;
    ++pos_;  // '{'
    size_t size = 0, digits = 0;
    // Stops after twelve digits. A thirteenth digit then sits where '}' is expected and is
    // rejected.
    while (pos_ < s_.size() && isDigit(s_[pos_]) && digits < 12) {
      size = size * 10 + static_cast<size_t>(s_[pos_++] - '0');
      ++digits;
    }
    if (peek() == '+') ++pos_;
    if (digits == 0 || peek() != '}') throw ProtocolError("littéral IMAP invalide");
    ++pos_;
    if (peek() == '\r') ++pos_;
    if (peek() != '\n') throw ProtocolError("littéral IMAP invalide");
    ++pos_;
    // The literal must lie wholly inside the bytes given, which the framer ensures before
    // parseResponse is called.
    if (size > s_.size() - pos_) throw ProtocolError("littéral IMAP tronqué");
    Value v;
    v.type = Value::Type::String;
    v.text.assign(s_.substr(pos_, size));
    pos_ += size;
    return v;
  }

  // An atom; "BODY[HEADER.FIELDS (A B)]<0>" keeps its bracketed section (with spaces) as one atom.
  // Every byte is looked at once, so a line of brackets costs no more than any other line.
  Value atom(bool inCode) {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n' || c == '{') break;
      if (c == ']' && inCode) break;
      // Outside a code, a '[' swallows everything up to ']', spaces and parentheses included. The
      // loop's ++pos_ then steps past ']' and goes on, so a following "<0>" stays in the same
      // atom.
      if (c == '[' && !inCode) {
        while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
        if (peek() != ']') throw ProtocolError("section IMAP non fermée");
      }
      ++pos_;
    }
    if (pos_ == start) throw ProtocolError("valeur IMAP invalide");
    Value v;
    std::string_view text = s_.substr(start, pos_ - start);
    // NIL in any case yields a default-constructed Value rather than an atom.
    if (text.size() == 3 && iequalsAscii(text, "NIL")) return v;
    v.type = Value::Type::Atom;
    v.text.assign(text);
    return v;
  }

  void count() {
    if (++values_ > Limits::VALUES) throw ProtocolError("réponse IMAP trop longue");
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

}  // namespace

bool Value::is(std::string_view word) const { return isText() && iequalsAscii(text, word); }

std::optional<std::uint64_t> Value::number() const {
  // Up to 19 digits are accepted. from_chars refuses a sign, and trailing non-digits are refused,
  // so "12a" gives nothing.
  if (!isText() || text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

const std::vector<Value>& Value::list() const { return isList() ? items : kNoItems; }

// Offsets kept between calls are positions in `buffer`, so each call must pass the same bytes from
// the same start, possibly grown. It returns 0 while the response is incomplete, and otherwise its
// length including the final line break. For example, "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" first
// records the literal's end, then treats ")" as the last line.
size_t ResponseFramer::feed(std::string_view buffer) {
  while (true) {
    // A literal is still pending: wait until it is fully buffered, then resume at its end as a new
    // line start.
    if (literalEnd_ > pos_) {
      if (buffer.size() < literalEnd_) return 0;
      pos_ = lineStart_ = literalEnd_;
    }
    size_t eol = buffer.find('\n', pos_);
    if (eol == std::string_view::npos) {
      // Remembers how far it scanned, so the next call does not search these bytes again. It also
      // checks the partial line against LINE.
      pos_ = buffer.size();
      if (pos_ - lineStart_ > Limits::LINE) throw ProtocolError("ligne IMAP trop longue");
      return 0;
    }
    if (eol - lineStart_ > Limits::LINE) throw ProtocolError("ligne IMAP trop longue");
    // `eol` counts from the start of the response, so this bounds the whole response, literals
    // included.
    if (eol > Limits::RESPONSE) throw ProtocolError("réponse IMAP trop longue");
    std::string_view line = buffer.substr(lineStart_, eol - lineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto literal = literalAtEnd(line);
    if (!literal) return eol + 1;
    if (*literal > Limits::LITERAL) throw ProtocolError("littéral IMAP trop grand");
    if (eol + 1 + *literal > Limits::RESPONSE) throw ProtocolError("réponse IMAP trop longue");
    literalEnd_ = eol + 1 + *literal;
    pos_ = eol + 1;
    lineStart_ = pos_;
  }
}

Response parseResponse(std::string_view bytes) { return Parser(bytes).response(); }

std::optional<std::string> quoted(std::string_view text) {
  // Refuses NUL, CR, LF and non-ASCII bytes, which cannot go in a quoted string. Quotes and
  // backslashes are escaped, so a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || c == '\r' || c == '\n' || byte >= 0x80) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace bm::mail::imap

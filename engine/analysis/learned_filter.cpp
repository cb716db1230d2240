#include "engine/analysis/learned_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>

#include "common/text.h"
#include "common/time.h"

namespace bm::analysis {

namespace {

// Robinson's estimate for a word seen n times: (S·X + n·p) / (S + n), X as SpamBayes settled it.
// S is above SpamBayes' 0.45: with the few hundred spams a mailbox holds, a word of the language
// missing from them by chance, found in a handful of legitimate mails, is weak evidence, and new
// kinds of spam drowned in such words (0.6 caught more spam in the benchmark's cross-validation on
// its training half, taught the older mail and scored on the newer, and moved no more legitimate
// mail). A word that leans less than MIN_STRENGTH away from 0.5 is left out: weak words mostly
// add noise (0.2 beat SpamBayes' 0.1 in the same cross-validation).
constexpr double UNKNOWN_STRENGTH = 0.6;
constexpr double UNKNOWN_PROB = 0.5;
constexpr double MIN_STRENGTH = 0.2;
// Of a family of tokens that go together (see family()), at most this many clues count.
constexpr std::size_t FAMILY_CLUES = 5;
// Words of this many bytes or more are counted by their first letter and length only: long
// runs are mostly encoded junk, each one unique.
constexpr std::size_t LONG_WORD = 40;
constexpr std::size_t SHORT_WORD = 3;
// Pruning keeps this share of MAX_TOKENS, so it runs seldom.
constexpr std::size_t PRUNED_TO = LearnedFilter::MAX_TOKENS * 4 / 5;

constexpr std::uint64_t FNV_OFFSET = 1469598103934665603ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

// Where a token stands: the same word weighs differently in the subject or the sender.
enum class Field : char {
  body = 'b',
  subject = 's',
  name = 'n',
  address = 'a',
  domain = 'd',  // the sender's domain and each domain above it
  auth = 'h',
  bulk = 'k',
  reply = 'r',
  pair = 'p',  // two body words in a row: "click here" says more than "click" and "here"
  longWord = 'x',
  number = '9',
  cased = 'c',         // a word as written, beside its lowered form: "FREE" is not "free"
  header = 'H',        // a header field's name as written and how often it comes
  headerValue = 'v',   // the value of a field that names software or a format (X-Mailer, charset)
  mailer = 'w',        // the words of X-Mailer or User-Agent
  received = 'R',      // a host or network a relay named
  messageId = 'm',     // the Message-ID's domains and the shape of its left part
  replyTo = 't',       // the Reply-To's domain, and whether it differs from the sender's
  recipients = 'o',    // To's domains and how many
  url = 'u',           // a link's host and the domains above it, or its kind (numeric, port)
  urlPath = 'l',       // the pieces of a link's path
  script = 'z',        // the writing system of a long run of non-Latin text
  markup = 'M',        // an item of the HTML's look: a tag, an attribute, a colour, a count
  part = 'P',          // an item of the mail's make-up: a part's type, charset, transfer encoding
};

// Tokens of the mail's make-up rather than its words come in families whose members go together:
// a list's mail carries List-Id, Sender, Errors-To and Precedence at once, an HTML part comes with
// its charset and encoding, a font has a face and a size. Counted each as evidence of its own, a family would outweigh the words.
bool family(Field field) {
  switch (field) {
    case Field::header:
    case Field::markup:
    case Field::part:
      return true;
    default:
      return false;
  }
}

// One token as found in the mail; `text` points into the mail when it can be shown as a clue.
struct Word {
  std::uint64_t hash;
  Field field;
  std::string_view text;
};

// ASCII bytes that belong to words: letters, digits and the signs prices and addresses hold.
constexpr std::array<bool, 128> wordBytes = [] {
  std::array<bool, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : {'$', '%', '.', '-', '_', '@'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Bytes a word may hold inside but not at its ends ("fin." is "fin").
bool edgeByte(char c) { return c == '.' || c == '-' || c == '_' || c == '@'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The code point of the three-byte UTF-8 sequence at `i`, 0 when there is none.
char32_t threeByteAt(const unsigned char* p, std::size_t i, std::size_t n) {
  if (i + 2 >= n || (p[i] & 0xF0) != 0xE0 || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return 0;
  return static_cast<char32_t>(((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
}

// Kana and Chinese characters: writing without spaces between words, read two characters at a time.
bool ideographAt(const unsigned char* p, std::size_t i, std::size_t n) {
  const char32_t c = threeByteAt(p, i, n);
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF);
}

// Length of the separator starting at `i`, 0 when a word byte is there. Beyond ASCII: no-break
// space, « », the punctuation block U+2000-U+203F (typographic spaces, dashes, quotes,
// ellipsis), which French text uses between words, and the Chinese and Japanese punctuation.
std::size_t separatorAt(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char c = p[i];
  if (c < 0x80) return wordBytes[c] ? 0 : 1;
  if (c == 0xC2 && i + 1 < n && (p[i + 1] == 0xA0 || p[i + 1] == 0xAB || p[i + 1] == 0xBB)) return 2;
  if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80) return 3;
  if (const char32_t cp = threeByteAt(p, i, n); cp >= 0x3000 && cp <= 0x303F) return 3;
  return 0;
}

// Calls `f` with each byte of `text` lowered: ASCII letters, and the upper-case Latin-1 letters
// (C3 80-9E but ×) whose second byte moves by 0x20. Lengths do not change.
template <typename F>
void eachLoweredByte(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char b = p[i];
    if (b >= 'A' && b <= 'Z') {
      b += 32;
    } else if (b == 0xC3 && i + 1 < text.size()) {
      f(b);
      b = p[++i];
      if (b >= 0x80 && b <= 0x9E && b != 0x97) b += 0x20;
    }
    f(b);
  }
}

struct Lowering {
  std::uint64_t hash = FNV_OFFSET;
  void add(unsigned char b) { hash = (hash ^ b) * FNV_PRIME; }
  void addText(std::string_view text) {
    eachLoweredByte(text, [this](unsigned char b) { add(b); });
  }
  void addAsWritten(std::string_view text) {
    for (unsigned char b : text) add(b);
  }
  std::uint64_t done() const { return hash == 0 ? 1 : hash; }  // 0 marks an empty slot
};

std::uint64_t hashOf(Field field, std::string_view text) {
  Lowering h;
  h.add(static_cast<unsigned char>(field));
  h.addText(text);
  return h.done();
}

// A token of `field` that says what `text` is: "charset" and "big5" make "charset:big5".
std::uint64_t hashOf(Field field, std::string_view kind, std::string_view text) {
  Lowering h;
  h.add(static_cast<unsigned char>(field));
  h.addText(kind);
  h.add(':');
  h.addText(text);
  return h.done();
}

std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachLoweredByte(text, [&out](unsigned char b) { out.push_back(static_cast<char>(b)); });
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The shape of `text`, at most `limit` bytes: digits become 9, letters a (A when upper case), and
// a run of one class is written once. "$29.99" and "$14.95" are both "$9.9".
template <typename Emit>
void emitShape(std::string_view text, Field field, std::string_view kind, std::size_t limit, Emit& emit) {
  char shape[32];
  std::size_t n = 0;
  for (char c : text) {
    if (n == limit || n == sizeof shape) break;
    const char s = isDigit(c) ? '9' : isUpper(c) ? 'A' : (c >= 'a' && c <= 'z') || (c & 0x80) ? 'a' : c;
    if (n == 0 || shape[n - 1] != s) shape[n++] = s;
  }
  Lowering h;
  h.add(static_cast<unsigned char>(field));
  h.addAsWritten(kind);
  h.add(':');
  h.addAsWritten(std::string_view(shape, n));
  emit(Word{h.done(), field, {}});
}

// `domain` and each domain above it with at least two labels: a.b.example.com gives
// a.b.example.com, b.example.com, example.com.
template <typename Emit>
void emitDomains(std::string_view domain, Field field, std::string_view kind, Emit& emit) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  for (int level = 0; level < 4 && !domain.empty(); ++level) {
    emit(Word{hashOf(field, kind, domain), field, {}});
    const std::size_t dot = domain.find('.');
    if (dot == std::string_view::npos || domain.find('.', dot + 1) == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
}

// Emits one word; answers it when it is a plain word (which may start a pair), else nothing.
template <typename Emit>
std::string_view emitWord(std::string_view word, Field field, Emit& emit) {
  while (!word.empty() && edgeByte(word.front())) word.remove_prefix(1);
  while (!word.empty() && edgeByte(word.back())) word.remove_suffix(1);
  if (word.size() < SHORT_WORD) return {};
  const bool numeric = std::all_of(word.begin(), word.end(), [](char c) {
    return isDigit(c) || c == '.' || c == '-' || c == '%' || c == '$';
  });
  if (numeric && word.size() > 4) {
    // Prices, order numbers, dates and phone numbers: their shape says what they are.
    emitShape(word, Field::number, "", 12, emit);
  } else if (word.size() >= LONG_WORD) {
    // Mostly encoded junk, each one unique: its first byte and length only.
    Lowering h;
    h.add(static_cast<unsigned char>(Field::longWord));
    h.add(static_cast<unsigned char>(field));
    h.add(static_cast<unsigned char>(word.front()));
    h.add(static_cast<unsigned char>(word.size() / 10));
    emit(Word{h.done(), Field::longWord, word});
  } else {
    emit(Word{hashOf(field, word), field, word});
    // Shouting is a spammer's habit: a word with two capitals or more also counts as written.
    if (field != Field::name && std::count_if(word.begin(), word.end(), isUpper) >= 2) {
      Lowering h;
      h.add(static_cast<unsigned char>(Field::cased));
      h.addAsWritten(word);
      emit(Word{h.done(), Field::cased, word});
    }
    return word;
  }
  return {};
}

// The words of `text`; with `pairs`, also each two plain words in a row.
template <typename Emit>
void splitWords(std::string_view text, Field field, Emit& emit, bool pairs = false) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::string_view previous;
  while (i < n) {
    while (i < n) {
      std::size_t sep = separatorAt(p, i, n);
      if (!sep) break;
      i += sep;
    }
    if (i < n && ideographAt(p, i, n)) {
      // Each character with the next: the words of such text are not marked out.
      const std::size_t run = i;
      while (i < n && ideographAt(p, i, n)) {
        const std::size_t width = i + 3 < n && ideographAt(p, i + 3, n) ? 6 : 3;
        if (width == 6 || i == run) emit(Word{hashOf(field, text.substr(i, width)), field, text.substr(i, width)});
        i += 3;
      }
      previous = {};
      continue;
    }
    const std::size_t start = i;
    while (i < n && !separatorAt(p, i, n) && !ideographAt(p, i, n)) ++i;
    if (i == start) continue;
    const std::string_view word = emitWord(text.substr(start, i - start), field, emit);
    if (pairs && !previous.empty() && !word.empty()) {
      Lowering h;
      h.add(static_cast<unsigned char>(Field::pair));
      h.addText(previous);
      h.add(' ');
      h.addText(word);
      const auto from = static_cast<std::size_t>(previous.data() - text.data());
      emit(Word{h.done(), Field::pair, text.substr(from, static_cast<std::size_t>(word.data() - text.data()) + word.size() - from)});
    }
    previous = word;
  }
}

// Each field of a header block: its name and its value, folded lines included.
template <typename F>
void eachField(std::string_view block, F&& f) {
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = at;
    do {
      const std::size_t eol = block.find('\n', end);
      end = eol == std::string_view::npos ? block.size() : eol + 1;
    } while (end < block.size() && (block[end] == ' ' || block[end] == '\t'));
    const std::string_view field = block.substr(at, end - at);
    at = end;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 76) continue;
    const std::string_view name = field.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) continue;
    f(name, trimmed(field.substr(colon + 1)));
  }
}

// The domain of the first address in a header value ("Name <a@b.fr>" gives b.fr).
std::string_view domainIn(std::string_view value) {
  const std::size_t at = value.find('@');
  if (at == std::string_view::npos) return {};
  std::size_t end = at + 1;
  while (end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '.' || value[end] == '-')) ++end;
  return value.substr(at + 1, end - at - 1);
}

// Host names and addresses in a relay's line: "from mail.example.com ([10.1.2.3])".
template <typename Emit>
void emitRelay(std::string_view value, Emit& emit) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && !(std::isalnum(static_cast<unsigned char>(value[i])))) ++i;
    const std::size_t start = i;
    while (i < value.size() && (std::isalnum(static_cast<unsigned char>(value[i])) || value[i] == '.' || value[i] == '-')) ++i;
    std::string_view word = value.substr(start, i - start);
    while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.remove_suffix(1);
    if (word.find('.') == std::string_view::npos) continue;
    if (std::all_of(word.begin(), word.end(), [](char c) { return isDigit(c) || c == '.'; })) {
      // A network says more than one machine of it: its first three and first two parts.
      const std::size_t second = word.find('.', word.find('.') + 1);
      const std::size_t third = second == std::string_view::npos ? second : word.find('.', second + 1);
      if (third != std::string_view::npos) emit(Word{hashOf(Field::received, "ip", word.substr(0, third)), Field::received, {}});
      if (second != std::string_view::npos) emit(Word{hashOf(Field::received, "ip", word.substr(0, second)), Field::received, {}});
    } else {
      emitDomains(word, Field::received, "host", emit);
    }
  }
}

// Tokens of the header block: which fields it holds (and how often), the software and formats
// it names, the relays it passed, the shape of its Message-ID, where replies would go.
template <typename Emit>
void emitHeaders(const MessageView& mail, Emit& emit) {
  constexpr std::size_t MAX_NAMES = 48, MAX_RELAYS = 4;
  std::array<std::pair<std::string_view, int>, MAX_NAMES> names{};
  std::size_t nameCount = 0, relays = 0;
  const std::string_view fromDomain =
      mail.fromAddress.rfind('@') == std::string_view::npos ? std::string_view() : mail.fromAddress.substr(mail.fromAddress.rfind('@') + 1);
  eachField(mail.headers, [&](std::string_view name, std::string_view value) {
    std::size_t k = 0;
    while (k < nameCount && names[k].first != name) ++k;
    if (k < nameCount) {
      ++names[k].second;
    } else if (nameCount < MAX_NAMES) {
      names[nameCount++] = {name, 1};
    }
    // Encoded words name their charset: "=?big5?B?...?=".
    for (std::size_t at = value.find("=?"); at != std::string_view::npos; at = value.find("=?", at + 2)) {
      const std::size_t end = value.find('?', at + 2);
      if (end == std::string_view::npos || end - at > 30) break;
      emit(Word{hashOf(Field::headerValue, "encoded", value.substr(at + 2, end - at - 2)), Field::headerValue, {}});
    }
    if (iequalsAscii(name, "Received")) {
      if (relays++ < MAX_RELAYS) emitRelay(value, emit);
    } else if (iequalsAscii(name, "Message-ID")) {
      std::string_view id = value;
      while (!id.empty() && (id.front() == '<')) id.remove_prefix(1);
      id = id.substr(0, id.find('>'));
      const std::size_t at = id.rfind('@');
      emitShape(id.substr(0, at), Field::messageId, "shape", 16, emit);
      if (at != std::string_view::npos) emitDomains(id.substr(at + 1), Field::messageId, "domain", emit);
    } else if (iequalsAscii(name, "Reply-To")) {
      const std::string_view domain = domainIn(value);
      emit(Word{hashOf(Field::replyTo, iequalsAscii(domain, fromDomain) ? "same" : "other"), Field::replyTo, {}});
      emitDomains(domain, Field::replyTo, "domain", emit);
    } else if (iequalsAscii(name, "To")) {
      const auto count = std::count(value.begin(), value.end(), '@');
      emit(Word{hashOf(Field::recipients, "count", count > 3 ? "many" : std::string_view("0123").substr(static_cast<std::size_t>(count), 1)),
                Field::recipients, {}});
      emitDomains(domainIn(value), Field::recipients, "domain", emit);
    } else if (iequalsAscii(name, "Content-Type")) {
      const std::string_view type = trimmed(value.substr(0, value.find(';')));
      emit(Word{hashOf(Field::headerValue, "type", type), Field::headerValue, {}});
      const std::string low = lowered(value.substr(0, 512));
      for (std::string_view param : {"charset=", "boundary="}) {
        const std::size_t at = low.find(param);
        if (at == std::string::npos) continue;
        std::string_view v = value.substr(at + param.size());
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        v = v.substr(0, std::min(v.find_first_of("\"; \t\r\n"), std::size_t{40}));
        if (param == "charset=")
          emit(Word{hashOf(Field::headerValue, "charset", v), Field::headerValue, {}});
        else
          emitShape(v, Field::headerValue, "boundary", 12, emit);
      }
    } else if (iequalsAscii(name, "X-Mailer") || iequalsAscii(name, "User-Agent")) {
      emit(Word{hashOf(Field::headerValue, "mailer", value.substr(0, 40)), Field::headerValue, {}});
      splitWords(value.substr(0, 200), Field::mailer, emit);
    } else if (iequalsAscii(name, "Content-Transfer-Encoding") || iequalsAscii(name, "X-Priority") ||
               iequalsAscii(name, "X-MSMail-Priority") || iequalsAscii(name, "Importance") ||
               iequalsAscii(name, "X-MimeOLE") || iequalsAscii(name, "MIME-Version")) {
      Lowering h;
      h.add(static_cast<unsigned char>(Field::headerValue));
      h.addText(name);
      h.add(':');
      h.addText(value.substr(0, 40));
      emit(Word{h.done(), Field::headerValue, {}});
    } else if (iequalsAscii(name, "Date")) {
      // The sender's clock: its zone, and the form the software writes.
      const std::size_t space = value.rfind(' ');
      emitShape(value.substr(space == std::string_view::npos ? 0 : space + 1), Field::headerValue, "zone", 8, emit);
      emitShape(value, Field::headerValue, "date", 24, emit);
    }
  });
  for (std::size_t k = 0; k < nameCount; ++k) {
    // As written: each program spells its fields its own way ("Message-Id", "Message-ID").
    Lowering h;
    h.add(static_cast<unsigned char>(Field::header));
    h.addAsWritten(names[k].first);
    h.add(static_cast<unsigned char>(std::min(names[k].second, 5)));
    emit(Word{h.done(), Field::header, {}});
  }
}

// Links: the host and each domain above it, a numeric host or a port, and the pieces of the path.
template <typename Emit>
void emitLinks(std::string_view text, Emit& emit) {
  constexpr std::size_t MAX_LINKS = 24, MAX_PIECES = 8;
  std::size_t links = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos && links < MAX_LINKS; at = text.find("://", at + 3)) {
    std::size_t start = at;
    while (start > 0 && at - start < 5 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    const std::string_view scheme = text.substr(start, at - start);
    if (!iequalsAscii(scheme, "http") && !iequalsAscii(scheme, "https")) continue;
    ++links;
    std::size_t end = at + 3;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > ' ' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '<' && text[end] != '>' && text[end] != ')' && text[end] != ']')
      ++end;
    std::string_view rest = text.substr(at + 3, end - at - 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view path = host.size() < rest.size() ? rest.substr(host.size()) : std::string_view();
    if (const std::size_t userinfo = host.rfind('@'); userinfo != std::string_view::npos) {
      emit(Word{hashOf(Field::url, "kind", "userinfo"), Field::url, {}});
      host.remove_prefix(userinfo + 1);
    }
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
      emit(Word{hashOf(Field::url, "kind", "port"), Field::url, {}});
      host = host.substr(0, colon);
    }
    if (std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; }))
      emit(Word{hashOf(Field::url, "kind", "ip"), Field::url, {}});
    else
      emitDomains(host, Field::url, "host", emit);
    if (path.find('%') != std::string_view::npos) emit(Word{hashOf(Field::url, "kind", "escaped"), Field::url, {}});
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < path.size() && pieces < MAX_PIECES;) {
      while (i < path.size() && !std::isalnum(static_cast<unsigned char>(path[i]))) ++i;
      const std::size_t s = i;
      while (i < path.size() && std::isalnum(static_cast<unsigned char>(path[i]))) ++i;
      if (i - s >= SHORT_WORD && i - s < LONG_WORD) {
        emit(Word{hashOf(Field::urlPath, path.substr(s, i - s)), Field::urlPath, {}});
        ++pieces;
      }
    }
    at = end > at + 3 ? end - 3 : at;
  }
}

// Long runs of Chinese, Japanese or Korean, or of Cyrillic, which words split by spaces miss; and
// each alphabet beyond ASCII the text uses, by the first byte its letters take in UTF-8 (Latin
// accents, Latin of central Europe and Turkey, Greek, Cyrillic, Hebrew, Arabic, kana...).
template <typename Emit>
void emitScripts(std::string_view text, Emit& emit) {
  std::size_t cjk = 0, cyrillic = 0;
  std::array<std::uint16_t, 64> leads{};
  for (unsigned char c : text.substr(0, 4096)) {
    if (c >= 0xE3 && c <= 0xED) ++cjk;
    if (c == 0xD0 || c == 0xD1) ++cyrillic;
    if (c >= 0xC0) ++leads[c - 0xC0];
  }
  if (cjk >= 10) emit(Word{hashOf(Field::script, "cjk"), Field::script, {}});
  if (cyrillic >= 20) emit(Word{hashOf(Field::script, "cyrillic"), Field::script, {}});
  for (std::size_t i = 0; i < leads.size(); ++i) {
    if (leads[i] < 3) continue;
    Lowering h;
    h.add(static_cast<unsigned char>(Field::script));
    h.add(static_cast<unsigned char>(0xC0 + i));
    emit(Word{h.done(), Field::script, {}});
  }
}

// Every token of the mail, repeats included, in the order found: the header block's first, so
// the cut of LearnedFilter::MAX_MAIL_TOKENS falls in the body.
template <typename Emit>
void eachWord(const MessageView& mail, Emit&& emit) {
  if (!mail.fromAddress.empty()) {
    emit(Word{hashOf(Field::address, mail.fromAddress), Field::address, mail.fromAddress});
    if (auto at = mail.fromAddress.rfind('@'); at != std::string_view::npos && at + 1 < mail.fromAddress.size()) {
      std::string_view domain = mail.fromAddress.substr(at + 1);
      emit(Word{hashOf(Field::domain, domain), Field::domain, domain});
      if (const std::size_t dot = domain.find('.'); dot != std::string_view::npos && domain.find('.', dot + 1) != std::string_view::npos)
        emitDomains(domain.substr(dot + 1), Field::domain, "above", emit);
    }
  }
  emitHeaders(mail, emit);
  for (const auto& [items, field] : {std::pair{mail.markup, Field::markup}, std::pair{mail.parts, Field::part}})
    for (std::size_t at = 0; at < items.size();) {
      const std::size_t end = std::min(items.find(' ', at), items.size());
      if (end > at) emit(Word{hashOf(field, items.substr(at, end - at)), field, {}});
      at = end + 1;
    }
  splitWords(mail.fromName, Field::name, emit);
  splitWords(mail.subject, Field::subject, emit);
  // The subject's words also count as the text's: what spam says there it says in the text, and a
  // short mail has few other words.
  splitWords(mail.subject, Field::body, emit, true);
  emitScripts(mail.subject, emit);
  if (!mail.inReplyTo.empty()) emit(Word{hashOf(Field::reply, "reply"), Field::reply, {}});
  // What the receiving server found of SPF, DKIM and DMARC, e.g. "spf=fail".
  const std::string auth = lowered(mail.authResults.substr(0, 4096));
  for (std::string_view method : {"spf=", "dkim=", "dmarc="}) {
    std::size_t at = auth.find(method);
    if (at == std::string::npos || (at > 0 && std::isalnum(static_cast<unsigned char>(auth[at - 1])))) continue;
    std::size_t end = at + method.size();
    while (end < auth.size() && auth[end] >= 'a' && auth[end] <= 'z') ++end;
    std::string_view result = mail.authResults.substr(at, end - at);
    emit(Word{hashOf(Field::auth, result), Field::auth, result});
  }
  if (mail.bulk) emit(Word{hashOf(Field::bulk, "bulk"), Field::bulk, {}});
  if (mail.text.empty()) emit(Word{hashOf(Field::body, "", "empty"), Field::body, {}});
  emitScripts(mail.text, emit);
  emitLinks(mail.text, emit);
  splitWords(mail.text, Field::body, emit, true);
}

// The distinct tokens of one mail, without allocating once warm.
class WordSet {
 public:
  WordSet() : keys_(std::bit_ceil(4 * LearnedFilter::MAX_MAIL_TOKENS), 0), mask_(keys_.size() - 1) {}
  void reset() {
    for (std::size_t i : used_) keys_[i] = 0;
    used_.clear();
  }
  bool full() const { return used_.size() >= LearnedFilter::MAX_MAIL_TOKENS; }
  bool add(std::uint64_t hash) {
    if (full()) return false;
    for (std::size_t i = (hash ^ (hash >> 29)) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == hash) return false;
      if (keys_[i] == 0) {
        keys_[i] = hash;
        used_.push_back(i);
        return true;
      }
    }
  }

 private:
  std::vector<std::uint64_t> keys_;  // a power of two, never more than a quarter full
  std::vector<std::size_t> used_;
  std::size_t mask_;
};

// The distinct tokens of `mail`, first occurrences, in order, at most LearnedFilter::MAX_MAIL_TOKENS.
std::vector<Word>& distinctWords(const MessageView& mail) {
  thread_local WordSet seen;
  thread_local std::vector<Word> words;
  seen.reset();
  words.clear();
  eachWord(mail, [&](const Word& w) {
    if (seen.add(w.hash)) words.push_back(w);
  });
  return words;
}

// The chance of a chi-square value at least `x2` with `v` (even) degrees of freedom.
double chi2Q(double x2, std::size_t v) {
  const double m = x2 / 2;
  double term = std::exp(-m);
  double sum = term;
  for (std::size_t i = 1; i < v / 2; ++i) {
    term *= m / static_cast<double>(i);
    sum += term;
  }
  return std::min(sum, 1.0);
}

// What the user is shown of a token: words they can read in the mail, not the header's machinery.
std::string clueText(const Word& w) {
  switch (w.field) {
    case Field::bulk:
      return "envoi en masse";
    case Field::cased:
      return toValidUtf8(w.text);
    case Field::pair: {
      // The two words with whatever stood between them made one space.
      std::string out;
      for (char c : lowered(w.text)) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!space || (!out.empty() && out.back() != ' ')) out.push_back(space ? ' ' : c);
      }
      return toValidUtf8(out);
    }
    case Field::body:
    case Field::subject:
    case Field::name:
    case Field::address:
    case Field::domain:
      return toValidUtf8(lowered(w.text));
    default:
      return "";
  }
}

// A token no mail holds (no field is written 0), whose spam count names the tokenizer.
std::uint64_t tokenizerMark() {
  static const std::uint64_t mark = hashOf(Field{}, "tokenizer");
  return mark;
}

std::uint16_t today() { return static_cast<std::uint16_t>(nowMs() / (24LL * 3600 * 1000)); }

}  // namespace

std::uint64_t fingerprintOf(std::string_view messageId, std::string_view from, std::string_view subject,
                            std::string_view date) {
  auto isTrimmed = [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!messageId.empty() && isTrimmed(messageId.front())) messageId.remove_prefix(1);
  while (!messageId.empty() && isTrimmed(messageId.back())) messageId.remove_suffix(1);
  Lowering h;
  if (!messageId.empty()) {
    h.add('m');
    h.addText(messageId);
  } else {
    h.add('f');
    for (std::string_view part : {from, subject, date}) {
      h.addText(part);
      h.add('\n');
    }
  }
  return h.done();
}

LearnedFilter::LearnedFilter() { clear(); }

bool LearnedFilter::readable(const FilterImage& image) {
  if (image.spamMails == 0 && image.legitMails == 0) return true;
  return std::any_of(image.tokens.begin(), image.tokens.end(),
                     [](const FilterImage::Token& t) { return t.hash == tokenizerMark() && t.spam == TOKENIZER; });
}

LearnedFilter::LearnedFilter(const FilterImage& image) {
  clear();
  if (!readable(image)) return;
  spamMails_ = image.spamMails;
  legitMails_ = image.legitMails;
  for (const auto& t : image.tokens) {
    if (t.hash == 0 || t.hash == tokenizerMark() || t.spam + t.legit == 0) continue;
    Slot& s = insert(t.hash);
    s.spam = std::min(t.spam, spamMails_);
    s.legit = std::min(t.legit, legitMails_);
    days_[static_cast<std::size_t>(&s - slots_.data())] = t.day;
  }
  for (const auto& t : image.taught)
    if (taught_.emplace(t.fingerprint, Known{t.kind, t.decided}).second) taughtOrder_.push_back(t.fingerprint);
  if (size_ > MAX_TOKENS) prune();
}

void LearnedFilter::clear() {
  slots_.assign(4096, Slot{});
  days_.assign(slots_.size(), 0);
  size_ = 0;
  spamMails_ = legitMails_ = 0;
  taught_.clear();
  taughtOrder_.clear();
}

std::size_t LearnedFilter::find(std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = (hash ^ (hash >> 29)) & mask;; i = (i + 1) & mask) {
    if (slots_[i].hash == hash) return i;
    if (slots_[i].hash == 0) return NONE;
  }
}

LearnedFilter::Slot& LearnedFilter::insert(std::uint64_t hash) {
  // At most 60 % full, so a miss ends after a few slots.
  if ((size_ + 1) * 10 > slots_.size() * 6) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = (hash ^ (hash >> 29)) & mask;; i = (i + 1) & mask) {
    if (slots_[i].hash == hash) return slots_[i];
    if (slots_[i].hash == 0) {
      slots_[i].hash = hash;
      ++size_;
      return slots_[i];
    }
  }
}

void LearnedFilter::grow() {
  std::vector<Slot> old = std::move(slots_);
  std::vector<std::uint16_t> oldDays = std::move(days_);
  slots_.assign(old.size() * 2, Slot{});
  days_.assign(slots_.size(), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = 0; j < old.size(); ++j) {
    if (old[j].hash == 0) continue;
    std::size_t i = (old[j].hash ^ (old[j].hash >> 29)) & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = old[j];
    days_[i] = oldDays[j];
  }
}

void LearnedFilter::count(const MessageView& mail, MailKind kind, int step) {
  std::uint32_t& mails = kind == MailKind::spam ? spamMails_ : legitMails_;
  if (step > 0) {
    ++mails;
  } else if (mails > 0) {
    --mails;
  }
  const std::uint16_t day = today();
  for (const Word& w : distinctWords(mail)) {
    if (step > 0) {
      Slot& s = insert(w.hash);
      ++(kind == MailKind::spam ? s.spam : s.legit);
      days_[static_cast<std::size_t>(&s - slots_.data())] = day;
    } else if (std::size_t at = find(w.hash); at != NONE) {
      std::uint32_t& n = kind == MailKind::spam ? slots_[at].spam : slots_[at].legit;
      if (n > 0) --n;
    }
  }
}

bool LearnedFilter::teach(const MessageView& mail, std::uint64_t fingerprint, MailKind kind, bool decided) {
  auto known = taught_.find(fingerprint);
  if (known != taught_.end()) {
    Known& k = known->second;
    if (k.kind == kind || (k.decided && !decided)) {
      k.decided = k.decided || decided;
      return false;
    }
    count(mail, k.kind, -1);
    k = Known{kind, decided};
  } else {
    taught_.emplace(fingerprint, Known{kind, decided});
    taughtOrder_.push_back(fingerprint);
    if (taughtOrder_.size() > MAX_TAUGHT) {
      taught_.erase(taughtOrder_.front());
      taughtOrder_.pop_front();
    }
  }
  count(mail, kind, +1);
  if (size_ > MAX_TOKENS) prune();
  return true;
}

std::optional<FilterImage::Taught> LearnedFilter::taught(std::uint64_t fingerprint) const {
  auto it = taught_.find(fingerprint);
  if (it == taught_.end()) return std::nullopt;
  return FilterImage::Taught{fingerprint, it->second.kind, it->second.decided};
}

void LearnedFilter::prune() {
  FilterImage all = image();
  std::erase_if(all.tokens, [](const FilterImage::Token& t) { return t.hash == tokenizerMark(); });
  // Words seen in fewest mails go first, and of those the longest unseen.
  std::sort(all.tokens.begin(), all.tokens.end(), [](const FilterImage::Token& a, const FilterImage::Token& b) {
    std::uint64_t na = std::uint64_t{a.spam} + a.legit, nb = std::uint64_t{b.spam} + b.legit;
    return na != nb ? na > nb : a.day > b.day;
  });
  if (all.tokens.size() > PRUNED_TO) all.tokens.resize(PRUNED_TO);
  slots_.assign(4096, Slot{});
  days_.assign(slots_.size(), 0);
  size_ = 0;
  for (const auto& t : all.tokens) {
    Slot& s = insert(t.hash);
    s.spam = t.spam;
    s.legit = t.legit;
    days_[static_cast<std::size_t>(&s - slots_.data())] = t.day;
  }
}

FilterImage LearnedFilter::image() const {
  FilterImage out;
  out.spamMails = spamMails_;
  out.legitMails = legitMails_;
  out.tokens.reserve(size_);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].hash != 0 && slots_[i].spam + slots_[i].legit > 0)
      out.tokens.push_back({slots_[i].hash, slots_[i].spam, slots_[i].legit, days_[i]});
  if (spamMails_ + legitMails_ > 0) out.tokens.push_back({tokenizerMark(), TOKENIZER, 0, 0});
  out.taught.reserve(taughtOrder_.size());
  for (std::uint64_t fp : taughtOrder_) {
    const Known& k = taught_.at(fp);
    out.taught.push_back({fp, k.kind, k.decided});
  }
  return out;
}

FilterJudgement LearnedFilter::judge(const MessageView& mail) const {
  const double spamMails = std::max<std::uint32_t>(spamMails_, 1);
  const double legitMails = std::max<std::uint32_t>(legitMails_, 1);
  const double spamWeight = std::min(legitMails / spamMails, 1.0);
  const double legitWeight = std::min(spamMails / legitMails, 1.0);
  struct Clue {
    double prob;
    const Word* word;
  };
  thread_local std::vector<Clue> clues;
  clues.clear();
  const std::vector<Word>& words = distinctWords(mail);
  for (const Word& w : words) {
    const std::size_t at = find(w.hash);
    if (at == NONE) continue;
    const double spam = std::min(slots_[at].spam, spamMails_), legit = std::min(slots_[at].legit, legitMails_);
    if (spam + legit == 0) continue;
    const double spamRatio = spam / spamMails, legitRatio = legit / legitMails;
    const double p = spamRatio / (spamRatio + legitRatio);
    // Counts weighed as if both kinds had been taught equally often (SpamBayes' imbalance
    // adjustment): a mailbox holds far more legitimate mail than spam, and a word seen in 30
    // legitimate mails and no spam is not that much more telling than one seen in 6 spams only.
    const double n = spam * spamWeight + legit * legitWeight;
    const double prob = (UNKNOWN_STRENGTH * UNKNOWN_PROB + n * p) / (UNKNOWN_STRENGTH + n);
    if (std::abs(prob - 0.5) >= MIN_STRENGTH) clues.push_back({prob, &w});
  }
  auto stronger = [](const Clue& a, const Clue& b) { return std::abs(a.prob - 0.5) > std::abs(b.prob - 0.5); };
  // Of each family, its strongest FAMILY_CLUES only.
  const auto families = std::partition(clues.begin(), clues.end(), [](const Clue& c) { return !family(c.word->field); });
  std::sort(families, clues.end(), [&](const Clue& a, const Clue& b) {
    return a.word->field != b.word->field ? a.word->field < b.word->field : stronger(a, b);
  });
  auto kept = families;
  std::size_t run = 0;
  for (auto c = families; c != clues.end(); ++c) {
    run = c != families && c->word->field == (c - 1)->word->field ? run + 1 : 0;
    if (run < FAMILY_CLUES) *kept++ = *c;
  }
  clues.erase(kept, clues.end());
  if (clues.size() > MAX_CLUES) {
    std::nth_element(clues.begin(), clues.begin() + MAX_CLUES, clues.end(), stronger);
    clues.resize(MAX_CLUES);
  }
  FilterJudgement out;
  if (clues.empty()) return out;
  double spamLog = 0, legitLog = 0;
  for (const Clue& c : clues) {
    spamLog += std::log(1 - c.prob);
    legitLog += std::log(c.prob);
  }
  const std::size_t freedom = 2 * clues.size();
  const double spamness = 1 - chi2Q(-2 * spamLog, freedom);
  const double legitness = 1 - chi2Q(-2 * legitLog, freedom);
  out.score = std::clamp((spamness - legitness + 1) / 2, 0.0, 1.0);

  std::sort(clues.begin(), clues.end(), [](const Clue& a, const Clue& b) { return a.prob > b.prob; });
  for (const Clue& c : clues) {
    if (out.clues.size() == SHOWN_CLUES || c.prob < 0.5) break;
    std::string text = clueText(*c.word);
    if (!text.empty() && std::find(out.clues.begin(), out.clues.end(), text) == out.clues.end())
      out.clues.push_back(std::move(text));
  }
  return out;
}

}  // namespace bm::analysis

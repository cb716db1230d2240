#include "engine/mail/mime_parse.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "common/base64.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/mail/gobject.h"
#include "engine/mail/html.h"
#include "engine/mail/raw_header.h"
#include "engine/mail/reader_html.h"

namespace bm::mail {

namespace {

// Multipart and embedded-message parts nest; past this many the rest of the source is left out,
// which bounds GMime's recursion and its boundary scanning.
constexpr std::size_t MAX_CONTAINERS = 200;
constexpr std::size_t MAX_REFERENCES = 500;
constexpr std::size_t MAX_PART_ITEMS = 32;

// Cuts the source before its MAX_CONTAINERS-th multipart or message content type.
std::string_view bounded(std::string_view source) {
  source = source.substr(0, MAX_SOURCE_BYTES);
  std::size_t count = 0;
  for (std::size_t i = 0; i + 8 < source.size(); ++i) {
    char c = static_cast<char>(source[i] | 0x20);
    if (c != 'm') continue;
    std::string_view rest = source.substr(i, 10);
    if (iequalsAscii(rest, "multipart/") || iequalsAscii(rest.substr(0, 8), "message/")) {
      if (++count > MAX_CONTAINERS) return source.substr(0, i);
    }
  }
  return source;
}

// The end of the header block: the start of its blank line, or the end of the source.
std::size_t headerEnd(std::string_view source) {
  for (std::size_t line = 0; line < source.size();) {
    if (source[line] == '\n' || source.compare(line, 2, "\r\n") == 0) return line;
    std::size_t eol = source.find('\n', line);
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  return source.size();
}

// `at` moved back to the start of the UTF-8 sequence it falls in (at most three bytes back, as
// text in another charset has no sequences).
std::size_t charBoundary(std::string_view text, std::size_t at) {
  for (int i = 0; i < 3 && at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) --at;
  return at;
}

// Where a field longer than MAX_FIELD_BYTES is cut: after the last comma or space within the
// bound, so no address or word is split, else at the bound on a UTF-8 boundary.
std::size_t fieldCut(std::string_view field) {
  std::size_t cut = field.find_last_of(", \t\r\n", MAX_FIELD_BYTES);
  if (cut == std::string_view::npos || cut < MAX_FIELD_BYTES / 2) cut = charBoundary(field, MAX_FIELD_BYTES);
  while (cut > 0 && std::string_view(", \t\r\n").find(field[cut - 1]) != std::string_view::npos) --cut;
  return cut;
}

// Header fields are cut to MAX_FIELD_BYTES: GMime reads a long folded field in time that grows
// with its square (a list of 50,000 recipients takes tens of seconds), and no use needs more than the
// start of one. `kept` holds the cut copy when one is needed.
std::string_view boundedFields(std::string_view source, std::string& kept) {
  const std::size_t end = headerEnd(source);
  std::size_t copied = 0;
  for (std::size_t start = 0; start < end;) {
    // A field runs until a line that does not start with a space or a tab.
    std::size_t next = start;
    do {
      std::size_t eol = source.find('\n', next);
      next = eol == std::string_view::npos || eol >= end ? end : eol + 1;
    } while (next < end && (source[next] == ' ' || source[next] == '\t'));
    if (next - start > MAX_FIELD_BYTES) {
      kept.append(source.substr(copied, start - copied));
      kept.append(source.substr(start, fieldCut(source.substr(start, next - start))));
      kept += "\r\n";
      copied = next;
    }
    start = next;
  }
  if (copied == 0) return source;
  kept.append(source.substr(copied));
  return kept;
}

std::string text(const char* value) { return value ? toValidUtf8(value) : std::string(); }

// GMime's header helpers take C strings: NUL bytes cannot reach them.
std::string cString(std::string_view raw) {
  std::string out(raw);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

// `bytes` as valid UTF-8 from `charset`, or nothing when iconv does not know the charset or the
// bytes are not text in it.
std::optional<std::string> converted(const std::string& bytes, const std::string& charset) {
  gsize written = 0;
  GError* error = nullptr;
  GCharPtr out(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset.c_str(), nullptr, &written,
                         &error));
  g_clear_error(&error);
  if (!out) return std::nullopt;
  return toValidUtf8(std::string_view(out.get(), written));
}

// The ISO-2022 charset whose escape sequences 7-bit text holds (ESC $ B switches to Japanese, ESC
// $ ) C announces Korean), empty when it holds none: such text is unreadable until decoded, and
// is read the same whatever else it could be.
std::string escapedCharset(std::string_view bytes) {
  for (std::size_t at = bytes.find('\x1b'); at != std::string_view::npos && at + 2 < bytes.size();
       at = bytes.find('\x1b', at + 1)) {
    const std::string_view seq = bytes.substr(at + 1, 3);
    if (seq == "$)C") return "iso-2022-kr";
    if (seq == "$)A" || seq == "$)G" || seq == "$*H") return "iso-2022-cn-ext";
    if (seq[0] == '$' || (seq[0] == '(' && (seq[1] == 'J' || seq[1] == 'I'))) return "iso-2022-jp-3";
  }
  return {};
}

// The charset an HTML text names in its first 1024 bytes (<meta charset="gb2312">, or http-equiv's
// content), where browsers look for it.
std::string metaCharset(std::string_view html) {
  const std::string head = toLowerAscii(html.substr(0, 1024));
  for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const std::size_t end = std::min(head.find('>', at), head.size());
    const std::size_t name = head.find("charset", at);
    if (name >= end) continue;
    std::size_t i = name + 7;
    while (i < end && (head[i] == ' ' || head[i] == '=' || head[i] == '"' || head[i] == '\'')) ++i;
    const std::size_t start = i;
    while (i < end && (std::isalnum(static_cast<unsigned char>(head[i])) || head[i] == '-' || head[i] == '_' || head[i] == ':' ||
                       head[i] == '.'))
      ++i;
    if (i > start) return head.substr(start, i - start);
  }
  return {};
}

// The charsets a text may be in when it names none and its sender's software named `hinted` for
// the header: that one, and for Japanese, whose 7-bit charset cannot hold 8-bit text, the two it
// is written in with 8 bits.
std::vector<std::string> hintedCharsets(std::string_view hinted) {
  if (hinted.empty()) return {};
  const std::string name = toLowerAscii(hinted);
  if (startsWith(name, "iso-2022-jp")) return {"euc-jp", "cp932"};
  return {name};
}

// Bytes to UTF-8 from the part's charset. A part naming none is read as mail readers do: by the
// escape sequences of 7-bit text, as UTF-8 when it is valid UTF-8, by the HTML's own declaration,
// then by the charset the header's encoded words name (`hinted()`, asked only then) when the
// bytes convert from it.
// Bytes that do not convert are read as UTF-8 when they are, else as Latin-1, so a wrong or
// unknown charset still gives readable text.
template <class Hinted>
std::string toUtf8(const std::string& bytes, const char* charset, bool html, Hinted&& hinted) {
  std::string name = charset ? toLowerAscii(g_mime_charset_iconv_name(charset)) : "";
  if (!name.empty() && name != "utf-8" && name != "us-ascii" && name != "ascii") {
    if (auto text = converted(bytes, name)) return *text;
  } else if (name.empty()) {
    std::vector<std::string> guesses = {escapedCharset(bytes)};
    if (!isValidUtf8(bytes)) {
      if (html) guesses.push_back(metaCharset(bytes));
      for (std::string& hint : hintedCharsets(hinted())) guesses.push_back(std::move(hint));
    }
    for (const std::string& guess : guesses)
      if (!guess.empty())
        if (auto text = converted(bytes, toLowerAscii(g_mime_charset_iconv_name(guess.c_str())))) return *text;
  }
  if (isValidUtf8(bytes)) return bytes;
  if (name == "utf-8") return toValidUtf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) appendUtf8(out, c);
  return out;
}

// The charset of the first encoded word of the subject or the sender's name ("=?iso-2022-jp?B?").
std::string headerCharset(std::string_view source) {
  for (std::string_view field : {"Subject", "From"}) {
    const std::string value = rawHeader(source, field);
    const std::size_t at = value.find("=?");
    const std::size_t end = at == std::string::npos ? at : value.find('?', at + 2);
    if (end == std::string::npos || end - at > 40) continue;
    // RFC 2231 lets a language follow: "iso-2022-jp*ja".
    const std::string charset = value.substr(at + 2, std::min(end, value.find('*', at)) - at - 2);
    if (!charset.empty()) return charset;
  }
  return {};
}

std::string contentBytes(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return array ? std::string(reinterpret_cast<const char*>(array->data), array->len) : std::string();
}

std::string mimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "application/octet-stream";
  GCharPtr name(g_mime_content_type_get_mime_type(type));
  return toLowerAscii(text(name.get()));
}

bool isAttachmentDisposition(GMimeObject* object) {
  const char* disposition = g_mime_object_get_disposition(object);
  return disposition && toLowerAscii(disposition).find("attachment") != std::string::npos;
}

void addPeople(InternetAddressList* list, std::vector<Person>& out, int depth = 0) {
  if (!list || depth > 2) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      addPeople(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back({trim(text(internet_address_get_name(address))),
                     toLower(text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))))});
    }
  }
}

std::vector<Person> people(GMimeMessage* message, GMimeAddressType type) {
  std::vector<Person> out;
  addPeople(g_mime_message_get_addresses(message, type), out);
  return out;
}

std::optional<std::string> headerText(GMimeObject* object, const char* name) {
  const char* value = g_mime_object_get_header(object, name);
  if (!value) return std::nullopt;
  return trim(text(value));
}

std::optional<std::string> isoOf(GDateTime* date) {
  if (!date) return std::nullopt;
  std::int64_t ms = g_date_time_to_unix(date) * 1000 + g_date_time_get_microsecond(date) / 1000;
  if (ms < -8'640'000'000'000'000 || ms > 8'640'000'000'000'000) return std::nullopt;
  return isoUtc(ms);
}

GMimeParserOptions* parserOptions() {
  static GMimeParserOptions* options = [] {
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    return o;
  }();
  return options;
}

// Collects the bodies and attachments of the part tree.
class Walker {
 public:
  Walker(ParsedMessage& out, PartContents contents, std::string_view source)
      : out_(out), decode_(contents == PartContents::decoded), source_(source) {}

  void walk(GMimeObject* object, bool related) {
    if (!object) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const std::string type = mimeType(object);
      note(type);
      bool isRelated = related || type == "multipart/related";
      int n = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(multipart, i), isRelated);
      return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      // An attached mail stays whole, as a file.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      ParsedAttachment a;
      a.contentType = mimeType(object);
      note(a.contentType);
      if (inner && decode_) {
        GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
        if (array) a.content.assign(reinterpret_cast<const char*>(array->data), array->len);
      }
      if (inner) {
        const char* subject = g_mime_message_get_subject(inner);
        if (subject && *subject) a.filename = withoutControls(text(subject)) + ".eml";
      }
      out_.attachments.push_back(std::move(a));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    std::string type = mimeType(object);
    // A name from the mail goes into headers again when forwarded: one line.
    std::string filename = withoutControls(text(g_mime_part_get_filename(part)));
    bool attachment = isAttachmentDisposition(object);
    note(type);
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    if (startsWith(type, "text/")) note("charset:" + (charset ? toLowerAscii(text(charset)) : std::string("none")));
    if (const GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part); encoding != GMIME_CONTENT_ENCODING_DEFAULT)
      note(std::string("encoding:") + g_mime_content_encoding_to_string(encoding));
    if (attachment) note("attachment");
    if (const std::size_t dot = filename.rfind('.'); dot != std::string::npos && filename.size() - dot <= 6 &&
        std::all_of(filename.begin() + static_cast<std::ptrdiff_t>(dot) + 1, filename.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      note("name:" + toLowerAscii(filename.substr(dot)));
    if (!attachment && filename.empty() && (type == "text/plain" || type == "text/html")) {
      std::string& target = type == "text/plain" ? out_.text : html_;
      std::string bytes = contentBytes(part);
      // Only what can still be kept is converted; the rest of a huge body costs nothing more.
      std::size_t room = MAX_BODY_BYTES - std::min(target.size(), MAX_BODY_BYTES);
      if (bytes.size() > room) {
        bytes.resize(charBoundary(bytes, room));
        out_.cut = true;
      }
      append(target, toUtf8(bytes, charset, &target == &html_, [this]() -> const std::string& { return hinted(); }));
      return;
    }
    ParsedAttachment a;
    a.filename = filename;
    a.contentType = type;
    a.contentId = text(g_mime_object_get_content_id(object));
    a.relatedInline = related && !a.contentId.empty() && !attachment;
    if (decode_) a.content = contentBytes(part);
    out_.attachments.push_back(std::move(a));
  }

  // One item of the mail's make-up; a mail of many parts keeps the first MAX_PART_ITEMS.
  void note(const std::string& item) {
    if (items_ == MAX_PART_ITEMS || item.empty()) return;
    ++items_;
    if (!out_.parts.empty()) out_.parts += ' ';
    for (char c : item.substr(0, 64)) out_.parts += c == ' ' ? '_' : c;
  }

  // Read from the header only for a text that names no charset and is not UTF-8: few mails.
  const std::string& hinted() {
    if (!hinted_) hinted_ = headerCharset(source_);
    return *hinted_;
  }

  void finish() {
    if (!html_.empty()) out_.html = html_;
  }

 private:
  // Line breaks become plain line feeds, whatever the sender's; nothing goes past MAX_BODY_BYTES.
  void append(std::string& target, const std::string& body) {
    if (!target.empty()) target += '\n';
    for (std::size_t i = 0; i < body.size(); ++i)
      if (body[i] != '\r' || i + 1 >= body.size() || body[i + 1] != '\n') target += body[i];
    if (target.size() > MAX_BODY_BYTES) {
      // A conversion may have grown the bytes: cut again, on a character boundary.
      target.resize(charBoundary(target, MAX_BODY_BYTES));
      out_.cut = true;
    }
  }

  ParsedMessage& out_;
  bool decode_;
  std::string_view source_;
  std::optional<std::string> hinted_;  // the charset the header's encoded words name, once asked
  std::size_t items_ = 0;
  std::string html_;
};

}  // namespace

ParsedMessage parseMime(std::string_view source, PartContents contents) {
  initMime();
  std::string kept;
  source = boundedFields(bounded(source), kept);
  ParsedMessage out;
  GObjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(source.data(), source.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), parserOptions()));
  if (!message) {
    // Not even a header block: the whole source is the text.
    out.text = toValidUtf8(source);
    return out;
  }
  GMimeObject* root = GMIME_OBJECT(message.get());

  if (const char* id = g_mime_message_get_message_id(message.get()); id && *id) out.messageId = "<" + text(id) + ">";
  if (auto value = headerText(root, "In-Reply-To"); value && !value->empty()) out.inReplyTo = *value;
  if (const char* refs = g_mime_object_get_header(root, "References")) {
    GMimeReferences* list = g_mime_references_parse(parserOptions(), refs);
    if (list) {
      int n = g_mime_references_length(list);
      for (int i = 0; i < n && out.references.size() < MAX_REFERENCES; ++i)
        out.references.push_back("<" + text(g_mime_references_get_message_id(list, i)) + ">");
      g_mime_references_free(list);
    }
  }
  out.subject = trim(text(g_mime_message_get_subject(message.get())));
  out.from = people(message.get(), GMIME_ADDRESS_TYPE_FROM);
  out.to = people(message.get(), GMIME_ADDRESS_TYPE_TO);
  out.cc = people(message.get(), GMIME_ADDRESS_TYPE_CC);
  out.replyTo = people(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO);
  if (InternetAddressList* to = g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO);
      to && internet_address_list_length(to) > 0) {
    GCharPtr display(internet_address_list_to_string(to, nullptr, FALSE));
    out.toText = text(display.get());
  }
  out.date = isoOf(g_mime_message_get_date(message.get()));
  out.authResults = headerText(root, "Authentication-Results").value_or("");
  out.headers = toValidUtf8(source.substr(0, headerEnd(source)));
  out.listId = rawHeader(source, "List-Id");
  out.listUnsubscribe = rawHeader(source, "List-Unsubscribe");
  out.listUnsubscribePost = rawHeader(source, "List-Unsubscribe-Post");
  std::string precedence = toLowerAscii(headerText(root, "Precedence").value_or(""));
  out.bulk = headerText(root, "List-Unsubscribe").has_value() || precedence.find("bulk") != std::string::npos ||
             precedence.find("list") != std::string::npos;

  Walker walker(out, contents, source);
  walker.walk(g_mime_message_get_mime_part(message.get()), false);
  walker.finish();
  if (trim(out.text).empty() && out.html) {
    HtmlDocument doc(*out.html);
    out.text = htmlToText(doc);
    out.markup = markupOf(doc);
    if (doc.givenUp())
      out.unreadable = "Mail trop complexe : il n'a pas pu être lu";
    else if (doc.tooComplex())
      out.unreadable = "Mail trop complexe : seul son début a été lu";
  }
  return out;
}

std::string resolveInlineImages(std::string_view html, const std::vector<ParsedAttachment>& attachments) {
  static const Regex CID(R"(cid:([^"'\)\s>]+))", "i");
  std::string out;
  std::size_t last = 0;
  for (const auto& m : CID.matchAll(html)) {
    std::string id = m.group(0);
    auto it = std::find_if(attachments.begin(), attachments.end(), [&](const ParsedAttachment& a) {
      return !a.contentId.empty() && (id == a.contentId || id == "<" + a.contentId + ">") &&
             startsWith(a.contentType, "image/") && a.content.size() < MAX_INLINE_IMAGE_BYTES;
    });
    if (it == attachments.end()) continue;
    out.append(html.substr(last, m.index - last));
    out += "data:" + it->contentType + ";base64," + base64Encode(it->content);
    last = m.index + m.text.size();
  }
  out.append(html.substr(last));
  return out;
}

FullMessage toFullMessage(const ParsedMessage& parsed, std::uint32_t uid, std::string folder, bool flagged) {
  FullMessage m;
  m.uid = uid;
  m.folder = std::move(folder);
  m.messageId = parsed.messageId;
  m.inReplyTo = parsed.inReplyTo;
  m.references = parsed.references;
  m.subject = parsed.subject.empty() ? "(sans objet)" : parsed.subject;
  if (!parsed.from.empty()) m.from = parsed.from.front();
  m.to = parsed.to;
  m.cc = parsed.cc;
  if (!parsed.replyTo.empty()) m.replyTo = parsed.replyTo.front();
  m.date = parsed.date.value_or(isoNow());
  m.seen = true;
  m.flagged = flagged;
  m.text = parsed.text;
  m.cut = parsed.cut || parsed.unreadable.has_value();
  if (parsed.html) {
    ReaderHtml shown = readerHtml(*parsed.html);
    m.html = resolveInlineImages(shown.html, parsed.attachments);
    m.cut = m.cut || shown.cut;
  }
  m.authResults = parsed.authResults;
  m.listId = parsed.listId;
  m.listUnsubscribe = parsed.listUnsubscribe;
  m.listUnsubscribePost = parsed.listUnsubscribePost;
  for (std::size_t i = 0; i < parsed.attachments.size(); ++i) {
    const auto& a = parsed.attachments[i];
    if (a.relatedInline) continue;
    std::string name = a.filename.empty() ? "pièce-" + std::to_string(m.attachments.size() + 1) : a.filename;
    m.attachments.push_back({i, std::move(name), a.contentType, a.content.size()});
  }
  return m;
}

MailRecord toMailRecord(const ParsedMessage& parsed, std::uint32_t uid) {
  MailRecord r;
  r.uid = uid;
  r.messageId = parsed.messageId;
  r.inReplyTo = parsed.inReplyTo;
  r.references = parsed.references;
  if (!parsed.from.empty()) r.from = parsed.from.front();
  if (!parsed.replyTo.empty()) r.replyTo = parsed.replyTo.front();
  r.to = parsed.toText;
  r.subject = parsed.subject;
  r.text = clipChars(parsed.text, MailRecord::MAX_TEXT_CHARS);
  r.date = parsed.date.value_or(isoNow());
  r.bulk = parsed.bulk;
  r.authResults = parsed.authResults;
  // Cut after a whole line, so no field is left half-read.
  r.headers = parsed.headers.substr(0, parsed.headers.size() <= MailRecord::MAX_HEADER_BYTES
                                          ? std::string::npos
                                          : parsed.headers.rfind('\n', MailRecord::MAX_HEADER_BYTES) + 1);
  r.parts = parsed.parts;
  r.hasAttachments = !parsed.attachments.empty();
  r.unreadable = parsed.unreadable;
  if (parsed.markup)
    r.markup = *parsed.markup;
  else if (parsed.html)
    r.markup = markupOf(HtmlDocument(*parsed.html));
  return r;
}

Attachment attachmentAt(const ParsedMessage& parsed, std::size_t index) {
  if (index >= parsed.attachments.size()) throw std::runtime_error("Pièce jointe introuvable");
  const auto& a = parsed.attachments[index];
  return {a.filename.empty() ? "piece" : a.filename, a.contentType, a.content};
}

std::string decodeHeaderText(std::string_view raw) {
  initMime();
  std::string input = cString(raw);
  GCharPtr decoded(g_mime_utils_header_decode_text(parserOptions(), input.c_str()));
  return trim(text(decoded.get()));
}

std::vector<Person> parseAddressList(std::string_view raw) {
  initMime();
  std::string input = cString(raw);
  std::vector<Person> out;
  GObjectPtr<InternetAddressList> list(internet_address_list_parse(parserOptions(), input.c_str()));
  addPeople(list.get(), out);
  return out;
}

std::optional<std::string> parseMailDate(std::string_view raw) {
  initMime();
  std::string input = cString(raw);
  GDateTime* date = g_mime_utils_header_decode_date(input.c_str());
  auto iso = isoOf(date);
  if (date) g_date_time_unref(date);
  return iso;
}

}  // namespace bm::mail

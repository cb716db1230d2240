/*
 * Turns parsed FETCH responses into FetchData and converts between IMAP text forms and plain
 * values. readFetch walks the response's name/value pairs and hands the envelope to readEnvelope
 * and the body structure to a recursive search for an attachment disposition. parseInternalDate
 * rewrites the server's date as ISO text and leaves the arithmetic to parseIso. uidSet writes UIDs
 * as a compact set, and readUidSet expands one written by the server, refusing it when it would
 * exceed the caller's limit.
 */
#include "engine/mail/imap/fetch.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.h"
#include "common/time.h"

namespace bm::mail::imap {
namespace {

// Each address is a list (name, route, mailbox, host). The route, field 1, is ignored, and entries
// with fewer than four fields are dropped.
std::vector<EnvelopeAddress> readAddresses(const Value& value) {
  std::vector<EnvelopeAddress> out;
  for (const auto& item : value.list()) {
    const auto& fields = item.list();
    if (fields.size() < 4) continue;
    // A NIL host marks the start or end of a group: not an address.
    if (fields[3].isNil()) continue;
    out.push_back({fields[0].text, fields[2].text, fields[3].text});
  }
  return out;
}

// Fields are taken by position in envelope order. Positions past the end of a short list give
// empty text or an empty address list instead of failing.
Envelope readEnvelope(const Value& value) {
  const auto& f = value.list();
  Envelope e;
  auto text = [&](size_t i) { return i < f.size() ? f[i].text : std::string(); };
  auto addresses = [&](size_t i) { return i < f.size() ? readAddresses(f[i]) : std::vector<EnvelopeAddress>{}; };
  e.date = text(0);
  e.subject = text(1);
  e.from = addresses(2);
  e.sender = addresses(3);
  e.replyTo = addresses(4);
  e.to = addresses(5);
  e.cc = addresses(6);
  e.bcc = addresses(7);
  e.inReplyTo = text(8);
  e.messageId = text(9);
  return e;
}

// A disposition is a pair (type parameters); parameter lists start with a name, never "attachment".
bool hasAttachmentDisposition(const Value& value, size_t depth = 0) {
  // Matches any two-item list whose first item is a quoted string containing "attachment" in any
  // case, followed by a list or NIL. It recurses through every item, so a disposition nested in a
  // multipart is found. For example, ("attachment" ("filename" "a.pdf")) matches and ("inline"
  // NIL) does not. DEPTH bounds the recursion.
  if (!value.isList() || depth > Limits::DEPTH) return false;
  const auto& items = value.items;
  if (items.size() == 2 && items[0].type == Value::Type::String && (items[1].isList() || items[1].isNil()) &&
      toLowerAscii(items[0].text).find("attachment") != std::string::npos)
    return true;
  return std::any_of(items.begin(), items.end(), [&](const Value& v) { return hasAttachmentDisposition(v, depth + 1); });
}

}  // namespace

bool FetchData::hasFlag(std::string_view flag) const {
  // When no FLAGS item arrived, the answer is false. Flags compare ASCII case-insensitively, so
  // "\seen" matches "\Seen".
  if (!flags) return false;
  return std::any_of(flags->begin(), flags->end(), [&](const std::string& f) { return iequalsAscii(f, flag); });
}

FetchData readFetch(Response& response) {
  FetchData d;
  // The sequence number stays 0 when the response carried none.
  d.seq = response.number.value_or(0);
  if (response.data.empty()) return d;
  // data[0] is the parenthesized list of item names and values, walked two at a time. A lone
  // trailing name is ignored, and pairs whose name is not an atom are skipped.
  auto& items = response.data[0].items;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    Value& key = items[i];
    Value& value = items[i + 1];
    if (key.type != Value::Type::Atom) continue;
    std::string name = toUpper(key.text);
    if (name == "UID") {
      // A UID that is not a number or does not fit in 32 bits leaves uid unset.
      if (auto n = value.number(); n && *n <= UINT32_MAX) d.uid = static_cast<std::uint32_t>(*n);
    } else if (name == "FLAGS") {
      std::vector<std::string> flags;
      for (const auto& f : value.list())
        if (f.isText()) flags.push_back(f.text);
      d.flags = std::move(flags);
    } else if (name == "INTERNALDATE") {
      d.internalDate = value.text;
    } else if (name == "ENVELOPE") {
      d.envelope = readEnvelope(value);
    } else if (name == "BODYSTRUCTURE" || name == "BODY") {
      // BODY and BODYSTRUCTURE take the same search; when both are present, the later one decides.
      d.attachmentInStructure = hasAttachmentDisposition(value);
    } else if (name == "BODY[]" || name == "BINARY[]" || name.starts_with("BODY[]<")) {
      // The source is moved out, so the response's value is left emptied after this call.
      d.source = std::move(value.text);
    } else if (name.starts_with("BODY[HEADER.FIELDS ")) {
      d.headerFields = std::move(value.text);
    }
  }
  return d;
}

std::optional<std::int64_t> parseInternalDate(std::string_view text) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly padded with a space.
  std::string t = trim(text);
  static const std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  int day, year, hour, minute, second, zone;
  char mon[4] = {};
  char sign;
  // %3c reads exactly three characters, and mon's fourth byte stays zero. All eight fields must be
  // read, or the date is refused.
  if (std::sscanf(t.c_str(), "%d-%3c-%d %d:%d:%d %c%4d", &day, mon, &year, &hour, &minute, &second, &sign, &zone) != 8)
    return std::nullopt;
  auto it = std::find(months.begin(), months.end(), toLowerAscii(std::string_view(mon, 3)));
  // A leap second of 60 is accepted here, then written as 59 below.
  if (it == months.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int month = static_cast<int>(it - months.begin()) + 1;
  char iso[40];
  // The zone's four digits split into hours and minutes. For example, -0700 reads as zone 700 and
  // is written "-07:00"; any sign other than '-' becomes '+'.
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day, hour, minute,
                std::min(second, 59), sign == '-' ? '-' : '+', zone / 100 % 100, zone % 100);
  return parseIso(iso);
}

std::string uidSet(std::vector<std::uint32_t> uids) {
  // The copy is sorted and deduplicated, so the caller's order and repeats do not matter.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> readUidSet(std::string_view text, std::size_t limit) {
  // Accepts 1 to 10 digits with a value from 1 up to UINT32_MAX; anything else, including "0",
  // refuses the whole set.
  auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n == 0 || n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  std::vector<std::uint32_t> out;
  for (const std::string& part : split(text, ',')) {
    std::size_t colon = part.find(':');
    auto first = number(std::string_view(part).substr(0, colon));
    // A part without a colon is a single UID. "5:" fails because its second number is empty.
    auto last = colon == std::string::npos ? first : number(std::string_view(part).substr(colon + 1));
    if (!first || !last) return std::nullopt;
    // A reversed range such as "9:3" is accepted and expanded as 3 through 9.
    auto [low, high] = std::minmax(*first, *last);
    // The range size is checked in 64 bits before any UID is pushed. A range like "1:4294967295"
    // is therefore refused without expanding it, and so is any range that would take the total
    // past `limit`.
    if (std::uint64_t(high) - low + 1 > limit - out.size()) return std::nullopt;
    for (std::uint64_t uid = low; uid <= high; ++uid) out.push_back(static_cast<std::uint32_t>(uid));
  }
  return out;
}

}  // namespace bm::mail::imap

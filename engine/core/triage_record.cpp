/*
 * Converts a TriageRecord to and from JSON, both the full form the routes answer and the stored
 * body that leaves out members held in columns. Both directions share one writer, `write`,
 * filtered by a predicate, and one reader, `readMember`, which takes a member only in the shape
 * its field expects. A member of any other shape, or of an unknown name, goes into `carried` and
 * is written back out unchanged. When a name is carried, its typed field is not written, so each
 * key appears once in the output.
 */
#include "engine/core/triage_record.h"

#include <cmath>
#include <limits>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"

namespace bm::core {

namespace {

// Members that have columns of their own in the stored row.
bool hasColumn(std::string_view key) {
  // These ten names are the fields that fromRow in triage_records.cpp refills from columns after
  // reading the body, so storedBody can leave them out without losing them.
  for (std::string_view k : {"id", "accountId", "state", "category", "folder", "date", "needsReply", "handled",
                             "pendingMove", "pendingDelete"})
    if (key == k) return true;
  return false;
}

json::array texts(const std::vector<std::string>& list) {
  json::array out;
  out.reserve(list.size());
  for (const auto& t : list) out.emplace_back(t);
  return out;
}

// Strict: one non-string item rejects the whole array, so a mixed list is carried instead of half
// read. An empty array reads as an empty list, not as absent.
std::optional<std::vector<std::string>> textsOf(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string());
  }
  return out;
}

// Lenient, for lists nested in an object already accepted: a null pointer or a non-array gives an
// empty list, and each item is turned into text with toText whatever its type.
std::vector<std::string> looseTexts(const json::value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& item : v->get_array()) out.push_back(toText(item));
  return out;
}

// Writes the members `keep` accepts, in the record's one order.
template <typename Keep>
json::object write(const TriageRecord& r, const std::string* text, Keep keep) {
  json::object o;
  o.reserve(40 + r.carried.size());
  // The value is wrapped only when the key is kept and not carried; a carried member of the same
  // name is written by the loop below instead.
  auto put = [&](std::string_view key, auto value) {
    if (keep(key) && !r.carried.contains(key)) o.emplace(key, json::value(std::move(value)));
  };
  // An absent optional writes nothing, so absent members are left out rather than written as null.
  auto putOptional = [&](std::string_view key, const auto& value, auto convert) {
    if (value) put(key, convert(*value));
  };
  auto same = [](const auto& v) { return json::value(v); };

  putOptional("uid", r.uid, same);
  putOptional("uidFolder", r.uidFolder, same);
  putOptional("messageId", r.messageId, same);
  // Unlike the other optionals, inReplyTo is always written, as null when absent; readMember
  // accepts that null back and leaves the field unset.
  put("inReplyTo", r.inReplyTo ? json::value(*r.inReplyTo) : json::value(nullptr));
  put("references", texts(r.references));
  put("from", toJson(r.from));
  put("replyTo", toJson(r.replyTo));
  put("subject", r.subject);
  // Only toJson passes a text; storedBody passes nullptr because the text is kept in its own
  // table.
  if (text) put("text", *text);
  put("date", r.date);
  put("bulk", r.bulk);
  put("authResults", r.authResults);
  putOptional("unreadable", r.unreadable, same);
  // Whatever their names: a member of a column's name lands here only when it has another shape.
  for (const auto& kv : r.carried) o.emplace(kv.key(), kv.value());

  // The triage's own members follow the carried ones, which keeps the fixed order the header
  // promises.
  put("id", r.id);
  put("accountId", r.accountId);
  put("snippet", r.snippet);
  put("folder", r.folder);
  put("handled", r.handled);
  put("needsReply", r.needsReply);
  put("state", r.state);
  put("receivedAt", r.receivedAt);
  putOptional("category", r.category, same);
  putOptional("confidence", r.confidence, [](double c) { return numberValue(c); });
  putOptional("reasons", r.reasons, [](const auto& list) { return json::value(texts(list)); });
  putOptional("via", r.via, same);
  putOptional("senderLegit", r.senderLegit, same);
  putOptional("pendingTries", r.pendingTries, same);
  putOptional("local", r.local, same);
  putOptional("claude", r.claude, same);
  putOptional("learned", r.learned, same);
  putOptional("consent", r.consent, [](const ConsentRequest& c) {
    return json::value(json::object{{"reasons", texts(c.reasons)}, {"askedAt", c.askedAt}});
  });
  putOptional("pendingResult", r.pendingResult, [](const HeldVerdict& v) {
    return json::value(json::object{{"category", v.category},
                                    {"confidence", numberValue(v.confidence)},
                                    {"reasons", texts(v.reasons)},
                                    {"senderLegit", v.senderLegit}});
  });
  putOptional("claudeConsent", r.claudeConsent, same);
  putOptional("proposeAllow", r.proposeAllow, same);
  putOptional("orderKey", r.orderKey, same);
  putOptional("userDecided", r.userDecided, same);
  putOptional("lastFollowUp", r.lastFollowUp, same);
  putOptional("replyDraft", r.replyDraft, same);
  putOptional("replySent", r.replySent,
              [](const SentReply& s) { return json::value(json::object{{"at", s.at}, {"text", s.text}}); });
  putOptional("lite", r.lite, same);
  putOptional("pendingMove", r.pendingMove, same);
  // Written only when true; on reading, an absent member leaves the default false.
  if (r.pendingDelete) put("pendingDelete", true);
  return o;
}

// Reads one member into its field; false when the member is of a shape the record does not take.
bool readMember(TriageRecord& r, std::string_view key, const json::value& v) {
  auto text = [&](std::string& field) {
    if (!v.is_string()) return false;
    field = std::string(v.get_string());
    return true;
  };
  auto optionalText = [&](std::optional<std::string>& field) {
    if (!v.is_string()) return false;
    field = std::string(v.get_string());
    return true;
  };
  auto flag = [&](bool& field) {
    if (!v.is_bool()) return false;
    field = v.get_bool();
    return true;
  };
  auto optionalFlag = [&](std::optional<bool>& field) {
    if (!v.is_bool()) return false;
    field = v.get_bool();
    return true;
  };
  auto object = [&](std::optional<json::object>& field) {
    if (!v.is_object()) return false;
    field = v.get_object();
    return true;
  };
  // A non-finite number counts as the wrong shape, so NaN or infinity ends up carried.
  auto number = [&]() -> std::optional<double> {
    if (!v.is_number()) return std::nullopt;
    double n = v.to_number<double>();
    return std::isfinite(n) ? std::optional<double>(n) : std::nullopt;
  };

  if (key == "uid") {
    auto n = number();
    // The uid must be a whole number in the uint32 range: 12.5 or -1 fails, and the member is
    // carried as it stands.
    if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max() || std::trunc(*n) != *n) return false;
    r.uid = static_cast<std::uint32_t>(*n);
    return true;
  }
  if (key == "uidFolder") return optionalText(r.uidFolder);
  if (key == "messageId") return optionalText(r.messageId);
  // A null inReplyTo counts as read and leaves the field unset, which matches what write produces
  // for an absent value.
  if (key == "inReplyTo") return v.is_null() || optionalText(r.inReplyTo);
  if (key == "references") {
    auto list = textsOf(v);
    if (!list) return false;
    r.references = std::move(*list);
    return true;
  }
  if (key == "from") {
    if (!v.is_object()) return false;
    r.from = personFromJson(v);
    return true;
  }
  if (key == "replyTo") {
    // A null replyTo counts as read and leaves the optional empty.
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    r.replyTo = personFromJson(v);
    return true;
  }
  if (key == "subject") return text(r.subject);
  if (key == "date") return text(r.date);
  if (key == "bulk") return flag(r.bulk);
  if (key == "authResults") return text(r.authResults);
  if (key == "unreadable") return optionalText(r.unreadable);
  if (key == "id") return text(r.id);
  if (key == "accountId") return text(r.accountId);
  if (key == "snippet") return text(r.snippet);
  if (key == "folder") return text(r.folder);
  if (key == "handled") return flag(r.handled);
  if (key == "needsReply") return flag(r.needsReply);
  if (key == "state") return text(r.state);
  if (key == "receivedAt") return text(r.receivedAt);
  if (key == "category") return optionalText(r.category);
  // On a bad shape this assigns nullopt, which clears the field, and returns false, so the
  // original value is carried.
  if (key == "confidence") return (r.confidence = number()).has_value();
  if (key == "reasons") return (r.reasons = textsOf(v)).has_value();
  if (key == "via") return optionalText(r.via);
  if (key == "senderLegit") return optionalFlag(r.senderLegit);
  if (key == "pendingTries") {
    auto n = number();
    // The 1e9 bound keeps the cast to int from overflowing; any fraction is truncated toward zero,
    // so 2.7 becomes 2.
    if (!n || std::abs(*n) > 1e9) return false;
    r.pendingTries = static_cast<int>(*n);
    return true;
  }
  if (key == "local") return object(r.local);
  if (key == "claude") return object(r.claude);
  if (key == "learned") return object(r.learned);
  if (key == "consent") {
    if (!v.is_object()) return false;
    // Any object is accepted; its nested reasons are read leniently with looseTexts, so a
    // malformed list becomes empty instead of rejecting the consent.
    r.consent = ConsentRequest{looseTexts(member(v.get_object(), "reasons")), stringMember(v.get_object(), "askedAt")};
    return true;
  }
  if (key == "pendingResult") {
    if (!v.is_object()) return false;
    const json::object& p = v.get_object();
    HeldVerdict held;
    held.category = stringMember(p, "category", "unknown");
    const json::value* c = member(p, "confidence");
    // A missing or non-finite confidence falls back to 0, so a present pendingResult object is
    // always accepted.
    held.confidence = c ? toNumber(*c) : 0;
    if (!std::isfinite(held.confidence)) held.confidence = 0;
    held.reasons = looseTexts(member(p, "reasons"));
    held.senderLegit = truthyMember(p, "senderLegit");
    r.pendingResult = std::move(held);
    return true;
  }
  if (key == "claudeConsent") return optionalText(r.claudeConsent);
  if (key == "proposeAllow") return optionalFlag(r.proposeAllow);
  if (key == "orderKey") return optionalText(r.orderKey);
  if (key == "userDecided") return optionalFlag(r.userDecided);
  if (key == "lastFollowUp") {
    auto n = number();
    // 9e15 lies just below 2^53, so any whole number within the bound is exact as a double and
    // fits in int64.
    if (!n || std::abs(*n) > 9e15) return false;
    r.lastFollowUp = static_cast<std::int64_t>(*n);
    return true;
  }
  if (key == "replyDraft") return optionalText(r.replyDraft);
  if (key == "replySent") {
    if (!v.is_object()) return false;
    r.replySent = SentReply{textMember(v.get_object(), "at"), textMember(v.get_object(), "text")};
    return true;
  }
  if (key == "lite") return optionalFlag(r.lite);
  if (key == "pendingMove") return v.is_null() || optionalText(r.pendingMove);
  if (key == "pendingDelete") {
    // Always accepted: any value is reduced to a boolean by truthy, so this member is never
    // carried.
    r.pendingDelete = truthy(v);
    return true;
  }
  // Unknown names return false, and readMembers keeps them in `carried`.
  return false;
}

void readMembers(TriageRecord& r, const json::object& o) {
  for (const auto& kv : o) {
    // The text lives apart; HTML was never kept (inline pictures as data URLs).
    if (kv.key() == "text" || kv.key() == "html") continue;
    // A rejected member overwrites any earlier carried value of the same name; a member that was
    // read into its field is not carried as well.
    if (!readMember(r, kv.key(), kv.value())) r.carried[kv.key()] = kv.value();
  }
}

}  // namespace

std::string TriageRecord::senderAddress() const { return toLower(from.address); }
std::string TriageRecord::who() const { return from.name.empty() ? from.address : from.name; }

// The difference is in milliseconds. A date later than now gives a negative difference, so a
// future-dated mail counts as recent.
bool TriageRecord::isRecent() const {
  auto at = parseIso(date);
  return at && nowMs() - *at < RECENT_MS;
}

json::object toJson(const TriageRecord& record, const std::string* text) {
  return write(record, text, [](std::string_view) { return true; });
}

TriageRecord triageRecordFromJson(const json::object& record) {
  TriageRecord r;
  readMembers(r, record);
  return r;
}

// hasColumn rejects the column members here, but carried members are still written whatever their
// names, so a column-named member of an odd shape survives in the body.
json::object storedBody(const TriageRecord& record) {
  return write(record, nullptr, [](std::string_view key) { return !hasColumn(key); });
}

// Fills an existing record and does not reset it, so fields read earlier and `carried` stay unless
// the body overwrites them.
void readStoredBody(TriageRecord& record, const json::object& body) { readMembers(record, body); }

}  // namespace bm::core

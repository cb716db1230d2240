/*
 * Keeps contacts and sent records as plain JSON inside a state object. Contacts sit under
 * "contacts", keyed by lowercased address, and sent records sit in the "sent" array. Both
 * functions replace a missing or wrongly typed member with an empty one before writing into it.
 */
#include "engine/service/contacts.h"

#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"

namespace bm::service {

namespace {
// Returns state[key] as an object. Any non-object value there, missing or not, is replaced by an
// empty object and its old content is lost.
json::object& objectMember(json::object& state, std::string_view key) {
  json::value& v = state[key];
  if (!v.is_object()) v = json::object();
  return v.get_object();
}
}  // namespace

json::object* upsertContact(json::object& state, const mail::Person& person, const json::object& patch) {
  std::string address = toLower(person.address);
  if (address.empty()) return nullptr;
  json::object& contacts = objectMember(state, "contacts");
  json::value& entry = contacts[address];
  // A new entry gets every default. An existing one keeps its fields: only an empty name is filled
  // from person, and then patch overrides any field, name included.
  if (!entry.is_object())
    entry = json::object{{"address", address}, {"name", person.name}, {"type", "contact"}, {"company", ""},
                         {"phone", ""}, {"notes", ""}, {"tags", json::array()}, {"createdAt", isoNow()},
                         {"lastContact", nullptr}};
  json::object& contact = entry.get_object();
  if (!person.name.empty() && stringMember(contact, "name").empty()) contact["name"] = person.name;
  overlay(contact, patch);
  return &contact;
}

void appendSentRecord(json::object& state, std::string_view accountId, std::string_view to, std::string_view subject,
                      std::string_view text) {
  static const Regex SPACES(R"(\s+)");
  json::value& v = state["sent"];
  if (!v.is_array()) v = json::array();
  json::array& sent = v.get_array();
  sent.push_back(json::object{{"accountId", accountId},
                              {"to", to},
                              {"subject", subject},
                              {"date", isoNow()},
                              {"snippet", clipChars(SPACES.replace(text, " "), SENT_SNIPPET_CHARS)}});
  // Drops the oldest records from the front. With 1001 records, 1 is erased, leaving the newest
  // 1000.
  if (sent.size() > MAX_SENT_RECORDS) sent.erase(sent.begin(), sent.begin() + (sent.size() - MAX_SENT_RECORDS));
}

}  // namespace bm::service

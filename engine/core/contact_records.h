#pragma once
// Contact records (one per correspondent, keyed by lower-case address) and sent records (the
// last mails sent from the engine) in the store.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/core/person.h"
#include "engine/core/sqlite.h"

namespace bm::core {

struct Contact {
  std::string address;  // lower case
  std::string name;
  std::string type = "contact";  // "contact", "client", or any text the user sets
  std::string company;
  std::string phone;
  std::string notes;
  std::vector<std::string> tags;
  std::string createdAt;
  std::optional<std::string> lastContact;  // ISO time of the last mail from or to the contact
  // Members of another shape (as the user's edit gave them) or of unknown names, unchanged.
  json::object carried;
};

json::object toJson(const Contact& contact);
Contact contactFromJson(const json::object& contact);
// Sets one member as an edit gives it: into its field when it has the field's shape, else carried.
void setMember(Contact& contact, std::string_view key, const json::value& value);

struct SentRecord {
  std::string accountId;
  std::string to;  // the recipients as typed
  std::string subject;
  std::string date;
  std::string snippet;
};

json::object toJson(const SentRecord& sent);
SentRecord sentRecordFromJson(const json::object& sent);

namespace contacts {
inline constexpr std::size_t MAX_SENT = 1000;

std::optional<Contact> find(Db& db, std::string_view address);
// Writes the contact, new or not.
void save(Db& db, const Contact& contact);
void remove(Db& db, std::string_view address);
// Every contact, in the order they were made.
std::vector<Contact> all(Db& db);
// The contact of `person`, made with its defaults when new (`now` as its creation time), its name
// filled in when still empty; nothing when the person has no address. The caller saves it.
std::optional<Contact> forPerson(Db& db, const Person& person, const std::string& now);
// Deletes the contacts whose address is not in `inUse` and whose notes are empty.
void removeUnused(Db& db, const std::set<std::string>& inUse);

// Appends a sent record, keeping the last MAX_SENT.
void appendSent(Db& db, const SentRecord& sent);
// Every sent record, oldest first.
std::vector<SentRecord> sent(Db& db);
void removeSentOf(Db& db, std::string_view accountId);
}  // namespace contacts

}  // namespace bm::core

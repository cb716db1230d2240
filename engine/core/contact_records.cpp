/*
 * Converts contacts and sent records to and from JSON and stores them through Db. Each contact is
 * a JSON body in a row keyed by address, and sent records are plain columns trimmed to MAX_SENT
 * after each append. setMember puts each member either into its typed field or into `carried`.
 * toJson lets a carried value replace its typed field, so an edit of an unexpected shape reads
 * back unchanged. forPerson and removeUnused are built on find, all and remove.
 */
#include "engine/core/contact_records.h"

#include "common/js.h"
#include "common/text.h"

namespace bm::core {

namespace {
// Only a string is assigned. On false the field keeps its old value and the caller carries the raw
// value instead.
bool readText(std::string& field, const json::value& v) {
  if (!v.is_string()) return false;
  field = std::string(v.get_string());
  return true;
}
}  // namespace

void setMember(Contact& c, std::string_view key, const json::value& v) {
  // Stays false for unknown keys and for values of the wrong shape. Example: "tags": ["a", 3] is
  // carried and leaves tags as they were; a later "tags": ["a"] sets tags and removes the carried
  // entry.
  bool fits = false;
  if (key == "address") fits = readText(c.address, v);
  else if (key == "name") fits = readText(c.name, v);
  else if (key == "type") fits = readText(c.type, v);
  else if (key == "company") fits = readText(c.company, v);
  else if (key == "phone") fits = readText(c.phone, v);
  else if (key == "notes") fits = readText(c.notes, v);
  else if (key == "createdAt") fits = readText(c.createdAt, v);
  else if (key == "lastContact") {
    // A null clears the time of last contact; any other non-string is carried.
    fits = v.is_null() || v.is_string();
    if (fits) c.lastContact = v.is_null() ? std::nullopt : std::optional<std::string>(std::string(v.get_string()));
  } else if (key == "tags" && v.is_array()) {
    std::vector<std::string> tags;
    fits = true;
    for (const auto& t : v.get_array()) {
      if (!t.is_string()) fits = false;
      else tags.emplace_back(t.get_string());
    }
    if (fits) c.tags = std::move(tags);
  }
  if (fits)
    c.carried.erase(key);
  else
    c.carried[key] = v;
}

json::object toJson(const Contact& c) {
  json::object o;
  auto put = [&](std::string_view key, auto v) {
    // A key present in `carried` is skipped here and written from `carried` below, so the carried
    // value wins.
    if (!c.carried.contains(key)) o.emplace(key, json::value(std::move(v)));
  };
  json::array tags;
  for (const auto& t : c.tags) tags.emplace_back(t);
  put("address", c.address);
  put("name", c.name);
  put("type", c.type);
  put("company", c.company);
  put("phone", c.phone);
  put("notes", c.notes);
  put("tags", std::move(tags));
  put("createdAt", c.createdAt);
  put("lastContact", c.lastContact ? json::value(*c.lastContact) : json::value(nullptr));
  for (const auto& kv : c.carried) o.emplace(kv.key(), kv.value());
  return o;
}

Contact contactFromJson(const json::object& o) {
  Contact c;
  for (const auto& kv : o) setMember(c, kv.key(), kv.value());
  return c;
}

json::object toJson(const SentRecord& s) {
  return {{"accountId", s.accountId}, {"to", s.to}, {"subject", s.subject}, {"date", s.date}, {"snippet", s.snippet}};
}

SentRecord sentRecordFromJson(const json::object& o) {
  return {textMember(o, "accountId"), textMember(o, "to"), textMember(o, "subject"), textMember(o, "date"),
          textMember(o, "snippet")};
}

namespace contacts {

namespace {
std::vector<Contact> contactRows(Statement&& s) {
  std::vector<Contact> out;
  while (s.step()) out.push_back(contactFromJson(parseJson(s.text(0)).as_object()));
  return out;
}
}  // namespace

std::optional<Contact> find(Db& db, std::string_view address) {
  // The address is the conflict key of save's upsert, so at most one row matches.
  auto s = db.statement("SELECT body FROM contacts WHERE address = ?");
  s.bind(1, address);
  auto found = contactRows(std::move(s));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void save(Db& db, const Contact& contact) {
  // An existing address is updated in place, so the row keeps its position in all().
  db.statement(
        "INSERT INTO contacts (address, body) VALUES (?, ?) ON CONFLICT (address) DO UPDATE SET body = excluded.body")
      .bind(1, contact.address)
      .bind(2, bm::toJson(toJson(contact)))
      .run();
}

void remove(Db& db, std::string_view address) {
  db.statement("DELETE FROM contacts WHERE address = ?").bind(1, address).run();
}

std::vector<Contact> all(Db& db) { return contactRows(db.statement("SELECT body FROM contacts ORDER BY seq")); }

std::optional<Contact> forPerson(Db& db, const Person& person, const std::string& now) {
  // The address is lower-cased before lookup. An empty address gives nothing and creates no
  // contact.
  std::string address = toLower(person.address);
  if (address.empty()) return std::nullopt;
  std::optional<Contact> contact = find(db, address);
  if (!contact) {
    contact = Contact{};
    contact->address = address;
    contact->name = person.name;
    contact->createdAt = now;
  }
  // The name is filled only when the person has one and the stored name is empty or carried in
  // another shape, so a name the user set is kept.
  if (!person.name.empty() && (contact->name.empty() || contact->carried.contains("name")))
    setMember(*contact, "name", json::string(person.name));
  return contact;
}

void removeUnused(Db& db, const std::set<std::string>& inUse) {
  for (const Contact& c : all(db))
    if (!inUse.count(c.address) && c.notes.empty()) remove(db, c.address);
}

void appendSent(Db& db, const SentRecord& s) {
  db.statement("INSERT INTO sent (account_id, recipients, subject, date, snippet) VALUES (?, ?, ?, ?, ?)")
      .bind(1, s.accountId)
      .bind(2, s.to)
      .bind(3, s.subject)
      .bind(4, s.date)
      .bind(5, s.snippet)
      .run();
  // After every insert, only the newest MAX_SENT rows are kept.
  db.keepNewest("sent", MAX_SENT);
}

std::vector<SentRecord> sent(Db& db) {
  auto s = db.statement("SELECT account_id, recipients, subject, date, snippet FROM sent ORDER BY seq");
  std::vector<SentRecord> out;
  while (s.step())
    out.push_back({std::string(s.text(0)), std::string(s.text(1)), std::string(s.text(2)), std::string(s.text(3)),
                   std::string(s.text(4))});
  return out;
}

void removeSentOf(Db& db, std::string_view accountId) {
  db.statement("DELETE FROM sent WHERE account_id = ?").bind(1, accountId).run();
}

}  // namespace contacts

}  // namespace bm::core

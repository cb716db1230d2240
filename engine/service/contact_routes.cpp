/*
 * Serves the contact file over HTTP: the searchable list, creating, editing and deleting a
 * contact, and a contact's history. The list and history go through store.read with a helper from
 * the anonymous namespace, and that helper returns a JSON array. Changes take store.write()
 * directly and save the contact right away. Addresses taken from the path are lowercased before
 * any lookup or removal, so the route matches whatever case the client sends.
 */
#include "engine/service/contact_routes.h"

#include <algorithm>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/core/contact_records.h"
#include "engine/core/triage_records.h"
#include "engine/mail/addresses.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

// PATCH copies only these members of the body onto a contact. Any other member of the body is
// ignored.
constexpr std::string_view EDITABLE[] = {"name", "type", "company", "phone", "notes", "tags"};

// Gives the parsed time of a string member. A missing, non-string or unparsable value yields
// INT64_MIN, so such entries sort after every dated one in the descending sorts below.
std::int64_t timeOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_string() ? parseIso(v->get_string()).value_or(INT64_MIN) : INT64_MIN;
}

// Each contact gets its waiting count from waitingBySender, or 0 when its address has none. With a
// non-empty q, a contact is kept only when the lowercased name, address, company and tags, joined
// by spaces, contain the lowercased q. For example, q "Dupont" matches a company "Dupont SA".
json::array contactList(core::Db& db, const std::string& q) {
  auto waiting = core::records::waitingBySender(db);
  std::string needle = toLower(q);
  std::vector<json::object> listed;
  for (const core::Contact& contact : core::contacts::all(db)) {
    json::object shown = core::toJson(contact);
    if (!needle.empty()) {
      std::string hay = textMember(shown, "name") + " " + textMember(shown, "address") + " " + textMember(shown, "company");
      if (const json::value* tags = member(shown, "tags"); tags && tags->is_array())
        for (const auto& tag : tags->get_array()) hay += " " + toText(tag);
      if (toLower(hay).find(needle) == std::string::npos) continue;
    }
    auto count = waiting.find(contact.address);
    shown["waiting"] = count == waiting.end() ? 0 : count->second;
    listed.push_back(std::move(shown));
  }
  // Contacts with the most waiting mails come first, and on a tie the latest lastContact comes
  // first. stable_sort keeps the store's order among contacts equal on both, such as two with 0
  // waiting and no lastContact.
  std::stable_sort(listed.begin(), listed.end(), [](const json::object& a, const json::object& b) {
    auto wa = a.at("waiting").as_int64(), wb = b.at("waiting").as_int64();
    if (wa != wb) return wa > wb;
    return timeOf(a, "lastContact") > timeOf(b, "lastContact");
  });
  return json::array(listed.begin(), listed.end());
}

// Merges mails received from the address with sent records addressed to it, newest first. Received
// mails in state "deleted" are left out. A received mail is marked waiting when it needs a reply
// and is not yet handled.
json::array history(core::Db& db, const std::string& address) {
  std::vector<json::object> entries;
  for (const auto& r : core::records::fromSender(db, address)) {
    if (r.state == "deleted") continue;
    entries.push_back(json::object{{"dir", "in"},
                                   {"id", r.id},
                                   {"accountId", r.accountId},
                                   {"uid", r.uid ? json::value(*r.uid) : json::value(nullptr)},
                                   {"folder", r.folder},
                                   {"subject", r.subject},
                                   {"date", r.date},
                                   {"snippet", r.snippet},
                                   {"waiting", r.needsReply && !r.handled}});
  }
  for (const auto& sent : core::contacts::sent(db)) {
    auto to = mail::bareAddresses(sent.to);
    // The recipients are compared exactly against the route's lowercased address.
    if (std::find(to.begin(), to.end(), address) == to.end()) continue;
    entries.push_back(json::object{{"dir", "out"},
                                   {"subject", sent.subject},
                                   {"date", sent.date},
                                   {"snippet", sent.snippet},
                                   {"accountId", sent.accountId}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const json::object& a, const json::object& b) { return timeOf(a, "date") > timeOf(b, "date"); });
  return json::array(entries.begin(), entries.end());
}

}  // namespace

void addContactRoutes(http::Router& router, MailService& service) {
  core::Store& store = service.context().store;

  router.get("/contacts", [&store](http::Request& request) -> Task<http::Response> {
    std::string q = request.queryParam("q");
    co_return http::Response::json(
        co_await store.read<json::array>([&q](core::Db& db) { return contactList(db, q); }));
  });

  router.post("/contacts", [&store](http::Request& request) -> Task<http::Response> {
    const json::object& body = request.bodyObject();
    // Only the first address parsed from the body is used, and a body with none gets a 400.
    auto addresses = mail::bareAddresses(textMember(body, "address"));
    if (addresses.empty()) throw http::HttpError(400, "Adresse invalide");
    std::string type = textMember(body, "type");
    core::Db& db = store.write();
    auto contact = core::contacts::forPerson(db, {trim(textMember(body, "name")), addresses.front()}, isoNow());
    // The type is set even on a contact that already had one: the body's type, or "client" when
    // the body gives none.
    core::setMember(*contact, "type", json::string(type.empty() ? "client" : type));
    core::contacts::save(db, *contact);
    co_return http::Response::json(core::toJson(*contact));
  });

  router.patch("/contacts/:address", [&store](http::Request& request) -> Task<http::Response> {
    // The lookup uses the read handle, so a missing contact is a 404 before anything is written.
    auto contact = core::contacts::find(store.db(), toLower(request.params.at("address")));
    if (!contact) throw http::HttpError(404, "Fiche introuvable");
    const json::object& body = request.bodyObject();
    for (std::string_view field : EDITABLE)
      if (const json::value* v = member(body, field)) core::setMember(*contact, field, *v);
    core::contacts::save(store.write(), *contact);
    co_return http::Response::json(core::toJson(*contact));
  });

  router.del("/contacts/:address", [&store](http::Request& request) -> Task<http::Response> {
    core::contacts::remove(store.write(), toLower(request.params.at("address")));
    co_return http::Response::json(json::object{{"ok", true}});
  });

  router.get("/contacts/:address/history", [&store](http::Request& request) -> Task<http::Response> {
    std::string address = toLower(request.params.at("address"));
    co_return http::Response::json(
        co_await store.read<json::array>([&address](core::Db& db) { return history(db, address); }));
  });
}

}  // namespace bm::service

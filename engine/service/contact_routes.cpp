#include "engine/service/contact_routes.h"

#include <algorithm>
#include <map>

#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/mail/addresses.h"
#include "engine/mail/message.h"
#include "engine/service/contacts.h"
#include "engine/service/follow_up.h"
#include "engine/service/mail_service.h"

namespace bm::service {

namespace {

constexpr std::string_view EDITABLE[] = {"name", "type", "company", "phone", "notes", "tags"};

std::string senderOf(const json::object& record) {
  const json::value* from = member(record, "from");
  return from ? toLower(mail::personFromJson(*from).address) : std::string();
}

bool waitsForReply(const json::object& record) {
  return truthyMember(record, "needsReply") && !truthyMember(record, "handled");
}

std::int64_t timeOf(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_string() ? parseIso(v->get_string()).value_or(INT64_MIN) : INT64_MIN;
}

json::object* contactsOf(json::object& state) {
  json::value* contacts = state.if_contains("contacts");
  return contacts && contacts->is_object() ? &contacts->get_object() : nullptr;
}

template <typename Visit>
void eachRecord(json::object& state, Visit visit) {
  if (json::value* messages = state.if_contains("messages"); messages && messages->is_object())
    for (const auto& kv : messages->get_object())
      if (kv.value().is_object()) visit(kv.key(), kv.value().get_object());
}

json::array contactList(json::object& state, const std::string& q) {
  std::map<std::string, std::int64_t, std::less<>> waiting;
  eachRecord(state, [&](std::string_view, const json::object& record) {
    if (awaitsReply(record)) ++waiting[senderOf(record)];
  });
  std::string needle = toLower(q);
  std::vector<json::object> listed;
  if (json::object* contacts = contactsOf(state))
    for (const auto& kv : *contacts) {
      if (!kv.value().is_object()) continue;
      const json::object& contact = kv.value().get_object();
      if (!needle.empty()) {
        std::string hay = textMember(contact, "name") + " " + textMember(contact, "address") + " " +
                          textMember(contact, "company");
        if (const json::value* tags = member(contact, "tags"); tags && tags->is_array())
          for (const auto& tag : tags->get_array()) hay += " " + toText(tag);
        if (toLower(hay).find(needle) == std::string::npos) continue;
      }
      json::object shown = contact;
      auto count = waiting.find(kv.key());
      shown["waiting"] = count == waiting.end() ? 0 : count->second;
      listed.push_back(std::move(shown));
    }
  std::stable_sort(listed.begin(), listed.end(), [](const json::object& a, const json::object& b) {
    auto wa = a.at("waiting").as_int64(), wb = b.at("waiting").as_int64();
    if (wa != wb) return wa > wb;
    return timeOf(a, "lastContact") > timeOf(b, "lastContact");
  });
  return json::array(listed.begin(), listed.end());
}

json::array history(json::object& state, const std::string& address) {
  std::vector<json::object> entries;
  eachRecord(state, [&](std::string_view id, const json::object& record) {
    if (senderOf(record) != address || stringMember(record, "state") == "deleted") return;
    auto field = [&](std::string_view key) { return member(record, key) ? *member(record, key) : json::value(nullptr); };
    entries.push_back(json::object{{"dir", "in"},
                                   {"id", id},
                                   {"accountId", field("accountId")},
                                   {"uid", field("uid")},
                                   {"folder", field("folder")},
                                   {"subject", field("subject")},
                                   {"date", field("date")},
                                   {"snippet", field("snippet")},
                                   {"waiting", waitsForReply(record)}});
  });
  if (const json::value* sent = state.if_contains("sent"); sent && sent->is_array())
    for (const auto& e : sent->get_array()) {
      if (!e.is_object()) continue;
      const json::object& record = e.get_object();
      auto to = mail::bareAddresses(stringMember(record, "to"));
      if (std::find(to.begin(), to.end(), address) == to.end()) continue;
      entries.push_back(json::object{{"dir", "out"},
                                     {"subject", stringMember(record, "subject")},
                                     {"date", stringMember(record, "date")},
                                     {"snippet", stringMember(record, "snippet")},
                                     {"accountId", stringMember(record, "accountId")}});
    }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const json::object& a, const json::object& b) { return timeOf(a, "date") > timeOf(b, "date"); });
  return json::array(entries.begin(), entries.end());
}

}  // namespace

void addContactRoutes(http::Router& router, MailService& service) {
  core::Context& context = service.context();

  router.get("/contacts", [&context](http::Request& request) -> Task<http::Response> {
    co_return http::Response::json(contactList(context.state.get(), request.queryParam("q")));
  });

  router.post("/contacts", [&context](http::Request& request) -> Task<http::Response> {
    const json::object& body = request.bodyObject();
    auto addresses = mail::bareAddresses(textMember(body, "address"));
    if (addresses.empty()) throw http::HttpError(400, "Adresse invalide");
    std::string type = textMember(body, "type");
    json::object* contact = upsertContact(context.state.get(), {trim(textMember(body, "name")), addresses.front()},
                                          {{"type", type.empty() ? "client" : type}});
    context.state.touch();
    co_return http::Response::json(*contact);
  });

  router.patch("/contacts/:address", [&context](http::Request& request) -> Task<http::Response> {
    json::object* contacts = contactsOf(context.state.get());
    json::value* contact = contacts ? contacts->if_contains(toLower(request.params.at("address"))) : nullptr;
    if (!contact || !contact->is_object()) throw http::HttpError(404, "Fiche introuvable");
    const json::object& body = request.bodyObject();
    for (std::string_view field : EDITABLE)
      if (const json::value* v = member(body, field)) contact->get_object()[field] = *v;
    context.state.touch();
    co_return http::Response::json(*contact);
  });

  router.del("/contacts/:address", [&context](http::Request& request) -> Task<http::Response> {
    if (json::object* contacts = contactsOf(context.state.get())) contacts->erase(toLower(request.params.at("address")));
    context.state.touch();
    co_return http::Response::json(json::object{{"ok", true}});
  });

  router.get("/contacts/:address/history", [&context](http::Request& request) -> Task<http::Response> {
    co_return http::Response::json(history(context.state.get(), toLower(request.params.at("address"))));
  });
}

}  // namespace bm::service

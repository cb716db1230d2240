/*
 * Tests the contact routes through ServiceTest's HTTP calls: adding, listing with waiting counts
 * and search, changing, removing, and per-contact history. received builds an inbox record in
 * account "acc" with a chosen sender, date, state and waiting flag. addresses reduces a listing to
 * "address=waiting" strings, so one comparison checks both order and counts. Data is seeded with
 * fill, and persisted changes are checked on a reopened store.
 */
#include "engine/service/contact_routes.h"

#include <gmock/gmock.h>

#include "engine/core/contact_records.h"
#include "service_fixture.h"

namespace bm::service {
namespace {

using ::testing::ElementsAre;

class ContactRoutes : public ServiceTest {
 protected:
  // Every record shares uid 7, folder INBOX and category client, and the subject embeds the sender
  // so history entries can be told apart.
  static json::object received(const char* from, const char* date, const char* state, bool waiting) {
    return {{"accountId", "acc"}, {"uid", 7},           {"folder", "INBOX"},   {"subject", std::string("De ") + from},
            {"date", date},       {"snippet", "Bonjour"}, {"category", "client"}, {"needsReply", waiting},
            {"handled", false},   {"state", state},       {"from", json::object{{"name", ""}, {"address", from}}}};
  }
  std::vector<std::string> addresses(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& c : list.as_array())
      out.push_back(std::string(c.at("address").as_string()) + "=" + std::to_string(c.at("waiting").as_int64()));
    return out;
  }
};

TEST_F(ContactRoutes, AddingFixesTheTypeAndRefusesTextsWithoutAddress) {
  // The submitted text has a display name and mixed case. Only the bare address is kept,
  // lower-cased, and a contact added without a type gets "client".
  json::object added = answer("POST", "/contacts", json::object{{"address", "Léa <Lea@Client.FR>"}, {"name", "Léa"}}).as_object();
  EXPECT_EQ(added.at("address"), "lea@client.fr");
  EXPECT_EQ(added.at("name"), "Léa");
  EXPECT_EQ(added.at("type"), "client");
  // Posting an existing address again with a type updates that contact, and the reopened store
  // shows the change was written.
  EXPECT_EQ(answer("POST", "/contacts", json::object{{"address", "lea@client.fr"}, {"type", "fournisseur"}}).at("type"),
            "fournisseur");
  EXPECT_EQ(core::contacts::find(reopened().db(), "lea@client.fr")->type, "fournisseur");
  // Text with no usable address is refused with status 400 and a JSON error body.
  http::Response bad = call("POST", "/contacts", json::object{{"address", "pas une adresse"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"Adresse invalide"})");
}

TEST_F(ContactRoutes, ListPutsWaitingClientsFirstAndFilters) {
  fill(json::object{
      {"contacts",
       json::object{{"old@client.fr", json::object{{"address", "old@client.fr"}, {"name", "Ancien"},
                                                   {"lastContact", "2025-01-01T00:00:00Z"}, {"company", "Menuiserie Roux"}}},
                    {"new@client.fr", json::object{{"address", "new@client.fr"}, {"name", "Récent"},
                                                   {"lastContact", "2025-06-01T00:00:00Z"}, {"tags", json::array{"vip"}}}},
                    {"none@client.fr", json::object{{"address", "none@client.fr"}, {"name", "Sans date"}}}}},
      {"messages", json::object{{"1", received("old@client.fr", "2025-01-01T00:00:00Z", "kept", true)},
                                {"2", received("OLD@client.fr", "2025-01-02T00:00:00Z", "kept", true)},
                                {"3", received("new@client.fr", "2025-06-01T00:00:00Z", "kept", false)},
                                {"4", received("none@client.fr", "2025-06-02T00:00:00Z", "deleted", true)}}}});
  // Waiting counts a sender's mails that still await a reply. The first contact has two, one sent
  // from a differently cased address. The third contact's only waiting mail is deleted, so it
  // counts 0. Contacts with waiting mail come first. Here the contact with a last-contact date
  // comes before the one without.
  EXPECT_THAT(addresses(answer("GET", "/contacts")), ElementsAre("old@client.fr=2", "new@client.fr=0", "none@client.fr=0"));
  // The search is case-insensitive and matches the company field, and the next query matches a
  // tag.
  EXPECT_THAT(addresses(answer("GET", "/contacts?q=ROUX")), ElementsAre("old@client.fr=2"));
  EXPECT_THAT(addresses(answer("GET", "/contacts?q=vip")), ElementsAre("new@client.fr=0"));
}

TEST_F(ContactRoutes, ChangeAndRemove) {
  fill(json::object{{"contacts", json::object{{"lea@client.fr", json::object{{"address", "lea@client.fr"}, {"name", "Léa"}}}}}});
  // PATCH finds the contact whatever the case of the path, and applies phone and notes. It ignores
  // the new address, which stays the contact's key.
  json::object changed = answer("PATCH", "/contacts/LEA@client.fr",
                                json::object{{"phone", "06 12 34 56 78"}, {"notes", "rappeler"}, {"address", "x@y.fr"}})
                             .as_object();
  EXPECT_EQ(changed.at("phone"), "06 12 34 56 78");
  EXPECT_EQ(changed.at("notes"), "rappeler");
  EXPECT_EQ(changed.at("address"), "lea@client.fr");
  // Changing an address with no contact answers 404 with a JSON error.
  http::Response missing = call("PATCH", "/contacts/inconnu@x.fr", json::object{{"name", "x"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Fiche introuvable"})");
  // Removing is idempotent: deleting an already removed contact still answers ok.
  EXPECT_EQ(toJson(answer("DELETE", "/contacts/Lea@Client.fr")), R"({"ok":true})");
  EXPECT_FALSE(core::contacts::find(reopened().db(), "lea@client.fr"));
  EXPECT_EQ(toJson(answer("DELETE", "/contacts/lea@client.fr")), R"({"ok":true})");
}

TEST_F(ContactRoutes, HistoryOfMailsReceivedAndSentNewestFirst) {
  fill(json::object{
      {"messages", json::object{{"acc:<1>", received("lea@client.fr", "2025-06-01T10:00:00.000Z", "kept", true)},
                                {"acc:<2>", received("lea@client.fr", "2025-06-03T10:00:00.000Z", "deleted", true)},
                                {"acc:<3>", received("paul@client.fr", "2025-06-04T10:00:00.000Z", "kept", true)}}},
      {"sent", json::array{json::object{{"accountId", "acc"}, {"to", "Léa <lea@client.fr>, paul@client.fr"},
                                        {"subject", "Re: Devis"}, {"date", "2025-06-02T10:00:00.000Z"}, {"snippet", "Voici"}},
                           json::object{{"accountId", "acc"}, {"to", "leah@client.fr"}, {"subject", "Autre"},
                                        {"date", "2025-06-05T10:00:00.000Z"}, {"snippet", ""}}}}});
  // The history holds two entries. One is the sent mail whose recipient list includes this
  // address, shown as "out". The other is the kept received mail, shown as "in". Left out are the
  // deleted mail, another sender's mail, and a sent mail to a look-alike address. Newest first
  // puts the earlier received mail second.
  json::array history = answer("GET", "/contacts/Lea@client.fr/history").as_array();
  ASSERT_EQ(history.size(), 2u);
  // Sent entries carry no id, uid or folder. Received entries add those and the waiting flag.
  EXPECT_EQ(toJson(history[0]),
            R"({"dir":"out","subject":"Re: Devis","date":"2025-06-02T10:00:00.000Z","snippet":"Voici","accountId":"acc"})");
  EXPECT_EQ(toJson(history[1]),
            R"({"dir":"in","id":"acc:<1>","accountId":"acc","uid":7,"folder":"INBOX","subject":"De lea@client.fr",)"
            R"("date":"2025-06-01T10:00:00.000Z","snippet":"Bonjour","waiting":true})");
}

}  // namespace
}  // namespace bm::service

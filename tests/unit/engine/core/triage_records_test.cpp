/*
 * Tests the triage record store. The fixture opens a Store in a new temporary directory named with
 * a random suffix. The add helper inserts records that share one account and one sender, each with
 * a text of its own, and every test reads them back through the records:: functions. The tests
 * cover view order and limits, the agreement between inView and each view's query, the counts and
 * waiting tallies, a full round trip of every field, and removing one account without touching
 * another.
 */
#include "engine/core/triage_records.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "common/random.h"
#include "engine/core/store.h"

namespace bm::core {
namespace {

class TriageRecordsTest : public ::testing::Test {
 protected:
  // Removing the directory after each test discards the database file, so no test sees another
  // test's records.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void add(const std::string& id, const std::string& state, std::optional<std::string> category,
           const std::string& date, bool needsReply = false, bool handled = false) {
    TriageRecord r;
    r.id = id;
    r.accountId = "acc";
    r.from = {"Léa", "Lea@Client.fr"};
    r.state = state;
    r.category = std::move(category);
    r.date = date;
    r.needsReply = needsReply;
    r.handled = handled;
    // The text goes in beside the record rather than inside it, as "texte de " followed by the id.
    records::insert(store_.write(), r, "texte de " + id);
  }
  std::vector<std::string> ids(const std::vector<TriageRecord>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  }

  // io_ and dir_ are declared before store_, so both are built before the Store that is
  // constructed from them.
  asio::io_context io_;
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("bm-records-" + randomHex(12));
  Store store_{io_.get_executor(), dir_};
};

TEST_F(TriageRecordsTest, ViewsListTheirRecordsNewestFirstAndNeverDeletedOnes) {
  add("r1", "review", "unknown", "2025-03-01");
  add("c1", "consent", "client", "2025-03-05");
  add("k1", "kept", "client", "2025-03-03", true);
  add("p1", "pending", "client", "2025-03-04");
  // d1 has the newest date, yet it is deleted, so no case below lists it.
  add("d1", "deleted", "client", "2025-03-09", true);
  add("n1", "kept", "notification", "2025-03-02");
  add("s1", "auto", "spam", "2025-03-06");
  add("s2", "done", "phishing", "2025-03-07");
  // x1 has no category, so it shows up only in "all" and in the unknown view "inconnue", which the
  // expectations treat the same as "all".
  add("x1", "kept", std::nullopt, "2025-03-08");
  const struct {
    const char* view;
    std::vector<std::string> ids;
  } cases[] = {
      {"review", {"c1", "p1", "r1"}},
      {"clients", {"c1", "p1", "k1"}},
      {"notifications", {"n1"}},
      {"spam", {"s2", "s1"}},
      {"all", {"x1", "s2", "s1", "c1", "p1", "k1", "n1", "r1"}},
      {"inconnue", {"x1", "s2", "s1", "c1", "p1", "k1", "n1", "r1"}},
  };
  // For each view, the ordered query result is checked first. Then inView is applied to every
  // record from the sender, and the number it keeps must equal the query's count. Only counts are
  // compared, not order.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(records::view(store_.db(), c.view, 200)), c.ids) << c.view;
    std::vector<TriageRecord> everything = records::fromSender(store_.db(), "lea@client.fr");
    std::vector<std::string> kept;
    for (const auto& r : everything)
      if (records::inView(r, c.view)) kept.push_back(r.id);
    EXPECT_EQ(kept.size(), c.ids.size()) << c.view << ": inView and the view's query disagree";
  }
  // A limit of 2 keeps the two newest records: x1 (03-08) and s2 (03-07).
  EXPECT_EQ(ids(records::view(store_.db(), "all", 2)), (std::vector<std::string>{"x1", "s2"}));
}

TEST_F(TriageRecordsTest, CountsLeaveDeletedRecordsOut) {
  add("r1", "review", "unknown", "2025-03-01");
  add("c1", "consent", "client", "2025-03-05", true);
  add("k1", "kept", "client", "2025-03-03", true);
  add("k2", "kept", "client", "2025-03-03", true, true);
  add("d1", "deleted", "client", "2025-03-09", true);
  add("n1", "kept", "notification", "2025-03-02");
  add("n2", "done", "notification", "2025-03-02", false, true);
  add("s1", "auto", "spam", "2025-03-06");
  add("s2", "deleted", "phishing", "2025-03-07");
  // Traced from the data: review counts r1 and c1. Clients are c1 and k1, because k2 is handled.
  // Notifications are n1 only, because n2 is handled. Spam is s1 only, because s2 is deleted.
  records::Counts c = records::counts(store_.db());
  EXPECT_EQ(c.review, 2);  // "pending" counts too; none here
  EXPECT_EQ(c.consent, 1);
  EXPECT_EQ(c.clients, 2);
  EXPECT_EQ(c.notifications, 1);
  EXPECT_EQ(c.spam, 1);
  // A deleted one is in no list: nothing could ever mark it handled.
  EXPECT_EQ(records::waitingBySender(store_.db()).at("lea@client.fr"), 2);
  EXPECT_EQ(records::waitingClients(store_.db()).size(), 2u);
}

// Every field the triage sets comes back as it went in; the text is kept apart.
TEST_F(TriageRecordsTest, ARecordComesBackAsItWasWritten) {
  TriageRecord r;
  r.uid = 7;
  r.messageId = "<m@x>";
  r.references = {"<a@x>"};
  r.from = {"Léa", "lea@client.fr"};
  r.replyTo = Person{"", "devis@client.fr"};
  r.subject = "Devis « cuisine »";
  r.date = "2025-03-03T09:00:00.000Z";
  r.bulk = true;
  r.carried["to"] = "moi@atelier.fr";
  r.carried["confidence"] = "haute";  // a shape the record does not take: carried as it is
  r.id = "acc:<m@x>";
  r.accountId = "acc";
  r.snippet = "Bonjour";
  r.folder = "Commandes";
  r.state = "consent";
  r.category = "client";
  r.reasons = std::vector<std::string>{"a", "b"};
  r.pendingTries = 2;
  r.local = json::object{{"category", "client"}};
  r.consent = ConsentRequest{{"carte"}, "2025-03-03T09:00:02.000Z"};
  r.pendingResult = HeldVerdict{"unknown", 0.5, {"x"}, true};
  r.lastFollowUp = 1741000000000;
  r.replySent = SentReply{"2025-03-04T00:00:00.000Z", "Merci"};
  r.pendingMove = "Spam";
  records::insert(store_.write(), r, "Bonjour, un devis pour la cuisine.");
  auto back = records::find(store_.db(), r.id);
  ASSERT_TRUE(back);
  // Comparing the JSON forms checks every field at once, including the optional and nested ones.
  EXPECT_EQ(toJson(*back), toJson(r));
  // Keys held in carried come out at the top level of the JSON, beside the typed fields.
  EXPECT_EQ(toJson(*back).at("confidence"), "haute");
  EXPECT_FALSE(toJson(*back).contains("text"));
  EXPECT_EQ(records::text(store_.db(), r.id), "Bonjour, un devis pour la cuisine.");

  // After pendingMove is cleared, the test expects no record to be reported as waiting on a server
  // action.
  back->pendingMove.reset();
  back->folder = "Spam";
  records::update(store_.write(), *back);
  EXPECT_TRUE(records::withServerAction(store_.db()).empty());
  EXPECT_EQ(records::find(store_.db(), r.id)->folder, "Spam");
  // update rewrites the record but leaves the stored text as it was.
  EXPECT_EQ(records::text(store_.db(), r.id), "Bonjour, un devis pour la cuisine.");
}

TEST_F(TriageRecordsTest, RemovingAnAccountTakesItsRecordsAndTextsOnly) {
  add("acc:1", "kept", "client", "2025-03-01");
  TriageRecord other;
  other.id = "autre:1";
  other.accountId = "autre";
  records::insert(store_.write(), other, "à garder");
  // removeAccount returns the ids it removed, and only the "acc" record is among them.
  EXPECT_EQ(records::removeAccount(store_.write(), "acc"), (std::set<std::string>{"acc:1"}));
  EXPECT_EQ(records::size(store_.db()), 1);
  EXPECT_EQ(records::text(store_.db(), "autre:1"), "à garder");
  // This counts text rows whose seq has no message row left. Zero means the texts went out
  // together with their records.
  auto orphans = store_.db().statement("SELECT COUNT(*) FROM texts WHERE seq NOT IN (SELECT seq FROM messages)");
  orphans.step();
  EXPECT_EQ(orphans.integer(0), 0);
}

}  // namespace
}  // namespace bm::core

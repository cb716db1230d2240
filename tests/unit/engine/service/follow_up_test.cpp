/*
 * Tests checkFollowUps, the pass that reminds about client mail left unanswered and announces late
 * orders. check runs one pass to completion, and wait moves time forward between passes.
 * newNotices yields the notices raised since the test last looked, and record reads a triage
 * record back. Reminders depend on the followUpHours setting and repeat per mail only after a day.
 * Turning notices off hides them, but the pass still sets its marks.
 */
#include "engine/service/follow_up.h"

#include <gmock/gmock.h>

#include "engine/core/order_records.h"
#include "engine/core/triage_records.h"
#include "service_fixture.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FollowUp : public ServiceTest {
 protected:
  // Builds a kept, unhandled client mail awaiting reply, dated age hours before now, so each test
  // sets how long it has waited.
  json::object client(std::chrono::hours age, const char* subject) {
    return {{"accountId", "acc"},
            {"from", json::object{{"name", "Léa Martin"}, {"address", "lea@client.fr"}}},
            {"subject", subject},
            {"date", isoUtc(nowMs() - std::chrono::milliseconds(age).count())},
            {"category", "client"},
            {"needsReply", true},
            {"handled", false},
            {"state", "kept"}};
  }
  void check() { test::runTask(io, checkFollowUps(context)); }
  std::optional<core::TriageRecord> record(const char* id) { return core::records::find(store.db(), id); }
};

TEST_F(FollowUp, ClientWaitingPastTheSettingIsRemindedOnceADay) {
  // With a 24 h threshold, the 25 h and 30 h mails qualify at once and the 23 h one only later.
  // The newsletter and the deleted mail never qualify.
  settings.save(json::object{{"followUpHours", 24}});
  json::object nameless = client(30h, "Facture");
  nameless["from"] = json::object{{"name", ""}, {"address", "paul@client.fr"}};
  json::object other = client(30h, "Newsletter");
  other["category"] = "newsletter";
  // Deleted (all the sender's mail to the trash): in no list, so nothing could mark it handled.
  json::object deleted = client(30h, "Supprimé");
  deleted["state"] = "deleted";
  fill(json::object{{"messages", json::object{{"m1", client(25h, "Devis cuisine")}, {"m2", client(23h, "Question")},
                                              {"m3", nameless}, {"m4", other}, {"m5", deleted}}}});
  check();
  // A notice shows the sender's name, or the address when the name is empty, then the subject.
  EXPECT_THAT(newNotices(), ElementsAre("Client en attente de réponse | Léa Martin : Devis cuisine",
                                        "Client en attente de réponse | paul@client.fr : Facture"));
  EXPECT_TRUE(core::records::find(reopened().db(), "m1")->lastFollowUp);
  // Checks every 10 minutes through the next day: only the second mail comes of age.
  for (int i = 0; i < 6; ++i) {
    wait(FOLLOW_UP_INTERVAL);
    check();
  }
  // Six intervals later the 23 h mail has passed 24 h and is reminded; mails already reminded are
  // not repeated.
  EXPECT_THAT(newNotices(), ElementsAre("Client en attente de réponse | Léa Martin : Question"));
  // This brings the time to about 23 h after the first reminders, so nothing is due again yet.
  wait(22h);
  check();
  EXPECT_THAT(newNotices(), IsEmpty());
  // A day after the first reminder, the two first mails come back; a handled one does not.
  auto handled = record("m3");
  handled->handled = true;
  core::records::update(store.write(), *handled);
  // Now 24 h have passed since the first reminders. The first mail is due again, the third is
  // handled, and the second, reminded an hour later, is not yet due.
  wait(1h);
  check();
  EXPECT_THAT(newNotices(), ElementsAre("Client en attente de réponse | Léa Martin : Devis cuisine"));
}

TEST_F(FollowUp, LateOrderAnnouncedOnceAndMarksSetWithNoticesOff) {
  // Three orders: one shipped now, one already delayed with no order number, and one delivered
  // long ago.
  fill(json::object{{"orders", json::object{
      {"A-1", json::object{{"orderNumber", "A-1"}, {"tracking", "6A12345678901"}, {"status", "shipped"},
                           {"updatedAt", isoNow()}}},
      {"colis-XA1", json::object{{"orderNumber", nullptr}, {"tracking", "XA12345678901"}, {"status", "delayed"}}},
      {"B-2", json::object{{"orderNumber", "B-2"}, {"status", "delivered"}, {"updatedAt", "2020-01-01T00:00:00Z"}}}}}});
  check();
  // The delayed order is announced at once, named by its tracking number since it has no order
  // number. The delivered one is never announced.
  EXPECT_THAT(newNotices(), ElementsAre("Commande en retard | XA12345678901"));
  // More than seven days after its last update, the shipped order counts as late. The second check
  // proves lateNotified stops a repeat.
  wait(std::chrono::hours(7 * 24 + 1));
  check();
  check();
  EXPECT_THAT(newNotices(), ElementsAre("Commande en retard | A-1"));
  EXPECT_EQ(core::orders::find(reopened().db(), "A-1")->at("lateNotified"), true);

  // With both notices off nothing is shown, yet the mail still gets lastFollowUp and the new
  // delayed order gets lateNotified.
  settings.save(json::object{{"notifyFollowUp", false}, {"notifyOrderLate", false}});
  fill(json::object{{"messages", json::object{{"m1", client(48h, "Devis")}}},
                    {"orders", json::object{{"C-3", json::object{{"orderNumber", "C-3"}, {"status", "delayed"}}}}}});
  check();
  EXPECT_THAT(newNotices(), IsEmpty());
  EXPECT_TRUE(record("m1")->lastFollowUp);
  EXPECT_EQ(core::orders::find(store.db(), "C-3")->at("lateNotified"), true);
}

TEST_F(FollowUp, ReplyToAnUnknownMail) {
  // Replying to an id with no record answers 404 with a JSON error.
  http::Response r = call("POST", "/messages/nope/reply", json::object{{"text", "Bonjour"}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"Mail introuvable"})");
}

}  // namespace
}  // namespace bm::service

/*
 * Tests the unsubscribe, preview, cancel and sender routes by calling them through the router for
 * the demo account. Each test checks the JSON answer together with the account's Sent folder, the
 * stored triage records and the blockedSenders setting. The fixture starts the account and sends
 * the newsletter's web host to a loopback listener that never answers, with a 1 s limit per
 * attempt. It imports four records; the two not tied to a moved mail must stay byte-for-byte
 * unchanged. committedStateOf reopens the store from its directory, which shows that a change
 * reached disk and was not only held in memory.
 */
#include "engine/service/unsubscribe_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/time.h"
#include "engine/core/contact_records.h"
#include "engine/core/state_import.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "unit/engine/service/service_routes.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/run_task.h"
#include "support/web_hosts.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

// Fields of a client mail still awaiting a reply in review. Tests rebuild a record from the same
// fields to show it was left untouched.
json::object waitingClient(const std::string& accountId, const std::string& from) {
  return {{"accountId", accountId},
          {"from", json::object{{"name", ""}, {"address", from}}},
          {"category", "client"},
          {"needsReply", true},
          {"state", "review"}};
}

// The mailto request that the preview of mail 6 proposes. Passing it back as "mail" allows that
// mail to be sent; the failure test leaves it out, and nothing goes out.
const json::object PROMO_MAIL{
    {"to", "desabonnement@seo-boost.example"}, {"subject", "unsubscribe"}, {"text", "unsubscribe"}};

// The demo mailbox: mail 4 fails its domain's authentication, mail 5 is from a client and names no
// list, mail 6 is a newsletter whose List-Unsubscribe holds a mailto and a web entry. Its web
// entry leads to a loopback port that takes connections and never answers.
class UnsubscribeRoutes : public ServiceRoutes {
 protected:
  void SetUp() override {
    // listenLoopback fills silentPort with the port it bound. The descriptor is closed in
    // TearDown, or earlier by the failure test.
    silent = test::listenLoopback(silentPort);
    // Routes HTTPS for the newsletter's host to the silent listener, so the web entry connects and
    // then hangs until the attempt limit.
    std::string map = "seo-boost.example:443=127.0.0.1:" + std::to_string(silentPort);
    hosts.emplace(map);
    // The 1s here is the limit quoted back as "délai de 1 s" in the timeout test.
    addUnsubscribeRoutes(router, service, 1s);
    // Triage is switched on before the account starts.
    service.accounts().update("demo", json::object{{"triage", true}});
    test::runTask(io, service.startAccount(service.account("demo")));
    // Keys are account:message-id. "gone" matches no mail in the mailbox, and "autre" reuses mail
    // 6's id on another account, so only a record whose account and id both match a moved mail may
    // change.
    core::importState(
        store.write(),
        json::object{{"messages", json::object{{"demo:<demo-6@demo>", waitingClient("demo", "promo@seo-boost.example")},
                                               {"demo:<gone@demo>", waitingClient("demo", "promo@seo-boost.example")},
                                               {"demo:<demo-5@demo>", waitingClient("demo", "claire.martin@client-exemple.example")},
                                               {"autre:<demo-6@demo>", waitingClient("autre", "promo@seo-boost.example")}}}});
  }
  void TearDown() override {
    // Undoes SetUp: stops the account, drops the host mapping, then closes the listener.
    test::runTask(io, service.stopAccount("demo"));
    hosts.reset();
    ::close(silent);
  }

  json::object answer(const http::Response& r) {
    // A non-200 status prints the body so the route's error shows in the failure.
    EXPECT_EQ(r.status, 200u) << r.body;
    return parseJson(r.body).as_object();
  }
  // The whole record serialized, so a comparison catches a change in any field.
  std::string recordOf(const char* id) { return toJson(core::toJson(*core::records::find(store.db(), id))); }
  // The record `id` as stored from `fields`.
  static std::string stored(const char* id, const json::object& fields) {
    // Built from the same fields as the import, this gives the exact text of a record no route has
    // modified.
    core::TriageRecord r = core::triageRecordFromJson(fields);
    r.id = id;
    return toJson(core::toJson(r));
  }
  std::string stateOf(const char* id) { return core::records::find(store.db(), id)->state; }
  // The record's state as a fresh start reads it.
  std::string committedStateOf(const char* id) {
    // restart and poll run the work already queued on io before the store is reopened from the
    // same directory.
    io.restart();
    io.poll();
    core::Store reopened(io.get_executor(), dir.path());
    return core::records::find(reopened.db(), id)->state;
  }
  std::size_t sentByTheAccount() {
    // Counts mails in the provider's Sent folder, which shows whether an unsubscribe mail actually
    // went out.
    return test::runTask(io, service.provider("demo")->list("Sent", {})).size();
  }

  // -1 marks the listener as already closed.
  int silent = -1;
  unsigned short silentPort = 0;
  // Held in an optional so TearDown can end the mapping at a chosen point with reset.
  std::optional<test::WebHosts> hosts;
};

TEST_F(UnsubscribeRoutes, PreviewShowsWhatEachChoiceReachesBeforeAnythingIsDone) {
  // Previewing mail 6 reports both choices: the list found through List-Unsubscribe and every mail
  // of the sender.
  json::object out = answer(call("/accounts/demo/unsubscribe/preview", json::object{{"uid", 6}}));
  EXPECT_EQ(out.at("address"), "promo@seo-boost.example");
  EXPECT_EQ(out.at("scope"), "list");
  EXPECT_EQ(toJson(out.at("mail")), toJson(PROMO_MAIL));
  const json::object& list = out.at("list").as_object();
  EXPECT_EQ(list.at("by"), "listUnsubscribe");
  EXPECT_EQ(list.at("count"), 1);
  EXPECT_EQ(list.at("latest").as_array().at(0).at("subject"), "Gagnez du trafic : offre exclusive référencement");
  const json::object& sender = out.at("sender").as_object();
  EXPECT_EQ(sender.at("count"), 1);
  EXPECT_EQ(sender.at("cautions"), json::array());
  EXPECT_EQ(sender.at("blocks"), true);
  // Nothing is sent by a preview.
  EXPECT_EQ(sentByTheAccount(), 0u);

  // Mail 5 names no list, so there is no mail to propose and the list falls back to the message
  // itself.
  out = answer(call("/accounts/demo/unsubscribe/preview", json::object{{"uid", 5}}));
  EXPECT_TRUE(out.at("mail").is_null());
  EXPECT_EQ(out.at("list").at("by"), "message");
}

TEST_F(UnsubscribeRoutes, EveryMailOfAnAddressIsNeverTheDefaultAndCautionsSayWhoItMayBe) {
  // Expected caution texts, compared exactly with what the routes return.
  const std::string wrote = "Vous avez déjà écrit à cette adresse.";
  const std::string contact = "Cette adresse a une fiche contact.";
  const std::string forged = "L’authentification du domaine de l’expéditeur échoue : l’adresse est peut-être usurpée.";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int uid;
    std::vector<std::string> cautions;
  };
  const Case cases[] = {
      {"nobody knows it", [] {}, 6, {}},
      {"a contact file", [&] {
         core::Contact known;
         known.address = "promo@seo-boost.example";
         core::contacts::save(store.write(), known);
       }, 6, {contact}},
      {"a mail sent through the engine",
       [&] {
         // The display name and capitals in this address still match promo@seo-boost.example, so
         // the comparison uses the bare address without regard to case.
         core::contacts::appendSent(store.write(), {"demo", "SEO <Promo@Seo-Boost.example>", "Devis", isoNow(), "Bonjour"});
       }, 6, {wrote}},
      {"the From domain fails authentication", [] {}, 4, {forged}},
      {"a mail in the account's sent folder",
       [&] {
         mail::OutgoingMail out;
         out.to = "promo@seo-boost.example";
         out.subject = "Question";
         // A mail sent through the provider lands in Sent, which also counts as having written to
         // the address.
         test::runTask(io, service.provider("demo")->send(out));
       },
       6, {wrote}},
  };
  for (const auto& c : cases) {
    // Clears contacts and sent records before each case, so each case sees only what its own
    // arrange step adds.
    core::contacts::remove(store.write(), "promo@seo-boost.example");
    core::contacts::removeSentOf(store.write(), "demo");
    c.arrange();
    json::object out = answer(call("/accounts/demo/unsubscribe/preview", json::object{{"uid", c.uid}}));
    json::array expected;
    for (const auto& t : c.cautions) expected.push_back(json::string(t));
    EXPECT_EQ(out.at("sender").at("cautions"), expected) << c.what;
    // Whatever the cautions, the default scope stays the list.
    EXPECT_EQ(out.at("scope"), "list") << c.what;
    // sender/count, given the same folder and uid, must give the same cautions as the preview.
    json::object count = answer(call("/accounts/demo/sender/count",
                                     json::object{{"address", out.at("address")}, {"folder", "INBOX"}, {"uid", c.uid}}));
    EXPECT_EQ(count.at("cautions"), expected) << c.what;
    EXPECT_EQ(count.at("count"), 1) << c.what;
  }
  // Without the mail at hand, its authentication is not known.
  json::object count = answer(call("/accounts/demo/sender/count", json::object{{"address", "no-reply@lws-support-clients.example"}}));
  // With no uid, the forged-domain caution cannot appear.
  EXPECT_EQ(count.at("cautions"), json::array());
  EXPECT_EQ(count.at("latest").at(0).at("subject"), "URGENT : votre hébergement LWS sera suspendu sous 24h");
}

TEST_F(UnsubscribeRoutes, SuccessOnTheListTrashesTheListsMailAndBlocksNobody) {
  // deleteAll with the proposed mail: the mailto request is sent, and the mail is trashed.
  json::object out = answer(call("/accounts/demo/unsubscribe",
                                 json::object{{"uid", 6}, {"deleteAll", true}, {"mail", PROMO_MAIL}}));
  EXPECT_EQ(toJson(out),
            R"({"ok":true,"method":"mail","detail":"Demande envoyée à desabonnement@seo-boost.example",)"
            R"("log":["Mail de désinscription envoyé à desabonnement@seo-boost.example"],)"
            R"("address":"promo@seo-boost.example","outcome":"deleted","moved":1,"scope":"list"})");
  EXPECT_EQ(sentByTheAccount(), 1u);
  // Only mail 6's record changes; the other account's copy and the orphan record stay as imported.
  EXPECT_EQ(stateOf("demo:<demo-6@demo>"), "deleted");
  EXPECT_EQ(recordOf("demo:<gone@demo>"), stored("demo:<gone@demo>", waitingClient("demo", "promo@seo-boost.example")));
  EXPECT_EQ(recordOf("autre:<demo-6@demo>"), stored("autre:<demo-6@demo>", waitingClient("autre", "promo@seo-boost.example")));
  // Scope list blocks nobody.
  EXPECT_EQ(toJson(settings.value("blockedSenders")), "[]");
  // The deleted state must also survive a fresh start.
  EXPECT_EQ(committedStateOf("demo:<demo-6@demo>"), "deleted");
}

TEST_F(UnsubscribeRoutes, EveryMailOfTheAddressOnlyWhenChosenAndThenItIsBlocked) {
  // Choosing scope sender also adds the bare address to blockedSenders.
  json::object out = answer(call("/accounts/demo/unsubscribe",
                                 json::object{{"uid", 6}, {"deleteAll", true}, {"scope", "sender"}, {"mail", PROMO_MAIL}}));
  EXPECT_EQ(out.at("outcome"), "deleted");
  EXPECT_EQ(out.at("scope"), "sender");
  EXPECT_EQ(out.at("moved"), 1);
  EXPECT_EQ(toJson(settings.value("blockedSenders")), R"(["promo@seo-boost.example"])");
}

TEST_F(UnsubscribeRoutes, AMailThatWasNotAllowedIsNotSentAndAFailureMovesOnlyTheListToSpam) {
  ::close(silent);  // the web entry's port now refuses connections
  // Set to -1 so TearDown does not close the descriptor a second time.
  silent = -1;
  // No "mail" is given, so the mailto step is refused and the web step is refused by the closed
  // port.
  json::object out = answer(call("/accounts/demo/unsubscribe",
                                 json::object{{"uid", 6}, {"deleteAll", true}, {"scope", "sender"}}));
  EXPECT_EQ(sentByTheAccount(), 0u);
  EXPECT_EQ(out.at("ok"), false);
  EXPECT_EQ(out.at("detail"), "Toutes les méthodes ont échoué");
  EXPECT_EQ(out.at("log").at(0), "Mail : non envoyé, l’envoi n’a pas été confirmé");
  EXPECT_EQ(out.at("outcome"), "spam");
  // After a failure, the scope goes back to list even though sender was asked, and nobody is
  // blocked.
  EXPECT_EQ(out.at("scope"), "list");
  EXPECT_EQ(out.at("moved"), 1);
  EXPECT_EQ(toJson(settings.value("blockedSenders")), "[]");

  // A mail that names no list: only that mail goes to spam, and only its record changes.
  out = answer(call("/accounts/demo/unsubscribe", json::object{{"uid", "5"}, {"folder", ""}, {"deleteAll", true}}));
  EXPECT_EQ(out.at("detail"), "Aucun lien de désinscription trouvé dans ce mail");
  EXPECT_EQ(out.at("outcome"), "spam");
  EXPECT_EQ(out.at("moved"), 1);
  // The only record that changes is mail 5's, which becomes spam, needs no reply and is done.
  json::object marked = waitingClient("demo", "claire.martin@client-exemple.example");
  marked["category"] = "spam";
  marked["needsReply"] = false;
  marked["state"] = "done";
  EXPECT_EQ(recordOf("demo:<demo-5@demo>"), stored("demo:<demo-5@demo>", marked));
  EXPECT_EQ(recordOf("demo:<gone@demo>"), stored("demo:<gone@demo>", waitingClient("demo", "promo@seo-boost.example")));
}

TEST_F(UnsubscribeRoutes, AnAttemptEndsAtItsTimeLimitOrWhenCancelled) {
  // Without the mail, only the web entry is tried. It hangs on the silent port until the 1 s
  // limit, and the mail goes to spam.
  json::object out = answer(call("/accounts/demo/unsubscribe", json::object{{"uid", 6}, {"deleteAll", true}}));
  EXPECT_EQ(out.at("detail"), "Désabonnement interrompu : délai de 1 s dépassé");
  EXPECT_EQ(out.at("outcome"), "spam");
  EXPECT_EQ(out.at("moved"), 1);

  // Back in the inbox, then cancelled while its page hangs: nothing moves.
  auto demo = service.provider("demo");
  // Brings mail 6 back from Spam. The reference locates it by message id, with uid 0.
  test::runTask(io, demo->move({"Spam", 0, "<demo-6@demo>"}, "INBOX"));
  // The move gives the mail a new INBOX uid; 0 means it was not found.
  auto inboxUidOf = [&](const std::string& messageId) -> std::uint32_t {
    for (const auto& m : test::runTask(io, demo->list("INBOX", {})))
      if (m.messageId == messageId) return m.uid;
    return 0;
  };
  const std::uint32_t uid = inboxUidOf("<demo-6@demo>");
  ASSERT_NE(uid, 0u);
  // With no attempt running, cancel answers false.
  EXPECT_EQ(answer(call("/accounts/demo/unsubscribe/cancel", json::object{{"uid", uid}})).at("cancelled"), false);
  bool cancelled = false;
  // Runs on the same io as the call below, retrying cancel every 2 ms, up to 500 times, until an
  // attempt for that uid is in progress.
  boost::asio::co_spawn(io, [&]() -> Task<> {
    for (int i = 0; i < 500 && !cancelled; ++i) {
      http::Request cancel;
      cancel.method = "POST";
      cancel.path = "/accounts/demo/unsubscribe/cancel";
      cancel.body = json::object{{"folder", "INBOX"}, {"uid", uid}};
      http::Response r = co_await router.handle(cancel);
      cancelled = parseJson(r.body).at("cancelled") == true;
      if (!cancelled) co_await sleepFor(2ms);
    }
  }, boost::asio::detached);
  // The cancelled attempt keeps the mail where it was, and its uid is unchanged.
  out = answer(call("/accounts/demo/unsubscribe", json::object{{"uid", uid}, {"deleteAll", true}}));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(out.at("detail"), "Désabonnement annulé");
  EXPECT_EQ(out.at("outcome"), "kept");
  EXPECT_EQ(out.at("moved"), 0);
  EXPECT_EQ(inboxUidOf("<demo-6@demo>"), uid);
}

TEST_F(UnsubscribeRoutes, SenderDeleteTrashesAndMarksOnlyTheMovedMailsRecords) {
  // The display name and capitals are stripped: the answer uses the lowercase bare address.
  json::object out = answer(call("/accounts/demo/sender/delete", json::object{{"address", "Promo <PROMO@Seo-Boost.example>"}}));
  // count 1: only mail 6 is in the mailbox from this address.
  EXPECT_EQ(toJson(out), R"({"address":"promo@seo-boost.example","count":1})");
  EXPECT_EQ(stateOf("demo:<demo-6@demo>"), "deleted");
  EXPECT_EQ(recordOf("demo:<gone@demo>"), stored("demo:<gone@demo>", waitingClient("demo", "promo@seo-boost.example")));
  EXPECT_EQ(recordOf("autre:<demo-6@demo>"), stored("autre:<demo-6@demo>", waitingClient("autre", "promo@seo-boost.example")));
  EXPECT_EQ(committedStateOf("demo:<demo-6@demo>"), "deleted");
}

TEST_F(UnsubscribeRoutes, Refusals) {
  struct Case {
    std::string path;
    json::object body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"/accounts/demo/sender/count", {{"address", "pas une adresse"}}, 400, "Adresse invalide"},
      {"/accounts/demo/sender/count", {{"address", "a@b.test"}, {"uid", 0}}, 400, "uid invalide"},
      {"/accounts/demo/sender/delete", {}, 400, "Adresse invalide"},
      {"/accounts/nul/sender/count", {{"address", "a@b.test"}}, 404, "Compte indisponible"},
      {"/accounts/demo/unsubscribe", {{"uid", 0}}, 400, "uid invalide"},
      {"/accounts/demo/unsubscribe", {{"uid", "1.5"}}, 400, "uid invalide"},
      {"/accounts/nul/unsubscribe", {{"uid", 6}}, 404, "Compte indisponible"},
      {"/accounts/demo/unsubscribe/preview", {{"uid", -1}}, 400, "uid invalide"},
      {"/accounts/demo/unsubscribe/cancel", {}, 400, "uid invalide"},
  };
  for (const auto& c : cases) {
    http::Response r = call(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << toJson(c.body);
    EXPECT_EQ(parseJson(r.body).at("error"), json::value(c.error)) << c.path << " " << toJson(c.body);
  }
}

}  // namespace
}  // namespace bm::service

// Unsubscribing and clearing out senders with the engine (built with the web host map of the
// tests), a real Dovecot account, the SMTP sink and a list server on loopback reached as
// http://liste.test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "support/dovecot.h"
#include "support/engine_process.h"
#include "support/fake_http_server.h"

namespace bm::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Serialises a JSON object into a request body.
std::string body(const json::object& o) { return json::serialize(o); }

// listHeaders is inserted as given, so it must be whole CRLF-terminated header lines or empty.
std::string newsletter(const std::string& from, const std::string& id, const std::string& subject,
                       const std::string& listHeaders) {
  return "From: Lettre <" + from + ">\r\nTo: jeanne@brindlemark.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         ">\r\nDate: Tue, 4 Mar 2025 09:00:00 +0100\r\n" + listHeaders +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLes nouvelles du mois.\r\n";
}

// Each test gets a sink, Dovecot, a fake list web server and an engine holding one connected
// account, built from tests/engine_web_hosts with both host maps.
class UnsubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dovecot::Options options;
    options.relayPort = sink.port();
    dovecot = std::make_unique<Dovecot>(options);
    // Only the two explicitly given servers are mapped, since the account below is added with its
    // servers named.
    std::string mailHosts = "imap.brindlemark.test:993=127.0.0.1:" + std::to_string(dovecot->imapsPort()) +
                            ";smtp.brindlemark.test:465=127.0.0.1:" + std::to_string(dovecot->submissionsPort());
    std::string webHosts = "liste.test:80=127.0.0.1:" + std::to_string(list.port());
    engine = std::make_unique<EngineProcess>(
        std::map<std::string, std::string>{
            {"BM_TEST_MAIL_HOSTS", mailHosts}, {"BM_TEST_WEB_HOSTS", webHosts}, {"SSL_CERT_FILE", dovecot->caFile()}},
        "", "tests/engine_web_hosts");
    auto added = engine->send(
        "POST", "/api/mail/accounts",
        body({{"address", dovecot->user()},
              {"password", dovecot->password()},
              {"imap", json::object{{"host", "imap.brindlemark.test"}, {"port", 993}, {"secure", true}}},
              {"smtp", json::object{{"host", "smtp.brindlemark.test"}, {"port", 465}, {"secure", true}}}}));
    ASSERT_EQ(added.status, 200) << added.body;
    id = std::string(parsed(added).as_object().at("id").as_string());
    bool connected = false;
    // Polls up to 200 times at 50 ms until the new account reports connected; every test relies on
    // a live IMAP connection.
    for (int i = 0; i < 200 && !connected; ++i) {
      json::value accounts = parsed(engine->get("/api/mail/accounts"));
      for (const auto& a : accounts.as_array())
        if (a.as_object().at("id") == json::value(id))
          connected = a.as_object().at("status").as_object().at("connected") == true;
      if (!connected) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(connected);
  }
  void TearDown() override {
    if (HasFailure() && engine) std::cerr << engine->process().out() << engine->process().err() << dovecot->log();
  }

  // Subjects of a folder's mails, newest first.
  std::vector<std::string> subjects(const std::string& folder) {
    std::vector<std::string> out;
    // The folder name goes into the query string as given, so it must already be URL-safe.
    json::value list = parsed(engine->get("/api/mail/accounts/" + id + "/messages?folder=" + folder));
    for (const auto& m : list.as_array())
      out.emplace_back(m.as_object().at("subject").as_string());
    return out;
  }
  // Looks up the uid of the INBOX mail with this subject. If there is none, it records a non-fatal
  // failure and returns null.
  json::value uidOf(const std::string& subject) {
    json::value list = parsed(engine->get("/api/mail/accounts/" + id + "/messages?folder=INBOX"));
    for (const auto& m : list.as_array())
      if (m.as_object().at("subject") == json::value(subject)) return m.as_object().at("uid");
    ADD_FAILURE() << "no mail " << subject;
    return nullptr;
  }
  // Reads the blocked-sender list from the engine's mail configuration values.
  json::value blocked() { return parsed(engine->get("/api/mail/config")).at("values").at("blockedSenders"); }
  // The triage record of the mail with this subject, once it has one that is no longer pending.
  json::object settledRecord(const std::string& subject) {
    // Polls up to 200 times at 50 ms. If no settled record appears, it records a failure and
    // returns an empty object.
    for (int i = 0; i < 200; ++i) {
      json::value records = parsed(engine->get("/api/mail/messages"));
      for (const auto& r : records.as_array())
        if (r.as_object().at("subject") == json::value(subject) && r.as_object().at("state") != "pending")
          return r.as_object();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no settled record for " << subject;
    return {};
  }
  json::object post(const std::string& route, const json::object& o) {
    // POSTs to an account route, expects 200 and returns the parsed reply object.
    auto reply = engine->send("POST", "/api/mail/accounts/" + id + route, body(o));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply).as_object();
  }

  SmtpSink sink;
  // Answers every path with text/html, 200 by default; /vers-prive redirects to a private address,
  // and /lent streams slowly.
  FakeHttpServer list{[](const FakeRequest& r) {
    FakeReply reply;
    reply.contentType = "text/html";
    if (r.target == "/vers-prive") {
      reply.status = 302;
      reply.headers = {{"Location", "http://10.0.0.1/admin"}};
    }
    if (r.target == "/lent") {
      // An answer that takes longer than anyone waits.
      reply.chunks = std::vector<std::string>(60, "x");
      reply.gap = 500ms;
    }
    return reply;
  }};
  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<EngineProcess> engine;
  std::string id;
};

TEST_F(UnsubscribeTest, OneClickThenEverythingFromTheChosenSenderGoesToTheTrash) {
  // One header offers both a mailto and an HTTP link, and List-Unsubscribe-Post marks the HTTP one
  // as one-click; the checks below expect a POST to it and no mail.
  const std::string oneClick = "List-Unsubscribe: <mailto:stop@liste.test>,\r\n <http://liste.test/u?id=42>\r\n"
                               "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  // Two mails from the list address, only the first with unsubscribe headers, and one from another
  // sender that must stay.
  dovecot->deliver({newsletter("news@liste.test", "n1@liste.test", "Lettre 1", oneClick),
                    newsletter("news@liste.test", "n2@liste.test", "Lettre 2", ""),
                    newsletter("client@example.org", "c1@example.org", "Devis", "")});
  // The sender count matches the address regardless of case: the mixed-case address finds both
  // newsletters.
  EXPECT_EQ(post("/sender/count", {{"address", "News@Liste.test"}}).at("count"), 2);

  // With sender scope and deleteAll, every mail from the address goes to Trash, including Lettre
  // 2, which has no unsubscribe header.
  json::object out = post("/unsubscribe", {{"folder", "INBOX"}, {"uid", uidOf("Lettre 1")}, {"deleteAll", true}, {"scope", "sender"}});
  EXPECT_EQ(out.at("ok"), true);
  EXPECT_EQ(out.at("method"), "un clic");
  EXPECT_EQ(out.at("log"), (json::array{"Un clic (RFC 8058) : HTTP 200"}));
  EXPECT_EQ(out.at("address"), "news@liste.test");
  EXPECT_EQ(out.at("outcome"), "deleted");
  EXPECT_EQ(out.at("moved"), 2);
  // The list server saw exactly one request: the one-click POST with the form-encoded body.
  auto seen = list.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/u?id=42");
  EXPECT_EQ(seen[0].body, "List-Unsubscribe=One-Click");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(subjects("INBOX"), std::vector<std::string>{"Devis"});
  EXPECT_THAT(subjects("Trash"), ::testing::UnorderedElementsAre("Lettre 1", "Lettre 2"));
  EXPECT_EQ(post("/sender/count", {{"address", "news@liste.test"}}).at("count"), 0);
  // The lower-cased address is added to the blocked senders.
  EXPECT_EQ(blocked(), json::array{"news@liste.test"});

  // A display-name address is reduced to the bare address, and the reply counts the one mail
  // deleted.
  EXPECT_EQ(toJson(post("/sender/delete", {{"address", "Client <client@example.org>"}})),
            R"({"address":"client@example.org","count":1})");
  EXPECT_TRUE(subjects("INBOX").empty());
}

TEST_F(UnsubscribeTest, MailtoReachesOnlyTheListsAddress) {
  dovecot->deliver(newsletter(
      "info@autre.test", "a1@autre.test", "Promo",
      "List-Unsubscribe: <mailto:stop@autre.test?subject=STOP%0D%0ABcc:%20victime@ailleurs.test&bcc=victime@ailleurs.test>\r\n"));
  json::object preview = post("/unsubscribe/preview", {{"uid", uidOf("Promo")}});
  // In the previewed mail the CR and LF became spaces, so the subject cannot start a new header,
  // and the bcc parameter is dropped; nothing is sent yet.
  EXPECT_EQ(toJson(preview.at("mail")), R"({"to":"stop@autre.test","subject":"STOP  Bcc: victime@ailleurs.test","text":"unsubscribe"})");
  EXPECT_EQ(sink.messages().size(), 0u);
  // Sends the previewed mail; without deleteAll the original stays, giving outcome kept.
  json::object out = post("/unsubscribe", {{"uid", uidOf("Promo")}, {"mail", preview.at("mail")}});
  EXPECT_EQ(out.at("method"), "mail");
  EXPECT_EQ(out.at("outcome"), "kept");
  EXPECT_EQ(out.at("log"), (json::array{"Mail : champs ignorés (bcc)", "Mail de désinscription envoyé à stop@autre.test"}));
  ASSERT_TRUE(sink.waitFor(1));
  std::string mail = sink.messages().at(0);
  // Returns the whole header line with this name, from after the newline before it up to the next
  // CR or LF, or "(absent)".
  auto line = [&](const std::string& name) {
    auto at = mail.find("\n" + name + ": ");
    if (at == std::string::npos) return std::string("(absent)");
    auto end = mail.find_first_of("\r\n", at + 1);
    return mail.substr(at + 1, end - at - 1);
  };
  // The only envelope recipient is the list's address, and no Bcc header was written.
  EXPECT_EQ(line("X-RcptTo"), "X-RcptTo: stop@autre.test");
  EXPECT_EQ(line("Bcc"), "(absent)");
  EXPECT_THAT(line("Subject"), ::testing::StartsWith("Subject: STOP"));
  EXPECT_EQ(subjects("INBOX"), std::vector<std::string>{"Promo"});
}

TEST_F(UnsubscribeTest, RedirectToAPrivateAddressEndsInSpam) {
  dovecot->deliver(newsletter("pub@liste.test", "p1@liste.test", "Pub", "List-Unsubscribe: <http://liste.test/vers-prive>\r\n"));
  // With deleteAll, a failed unsubscribe moves the mail to Junk, not Trash.
  json::object out = post("/unsubscribe", {{"uid", uidOf("Pub")}, {"deleteAll", true}});
  EXPECT_EQ(out.at("ok"), false);
  EXPECT_EQ(out.at("detail"), "Toutes les méthodes ont échoué");
  EXPECT_EQ(out.at("log"), (json::array{"Page liste.test : Adresse non publique refusée"}));
  EXPECT_EQ(out.at("outcome"), "spam");
  EXPECT_EQ(out.at("moved"), 1);
  EXPECT_EQ(subjects("Junk"), std::vector<std::string>{"Pub"});
}

// Anyone can write a supplier's address into a From header. A fake newsletter "from" it must not
// move or block a single mail of the real supplier, whether it can be unsubscribed from or not.
TEST_F(UnsubscribeTest, AForgedNewsletterLeavesTheRealSenderAlone) {
  ASSERT_EQ(engine->send("PUT", "/api/mail/config", R"({"localEnabled":false})").status, 200);
  const std::string supplier = "Fournisseur <factures@fournisseur.test>";
  const std::string forgedAuth = "Authentication-Results: mx.brindlemark.test; dmarc=fail header.from=fournisseur.test\r\n";
  // A mail already sent to the supplier, filed in Sent, gives rise to the "already written to this
  // address" caution.
  dovecot->deliver({"From: jeanne@brindlemark.test\r\nTo: factures@fournisseur.test\r\nSubject: Commande de cartouches\r\n"
                    "Message-ID: <envoi1@brindlemark.test>\r\n\r\nBonjour\r\n"},
                   "Sent");
  // Three real invoices and two forged mails using the supplier address. Both forged ones carry a
  // failed DMARC result; only the first also has a List-Id and a one-click link.
  dovecot->deliver({newsletter("factures@fournisseur.test", "f1@fournisseur.test", "Facture 1", ""),
                    newsletter("factures@fournisseur.test", "f2@fournisseur.test", "Facture 2", ""),
                    newsletter("factures@fournisseur.test", "f3@fournisseur.test", "Facture 3", ""),
                    newsletter("factures@fournisseur.test", "faux1@arnaque.test", "Promo exceptionnelle",
                               forgedAuth + "List-Id: Promos <promo.arnaque.test>\r\n"
                                            "List-Unsubscribe: <http://liste.test/u?id=7>\r\n"
                                            "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
                    newsletter("factures@fournisseur.test", "faux2@arnaque.test", "Dernière chance", forgedAuth)});
  // Waits until each of the five mails has a settled triage record before any unsubscribe runs.
  for (const char* subject : {"Facture 1", "Facture 2", "Facture 3", "Promo exceptionnelle", "Dernière chance"})
    settledRecord(subject);

  // What the dialog shows: the list's own mail by default; every mail of the address is offered
  // with its count, its latest subjects and why it is not the default.
  json::object preview = post("/unsubscribe/preview", {{"uid", uidOf("Promo exceptionnelle")}});
  // The default scope is the list, matched by List-Id, which covers only the one forged mail,
  // while the sender scope would cover all five.
  EXPECT_EQ(preview.at("scope"), "list");
  EXPECT_EQ(preview.at("list").at("by"), "listId");
  EXPECT_EQ(preview.at("list").at("count"), 1);
  EXPECT_EQ(preview.at("sender").at("count"), 5);
  EXPECT_EQ(preview.at("sender").at("cautions"),
            (json::array{"Vous avez déjà écrit à cette adresse.",
                         "L’authentification du domaine de l’expéditeur échoue : l’adresse est peut-être usurpée."}));
  std::vector<std::string> latest;
  for (const auto& m : preview.at("sender").at("latest").as_array()) latest.emplace_back(m.at("subject").as_string());
  EXPECT_THAT(latest, ::testing::UnorderedElementsAre("Facture 1", "Facture 2", "Facture 3", "Promo exceptionnelle",
                                                      "Dernière chance"));

  json::object out = post("/unsubscribe", {{"uid", uidOf("Promo exceptionnelle")}, {"deleteAll", true},
                                           {"scope", preview.at("scope")}});
  EXPECT_EQ(out.at("method"), "un clic");
  EXPECT_EQ(out.at("outcome"), "deleted");
  EXPECT_EQ(out.at("scope"), "list");
  EXPECT_EQ(out.at("moved"), 1);

  // No way to unsubscribe: the failure sends that one mail to spam, nothing else.
  out = post("/unsubscribe", {{"uid", uidOf("Dernière chance")}, {"deleteAll", true}});
  EXPECT_EQ(out.at("detail"), "Aucun lien de désinscription trouvé dans ce mail");
  EXPECT_EQ(out.at("outcome"), "spam");
  EXPECT_EQ(out.at("moved"), 1);

  EXPECT_THAT(subjects("INBOX"), ::testing::UnorderedElementsAre("Facture 1", "Facture 2", "Facture 3"));
  EXPECT_EQ(subjects("Trash"), std::vector<std::string>{"Promo exceptionnelle"});
  EXPECT_EQ(subjects("Junk"), std::vector<std::string>{"Dernière chance"});
  // Nothing was added to the blocked senders, so the supplier's later mail is not blocked.
  EXPECT_EQ(blocked(), json::array());
  // The triage records of the real invoices were neither marked deleted nor moved to spam.
  for (const char* subject : {"Facture 1", "Facture 2", "Facture 3"}) {
    json::object r = settledRecord(subject);
    EXPECT_NE(r.at("state"), "deleted") << subject;
    EXPECT_NE(r.at("category"), "spam") << subject;
  }

  // The supplier's next real invoice is sorted like any other mail.
  dovecot->deliver(newsletter("factures@fournisseur.test", "f4@fournisseur.test", "Facture 4", ""));
  // The next real invoice is checked the same way once its record settles.
  json::object next = settledRecord("Facture 4");
  EXPECT_NE(next.at("category"), "spam");
  EXPECT_NE(next.at("state"), "deleted");
  EXPECT_THAT(subjects("INBOX"), ::testing::UnorderedElementsAre("Facture 1", "Facture 2", "Facture 3", "Facture 4"));
}

TEST_F(UnsubscribeTest, CancelEndsAnAttemptAndMovesNothing) {
  dovecot->deliver(newsletter("lente@liste.test", "l1@liste.test", "Lente",
                              "List-Unsubscribe: <http://liste.test/lent>\r\n"
                              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"));
  json::value uid = uidOf("Lente");
  json::object answer;
  // The attempt runs on its own thread, because /lent keeps the request open for about 30 s.
  std::thread attempt([&] {
    auto reply = engine->send("POST", "/api/mail/accounts/" + id + "/unsubscribe", body({{"uid", uid}, {"deleteAll", true}}));
    answer = parsed(reply).as_object();
  });
  bool cancelled = false;
  // Cancel is retried every 50 ms until the engine reports it cancelled an attempt, since the
  // attempt may not have started yet.
  for (int i = 0; i < 200 && !cancelled; ++i) {
    cancelled = post("/unsubscribe/cancel", {{"uid", uid}}).at("cancelled") == true;
    if (!cancelled) std::this_thread::sleep_for(50ms);
  }
  // Joined before answer is read, since the thread writes it.
  attempt.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(answer.at("detail"), "Désabonnement annulé");
  EXPECT_EQ(answer.at("outcome"), "kept");
  EXPECT_EQ(answer.at("moved"), 0);
  EXPECT_EQ(subjects("INBOX"), std::vector<std::string>{"Lente"});
}

}  // namespace
}  // namespace bm::test

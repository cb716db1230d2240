// Server discovery and the mail client routes of the real engine against a real Dovecot account.
#include <gtest/gtest.h>

#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "support/dovecot.h"
#include "support/engine_process.h"

namespace bm::test {
namespace {

using namespace std::chrono_literals;


// Fixture giving each test its own SMTP sink, a Dovecot instance that relays outgoing mail to that
// sink, and a port with no listener; the engine is started per test through startEngine, so its
// host map can point at these ports.
class MailRoutesTest : public ::testing::Test {
 protected:
  // The sink is built before Dovecot because its port becomes Dovecot's relay target; closedPort
  // is taken from freePort and nothing listens on it, so any host mapped to it yields a connection
  // refusal.
  void SetUp() override {
    Dovecot::Options options;
    options.relayPort = sink.port();
    dovecot = std::make_unique<Dovecot>(options);
    closedPort = freePort();
  }
  void TearDown() override {
    // On failure, dumps the engine's stdout and stderr and the Dovecot log; engine is checked
    // first because a test may fail before startEngine ran.
    if (HasFailure() && engine) std::cerr << engine->process().out() << engine->process().err() << dovecot->log();
  }

  // The three guesses for brindlemark.test: mail. refuses connections, imap. is the Dovecot, the
  // bare domain refuses too; smtp. is the Dovecot's submission service.
  void startEngine() {
    auto map = [](const std::string& host, unsigned short port, unsigned short to) {
      return host + ":" + std::to_string(port) + "=127.0.0.1:" + std::to_string(to) + ";";
    };
    // Ports 994 on the IMAP host and 466 on the SMTP host are also mapped to the closed port, so
    // the manual-server cases get a connection refusal on them.
    std::string hosts = map("mail.brindlemark.test", 993, closedPort) + map("imap.brindlemark.test", 993, dovecot->imapsPort()) +
                        map("brindlemark.test", 993, closedPort) + map("smtp.brindlemark.test", 465, dovecot->submissionsPort()) +
                        map("imap.brindlemark.test", 994, closedPort) + map("smtp.brindlemark.test", 466, closedPort);
    // SSL_CERT_FILE points the engine's TLS verification at the Dovecot CA, so the implicit-TLS
    // ports 993 and 465 can be verified.
    engine = std::make_unique<EngineProcess>(
        std::map<std::string, std::string>{{"BM_TEST_MAIL_HOSTS", hosts}, {"SSL_CERT_FILE", dovecot->caFile()}});
  }

  // Serialises a JSON object into a request body.
  std::string body(const json::object& o) { return json::serialize(o); }

  // Declared before dovecot, so it is constructed before it and destroyed after it, outliving the
  // server that relays to it.
  SmtpSink sink;
  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<EngineProcess> engine;
  // Filled in SetUp; stays 0 until then.
  unsigned short closedPort = 0;
};

TEST_F(MailRoutesTest, DiscoverTriesTheThreeGuessesInOrder) {
  startEngine();
  // The address has spaces and capitals, and the password is wrong. The first and third guesses
  // refuse the connection, and the second reaches Dovecot but fails the login. The reply is still
  // 200, with ok false and one error per guess.
  auto wrong = engine->send("POST", "/api/mail/accounts/discover",
                            body({{"address", " Jeanne@Brindlemark.test "}, {"password", "mauvais"}}));
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  auto failure = parsed(wrong).as_object();
  EXPECT_EQ(failure.at("ok"), false);
  EXPECT_EQ(failure.at("gmail"), false);
  // The order of the errors shows the guesses run mail., imap., then the bare domain, each failure
  // labelled with its host and its kind.
  EXPECT_EQ(failure.at("errors"), (json::array{"mail.brindlemark.test : connexion refusée",
                                               "imap.brindlemark.test : identifiants refusés",
                                               "brindlemark.test : connexion refusée"}));

  // With the real credentials the imap. guess logs in, and the SMTP settings come from the smtp.
  // host on 465 with implicit TLS.
  auto right = engine->send("POST", "/api/mail/accounts/discover",
                            body({{"address", dovecot->user()}, {"password", dovecot->password()}}));
  ASSERT_EQ(right.status, 200) << right.body;
  auto found = parsed(right).as_object();
  EXPECT_EQ(found.at("ok"), true);
  EXPECT_EQ(found.at("provider"), "imap.brindlemark.test");
  EXPECT_EQ(found.at("imap"), (json::object{{"host", "imap.brindlemark.test"}, {"port", 993}, {"secure", true}}));
  EXPECT_EQ(found.at("smtp"), (json::object{{"host", "smtp.brindlemark.test"}, {"port", 465}, {"secure", true}}));

  // Without a password the request is rejected with 400 rather than tried.
  auto missing = engine->send("POST", "/api/mail/accounts/discover", body({{"address", dovecot->user()}}));
  EXPECT_EQ(missing.status, 400);
}

TEST_F(MailRoutesTest, AddingRefusedWhenNoGuessLogsIn) {
  startEngine();
  // When every discovery guess fails, adding the account returns 400, with the guess errors joined
  // by " | " after the "Connexion impossible : " prefix.
  auto reply = engine->send("POST", "/api/mail/accounts", body({{"address", dovecot->user()}, {"password", "mauvais"}}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(parsed(reply).as_object().at("error"),
            "Connexion impossible : mail.brindlemark.test : connexion refusée | imap.brindlemark.test : identifiants "
            "refusés | brindlemark.test : connexion refusée");
}

// Servers given by hand are tried (connect and log in) before anything is saved; a failure says
// which server refused and why, and the demo account stays.
TEST_F(MailRoutesTest, ManualServersAreTriedBeforeAnythingIsSaved) {
  startEngine();
  // Builds an add-account body with explicit IMAP and SMTP servers on the test host names; only
  // the ports and the password vary.
  auto manual = [&](int imapPort, int smtpPort, const std::string& password) {
    return body({{"address", dovecot->user()}, {"password", password},
                 {"imap", json::object{{"host", "imap.brindlemark.test"}, {"port", imapPort}, {"secure", true}}},
                 {"smtp", json::object{{"host", "smtp.brindlemark.test"}, {"port", smtpPort}, {"secure", true}}}});
  };
  // Every case must fail. Ports 994 and 466 are mapped to the closed port, and the wrong password
  // fails both logins, so both refusals are listed, with SMTP ones tagged "(SMTP)".
  struct Case {
    int imapPort, smtpPort;
    bool rightPassword;
    const char* error;
  } cases[] = {
      {994, 465, true, "Connexion impossible : imap.brindlemark.test : connexion refusée"},
      {993, 466, true, "Connexion impossible : smtp.brindlemark.test (SMTP) : connexion refusée"},
      {993, 465, false,
       "Connexion impossible : imap.brindlemark.test : identifiants refusés | smtp.brindlemark.test (SMTP) : "
       "identifiants refusés"},
  };
  // Reads the ids of the configured accounts; until an add succeeds the only one is demo.
  auto accountIds = [&] {
    std::vector<std::string> ids;
    const json::value accounts = parsed(engine->get("/api/mail/accounts"));
    for (const auto& a : accounts.as_array()) ids.emplace_back(a.as_object().at("id").as_string());
    return ids;
  };
  for (const auto& c : cases) {
    auto reply = engine->send("POST", "/api/mail/accounts",
                              manual(c.imapPort, c.smtpPort, c.rightPassword ? dovecot->password() : "mauvais"));
    EXPECT_EQ(reply.status, 400) << c.imapPort << " " << c.smtpPort;
    EXPECT_EQ(parsed(reply).as_object().at("error"), c.error);
    // After each rejected attempt the list is still just demo, so nothing was saved.
    EXPECT_EQ(accountIds(), std::vector<std::string>{"demo"});
  }
  // With working ports and the right password the add succeeds, and the new account becomes the
  // only one in the list.
  auto added = engine->send("POST", "/api/mail/accounts", manual(993, 465, dovecot->password()));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(accountIds(), std::vector<std::string>{std::string(parsed(added).as_object().at("id").as_string())});
}

TEST_F(MailRoutesTest, MailClientRoutesOnARealAccount) {
  startEngine();
  // Added through discovery, since no servers are given, and with a label; the reply carries the
  // discovered IMAP host.
  auto added = engine->send("POST", "/api/mail/accounts",
                            body({{"address", dovecot->user()}, {"password", dovecot->password()}, {"label", "Atelier"}}));
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id(parsed(added).as_object().at("id").as_string());
  EXPECT_EQ(parsed(added).as_object().at("imap").as_object().at("host"), "imap.brindlemark.test");

  // The account comes up connected.
  bool connected = false;
  // Polls up to 200 times at 50 ms, about 10 s, until this account's status reports connected.
  for (int i = 0; i < 200 && !connected; ++i) {
    auto accounts = parsed(engine->get("/api/mail/accounts")).as_array();
    for (const auto& a : accounts)
      if (a.as_object().at("id") == json::value(id)) connected = a.as_object().at("status").as_object().at("connected") == true;
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected);

  std::string pdf = "%PDF-1.4 facture";
  // A multipart mail with a text part and a base64 PDF part, so the listing must report
  // hasAttachments and the attachment route must return the decoded bytes.
  dovecot->deliver(
      "From: Client <client@example.org>\r\nTo: jeanne@brindlemark.test\r\nSubject: Facture\r\n"
      "Message-ID: <facture-1@example.org>\r\nDate: Tue, 4 Mar 2025 09:00:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Voici la facture.\r\n--b\r\nContent-Type: application/pdf; name=\"facture.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"facture.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64Encode(pdf) + "\r\n--b--\r\n");

  auto folders = parsed(engine->get("/api/mail/accounts/" + id + "/folders")).as_array();
  ASSERT_FALSE(folders.empty());
  // The inbox is expected first in the folder list, with role inbox.
  EXPECT_EQ(folders[0].as_object().at("role"), "inbox");

  auto list = parsed(engine->get("/api/mail/accounts/" + id + "/messages?folder=INBOX")).as_array();
  ASSERT_EQ(list.size(), 1u);
  json::object summary = list[0].as_object();
  EXPECT_EQ(summary.at("subject"), "Facture");
  EXPECT_EQ(summary.at("hasAttachments"), true);
  EXPECT_EQ(summary.at("accountId"), json::value(id));
  // The uid is turned into a decimal string for the query strings of the message and attachment
  // routes.
  auto uid = std::to_string(summary.at("uid").as_int64());

  auto message = engine->get("/api/mail/accounts/" + id + "/message?folder=INBOX&uid=" + uid);
  ASSERT_EQ(message.status, 200) << message.body;
  auto full = parsed(message).as_object();
  EXPECT_NE(std::string(full.at("text").as_string()).find("Voici la facture."), std::string::npos);
  ASSERT_EQ(full.at("attachments").as_array().size(), 1u);
  // index=0 selects the only attachment; the body must equal the original pdf string, so the
  // base64 was decoded.
  auto attachment = engine->get("/api/mail/accounts/" + id + "/attachment?folder=INBOX&uid=" + uid + "&index=0");
  EXPECT_EQ(attachment.status, 200);
  EXPECT_EQ(attachment.body, pdf);
  // A uid with no message gives status 500.
  EXPECT_EQ(engine->get("/api/mail/accounts/" + id + "/message?folder=INBOX&uid=999").status, 500);

  // The uid is passed as the JSON value taken from the summary; on true sets the flagged flag.
  auto flag = engine->send("POST", "/api/mail/accounts/" + id + "/flag",
                           body({{"folder", "INBOX"}, {"uid", summary.at("uid")}, {"flag", "flagged"}, {"on", true}}));
  EXPECT_EQ(flag.status, 200) << flag.body;
  // No folder parameter here; the checks expect the INBOX message to be listed first.
  list = parsed(engine->get("/api/mail/accounts/" + id + "/messages")).as_array();
  EXPECT_EQ(list.at(0).as_object().at("flagged"), true);
  EXPECT_EQ(list.at(0).as_object().at("seen"), true);  // read above

  // Moves into the nested folder Clients/2025, sending the Message-ID along with the uid.
  auto moved = engine->send("POST", "/api/mail/accounts/" + id + "/move",
                            body({{"folder", "INBOX"}, {"uid", summary.at("uid")}, {"messageId", "<facture-1@example.org>"},
                                  {"target", "Clients/2025"}}));
  EXPECT_EQ(moved.status, 200) << moved.body;
  // The slash of the folder name is percent-encoded as %2F in the query string.
  auto archived = parsed(engine->get("/api/mail/accounts/" + id + "/messages?folder=Clients%2F2025")).as_array();
  ASSERT_EQ(archived.size(), 1u);
  // Deleting from the archive folder must leave the message in Trash, checked by the count there.
  auto deleted = engine->send("POST", "/api/mail/accounts/" + id + "/delete",
                              body({{"folder", "Clients/2025"}, {"uid", archived[0].as_object().at("uid")},
                                    {"messageId", "<facture-1@example.org>"}}));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(parsed(engine->get("/api/mail/accounts/" + id + "/messages?folder=Trash")).as_array().size(), 1u);

  // The sink count is taken before sending, so waitFor waits for exactly one new delivery, relayed
  // by Dovecot to the sink.
  size_t before = sink.messages().size();
  auto sent = engine->send("POST", "/api/mail/send",
                           body({{"accountId", id}, {"to", "paul@example.org"}, {"subject", "Devis"}, {"text", "Ci-joint."}}));
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(sink.waitFor(before + 1));
  // A copy of the sent mail is expected in Sent.
  EXPECT_EQ(parsed(engine->get("/api/mail/accounts/" + id + "/messages?folder=Sent")).as_array().size(), 1u);

  // Saving a draft must return the uid it was stored under, as an integer.
  auto draft = engine->send("POST", "/api/mail/drafts",
                            body({{"accountId", id}, {"to", "paul@example.org"}, {"subject", "Brouillon"}, {"text", "..."}}));
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_TRUE(parsed(draft).as_object().at("uid").is_int64());
}

}  // namespace
}  // namespace bm::test

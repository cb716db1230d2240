// The reply route and the order picture search of a mail service on a real Dovecot account,
// replies going out through an SMTP sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "engine/core/contact_records.h"
#include "engine/core/log.h"
#include "engine/core/order_records.h"
#include "engine/core/state_import.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets an SMTP sink, a Dovecot server, and a MailService over a fresh store in a
// temporary directory, with one account added and connected by SetUp.
class ServiceOnDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", dovecot.caFile().c_str(), 1);
    // Triage is off; IMAP goes over TLS to Dovecot and SMTP goes in plain text to the sink.
    json::object input{{"address", dovecot.user()},
                       {"password", dovecot.password()},
                       {"triage", false},
                       {"imap", json::object{{"host", "localhost"}, {"port", dovecot.imapsPort()}, {"secure", true}}},
                       {"smtp", json::object{{"host", "127.0.0.1"}, {"port", sink.port()}, {"secure", false}}}};
    accountId = service.accounts().add(input).id;
    test::runTask(io, service.startAccount(*service.accounts().get(accountId)));
    // Runs the io_context for up to 20 s until the account is running and reports itself
    // connected.
    ASSERT_TRUE(test::runUntil(
        io, [&] { return service.running(accountId) && service.running(accountId)->status().connected; }, 20s))
        << dovecot.log();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << dovecot.log();
    // After stopAccount the io_context has stopped, so restart is needed before running it another
    // second to finish the handlers still queued.
    test::runTask(io, service.stopAccount(accountId));
    io.restart();
    io.run_for(1s);
  }

  // Builds a request and runs the router's handler to completion on io, as the HTTP server would.
  http::Response call(const std::string& method, const std::string& path, json::value body = json::object()) {
    http::Request request;
    request.method = method;
    request.path = path;
    request.body = std::move(body);
    return test::runTask(io, router.handle(request));
  }
  void fill(const json::object& state) { core::importState(store.write(), state); }
  core::TriageRecord record(const std::string& id) { return *core::records::find(store.db(), id); }

  // Members are built in declaration order and settings, store, context, service and router each
  // use those above them, so their order must stay as it is.
  test::SmtpSink sink;
  test::Dovecot dovecot;
  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), KEY, settings, store};
  MailService service{context};
  http::Router router = service.router();
  std::string accountId;
};

TEST_F(ServiceOnDovecot, ReplyIsThreadedSentFiledAndMarksTheRecord) {
  std::string id = accountId + ":<devis-7@menuiserie-roux.fr>";
  fill(json::object{{"messages", json::object{{id, json::object{
                                                        {"accountId", accountId},
                                                        {"messageId", "<devis-7@menuiserie-roux.fr>"},
                                                        {"references", json::array{"<devis-1@menuiserie-roux.fr>", ""}},
                                                        {"from", json::object{{"name", "Paul Roux"},
                                                                              {"address", "paul@menuiserie-roux.fr"}}},
                                                        {"replyTo", json::object{{"name", ""},
                                                                                 {"address", "devis@menuiserie-roux.fr"}}},
                                                        {"subject", "Demande de devis"},
                                                        {"category", "client"},
                                                        {"needsReply", true},
                                                        {"handled", false}}}}}});
  // "to" is blank, so the reply goes to the Reply-To address rather than to From.
  http::Response r = call("POST", "/messages/" + id + "/reply", json::object{{"to", "  "}, {"text", "Bonjour Paul,\nVoici le devis."}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");

  ASSERT_TRUE(sink.waitFor(1));
  std::string sent = sink.messages().at(0);
  EXPECT_NE(sent.find("X-RcptTo: devis@menuiserie-roux.fr"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Subject: Re: Demande de devis"), std::string::npos) << sent;
  EXPECT_NE(sent.find("In-Reply-To: <devis-7@menuiserie-roux.fr>"), std::string::npos) << sent;
  // The empty entry in references is dropped and the message's own Message-ID is appended at the
  // end.
  EXPECT_NE(sent.find("References: <devis-1@menuiserie-roux.fr> <devis-7@menuiserie-roux.fr>"), std::string::npos) << sent;
  // The copy in the Sent folder.
  EXPECT_NE(dovecot.doveadm({"search", "mailbox", "Sent", "subject", "Re: Demande de devis"}), "");

  core::TriageRecord replied = record(id);
  EXPECT_EQ(replied.handled, true);
  EXPECT_EQ(replied.replySent->text, "Bonjour Paul,\nVoici le devis.");
  // The reply's recipient is recorded as a contact, and one sent entry exists.
  EXPECT_EQ(core::contacts::find(store.db(), "devis@menuiserie-roux.fr")->type, "contact");
  EXPECT_EQ(core::contacts::sent(store.db()).size(), 1u);

  // A subject already answered keeps its prefix; a failed send stores nothing.
  replied.subject = "RE : Demande de devis";
  // replySent is cleared before each further reply so each one starts from a record with no reply
  // stored.
  replied.replySent.reset();
  core::records::update(store.write(), replied);
  ASSERT_EQ(call("POST", "/messages/" + id + "/reply", json::object{{"to", "paul@menuiserie-roux.fr"}, {"text", "Suite"}}).status,
            200u);
  ASSERT_TRUE(sink.waitFor(2));
  EXPECT_NE(sink.messages().at(1).find("Subject: RE : Demande de devis"), std::string::npos);
  core::TriageRecord again = record(id);
  again.replySent.reset();
  core::records::update(store.write(), again);
  // Whitespace-only text is refused with 400 and the record keeps no reply.
  http::Response empty = call("POST", "/messages/" + id + "/reply", json::object{{"text", "   "}});
  EXPECT_EQ(empty.status, 400u);
  EXPECT_FALSE(record(id).replySent);
}

TEST_F(ServiceOnDovecot, PictureFoundInTheMailOnTheServerWithoutReadingIt) {
  // Of the two images in this mail, only the one inside the link is expected back, with &amp;
  // turned into &.
  dovecot.deliver(
      "From: Amazon.fr <confirmation-envoi@amazon.fr>\r\nTo: jeanne@brindlemark.test\r\nSubject: Expédié\r\n"
      "Message-ID: <ship-1@amazon.fr>\r\nDate: Tue, 3 Jun 2025 09:40:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Votre colis est en route.</p><img src=\"https://www.amazon.fr/logo.png\">"
      "<a href=\"https://www.amazon.fr/dp/B0C\"><img src=\"https://m.media-amazon.com/images/I/71Xq9.jpg?w=120&amp;h=120\"></a>\r\n");
  std::string withPicture = accountId + ":<ship-1@amazon.fr>";
  // The stored UID is stale: the mail is found by its Message-ID.
  fill(json::object{
      {"messages", json::object{{withPicture, json::object{{"accountId", accountId}, {"messageId", "<ship-1@amazon.fr>"},
                                                           {"uid", 99}, {"folder", "INBOX"}}},
                                {"gone:<2@amazon.fr>", json::object{{"accountId", "gone"}, {"uid", 1}}}}},
      {"orders", json::object{{"402-8837261-5521937",
                               json::object{{"key", "402-8837261-5521937"},
                                            {"events", json::array{json::object{{"msgId", withPicture},
                                                                                {"date", "2025-06-03T09:40:00Z"}},
                                                                   json::object{{"msgId", "gone:<2@amazon.fr>"},
                                                                                {"date", "2025-06-04T09:40:00Z"}}}}}}}}});
  http::Response r = call("GET", "/orders/402-8837261-5521937/image");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"url":"https://m.media-amazon.com/images/I/71Xq9.jpg?w=120&h=120"})");
  EXPECT_EQ(core::orders::find(store.db(), "402-8837261-5521937")->at("image"),
            "https://m.media-amazon.com/images/I/71Xq9.jpg?w=120&h=120");
  // No message in INBOX is flagged seen, so the search fetched the picture without marking the
  // mail read.
  EXPECT_EQ(dovecot.doveadm({"search", "mailbox", "INBOX", "SEEN"}), "");
  // A second call returns the same URL, now also stored on the order.
  EXPECT_EQ(call("GET", "/orders/402-8837261-5521937/image").body, r.body);
}

}  // namespace
}  // namespace bm::service

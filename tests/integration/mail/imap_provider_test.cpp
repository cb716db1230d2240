// The IMAP provider against a real Dovecot and an SMTP sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <tuple>

#include <boost/asio/detached.hpp>

#include "common/base64.h"
#include "engine/core/log.h"
#include "engine/core/settings.h"
#include "engine/mail/imap_provider.h"
#include "support/dovecot.h"
#include "support/fake_imap_server.h"
#include "support/tcp_proxy.h"
#include "support/run_task.h"

namespace bm::mail {
namespace {

using test::runTask;
using test::runUntil;

// Message with a configurable sender, body and Date; `id` gets angle brackets in the Message-ID
// header.
std::string mail(const std::string& subject, const std::string& id, const std::string& from = "client@example.org",
                 const std::string& body = "Bonjour", const std::string& date = "Mon, 3 Mar 2025 10:00:00 +0100") {
  return "From: Client <" + from + ">\r\nTo: jeanne@brindlemark.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         ">\r\nDate: " + date + "\r\n\r\n" + body + "\r\n";
}

// A mail whose HTML shows two inline PNG images, one of `bigBytes` and one of `smallBytes`.
std::string mailWithImages(size_t bigBytes, size_t smallBytes) {
  // Builds one inline image part: `size` filler bytes in base64, cut into 76-character lines with
  // CRLF, the length MIME allows per encoded line.
  auto part = [](const std::string& cid, size_t size) {
    std::string b64 = base64Encode(std::string(size, '\x89')), wrapped;
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    return "--r\r\nContent-Type: image/png\r\nContent-ID: <" + cid +
           ">\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: inline\r\n\r\n" + wrapped;
  };
  // The HTML quotes the big image's src with double quotes and the small one's with single quotes,
  // so the image that must be embedded sits in a single-quoted attribute.
  return "From: a@example.org\r\nTo: jeanne@brindlemark.test\r\nSubject: Images\r\nMessage-ID: <img@example.org>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
         "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p><img src=\"cid:big@x\"><img src='cid:small@x'></p>\r\n" +
         part("big@x", bigBytes) + part("small@x", smallBytes) + "--r--\r\n";
}

// Provider fixture: one Dovecot and one SMTP sink shared by the suite and made on first use.
// Subclasses that need a server of their own override dovecot().
class ImapProviderTest : public ::testing::Test {
 protected:
  // Runs per test after construction, so the virtual dovecot() already reaches a subclass's own
  // server and its CA. In the base class the first call also creates the shared server.
  void SetUp() override { ::setenv("SSL_CERT_FILE", dovecot().caFile().c_str(), 1); }

  // Deletes the shared server and sink after the suite's last test.
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
    delete sink_;
    sink_ = nullptr;
  }
  // The server log is printed only for a failed test.
  void TearDown() override {
    if (HasFailure()) std::cerr << dovecot().log();
    if (provider_) runTask(io, provider_->stop());
    // Let the connections log out, so the server stops at once.
    provider_.reset();
    // An io_context that ran out of work stays stopped until restarted, so restart is needed
    // before the final 3 s run.
    io.restart();
    io.run_for(std::chrono::seconds(3));
  }

  // Makes the sink and the server together, so the sink exists only once this base version has
  // run.
  virtual test::Dovecot& dovecot() {
    if (!shared_) {
      sink_ = new test::SmtpSink();
      shared_ = new test::Dovecot();
    }
    return *shared_;
  }
  static test::SmtpSink& sink() { return *sink_; }

  // Builds a complete IMAP account against `d`: TLS on the imaps port under the host name
  // "localhost", and plain SMTP to the sink. An empty password means the server's real one.
  core::Account account(const test::Dovecot& d, std::string password = "") {
    core::Account a;
    a.id = "acc1";
    a.kind = "imap";
    a.label = "Atelier";
    a.address = d.user();
    a.role = "pro";
    a.password = password.empty() ? d.password() : password;
    a.imap = core::ServerSettings{"localhost", d.imapsPort(), true};
    // SMTP points at port 1 while the sink has not been made, which happens when only a subclass's
    // dovecot() has run.
    a.smtp = core::ServerSettings{"127.0.0.1", sink_ ? sink_->port() : 1, false};
    return a;
  }

  // Keeps the provider in provider_ so TearDown can stop it. Every text the provider reports lands
  // in `reports`, which tests compare.
  std::shared_ptr<ImapProvider> make(const core::Account& a) {
    provider_ = std::make_shared<ImapProvider>(io.get_executor(), a, settings, worker, [this](std::string text) {
      reports.push_back(std::move(text));
    });
    return provider_;
  }
  std::shared_ptr<ImapProvider> make() { return make(account(dovecot())); }
  // A provider watching a scripted server's inbox from `fromUid`, reconnecting 200 ms after a drop.
  std::shared_ptr<ImapProvider> watchFake(const test::FakeImapServer& server, std::vector<MailRecord>& got,
                                          std::uint32_t fromUid) {
    // Keeps the test user's name and password but points IMAP at the scripted server, without TLS.
    auto a = account(dovecot());
    a.imap = core::ServerSettings{"127.0.0.1", server.port(), false};
    auto p = make(a);
    // Only the 200 ms delay is short; the others stay long enough not to fire during a test.
    p->setDelays({std::chrono::minutes(3), std::chrono::milliseconds(200), std::chrono::seconds(60), std::chrono::minutes(25)});
    // watch returns once watching has started; records arrive later through the handler while the
    // test keeps running io.
    runTask(io, p->watch([&got](MailRecord r) { got.push_back(std::move(r)); }, fromUid));
    return p;
  }

  // "uid flags" of every message of a folder, as doveadm sees them.
  std::string fetchFlags(const std::string& folder) {
    // doveadm prints each message's UID and flags before its Message-ID, and tests rely on that
    // order when they slice this text.
    return dovecot().doveadm({"fetch", "uid flags hdr.message-id", "mailbox", folder, "all"});
  }

  static test::Dovecot* shared_;
  static test::SmtpSink* sink_;
  // Backs the Settings below and is declared first, because members are built in declaration order
  // and settings needs its path.
  test::TempDir data;
  core::Settings settings{data.path()};
  boost::asio::io_context io;
  core::Worker worker;
  std::shared_ptr<ImapProvider> provider_;
  std::vector<std::string> reports;
};
test::Dovecot* ImapProviderTest::shared_ = nullptr;
test::SmtpSink* ImapProviderTest::sink_ = nullptr;

// "Spam trié" carries no special-use flag, so despite its name it must get role "other", while
// Junk gets "spam" from its flag.
TEST_F(ImapProviderTest, FoldersTrustServerFlagsOverNames) {
  dovecot().doveadm({"mailbox", "create", "Spam trié"});
  dovecot().deliver(mail("Non lu", "unseen-1@example.org"));
  auto p = make();
  auto folders = runTask(io, p->folders());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : folders) got.emplace_back(f.path, f.role);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"INBOX", "inbox"}, {"Drafts", "drafts"}, {"Sent", "sent"}, {"Archive", "archive"},
      {"Junk", "spam"},   {"Trash", "trash"},   {"Spam trié", "other"}};
  // This checks membership only, in any order.
  for (const auto& e : expected) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e.first;
  // INBOX comes first, and the unread mail just delivered counts as unseen.
  EXPECT_EQ(folders.front().path, "INBOX");
  EXPECT_GE(folders.front().unseen.value_or(0), 1);
  // Unlike the checks above, this one depends on position: the fifth entry must be a special
  // folder.
  EXPECT_TRUE(folders[4].special);
}

TEST_F(ImapProviderTest, ListPagesFromTheEndAndSearches) {
  std::vector<std::string> mails;
  // Ten mails, one per minute from 10:11 to 10:20; subjects 3, 6 and 9 also contain "facture".
  for (int i = 1; i <= 10; ++i)
    mails.push_back(mail("page " + std::to_string(i) + (i % 3 == 0 ? " facture" : ""), "p" + std::to_string(i) + "@x",
                         "client@example.org", "corps", "Mon, 3 Mar 2025 10:" + std::to_string(10 + i) + ":00 +0000"));
  dovecot().deliver(mails, "Paging");
  auto p = make();
  // The three values act as limit, offset from the newest and search text. Offset 8 skips pages 10
  // to 3, leaving 2 then 1; offset 10 leaves nothing.
  auto tail = runTask(io, p->list("Paging", {50, 8, ""}));
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].subject, "page 2");  // newest first
  EXPECT_EQ(tail[1].subject, "page 1");
  EXPECT_TRUE(runTask(io, p->list("Paging", {50, 10, ""})).empty());

  // With no offset and limit 3, the result is pages 10, 9 and 8, none of them read yet.
  auto page = runTask(io, p->list("Paging", {3, 0, ""}));
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].subject, "page 10");
  EXPECT_EQ(page[0].from.address, "client@example.org");
  EXPECT_FALSE(page[0].seen);

  // Search: at most `limit`, taken from the highest UIDs.
  auto found = runTask(io, p->list("Paging", {2, 0, "facture"}));
  // The search matches pages 9, 6 and 3, and limit 2 keeps the two highest.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].subject, "page 9 facture");
  EXPECT_EQ(found[1].subject, "page 6 facture");
  // Offset 2 skips pages 9 and 6 among the matches, leaving only page 3.
  EXPECT_EQ(runTask(io, p->list("Paging", {2, 2, "facture"})).size(), 1u);
  // A term no subject contains gives an empty page, not an error.
  EXPECT_TRUE(runTask(io, p->list("Paging", {5, 0, "crème brûlée"})).empty());
}

TEST_F(ImapProviderTest, GetMarksReadOnlyWhenAsked) {
  dovecot().deliver({mail("Lire", "read-1@x"), mail("Lire aussi", "read-2@x")}, "Reading");
  auto p = make();
  // The third argument decides marking: false leaves the first mail unread, and true below sets
  // \Seen on the second.
  auto first = runTask(io, p->get("Reading", 1, false));
  EXPECT_EQ(first.subject, "Lire");
  EXPECT_EQ(first.messageId, "<read-1@x>");
  runTask(io, p->get("Reading", 2, true));
  std::string flags = fetchFlags("Reading");
  auto one = flags.find("<read-1@x>"), two = flags.find("<read-2@x>");
  ASSERT_NE(one, std::string::npos);
  // Flags come before the Message-ID in each record.
  EXPECT_EQ(flags.substr(0, one).find("\\Seen"), std::string::npos) << flags;
  // Because flags precede the Message-ID, the text before the first Message-ID holds the first
  // mail's flags, and the slice between the two Message-IDs holds the second mail's flags.
  EXPECT_NE(flags.substr(one, two - one).find("\\Seen"), std::string::npos) << flags;
  try {
    // A UID that does not exist makes get throw a runtime_error with this fixed text.
    runTask(io, p->get("Reading", 99, true));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mail introuvable");
  }
}

TEST_F(ImapProviderTest, InlineImagesEmbeddedOnlyWhenSmall) {
  // The two inline images are 2,000,000 and 100,000 bytes; only the small one must become a data
  // URI.
  dovecot().deliver({mailWithImages(2'000'000, 100'000)}, "Images");
  auto p = make();
  auto message = runTask(io, p->get("Images", 1, false));
  ASSERT_TRUE(message.html);
  // The big image keeps its cid reference as it was.
  EXPECT_NE(message.html->find("src=\"cid:big@x\""), std::string::npos);
  EXPECT_EQ(message.html->find("cid:small@x"), std::string::npos);
  EXPECT_NE(message.html->find("data:image/png;base64,"), std::string::npos);
  auto list = runTask(io, p->list("Images", {}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].hasAttachments);  // inline parts are not attachments
}

TEST_F(ImapProviderTest, MoveCreatesTheTargetAndRemoveGoesThroughTrash) {
  dovecot().deliver({mail("Déplacer", "mv-1@x"), mail("Jeter", "rm-1@x")}, "Moving");
  auto p = make();
  // The UID is stale; the Message-ID finds the mail. The server says its UID in the target.
  auto landed = runTask(io, p->move({"Moving", 77, "<mv-1@x>"}, "Classés/2025"));
  // "Classés/2025" did not exist before, so the move must have created it.
  EXPECT_NE(fetchFlags("Classés/2025").find("<mv-1@x>"), std::string::npos);
  ASSERT_TRUE(landed);
  // landed must equal the UID that find reports in the target when looking up by Message-ID alone,
  // with UID 0.
  EXPECT_EQ(landed, runTask(io, p->find({"Classés/2025", 0, "<mv-1@x>"})));
  try {
    // Neither the stale UID nor the Message-ID matches any mail, so the move throws.
    runTask(io, p->move({"Moving", 55, "<absent@x>"}, "Classés/2025"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mail introuvable côté serveur");
  }
  // Removing from an ordinary folder puts the mail in Trash; removing from Trash deletes it for
  // good.
  runTask(io, p->remove({"Moving", 2, "<rm-1@x>"}));
  EXPECT_EQ(fetchFlags("Moving").find("<rm-1@x>"), std::string::npos);
  ASSERT_NE(fetchFlags("Trash").find("<rm-1@x>"), std::string::npos);
  runTask(io, p->remove({"Trash", 0, "<rm-1@x>"}));
  EXPECT_EQ(fetchFlags("Trash").find("<rm-1@x>"), std::string::npos);
}

TEST_F(ImapProviderTest, MoveAllMovesTogetherAndNeverTakesAnotherMailForOne) {
  dovecot().deliver({mail("Un", "all-1@x"), mail("Deux", "all-2@x"), mail("Trois", "all-3@x"), mail("Reste", "all-4@x")},
                    "Batch");
  auto p = make();
  // UID 1 is right; UID 4 names another mail than the record's (all-2 is at 2); UID 99 is stale
  // (all-3 is at 3); the fourth mail does not exist. all-4 must stay where it is.
  auto outcomes = runTask(io, p->moveAll({{"Batch", 1, "<all-1@x>"},
                                          {"Batch", 4, "<all-2@x>"},
                                          {"Batch", 99, "<all-3@x>"},
                                          {"Batch", 98, "<absent@x>"}},
                                         "Rangés ensemble"));
  // One outcome per record, in the records' order.
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_FALSE(outcomes[0].failure || outcomes[1].failure || outcomes[2].failure);
  // Only the absent mail fails, and it has no target UID.
  ASSERT_TRUE(outcomes[3].failure);
  EXPECT_FALSE(outcomes[3].uid);
  try {
    // The stored exception is rethrown so its text can be checked.
    std::rethrow_exception(outcomes[3].failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mail introuvable côté serveur");
  }
  std::string moved = fetchFlags("Rangés ensemble");
  for (const char* id : {"<all-1@x>", "<all-2@x>", "<all-3@x>"}) EXPECT_NE(moved.find(id), std::string::npos) << id;
  // Each with its own UID in the target, as the server numbered them there.
  for (std::size_t i = 0; i < 3; ++i) {
    std::string id = "<all-" + std::to_string(i + 1) + "@x>";
    ASSERT_TRUE(outcomes[i].uid) << id;
    EXPECT_EQ(outcomes[i].uid, runTask(io, p->find({"Rangés ensemble", 0, id}))) << id;
  }
  EXPECT_EQ(fetchFlags("Batch").find("<all-1@x>"), std::string::npos);
  // Had the second record's UID 4 been trusted over its Message-ID, all-4 would have left Batch.
  EXPECT_NE(fetchFlags("Batch").find("<all-4@x>"), std::string::npos);
}

TEST_F(ImapProviderTest, SendFilesASeenCopyWithTheSentMessageId) {
  auto p = make();
  // The sink is shared across the suite, so counts are taken relative to what it already holds.
  size_t before = sink().messages().size();
  OutgoingMail out;
  out.to = "Paul <paul@example.org>";
  out.bcc = "cache@example.org";
  out.subject = "Devis";
  out.text = "Voici le devis.";
  auto result = runTask(io, p->send(out));
  // The sink must reach one more message than it held before the send.
  ASSERT_TRUE(sink().waitFor(before + 1));
  std::string delivered = sink().messages().back();
  // The sink's X-RcptTo line lists the envelope recipients. The Bcc address is among them, while
  // no Bcc header reaches the delivered text.
  EXPECT_NE(delivered.find("X-RcptTo: paul@example.org, cache@example.org"), std::string::npos) << delivered;
  EXPECT_EQ(delivered.find("Bcc:"), std::string::npos);
  std::string sent = fetchFlags("Sent");
  auto at = sent.find(result.messageId);
  ASSERT_NE(at, std::string::npos) << sent;
  // The search runs backward from the Message-ID because doveadm prints flags before it.
  EXPECT_NE(sent.rfind("\\Seen", at), std::string::npos);
  // An empty reports list shows the Sent copy raised no failure.
  EXPECT_TRUE(reports.empty());
}

TEST_F(ImapProviderTest, EnvelopeGoesOnlyToTheTypedAddresses) {
  auto p = make();
  size_t before = sink().messages().size();
  OutgoingMail out;
  // Display names and comments contain addresses too. Only the real mailbox addresses, To first
  // and then Bcc, may enter the envelope.
  out.to = "o'brien@example.fr, \"boss@example.net\" <paul@example.org>";
  out.bcc = "cache@example.org (copie pour cc@example.net)";
  out.subject = "Enveloppe";
  out.text = "x";
  runTask(io, p->send(out));
  ASSERT_TRUE(sink().waitFor(before + 1));
  std::string delivered = sink().messages().back();
  auto at = delivered.find("X-RcptTo: ");
  ASSERT_NE(at, std::string::npos) << delivered;
  // Takes the X-RcptTo line up to its line feed and drops a trailing CR, so the comparison ignores
  // the line ending.
  std::string line = delivered.substr(at, delivered.find('\n', at) - at);
  if (line.ends_with('\r')) line.pop_back();
  EXPECT_EQ(line, "X-RcptTo: o'brien@example.fr, paul@example.org, cache@example.org");
}

TEST_F(ImapProviderTest, SendFromGmailFilesNoCopy) {
  auto a = account(dovecot());
  a.imap->host = "imap.gmail.com";  // never contacted: sending only needs SMTP
  auto p = make(a);
  // Sent is captured before the send and must be identical after it.
  std::string before = fetchFlags("Sent");
  OutgoingMail out;
  out.to = "paul@example.org";
  out.subject = "Sans copie";
  auto result = runTask(io, p->send(out));
  // Sending still yields a Message-ID even though no copy is filed.
  EXPECT_FALSE(result.messageId.empty());
  EXPECT_EQ(fetchFlags("Sent"), before);
  EXPECT_TRUE(reports.empty());
}

TEST_F(ImapProviderTest, FailedSentCopyIsReportedAndTheSendSucceeds) {
  auto a = account(dovecot());
  // This names the folder for the sent copy; no such folder exists on the server.
  a.folders["sent"] = "Nulle part/Envoyés";  // a folder that does not exist
  auto p = make(a);
  OutgoingMail out;
  out.to = "paul@example.org";
  out.subject = "Copie ratée";
  // The send itself must not throw; the failed copy shows up as a single report instead.
  runTask(io, p->send(out));
  ASSERT_EQ(reports.size(), 1u);
  // rfind starting at 0 can only match at the beginning, so this checks the report's prefix.
  EXPECT_EQ(reports[0].rfind("Copie Envoyés : ", 0), 0u) << reports[0];
}

TEST_F(ImapProviderTest, DraftsAreReplacedAndDeleted) {
  auto p = make();
  OutgoingMail draft;
  draft.to = "paul@example.org";
  draft.subject = "Brouillon v1";
  // nullopt saves a new draft. Passing first.uid on the second save replaces that draft, so v1
  // must be gone and v2 present with \Draft.
  auto first = runTask(io, p->saveDraft(draft, std::nullopt));
  ASSERT_TRUE(first.uid);
  draft.subject = "Brouillon v2";
  auto second = runTask(io, p->saveDraft(draft, first.uid));
  ASSERT_TRUE(second.uid);
  std::string drafts = dovecot().doveadm({"fetch", "uid flags hdr.subject", "mailbox", "Drafts", "all"});
  EXPECT_EQ(drafts.find("Brouillon v1"), std::string::npos);
  EXPECT_NE(drafts.find("Brouillon v2"), std::string::npos);
  EXPECT_NE(drafts.find("\\Draft"), std::string::npos);
  runTask(io, p->deleteDraft(*second.uid));
  // An empty doveadm output means Drafts holds no message at all.
  EXPECT_EQ(dovecot().doveadm({"fetch", "uid", "mailbox", "Drafts", "all"}), "");
}

TEST_F(ImapProviderTest, GroupsHoldExactMembersOnly) {
  // Like mail(), but with a raw From and extra header lines placed before the blank line that ends
  // the header.
  auto listed = [](const std::string& subject, const std::string& id, const std::string& from, const std::string& headers) {
    return "From: " + from + "\r\nTo: jeanne@brindlemark.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           ">\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\n" + headers + "\r\nBonjour\r\n";
  };
  // Sender matches must be exact, so notpromo is another sender. List-Id matches ignore case and
  // display name (L1) and the sender (L2), but not a longer id (L3). U1's List-Unsubscribe is
  // folded across two lines.
  dovecot().deliver({mail("a", "s1@x", "promo@shop.example"), mail("b", "s2@x", "promo@shop.example"),
                     mail("c", "s3@x", "notpromo@shop.example"),
                     listed("L1", "l1@x", "news@shop.example", "List-Id: Promos <Promo.Shop.example>\r\n"),
                     listed("L2", "l2@x", "autre@ailleurs.example", "List-Id: <promo.shop.example>\r\n"),
                     listed("L3", "l3@x", "news@shop.example", "List-Id: <promo.shop.example.evil>\r\n"),
                     listed("U1", "u1@x", "x@y.example",
                            "List-Unsubscribe: <mailto:stop@shop.example>,\r\n <https://shop.example/u>\r\n"),
                     listed("U2", "u2@x", "x@y.example", "List-Unsubscribe: <mailto:stop@shop.example>\r\n")});
  // A mail in Sent addressed to Paul and Marie, for the wroteTo checks.
  dovecot().deliver({"From: jeanne@brindlemark.test\r\nTo: Paul <paul@example.org>\r\nCc: marie@example.org\r\n"
                     "Subject: Devis\r\nMessage-ID: <sent1@x>\r\n\r\nBonjour\r\n"},
                    "Sent");
  auto p = make();
  // Sorted, because survey order is not part of what is checked.
  auto subjects = [](const GroupSurvey& survey) {
    std::vector<std::string> out;
    for (const auto& m : survey.latest) out.push_back(m.subject);
    std::sort(out.begin(), out.end());
    return out;
  };
  const MailGroup sender{MailGroup::By::sender, "promo@shop.example"};
  const MailGroup list{MailGroup::By::listId, "promo.shop.example"};
  auto survey = runTask(io, p->survey(sender));
  EXPECT_EQ(survey.count, 2u);
  EXPECT_EQ(subjects(survey), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(subjects(runTask(io, p->survey(list))), (std::vector<std::string>{"L1", "L2"}));
  // U1's folded header, once unfolded, equals this value. U2 has only the mailto part and must not
  // match.
  EXPECT_EQ(subjects(runTask(io, p->survey({MailGroup::By::listUnsubscribe,
                                             "<mailto:stop@shop.example>, <https://shop.example/u>"}))),
            std::vector<std::string>{"U1"});
  EXPECT_EQ(subjects(runTask(io, p->survey({MailGroup::By::messageId, "<s3@x>"}))), std::vector<std::string>{"c"});

  // "spam" names a role, so the group lands in the folder holding it, Junk here.
  auto moved = runTask(io, p->moveGroup(list, "spam"));
  EXPECT_EQ(moved.count, 2u);
  EXPECT_EQ(moved.target, "Junk");
  std::sort(moved.messageIds.begin(), moved.messageIds.end());
  EXPECT_EQ(moved.messageIds, (std::vector<std::string>{"<l1@x>", "<l2@x>"}));
  EXPECT_EQ(runTask(io, p->survey(list)).count, 0u);
  EXPECT_EQ(runTask(io, p->moveGroup(sender, "trash")).count, 2u);
  EXPECT_EQ(runTask(io, p->survey({MailGroup::By::sender, "notpromo@shop.example"})).count, 1u);
  // A group with no mail moves nothing and names no target.
  auto none = runTask(io, p->moveGroup({MailGroup::By::sender, "nobody@example.org"}, "trash"));
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.target);

  EXPECT_TRUE(runTask(io, p->wroteTo("Paul@Example.org")));
  EXPECT_TRUE(runTask(io, p->wroteTo("marie@example.org")));
  EXPECT_FALSE(runTask(io, p->wroteTo("aul@example.org")));
  EXPECT_FALSE(runTask(io, p->wroteTo("promo@shop.example")));
}

TEST_F(ImapProviderTest, SharedConnectionIsOpenedOnceAndClosedWhenIdle) {
  // Counts a phrase across the whole shared Dovecot log, so results are compared with counts taken
  // before this test.
  auto count = [&](const std::string& what) {
    std::string log = dovecot().log();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  size_t logins = count("imap-login: Info: Login:"), logouts = count("Logged out");
  auto p = make();
  // Cutting the first delay to 300 ms is what makes the unused connection log out within the 5 s
  // wait below.
  p->setDelays({std::chrono::milliseconds(300), std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::minutes(25)});
  // Two operations at once share one opening.
  bool firstDone = false;
  // folders runs detached while list runs through runTask, so both need the connection at the same
  // time.
  boost::asio::co_spawn(io, [&]() -> Task<> {
    co_await p->folders();
    firstDone = true;
  }, boost::asio::detached);
  runTask(io, p->list("INBOX", {}));
  ASSERT_TRUE(runUntil(io, [&] { return firstDone; }, std::chrono::seconds(10)));
  // The two operations produced a single login between them.
  EXPECT_EQ(count("imap-login: Info: Login:"), logins + 1);
  // Left alone, it logs out; the next operation opens a new one.
  EXPECT_TRUE(runUntil(io, [&] { return count("Logged out") == logouts + 1; }, std::chrono::seconds(5)));
  runTask(io, p->folders());
  // A second login after the logout shows the closed connection was not reused.
  EXPECT_EQ(count("imap-login: Info: Login:"), logins + 2);
}

TEST_F(ImapProviderTest, FolderListingShowsFoldersMadeSince) {
  auto p = make();
  // A first listing, so folders created afterwards must not be hidden by what it returned.
  runTask(io, p->folders());
  dovecot().deliver({mail("Classer", "fresh-1@x")}, "Fresh");
  // The move creates its target, and the doveadm call creates a folder outside the provider.
  runTask(io, p->move({"Fresh", 0, "<fresh-1@x>"}, "Rangé par un déplacement"));
  dovecot().doveadm({"mailbox", "create", "Créé ailleurs"});
  auto folders = runTask(io, p->folders());
  for (const char* path : {"Rangé par un déplacement", "Créé ailleurs"})
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const FolderEntry& f) { return f.path == path; })) << path;
}

TEST_F(ImapProviderTest, DeadSharedConnectionIsReplacedAtOnce) {
  // The link drops without a BYE: the next requests run on a fresh connection.
  test::TcpProxy proxy(dovecot().imapsPort());
  auto a = account(dovecot());
  // The account goes through the proxy, which relays to the TLS port.
  a.imap->port = proxy.port();
  dovecot().deliver({mail("Toujours là", "alive-1@x")}, "Alive");
  auto p = make(a);
  runTask(io, p->folders());
  // Drops the link under the provider without an IMAP goodbye.
  proxy.cut();
  EXPECT_EQ(runTask(io, p->list("Alive", {})).size(), 1u);
  EXPECT_EQ(runTask(io, p->find({"Alive", 0, "<alive-1@x>"})), 1u);
  EXPECT_FALSE(runTask(io, p->folders()).empty());
  // Exactly two accepted links: the first one and a single replacement that served all three
  // calls.
  EXPECT_EQ(proxy.accepted(), 2u);
  // Recovering this way leaves no error in the status.
  EXPECT_FALSE(p->status().error);
}

TEST_F(ImapProviderTest, FailuresAfterLoginAreReported) {
  // The watcher's inbox is refused; the shared connection is closed under a request.
  test::FakeImapServer server("* OK [CAPABILITY IMAP4rev1 IDLE] prêt\r\n",
                              test::FakeImapServer::scripted({
                                  {"SELECT", "{tag} NO [SERVERBUG] Boîte indisponible\r\n"},
                                  {"EXAMINE", "close"},
                              }));
  auto a = account(dovecot());
  a.imap = core::ServerSettings{"127.0.0.1", server.port(), false};
  auto p = make(a);
  // The script closes the connection on EXAMINE. list must fail with a NetworkError and leave a
  // status error naming the host.
  EXPECT_THROW(runTask(io, p->list("INBOX", {})), NetworkError);
  ASSERT_TRUE(p->status().error);
  EXPECT_NE(p->status().error->find("127.0.0.1"), std::string::npos) << *p->status().error;

  // A short third delay lets the watcher's refused SELECT be retried within the wait, giving two
  // identical reports.
  p->setDelays({std::chrono::minutes(3), std::chrono::minutes(10), std::chrono::milliseconds(200), std::chrono::minutes(25)});
  runTask(io, p->watch([](MailRecord) {}, 0));
  ASSERT_TRUE(runUntil(io, [&] { return reports.size() >= 2; }, std::chrono::seconds(10)));
  // The report carries the server's text after the bracketed code but not the code itself.
  const std::string refused = "le serveur IMAP a refusé SELECT : Boîte indisponible";
  EXPECT_EQ(reports[0], a.address + " : " + refused);
  EXPECT_EQ(reports[1], reports[0]);
  EXPECT_EQ(p->status().error, refused);
  EXPECT_FALSE(p->status().connected);
}

// One FETCH answer of the inbox below: mail `uid`, with `structure` before its source.
std::string fetched(int uid, const std::string& structure = "") {
  const std::string source = "From: a@x.example\r\nSubject: m" + std::to_string(uid) + "\r\nMessage-ID: <m" +
                             std::to_string(uid) + "@x>\r\n\r\nBonjour\r\n";
  // The sequence number is uid - 4, so UIDs 5, 6 and 7 are messages 1, 2 and 3. The literal's
  // length is the exact byte count of the source that follows.
  return "* " + std::to_string(uid - 4) + " FETCH (UID " + std::to_string(uid) + structure + " BODY[]<0> {" +
         std::to_string(source.size()) + "}\r\n" + source + ")\r\n";
}

// An inbox of UIDs 5 to 7; the last mail shows an attachment in its structure.
std::map<std::string, std::string> newMailScript() {
  // The "attachment" disposition in this structure is what hasAttachments must reflect for UID 7.
  const std::string last = fetched(7, " BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL (\"attachment\" NIL) NIL)");
  // SELECT reports 3 messages, UIDVALIDITY 9 and UIDNEXT 8, matching UIDs 5 to 7.
  return {
      {"SELECT", "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [UIDNEXT 8] n\r\n{tag} OK [READ-WRITE] fait\r\n"},
      {"UID SEARCH", "* SEARCH 5 6 7\r\n{tag} OK fait\r\n"},
      {"UID FETCH", fetched(5, "") + fetched(6, "") + last + "{tag} OK fait\r\n"},
      {"UID FETCH 7 ", last + "{tag} OK fait\r\n"},
  };
}

// New mail comes in batches; when one fails, its mails are asked one at a time: a mail the server
// refuses, then one whose answer cannot be read, are reported and passed over, and the mail after
// them is handed over, with the attachment its structure shows.
TEST_F(ImapProviderTest, UnreadableNewMailIsSkippedAndTheNextHandedOver) {
  auto script = newMailScript();
  // Refusing the 5:7 batch forces the mails to be fetched one at a time.
  script["UID FETCH 5:7 "] = "{tag} NO [SERVERBUG] Lot abîmé\r\n";
  script["UID FETCH 5 "] = "{tag} NO [SERVERBUG] Mail abîmé\r\n";
  // This answer announces a literal far longer than anything sent after it, so UID 6 cannot be
  // read.
  script["UID FETCH 6 "] = "* 2 FETCH (UID 6 BODY[]<0> {999999999999}\r\n";
  test::FakeImapServer server("* OK [CAPABILITY IMAP4rev1] prêt\r\n", test::FakeImapServer::scripted(script));
  std::vector<MailRecord> got;
  auto p = watchFake(server, got, 0);
  ASSERT_TRUE(runUntil(io, [&] { return !got.empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].uid, 7u);
  EXPECT_EQ(got[0].messageId, "<m7@x>");
  EXPECT_TRUE(got[0].hasAttachments);
  // lastUid moves past the skipped mails to 7, so they are not asked for again.
  EXPECT_EQ(p->lastUid(), 7u);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind(dovecot().user() + " : mail 5 illisible, ignoré (le serveur IMAP a refusé UID FETCH : Mail abîmé)", 0), 0u)
      << reports[0];
  EXPECT_EQ(reports[1].rfind(dovecot().user() + " : mail 6 illisible, ignoré (", 0), 0u) << reports[1];
  // Each UID FETCH's set is the word after "UID FETCH ". The expected sequence is the batch, then
  // each UID alone.
  std::vector<std::string> fetched;
  for (const auto& command : server.commands())
    if (auto at = command.find("UID FETCH "); at != std::string::npos)
      fetched.push_back(command.substr(at + 10, command.find(' ', at + 10) - at - 10));
  EXPECT_EQ(fetched, (std::vector<std::string>{"5:7", "5", "6", "7"}));
}

// A server answering with mails that were not asked for (beyond them, or between them) hands
// none of them over and makes no asked mail look older than the last one handed over.
TEST_F(ImapProviderTest, MailNotAskedForIsNotTaken) {
  auto script = newMailScript();
  // The answer adds UID 9 between the asked ones and UID 4000 beyond them. Taking 9 would make 6
  // and 7 look older than it, and taking 4000 would move lastUid there.
  script["UID FETCH"] = fetched(5) + fetched(9) + fetched(6) + fetched(7) + fetched(4000) + "{tag} OK fait\r\n";
  test::FakeImapServer server("* OK [CAPABILITY IMAP4rev1] prêt\r\n", test::FakeImapServer::scripted(script));
  std::vector<MailRecord> got;
  auto p = watchFake(server, got, 0);
  ASSERT_TRUE(runUntil(io, [&] { return got.size() >= 3; }, std::chrono::seconds(10)));
  std::vector<std::uint32_t> uids;
  for (const auto& r : got) uids.push_back(r.uid);
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{5, 6, 7}));
  // lastUid stays at the highest asked UID, not 4000.
  EXPECT_EQ(p->lastUid(), 7u);
}

// A server that is unavailable for a while loses no mail: the same mails are asked again later,
// even one at a time.
TEST_F(ImapProviderTest, BusyServerPassesNoMailOver) {
  auto script = test::FakeImapServer::scripted(newMailScript());
  // Counts UID FETCH commands so that only the first two are refused.
  std::atomic<int> fetches{0};
  test::FakeImapServer server("* OK [CAPABILITY IMAP4rev1] prêt\r\n",
                              [&](const std::string& tag, const std::string& command) -> std::optional<std::string> {
                                // The first two UID FETCH commands are refused as temporarily
                                // unavailable; later ones get the script's answers.
                                if (command.starts_with("UID FETCH") && fetches++ < 2)
                                  return tag + " NO [UNAVAILABLE] Réessayez plus tard\r\n";
                                return script(tag, command);
                              });
  std::vector<MailRecord> got;
  // Watching starts after UID 4, so 5 to 7 are new.
  auto p = watchFake(server, got, 4);
  ASSERT_TRUE(runUntil(io, [&] { return got.size() >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front().messageId, "<m5@x>");
  // A temporary refusal produces no report.
  EXPECT_TRUE(reports.empty()) << reports.front();
  EXPECT_EQ(p->lastUid(), 7u);
}

// A server without UIDPLUS: a plain EXPUNGE would also remove what other clients flagged.
class NoUidplusTest : public ImapProviderTest {
 protected:
  test::Dovecot& dovecot() override { return own_; }
  static test::Dovecot::Options options() {
    test::Dovecot::Options o;
    // The advertised list leaves out UIDPLUS, and MOVE as well.
    o.capabilities = "IMAP4rev1 LITERAL+ SPECIAL-USE LIST-EXTENDED IDLE";
    return o;
  }
  test::Dovecot own_{options()};
};

TEST_F(NoUidplusTest, ExpungesOnlyWhenNoOtherMailIsFlaggedDeleted) {
  dovecot().deliver({mail("autre", "other@x"), mail("premier", "mine-1@x"), mail("second", "mine-2@x")}, "Trash");
  auto p = make();
  // Nothing else flagged: deleted for good.
  runTask(io, p->remove({"Trash", 0, "<mine-1@x>"}));
  EXPECT_EQ(fetchFlags("Trash").find("<mine-1@x>"), std::string::npos);
  // Another client flagged a mail: ours stays flagged for the server to remove, theirs stays.
  dovecot().doveadm({"flags", "add", "\\Deleted", "mailbox", "Trash", "uid", "1"});
  runTask(io, p->remove({"Trash", 0, "<mine-2@x>"}));
  std::string trash = fetchFlags("Trash");
  EXPECT_NE(trash.find("<other@x>"), std::string::npos) << trash;
  auto other = trash.find("<other@x>"), mine = trash.find("<mine-2@x>");
  // Records come in UID order, so other@x precedes mine-2@x, and the slice between their
  // Message-IDs holds mine-2's flags.
  ASSERT_TRUE(other < mine && mine != std::string::npos) << trash;
  EXPECT_NE(trash.substr(other, mine - other).find("\\Deleted"), std::string::npos) << trash;
}

// Personal folders under "INBOX." with separator '.', as many servers keep them.
class PrefixedNamespaceTest : public ImapProviderTest {
 protected:
  test::Dovecot& dovecot() override { return own_; }
  static test::Dovecot::Options options() {
    test::Dovecot::Options o;
    // Personal folders live under "INBOX." with '.' as separator. With special-use off, no folder
    // carries a role flag.
    o.prefix = "INBOX.";
    o.separator = '.';
    o.specialUse = false;
    return o;
  }
  test::Dovecot own_{options()};
};

TEST_F(PrefixedNamespaceTest, TopLevelNamesGoUnderThePersonalPrefix) {
  dovecot().deliver({mail("arnaque", "scam@x"), mail("jeter", "bin@x"), mail("classer", "file@x"), mail("garder", "keep@x")});
  auto p = make();
  // A top-level name goes under the prefix, so "Spam trié" becomes "INBOX.Spam trié".
  runTask(io, p->move({"INBOX", 0, "<scam@x>"}, "Spam trié"));
  EXPECT_NE(fetchFlags("INBOX.Spam trié").find("<scam@x>"), std::string::npos);
  // The '/' in a requested name becomes the server's '.', giving "INBOX.Classés.2025".
  runTask(io, p->move({"INBOX", 0, "<file@x>"}, "Classés/2025"));
  EXPECT_NE(fetchFlags("INBOX.Classés.2025").find("<file@x>"), std::string::npos);
  runTask(io, p->remove({"INBOX", 0, "<bin@x>"}));
  EXPECT_NE(fetchFlags("INBOX.Trash").find("<bin@x>"), std::string::npos);
  auto folders = runTask(io, p->folders());
  // The listing shows the full path, but a name without the prefix.
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [](const FolderEntry& f) {
    return f.path == "INBOX.Spam trié" && f.name == "Spam trié";
  }));
  // A folder the server will not make: its own reason, not the move's "does not exist".
  try {
    // A 300-character name makes CREATE fail. The error must be the server's refusal of CREATE,
    // not a missing-mail error.
    runTask(io, p->move({"INBOX", 0, "<keep@x>"}, std::string(300, 'x')));
    FAIL() << "moved";
  } catch (const imap::CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("le serveur IMAP a refusé CREATE : ", 0), 0u) << e.what();
  }
}

// A record names the folder its mail was moved to as the triage asked for it ("Spam trié"); every
// later action reaches the mail there.
TEST_F(PrefixedNamespaceTest, MailInAFolderNamedWithoutThePrefixIsReachedThere) {
  dovecot().deliver({mail("arnaque", "scam@x"), mail("lot", "lot-1@x"), mail("lot", "lot-2@x"), mail("jeter", "bin@x")});
  auto p = make();
  // Each move names the target without its prefix.
  for (const char* id : {"<scam@x>", "<lot-1@x>", "<lot-2@x>", "<bin@x>"}) runTask(io, p->move({"INBOX", 0, id}, "Spam trié"));
  // find under the unprefixed name still reaches the mail in "INBOX.Spam trié".
  EXPECT_TRUE(runTask(io, p->find({"Spam trié", 0, "<scam@x>"})).has_value());
  runTask(io, p->move({"Spam trié", 0, "<scam@x>"}, "INBOX"));
  // moveAll from the unprefixed name must succeed for every record.
  auto moved = runTask(io, p->moveAll({{"Spam trié", 0, "<lot-1@x>"}, {"Spam trié", 0, "<lot-2@x>"}}, "INBOX"));
  for (const auto& outcome : moved) EXPECT_FALSE(outcome.failure);
  runTask(io, p->remove({"Spam trié", 0, "<bin@x>"}));
  std::string inbox = fetchFlags("INBOX");
  for (const char* id : {"<scam@x>", "<lot-1@x>", "<lot-2@x>"}) EXPECT_NE(inbox.find(id), std::string::npos) << id;
  // remove from there still files the mail in the prefixed Trash.
  EXPECT_NE(fetchFlags("INBOX.Trash").find("<bin@x>"), std::string::npos);
}

// A server without MOVE and IDLE: moves copy and expunge, watching falls back to NOOP.
class OlderServerTest : public ImapProviderTest {
 protected:
  test::Dovecot& dovecot() override { return own_; }
  static test::Dovecot::Options older() {
    test::Dovecot::Options o;
    // Neither MOVE nor IDLE is advertised, while UIDPLUS stays.
    o.capabilities = "IMAP4rev1 LITERAL+ UIDPLUS SPECIAL-USE LIST-EXTENDED";
    return o;
  }
  test::Dovecot own_{older()};
};

TEST_F(OlderServerTest, MovesByCopyAndWatchesByNoop) {
  dovecot().deliver({mail("garder", "keep@x"), mail("ranger", "move@x")});
  auto p = make();
  // UIDPLUS without MOVE: the copy's answer tells the UID in the new folder (1), not the old (2).
  EXPECT_EQ(runTask(io, p->move({"INBOX", 2, "<move@x>"}, "Rangés")), std::optional<std::uint32_t>(1));
  EXPECT_NE(fetchFlags("Rangés").find("<move@x>"), std::string::npos);
  std::string inbox = fetchFlags("INBOX");
  EXPECT_EQ(inbox.find("<move@x>"), std::string::npos);
  EXPECT_NE(inbox.find("<keep@x>"), std::string::npos);  // only that UID was expunged

  std::vector<MailRecord> got;
  // The fourth delay is cut to 200 ms; without IDLE, watching must still notice the new mail
  // within the 10 s wait.
  p->setDelays({std::chrono::minutes(3), std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::milliseconds(200)});
  // Starting after UID 1 passes over the mail kept in INBOX, so only the new delivery is handed
  // over.
  runTask(io, p->watch([&](MailRecord r) { got.push_back(std::move(r)); }, 1));
  // Delivering only once connected makes the mail arrive during watching.
  ASSERT_TRUE(runUntil(io, [&] { return p->status().connected; }, std::chrono::seconds(10)));
  dovecot().deliver(mail("nouveau", "noop@x"));
  ASSERT_TRUE(runUntil(io, [&] { return !got.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(got.back().messageId, "<noop@x>");
  EXPECT_EQ(got.size(), 1u);
}

// Watching needs an inbox of its own per test.
class ImapWatchTest : public ImapProviderTest {
 protected:
  test::Dovecot& dovecot() override { return own_; }
  std::vector<MailRecord> got;
  // Collects every handed-over record into `got`.
  MailHandler collect() {
    return [this](MailRecord r) { got.push_back(std::move(r)); };
  }
  std::vector<std::uint32_t> uids() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : got) out.push_back(r.uid);
    return out;
  }
  // Mails m<from> to m<to>, with Message-IDs w<i>@x.
  static std::vector<std::string> mails(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(mail("m" + std::to_string(i), "w" + std::to_string(i) + "@x"));
    return out;
  }
  // A fresh Dovecot per test with default options, so inbox UIDs start at 1 in each test.
  test::Dovecot own_;
};

TEST_F(ImapWatchTest, FirstStartHandsOverThe30HighestUidsThenIdleDeliversNewMail) {
  dovecot().deliver(mails(1, 40));
  auto p = make();
  runTask(io, p->watch(collect(), 0));
  // With 40 mails and no stored UID, only the 30 highest, 11 to 40, are handed over, oldest first.
  ASSERT_TRUE(runUntil(io, [&] { return got.size() >= 30; }, std::chrono::seconds(20)));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t u = 11; u <= 40; ++u) expected.push_back(u);
  EXPECT_EQ(uids(), expected);
  EXPECT_EQ(got.front().subject, "m11");
  EXPECT_EQ(got.front().from.address, "client@example.org");
  EXPECT_TRUE(p->status().connected);

  // The next delivery gets UID 41 and arrives through the running watch.
  dovecot().deliver(mail("nouveau", "new@x"));
  ASSERT_TRUE(runUntil(io, [&] { return got.size() == 31; }, std::chrono::seconds(5)));
  EXPECT_EQ(got.back().uid, 41u);
  EXPECT_EQ(got.back().messageId, "<new@x>");
}

// A mail whose HTML would cost the tree builder the square of its size is read on the worker
// within its bounds and handed over saying so, in its place between the others.
TEST_F(ImapWatchTest, HostileHtmlIsReadWithinItsBoundsAndSaysSo) {
  // HTML parsing does not let a slash close a div, so each "<div/>" opens a new one and 24000 of
  // them nest 24000 deep.
  std::string nested;
  for (int i = 0; i < 24000; ++i) nested += "<div/>";
  dovecot().deliver({mail("avant", "before@x"),
                     "From: Lettre <lettre@example.org>\r\nSubject: Lettre\r\nMessage-ID: <nested@x>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Bonjour</p>" + nested + "\r\n",
                     mail("après", "after@x")});
  auto p = make();
  runTask(io, p->watch(collect(), 0));
  // The 30 s bound allows time for the worker to read the nested mail.
  ASSERT_TRUE(runUntil(io, [&] { return got.size() >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(uids(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(got[0].unreadable);
  // The unreadable text says only the start was read, and "Bonjour", which comes before the
  // nesting, is kept as the text.
  EXPECT_EQ(got[1].unreadable, "Mail trop complexe : seul son début a été lu");
  EXPECT_EQ(got[1].text, "Bonjour");
  EXPECT_EQ(got[2].subject, "après");
}

TEST_F(ImapWatchTest, StoredLastUidAndTheOpenRangeGuard) {
  dovecot().deliver(mails(1, 40));
  auto p = make();
  // Starting from 35, only 36 to 40 are new.
  runTask(io, p->watch(collect(), 35));
  ASSERT_TRUE(runUntil(io, [&] { return got.size() >= 5; }, std::chrono::seconds(20)));
  EXPECT_EQ(uids(), (std::vector<std::uint32_t>{36, 37, 38, 39, 40}));
  runTask(io, p->stop());
  // Lets the stopped provider's connection finish before a new provider starts.
  io.run_for(std::chrono::milliseconds(300));

  // Asked for 41:*, the server answers with UID 40: nothing is handed over.
  got.clear();
  auto again = make();
  runTask(io, again->watch(collect(), 40));
  ASSERT_TRUE(runUntil(io, [&] { return again->status().connected; }, std::chrono::seconds(10)));
  // Waits 800 ms on a condition that never holds, leaving time for any wrong handover to show.
  runUntil(io, [] { return false; }, std::chrono::milliseconds(800));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(again->lastUid(), 40u);
}

TEST_F(ImapWatchTest, ServerRestartLosesNothingAndHandsNothingTwice) {
  auto p = make();
  // The second delay, 300 ms, sets how soon watching reconnects after the server goes away.
  p->setDelays({std::chrono::minutes(3), std::chrono::milliseconds(300), std::chrono::seconds(60), std::chrono::minutes(25)});
  runTask(io, p->watch(collect(), 0));
  ASSERT_TRUE(runUntil(io, [&] { return p->status().connected; }, std::chrono::seconds(10)));
  dovecot().deliver(mails(1, 2));
  ASSERT_TRUE(runUntil(io, [&] { return got.size() == 2; }, std::chrono::seconds(5)));

  dovecot().stop();
  // Stopping the server must show up as a lost connection in the status.
  ASSERT_TRUE(runUntil(io, [&] { return !p->status().connected; }, std::chrono::seconds(10)));
  dovecot().start();
  // Mails 3 to 5 arrive after the restart and must each be handed over once, after 1 and 2.
  dovecot().deliver(mails(3, 5));
  ASSERT_TRUE(runUntil(io, [&] { return got.size() >= 5; }, std::chrono::seconds(20)));
  // Extra time to catch a duplicate handover.
  runUntil(io, [] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(uids(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(p->status().connected);
}

TEST_F(ImapWatchTest, RenumberedInboxStartsOverLikeAFirstStart) {
  auto p = make();
  p->setDelays({std::chrono::minutes(3), std::chrono::milliseconds(300), std::chrono::seconds(60), std::chrono::minutes(25)});
  dovecot().deliver(mails(1, 3));
  runTask(io, p->watch(collect(), 0));
  ASSERT_TRUE(runUntil(io, [&] { return got.size() == 3; }, std::chrono::seconds(10)));
  // A new UIDVALIDITY means earlier UIDs no longer name the same mails.
  dovecot().doveadm({"mailbox", "update", "--uid-validity", "12345", "INBOX"});
  // The server drops the session or a restart does; the next session sees the new numbering.
  dovecot().stop();
  dovecot().start();
  ASSERT_TRUE(runUntil(io, [&] { return got.size() == 6; }, std::chrono::seconds(10)));
  // Renumbering starts over from nothing, so UIDs 1 to 3 are handed over a second time.
  EXPECT_EQ(uids(), (std::vector<std::uint32_t>{1, 2, 3, 1, 2, 3}));
  // engineLog is shared by the whole process; the test only requires that some warning mentions
  // the renumbering.
  const auto& records = core::engineLog().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const core::LogRecord& r) {
    return r.level == "warn" && r.msg.find("renumérotée") != std::string::npos;
  }));
}

TEST_F(ImapWatchTest, StoredNumberingDecidesWhereWatchingGoesOn) {
  dovecot().deliver(mails(1, 3));
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> marks;
  // Receives the inbox's UIDVALIDITY, the last UID watching resumes from, and whether it started
  // over.
  InboxHandler onInbox = [&](std::uint32_t validity, std::uint32_t last, bool reset) {
    marks.emplace_back(validity, last, reset);
  };
  auto first = make();
  // Stored UID 0 and validity 0 make a first start, reported with last 0 and reset true.
  runTask(io, first->watch(collect(), 0, 0, onInbox));
  ASSERT_TRUE(runUntil(io, [&] { return got.size() == 3; }, std::chrono::seconds(10)));
  ASSERT_EQ(marks.size(), 1u);
  const std::uint32_t validity = std::get<0>(marks[0]);
  EXPECT_EQ(marks[0], std::make_tuple(validity, 0u, true));
  runTask(io, first->stop());

  struct Case {
    const char* name;
    std::uint32_t fromUid, uidValidity;
    std::vector<std::uint32_t> handed;
    bool reset;
  };
  // A last UID at or above UIDNEXT (4) or another UIDVALIDITY: the inbox was renumbered.
  for (const Case& c : {Case{"same numbering", 2, validity, {3}, false},
                        Case{"last UID beyond UIDNEXT", 50, validity, {1, 2, 3}, true},
                        Case{"last UID equal to UIDNEXT", 4, validity, {1, 2, 3}, true},
                        Case{"other UIDVALIDITY", 2, validity + 1, {1, 2, 3}, true}}) {
    // UIDNEXT is 4 with three mails. From 2 with the same validity, only 3 is handed over. From 50
    // or 4, both not below UIDNEXT, or under another validity, all three come again with reset
    // true.
    got.clear();
    marks.clear();
    auto p = make();
    runTask(io, p->watch(collect(), c.fromUid, c.uidValidity, onInbox));
    ASSERT_TRUE(runUntil(io, [&] { return !marks.empty() && got.size() >= c.handed.size(); }, std::chrono::seconds(10)))
        << c.name;
    // An extra 300 ms catches any mail handed over beyond the expected ones.
    runUntil(io, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(uids(), c.handed) << c.name;
    // In every case the handler gets the server's UIDVALIDITY, even when the stored one differed.
    EXPECT_EQ(std::get<0>(marks[0]), validity) << c.name;
    EXPECT_EQ(std::get<2>(marks[0]), c.reset) << c.name;
    runTask(io, p->stop());
  }
}

TEST_F(ImapWatchTest, WrongPasswordIsReportedAndRetried) {
  auto p = make(account(dovecot(), "mauvais"));
  // The short third delay retries the refused login within the wait, so the same report comes
  // twice.
  p->setDelays({std::chrono::minutes(3), std::chrono::seconds(30), std::chrono::milliseconds(200), std::chrono::minutes(25)});
  runTask(io, p->watch(collect(), 0));
  ASSERT_TRUE(runUntil(io, [&] { return reports.size() >= 2; }, std::chrono::seconds(20)));
  // The refusal has a fixed text. The report prefixes it with the account's address, while the
  // status holds it bare.
  const std::string refused = "Identifiants refusés (mot de passe ou mot de passe d'application incorrect)";
  EXPECT_EQ(reports[0], dovecot().user() + " : " + refused);
  EXPECT_EQ(reports[1], reports[0]);
  auto status = p->status();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.error, refused);
  EXPECT_EQ(status.mode, "imap");
}

}  // namespace
}  // namespace bm::mail

// The IMAP client against a real Dovecot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "engine/mail/imap/client.h"
#include "support/dovecot.h"
#include "support/fake_imap_server.h"
#include "support/run_task.h"

namespace bm::mail::imap {
namespace {

using test::runTask;

// Fixture that shares one Dovecot across the suite's tests. Each test gets its own io_context, and
// client operations are driven to completion on it through runTask.
class ImapClientTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Exporting the CA file lets TLS verification accept
  // the test server's certificate, and the variable stays set for every later test in the process.
  static void SetUpTestSuite() {
    dovecot = new test::Dovecot();
    ::setenv("SSL_CERT_FILE", dovecot->caFile().c_str(), 1);
  }
  // failed_test_count counts failures in the whole test program, not only this suite, so the
  // server log is printed whenever any test has failed so far.
  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count()) std::cerr << dovecot->log();
    delete dovecot;
    dovecot = nullptr;
  }

  // Returns a client that is already logged in. `secure` picks the port where TLS starts at once;
  // otherwise it uses the plain port with the TLS flag off. An empty password means the server's
  // real one.
  std::shared_ptr<Client> connected(bool secure = true, std::string password = "") {
    auto client = Client::create(io.get_executor());
    Server server{"localhost", secure ? dovecot->imapsPort() : dovecot->imapPort(), secure};
    runTask(io, client->connect(server, dovecot->user(), password.empty() ? dovecot->password() : password));
    return client;
  }

  // Builds a minimal message with CRLF line ends and a fixed Date; `id` is given bare and gets its
  // angle brackets in the Message-ID header.
  static std::string mail(const std::string& subject, const std::string& id, const std::string& body = "Bonjour") {
    return "From: Client <client@example.org>\r\nTo: jeanne@brindlemark.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + id + ">\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\n\r\n" + body + "\r\n";
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so every test
  // in between sees the same server.
  static test::Dovecot* dovecot;
  boost::asio::io_context io;
};
test::Dovecot* ImapClientTest::dovecot = nullptr;

// Runs once per port; each pass gets a fresh client and logs it out before the next pass.
TEST_F(ImapClientTest, ListsFoldersWithSpecialUseFlagsOverTlsAndStartTls) {
  for (bool secure : {true, false}) {
    auto client = connected(secure);
    auto folders = runTask(io, client->list());
    bool sentFlagged = false, inbox = false;
    for (const auto& f : folders) {
      // Only the entry whose path is exactly Sent decides this, so a \Sent flag on any other
      // folder would not count.
      if (f.path == "Sent") sentFlagged = std::find(f.flags.begin(), f.flags.end(), "\\Sent") != f.flags.end();
      if (f.path == "INBOX") inbox = true;
    }
    EXPECT_TRUE(inbox);
    EXPECT_TRUE(sentFlagged) << "secure=" << secure;
    // IDLE must already be among the capabilities the client holds after connect.
    EXPECT_TRUE(client->hasCapability("IDLE"));
    runTask(io, client->logout());
  }
}

TEST_F(ImapClientTest, WrongPasswordIsALoginRefusal) {
  auto client = Client::create(io.get_executor());
  Server server{"localhost", dovecot->imapsPort(), true};
  try {
    runTask(io, client->connect(server, dovecot->user(), "wrong"));
    FAIL() << "login accepted";
  } catch (const CommandError& e) {
    EXPECT_TRUE(e.authFailed);
    // The refusal's message must not echo the submitted password.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
}

TEST_F(ImapClientTest, RefusesACertificateForAnotherName) {
  // The mapping, in host:port=address:port form, sends imap.elsewhere.test to the local server,
  // whose certificate the test expects not to carry that name. The handshake must fail and the
  // error must mention TLS.
  std::string port = std::to_string(dovecot->imapsPort());
  ::setenv("BM_TEST_MAIL_HOSTS", ("imap.elsewhere.test:" + port + "=127.0.0.1:" + port).c_str(), 1);
  auto client = Client::create(io.get_executor());
  try {
    runTask(io, client->connect(Server{"imap.elsewhere.test", dovecot->imapsPort(), true}, dovecot->user(),
                                dovecot->password()));
    FAIL() << "certificate accepted";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("TLS"), std::string::npos) << e.what();
  }
  ::unsetenv("BM_TEST_MAIL_HOSTS");
}

// Pointing SSL_CERT_FILE at /dev/null leaves no trusted CA, so the handshake must fail. The
// variable is restored afterwards because the suite shares the process environment.
TEST_F(ImapClientTest, RefusesAnUntrustedCertificate) {
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  auto client = Client::create(io.get_executor());
  EXPECT_THROW(runTask(io, client->connect(Server{"localhost", dovecot->imapsPort(), true}, dovecot->user(),
                                           dovecot->password())),
               NetworkError);
  ::setenv("SSL_CERT_FILE", dovecot->caFile().c_str(), 1);
}

TEST_F(ImapClientTest, ConnectionRefusedHasItsCode) {
  auto client = Client::create(io.get_executor());
  try {
    // freePort yields a port nothing listens on, so the TCP connect is refused and the error
    // carries the errno name as its code.
    runTask(io, client->connect(Server{"127.0.0.1", test::freePort(), true}, "u", "p"));
    FAIL();
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.code, "ECONNREFUSED");
  }
}

TEST_F(ImapClientTest, AppendSearchFetchMoveAndUtf8Names) {
  auto client = connected();
  // The name has accented letters, an ampersand and a '/' level. LIST must give it back unchanged,
  // with name holding only the last level.
  const std::string folder = "Été & co/Reçus";
  runTask(io, client->create(folder));
  auto folders = runTask(io, client->list());
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const ListEntry& f) { return f.path == folder && f.name == "Reçus"; }));

  // A 300000-byte body makes both the APPEND and the later fetch carry a large literal.
  std::string big(300000, 'x');
  // append yields the new UID as an optional, and the test needs it present.
  auto uid = runTask(io, client->append(folder, "(\\Seen)", mail("Café crème", "a1@example.org", big)));
  ASSERT_TRUE(uid.has_value());
  runTask(io, client->append(folder, "", mail("Autre", "a2@example.org")));
  {
    // The lease gives access to the locked folder's state until the closing brace releases it,
    // before the second lock below.
    auto lease = runTask(io, client->lock(folder, true));
    EXPECT_EQ(lease.mailbox().exists, 2u);
    EXPECT_GT(lease.mailbox().uidValidity, 0u);
    Command search("UID SEARCH");
    // CHARSET UTF-8 allows the non-ASCII term. Only the first mail's subject contains it, so
    // exactly that mail's UID must come back.
    search.atom("CHARSET UTF-8 SUBJECT").string("crème");
    auto found = runTask(io, client->uidSearch(search));
    ASSERT_EQ(found, std::vector<std::uint32_t>{*uid});
    std::vector<FetchData> fetched;
    // BODY.PEEK fetches the source without setting \Seen; each message's data reaches the callback
    // separately.
    runTask(io, client->fetch(uidSet(found), "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])", true,
                              [&](FetchData&& d) { fetched.push_back(std::move(d)); }));
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].uid, uid);
    // The lowercase query matches the stored \Seen, so hasFlag compares without regard to case.
    EXPECT_TRUE(fetched[0].hasFlag("\\seen"));
    ASSERT_TRUE(fetched[0].envelope);
    // The envelope keeps the Message-ID with its angle brackets.
    EXPECT_EQ(fetched[0].envelope->messageId, "<a1@example.org>");
    EXPECT_EQ(fetched[0].envelope->from.at(0).address(), "client@example.org");
    ASSERT_TRUE(fetched[0].source);
    EXPECT_NE(fetched[0].source->find(big), std::string::npos);
    EXPECT_TRUE(parseInternalDate(fetched[0].internalDate).has_value());
  }
  {
    auto lease = runTask(io, client->lock(folder, false));
    // After the move, the client's own state for the locked folder must follow: 2 messages become
    // 1.
    runTask(io, client->uidMove(std::to_string(*uid), "Trash"));
    EXPECT_EQ(client->mailbox().exists, 1u);
  }
}

TEST_F(ImapClientTest, MailboxLockQueuesOperations) {
  auto client = connected();
  std::vector<std::string> order;
  // Each op holds its lease across a noop, a point where the other coroutine could run. If locks
  // did not queue, the starts would interleave and the selected folder could change mid-operation.
  auto op = [&](std::string path) -> Task<> {
    auto lease = co_await client->lock(path, true);
    order.push_back("start " + path);
    co_await client->noop();
    EXPECT_EQ(client->mailbox().path, path);
    order.push_back("end " + path);
  };
  // Spawned first, so INBOX takes the lock first and the Sent op waits for that lease's release,
  // which fixes the expected order.
  boost::asio::co_spawn(io, op("INBOX"), boost::asio::detached);
  runTask(io, op("Sent"));
  EXPECT_EQ(order, (std::vector<std::string>{"start INBOX", "end INBOX", "start Sent", "end Sent"}));
}

TEST_F(ImapClientTest, IdleEndsWhenMailArrives) {
  auto client = connected();
  runTask(io, client->select("INBOX", false));
  // Delivery comes from another thread 300 ms later, while this thread sits inside idle.
  std::thread delivery([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dovecot->deliver(mail("Nouveau", "idle@example.org"));
  });
  auto started = std::chrono::steady_clock::now();
  // idle returns true when the mailbox grew. The 20 s is only an upper bound; the 5 s check below
  // shows it ended on the new mail.
  bool grew = runTask(io, client->idle(std::chrono::seconds(20)));
  delivery.join();
  EXPECT_TRUE(grew);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The connection is usable after DONE.
  runTask(io, client->noop());

  auto woken = std::chrono::steady_clock::now();
  // wake is called from a coroutine on the same io_context, 200 ms into the second idle.
  boost::asio::co_spawn(io, [&]() -> Task<> {
    co_await sleepFor(std::chrono::milliseconds(200));
    client->wake();
  }, boost::asio::detached);
  // A wake ends idle with false, since nothing arrived.
  EXPECT_FALSE(runTask(io, client->idle(std::chrono::seconds(20))));
  EXPECT_LT(std::chrono::steady_clock::now() - woken, std::chrono::seconds(5));
}

// Scripted servers: behaviour Dovecot does not show on demand.
TEST(ImapClientScripted, ReadsCapabilitiesAgainAfterLogin) {
  // The login's answer carries no capability list; MOVE and UIDPLUS appear only after login.
  test::FakeImapServer server("* OK [CAPABILITY IMAP4rev1 IMAP4rev2 AUTH=PLAIN] prêt\r\n",
                              test::FakeImapServer::scripted({
                                  {"CAPABILITY", "* CAPABILITY IMAP4rev1 IMAP4rev2 MOVE UIDPLUS\r\n{tag} OK fait\r\n"},
                              }));
  boost::asio::io_context io;
  auto client = Client::create(io.get_executor());
  // Both checks pass only if the client issues CAPABILITY after login and replaces the list the
  // greeting gave.
  runTask(io, client->connect(Server{"127.0.0.1", server.port(), false}, "u", "p"));
  EXPECT_TRUE(client->hasCapability("MOVE"));
  EXPECT_TRUE(client->hasCapability("UIDPLUS"));
}

TEST(ImapClientScripted, IdleFailsWhenTheServerStopsAnswering) {
  // The server takes DONE and never answers: the wait ends on its own deadline.
  test::FakeImapServer server("* OK [CAPABILITY IMAP4rev1 IDLE] prêt\r\n",
                              test::FakeImapServer::scripted({
                                  {"LOGIN", "{tag} OK [CAPABILITY IMAP4rev1 IDLE] connecté\r\n"},
                                  {"SELECT", "* 0 EXISTS\r\n{tag} OK [READ-WRITE] ouvert\r\n"},
                                  {"IDLE", "+ idling\r\n"},
                                  {"DONE", ""},
                              }));
  boost::asio::io_context io;
  // Short timeouts let the silent server be given up on within seconds.
  auto client = Client::create(io.get_executor(), Timeouts{std::chrono::seconds(2), std::chrono::seconds(2),
                                                           std::chrono::milliseconds(500)});
  runTask(io, client->connect(Server{"127.0.0.1", server.port(), false}, "u", "p"));
  runTask(io, client->select("INBOX", false));
  try {
    // The outer 20 s caps the run, so a hang fails the test instead of blocking it.
    runTask(io, client->idle(std::chrono::milliseconds(200)), std::chrono::seconds(20));
    FAIL() << "IDLE ended";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.code, "ETIMEDOUT") << e.what();
  }
  // A timed-out idle leaves the client unusable, and DONE was the last command the server
  // received.
  EXPECT_FALSE(client->usable());
  EXPECT_EQ(server.commands().back(), "DONE");
}

}  // namespace
}  // namespace bm::mail::imap

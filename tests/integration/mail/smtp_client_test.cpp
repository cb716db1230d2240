// The SMTP client against a plain SMTP sink and Dovecot's submission service (AUTH, TLS).
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/mail/smtp/client.h"
#include "support/dovecot.h"
#include "support/run_task.h"

namespace bm::mail::smtp {
namespace {

using test::runTask;

// Sink and Dovecot are created once for the suite and shared through static pointers; each test
// gets a fresh io_context.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before Dovecot because its port becomes Dovecot's relay target.
    sink = new test::SmtpSink();
    test::Dovecot::Options options;
    options.relayPort = sink->port();
    dovecot = new test::Dovecot(options);
    ::setenv("SSL_CERT_FILE", dovecot->caFile().c_str(), 1);
  }
  // Deleted in the reverse order of their creation.
  static void TearDownTestSuite() {
    delete dovecot;
    delete sink;
  }
  static test::SmtpSink* sink;
  static test::Dovecot* dovecot;
  boost::asio::io_context io;
};
test::SmtpSink* SmtpClientTest::sink = nullptr;
test::Dovecot* SmtpClientTest::dovecot = nullptr;

// Bare LF line ends and lines led by a dot, one of them a lone ".", which would end DATA early if
// it were sent unstuffed.
const std::string kMessage =
    "From: jeanne@brindlemark.test\nTo: a@example.org\nSubject: Test\nMessage-ID: <s1@brindlemark.test>\n\n"
    "Ligne 1\n.ligne qui commence par un point\n.\nfin\n";

TEST_F(SmtpClientTest, DeliversToEveryRecipientWithDotStuffing) {
  size_t before = sink->messages().size();
  Envelope envelope{"jeanne@brindlemark.test", {"a@example.org", "cc@example.org", "hidden@example.org"}};
  // Empty user and password with secure false: plain SMTP to the sink; runTask drives the send on
  // io until it finishes.
  runTask(io, send(io.get_executor(), Server{"127.0.0.1", sink->port(), false}, "", "", envelope, kMessage));
  ASSERT_TRUE(sink->waitFor(before + 1));
  std::string got = sink->messages().back();
  // The sink records the RCPT TO list in an X-RcptTo header, so all three recipients must appear,
  // including those not named in the headers.
  EXPECT_NE(got.find("X-RcptTo: a@example.org, cc@example.org, hidden@example.org"), std::string::npos) << got;
  // The dot-led lines must come back with a single leading dot, as they were in kMessage.
  EXPECT_NE(got.find("\n.ligne qui commence par un point\n.\nfin"), std::string::npos) << got;
}

TEST_F(SmtpClientTest, LogsInOverStartTlsAndImplicitTls) {
  // false uses the submission port with STARTTLS, true the submissions port with implicit TLS;
  // both log in, and Dovecot relays the mail to the sink.
  for (bool secure : {false, true}) {
    size_t before = sink->messages().size();
    Server server{"localhost", secure ? dovecot->submissionsPort() : dovecot->submissionPort(), secure};
    Envelope envelope{dovecot->user(), {"b@example.org"}};
    runTask(io, send(io.get_executor(), server, dovecot->user(), dovecot->password(), envelope, kMessage));
    ASSERT_TRUE(sink->waitFor(before + 1)) << "secure=" << secure;
    EXPECT_NE(sink->messages().back().find("Message-ID: <s1@brindlemark.test>"), std::string::npos);
  }
}

// A wrong password must surface as an SmtpError with authFailed set, and the error text must not
// contain the password.
TEST_F(SmtpClientTest, WrongPasswordIsALoginRefusal) {
  Server server{"localhost", dovecot->submissionPort(), false};
  try {
    runTask(io, send(io.get_executor(), server, dovecot->user(), "wrong", Envelope{dovecot->user(), {"b@example.org"}}, kMessage));
    FAIL() << "sent";
  } catch (const SmtpError& e) {
    EXPECT_TRUE(e.authFailed) << e.what();
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
}

TEST_F(SmtpClientTest, RefusesAddressesThatWouldInjectCommands) {
  // The CRLF in the recipient would start a second RCPT command, so send must throw SmtpError.
  Envelope envelope{"jeanne@brindlemark.test", {"a@example.org>\r\nRCPT TO:<b@example.org"}};
  EXPECT_THROW(runTask(io, send(io.get_executor(), Server{"127.0.0.1", sink->port(), false}, "", "", envelope, kMessage)),
               SmtpError);
}

TEST(SmtpData, NormalisesLineEndsAndStuffsDots) {
  // Each LF, CRLF or CR becomes CRLF, and each line led by a dot gains one more, so ".b" becomes
  // "..b" and "..c" becomes "...c". A final line end is added after "d", then the ".\r\n" end
  // marker.
  EXPECT_EQ(dataBlock("a\n.b\r\n..c\rd"), "a\r\n..b\r\n...c\r\nd\r\n.\r\n");
  // A lone "." line becomes "..", so it is not read as the end marker.
  EXPECT_EQ(dataBlock(".\r\n"), "..\r\n.\r\n");
}

}  // namespace
}  // namespace bm::mail::smtp

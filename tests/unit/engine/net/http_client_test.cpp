/*
 * Tests the asynchronous HTTP client by pointing fetch at a local fake server, then checking both
 * what the server received and what came back. fetchNow drives one fetch to completion. failureOf
 * turns a thrown exception into its message, so address, connection, size and TLS errors can be
 * matched by substring. The tests cover status codes passed back unchanged, streaming through
 * onBody, the two time-limit modes, a body size cap, and HTTPS checks. The HTTPS certificates are
 * made once per suite and exposed to the TLS layer through SSL_CERT_FILE.
 */
#include "engine/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using ::testing::HasSubstr;

// Each call gets its own io_context, so no pending work carries over between fetches. runTask runs
// the task until it finishes, and an exception thrown by the fetch leaves this function.
HttpResponse fetchNow(HttpRequest request) {
  boost::asio::io_context io;
  return test::runTask(io, fetch(std::move(request)));
}

// A request that succeeds yields the text "no failure", so a HasSubstr check for an expected error
// message fails visibly instead of passing.
std::string failureOf(HttpRequest request) {
  try {
    fetchNow(std::move(request));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeReply r;
    r.status = 201;
    r.body = R"({"ok":true})";
    r.headers = {{"X-Answer", "42"}};
    return r;
  });
  HttpRequest request;
  request.method = "POST";
  // The query keeps its percent-encoding, and the server must see the same target byte for byte:
  // the client neither decodes nor re-encodes it.
  request.url = server.url() + "/api/generate?x=1%202";
  request.headers = {{"content-type", "application/json"}, {"x-api-key", "k"}};
  // The accented character makes the byte length larger than the character count. The
  // content-length check below compares with body.size(), which counts bytes.
  request.body = R"({"prompt":"é"})";
  HttpResponse response = fetchNow(request);

  EXPECT_EQ(response.status, 201u);
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.body, R"({"ok":true})");
  // The server sent the name as "X-Answer", so looking it up in lower case checks that header
  // names match regardless of case.
  EXPECT_EQ(response.header("x-answer"), "42");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/generate?x=1%202");
  // The request set no Host header, so the client must add one holding the loopback address and
  // the server's port.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("x-api-key"), "k");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(seen[0].body, request.body);
}

TEST(HttpClient, ErrorStatusAndRedirectComeBackAsTheyAre) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeReply reply;
    if (r.target == "/moved") {
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
    } else {
      reply.status = 503;
      reply.body = "indisponible";
    }
    return reply;
  });
  // A 302 with a Location comes back as is. The single recorded request shows the client did not
  // go on to /elsewhere.
  HttpResponse moved = fetchNow({.url = server.url() + "/moved"});
  EXPECT_EQ(moved.status, 302u);
  EXPECT_EQ(moved.header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
  // A URL with no path is sent with target "/".
  HttpResponse down = fetchNow({.url = server.url()});
  EXPECT_EQ(down.status, 503u);
  EXPECT_FALSE(down.ok());
  EXPECT_EQ(down.body, "indisponible");
  EXPECT_EQ(server.requests().back().target, "/");
}

// Four newline-ended JSON lines sent 150 ms apart take about 600 ms in total. The pauses let a
// streaming client receive more than one piece.
FakeReply slowChunks() {
  FakeReply r;
  r.contentType = "application/x-ndjson";
  r.chunks = {"{\"a\":1}\n", "{\"a\":2}\n", "{\"a\":3}\n", "{\"a\":4}\n"};
  r.gap = 150ms;
  return r;
}

TEST(HttpClient, StreamsTheBodyAsItArrives) {
  FakeHttpServer server([](const FakeRequest&) { return slowChunks(); });
  std::string streamed;
  int pieces = 0;
  HttpRequest request{.url = server.url(), .onBody = [&](std::string_view piece) {
                        streamed += piece;
                        ++pieces;
                      }};
  HttpResponse response = fetchNow(request);
  EXPECT_EQ(streamed, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n{\"a\":4}\n");
  // At least two callbacks shows the body was delivered as it arrived rather than once at the end.
  // The exact count depends on how reads split the data.
  EXPECT_GE(pieces, 2);
  // With onBody set, the body goes only to the callback and is not also collected into
  // response.body.
  EXPECT_TRUE(response.body.empty());
}

TEST(HttpClient, WholeLimitCoversTheRequestInactivityLimitOnlySilence) {
  FakeHttpServer server([](const FakeRequest&) { return slowChunks(); });  // ~600 ms, a piece every 150 ms
  // 400 ms is shorter than the roughly 600 ms total but longer than each 150 ms gap. The
  // whole-request mode must therefore throw, while the inactivity mode must let the same reply
  // finish.
  HttpRequest whole{.url = server.url(), .timeout = 400ms, .limit = TimeLimit::whole};
  try {
    fetchNow(whole);
    FAIL() << "the whole-request limit did not stop the request";
  } catch (const HttpTimeout& e) {
    // The timeout message is host:port followed by a fixed French text.
    EXPECT_EQ(std::string(e.what()), "127.0.0.1:" + std::to_string(server.port()) + " : délai dépassé");
  }
  HttpRequest quiet{.url = server.url(), .timeout = 400ms, .limit = TimeLimit::inactivity};
  EXPECT_EQ(fetchNow(quiet).status, 200u);
}

TEST(HttpClient, SilentServerHitsTheInactivityLimit) {
  FakeHttpServer server([](const FakeRequest&) {
    FakeReply r;
    // The server waits 3 s before sending anything, so a 200 ms inactivity limit has to fire
    // during that silence.
    r.delay = 3s;
    return r;
  });
  EXPECT_THROW(fetchNow({.url = server.url(), .timeout = 200ms, .limit = TimeLimit::inactivity}), HttpTimeout);
}

TEST(HttpClient, RefusedConnectionAndBadAddresses) {
  // Nothing listens on the port from freePort, so connecting to it fails.
  unsigned short port = test::freePort();
  EXPECT_THAT(failureOf({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}),
              HasSubstr("127.0.0.1:" + std::to_string(port) + " : connexion impossible"));
  // An unsupported scheme and text that is not a URL at all both get the same "adresse invalide"
  // message.
  EXPECT_THAT(failureOf({.url = "ftp://127.0.0.1/"}), HasSubstr("adresse invalide"));
  EXPECT_THAT(failureOf({.url = "pas une adresse"}), HasSubstr("adresse invalide"));
}

TEST(HttpClient, CapsTheResponseSize) {
  FakeHttpServer server([](const FakeRequest&) { return FakeReply{.body = std::string(5000, 'x')}; });
  // A 5000-byte body fails against a 1000-byte cap, but passes when the cap equals its size, so a
  // body exactly at the limit is accepted.
  EXPECT_THAT(failureOf({.url = server.url(), .maxBodyBytes = 1000}), HasSubstr("réponse trop volumineuse"));
  EXPECT_EQ(fetchNow({.url = server.url(), .maxBodyBytes = 5000}).body.size(), 5000u);
}

// Certificates: one trusted for 127.0.0.1, one trusted but for another name, one unknown.
class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempDir();
    trusted_ = test::makeSelfSigned(folder_->path(), "trusted", "IP:127.0.0.1");
    elsewhere_ = test::makeSelfSigned(folder_->path(), "elsewhere", "DNS:elsewhere.test");
    unknown_ = test::makeSelfSigned(folder_->path(), "unknown", "IP:127.0.0.1");
    // The bundle holds only trusted_ and elsewhere_, so unknown_ cannot be verified. SSL_CERT_FILE
    // is set for the whole process, pointing TLS verification at this bundle.
    std::string bundle = folder_->path() + "/bundle.pem";
    std::ofstream(bundle) << trusted_.certificatePem << elsewhere_.certificatePem;
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
  // folder_ is a raw pointer made in SetUpTestSuite and deleted here once, after the suite's last
  // test.
  static void TearDownTestSuite() { delete folder_; }

  static FakeReply hello(const FakeRequest&) { return FakeReply{.body = "bonjour"}; }

  // These are static so the certificates are generated once and shared by every test in the suite.
  static inline test::TempDir* folder_ = nullptr;
  static inline test::TlsIdentity trusted_, elsewhere_, unknown_;
};

TEST_F(Https, TalksToATrustedServer) {
  FakeHttpServer server(hello, &trusted_);
  HttpResponse response = fetchNow({.url = server.url() + "/x"});
  EXPECT_EQ(response.body, "bonjour");
}

TEST_F(Https, RefusesAnUnknownCertificateAndAWrongName) {
  FakeHttpServer unknown(hello, &unknown_);
  EXPECT_THAT(failureOf({.url = unknown.url()}), HasSubstr("échec de la connexion sécurisée"));
  FakeHttpServer misnamed(hello, &elsewhere_);
  EXPECT_THAT(failureOf({.url = misnamed.url()}), HasSubstr("échec de la connexion sécurisée"));
  // Both handshakes fail before any request is sent, so neither server records one.
  EXPECT_TRUE(unknown.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());
}

}  // namespace
}  // namespace bm::net

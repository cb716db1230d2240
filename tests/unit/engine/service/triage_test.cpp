// The triage's queues and server actions on the demo mailbox, with stand-ins for Ollama and the
// Messages API: what the deep analysis does when a model cannot or may not answer, what a stop
// leaves on disk, what the journal and the corrections keep.
#include "engine/service/triage/triage.h"

#include <gmock/gmock.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "common/files.h"
#include "common/text.h"
#include "engine/core/order_records.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "service_fixture.h"
#include "support/fake_models.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serialized so it can sit inside a fake Ollama reply; orderRelated and sensitive are always false
// here.
std::string localAnswer(const std::string& category, double confidence, bool needsReply) {
  return json::serialize(json::object{{"reason", "Une personne écrit"},
                                      {"category", category},
                                      {"confidence", confidence},
                                      {"needsReply", needsReply},
                                      {"orderRelated", false},
                                      {"sensitive", false}});
}

class TriageUnit : public ServiceTest {
 protected:
  // Both fakes are reached through environment variables. Local and Claude analysis start off, and
  // each test switches on what it needs; the saved key means Claude is never refused for lack of
  // one.
  void SetUp() override {
    ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(ollama.port())).c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", claude.url().c_str(), 1);
    settings.save(json::object{{"localEnabled", false}, {"claudeEnabled", false}, {"anthropicApiKey", "sk-test"}});
    // A failed local analysis is not tried again within a test.
    service.triage().deep().setLocalRetry(1h);
  }
  void TearDown() override {
    ::unsetenv("OLLAMA_HOST");
    ::unsetenv("ANTHROPIC_BASE_URL");
    // Runs last, so the base fixture puts the clock back after the variables are gone.
    ServiceTest::TearDown();
  }

  // A record of the demo account as the triage keeps it, in state `state`; its id.
  std::string put(const std::string& name, const std::string& recordState, json::object extra = {}) {
    // Ids have the shape "demo:<name@test>"; tests rebuild them by hand the same way.
    std::string id = "demo:<" + name + "@test>";
    json::object r{{"id", id},
                   {"accountId", "demo"},
                   {"uid", 1},
                   {"messageId", "<" + name + "@test>"},
                   {"from", json::object{{"name", ""}, {"address", "x@somewhere.example"}}},
                   {"subject", "Bonjour"},
                   {"text", "Bonjour, une question."},
                   {"date", isoNow()},
                   {"folder", "INBOX"},
                   {"handled", false},
                   {"needsReply", false},
                   {"state", recordState},
                   {"receivedAt", isoNow()}};
    // Entries in extra replace or add to the defaults; for example, {"uid", 2} turns uid 1 into 2.
    for (auto& kv : extra) r[kv.key()] = kv.value();
    fill(json::object{{"messages", json::object{{id, std::move(r)}}}});
    return id;
  }
  // The record as routes answer it.
  json::object rec(const std::string& id) { return core::toJson(core::records::find(store.db(), id).value()); }
  // The demo mailbox running, without triage (its own mail is not moved meanwhile), once it has
  // handed its eight mails over.
  void startDemo() {
    // Triage is switched off before the start, so the demo mail stays in place while tests move or
    // decide records.
    service.accounts().update("demo", json::object{{"triage", false}});
    test::runTask(io, service.startAccount(service.account("demo")));
    // The start counts as done when the account's stored last UID reaches 8, within ten seconds.
    ASSERT_TRUE(test::runUntil(io, [&] { return core::keys::marks(store.db(), "demo").lastUid == 8u; }, 10s));
  }
  // Returns false if the triage is still busy after 20 seconds; tests assert on it.
  bool idle() { return test::runUntil(io, [&] { return !service.triage().busy(); }, 20s); }

  // Ollama answers 500 unless a test sets another handler; Claude answers a confident client
  // verdict that needs a reply.
  FakeHttpServer ollama{[](const FakeRequest&) { return FakeReply{.status = 500, .body = "{}"}; }};
  FakeHttpServer claude{[](const FakeRequest&) {
    return test::messagesAnswer({R"({"category":"client","confidence":0.97,"senderLegit":true,"needsReply":true,)"
                                 R"("reason":"Demande de devis","suggestedAction":"garder"})"});
  }};
};
TEST_F(TriageUnit, LocalStageSkippedAtOnceWhenWaitingWillNotHelp) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool retried;
    const char* lastError;
  };
  // Only the server error is left pending for a retry; a missing service, a missing model and a
  // remote host send the record straight to review.
  const std::vector<Case> cases = {
      {"service absent", [] { ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(test::freePort())).c_str(), 1); },
       false, "connexion impossible"},
      {"modèle absent",
       [&] {
         ollama.setHandler([](const FakeRequest&) {
           return FakeReply{.status = 404, .body = R"({"error":"model 'qwen2.5:7b' not found"})"};
         });
       },
       false, "ollama : HTTP 404 (modèle « qwen2.5:7b » non installé)"},
      {"hors de la machine", [] { ::setenv("OLLAMA_HOST", "http://ollama.example.org:11434", 1); }, false,
       "OLLAMA_HOST refusé (ollama.example.org) : le modèle local doit tourner sur cette machine"},
      {"erreur du service", [&] { ollama.setHandler([](const FakeRequest&) { return FakeReply{.status = 500}; }); }, true,
       "ollama : HTTP 500"},
  };
  // Local analysis stays on for every case. Handlers set by one case remain for the next, which is
  // why the server-error case sets its own.
  settings.save(json::object{{"localEnabled", true}, {"localModel", "qwen2.5:7b"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(ollama.port())).c_str(), 1);
    // Runs after OLLAMA_HOST is reset to the fake, so a case that points it elsewhere wins.
    c.arrange();
    // A fresh name for each case keeps the records apart.
    std::string id = put(c.what, "pending");
    service.triage().deep().enqueue(id);
    ASSERT_TRUE(idle());
    // The rules' verdict stands at once, the reason in the status line; only what time may
    // cure waits for a retry.
    EXPECT_EQ(stringMember(rec(id), "state"), c.retried ? "pending" : "review");
    // Every case counts exactly one try and records no local verdict.
    EXPECT_EQ(rec(id).at("pendingTries"), 1);
    EXPECT_FALSE(rec(id).contains("local"));
    EXPECT_THAT(service.getLastError().value_or(""), StartsWith("modèle local : "));
    EXPECT_THAT(service.getLastError().value_or(""), HasSubstr(c.lastError));
  }
}

TEST_F(TriageUnit, ClaudeSwitchedOffWhileTheLocalModelThinksIsNotAsked) {
  settings.save(json::object{{"localEnabled", true}, {"claudeEnabled", true}});
  ollama.setHandler([](const FakeRequest&) {
    // A confident client mail that needs a reply would go on to Claude; the 300 ms delay leaves
    // time to switch Claude off mid-request.
    FakeReply reply = test::ollamaAnswer("m", localAnswer("client", 0.99, true));  // wants Claude
    reply.delay = 300ms;
    return reply;
  });
  std::string id = put("switched", "pending");
  service.triage().deep().enqueue(id);
  // Claude is switched off only once the local request is in flight.
  ASSERT_TRUE(test::runUntil(io, [&] { return !ollama.requests().empty(); }, 10s));
  settings.save(json::object{{"claudeEnabled", false}});
  ASSERT_TRUE(idle());
  EXPECT_TRUE(claude.requests().empty());
  // The rules decide the record, and the local answer is still kept on it.
  EXPECT_EQ(stringMember(rec(id), "via"), "rules");
  EXPECT_EQ(rec(id).at("local").at("category"), "client");
}

TEST_F(TriageUnit, DeepWorkerLetsOtherWorkRunBetweenRecords) {
  // Sensitive mail with the local model off: every record ends in a consent request without a
  // single wait, and records no longer pending are passed over just as fast.
  settings.save(json::object{{"claudeEnabled", true}});
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Records 0, 4, 8, 12 and 16 are kept, so 15 of the 20 start pending; the card number marks
    // every text as sensitive.
    ids.push_back(put("carte-" + std::to_string(i), i % 4 ? "pending" : "kept",
                      {{"text", "Ma carte 4111 1111 1111 1111"}}));
    service.triage().deep().enqueue(ids.back());
  }
  std::optional<long> pendingMeanwhile;
  // Posted after the enqueues; if records are still pending when it runs, the worker yielded to
  // the loop between records instead of finishing all twenty at once.
  boost::asio::post(io, [&] {
    pendingMeanwhile = std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return stringMember(rec(id), "state") == "pending"; });
  });
  ASSERT_TRUE(idle());
  ASSERT_TRUE(pendingMeanwhile);
  EXPECT_GT(*pendingMeanwhile, 0);
  // ids[1] was pending (1 % 4 is nonzero) and now asks for consent.
  EXPECT_EQ(stringMember(rec(ids[1]), "state"), "consent");
  EXPECT_TRUE(claude.requests().empty());
}

TEST_F(TriageUnit, JournalLeavesOutTheSubjectOfAMailWithoutOne) {
  Journal journal(dir.path());
  for (const char* subject : {"", "Devis"}) {
    core::TriageRecord r = core::triageRecordFromJson(rec(put(subject[0] ? "avec-objet" : "sans-objet", "kept")));
    r.subject = subject;
    journal.write(r);
  }
  // The journal appends one JSON line per record to tri.jsonl in the data directory.
  auto lines = splitLines(readFile(dir.path() + "/tri.jsonl").value_or(""));
  ASSERT_GE(lines.size(), 2u);
  // The empty-subject record, written first, has no subject key at all.
  EXPECT_FALSE(parseJson(lines[0]).as_object().contains("subject")) << lines[0];
  EXPECT_EQ(parseJson(lines[1]).as_object().at("subject"), "Devis");
}

TEST_F(TriageUnit, CorrectionsKeepTheSubjectOfMailClaudeMayNotRead) {
  struct Case {
    const char* name;
    json::object consent;
    const char* subject;
  };
  // A consent request with its reason and time, shared by the three consent cases.
  const json::object asked{{"reasons", json::array{"IBAN / RIB"}}, {"askedAt", isoNow()}};
  // The subject stays in the correction only if consent was granted or never asked; a refusal or
  // no answer leaves it empty.
  const std::vector<Case> cases = {
      {"refusee", {{"consent", asked}, {"claudeConsent", "denied"}}, ""},
      {"sans-reponse", {{"consent", asked}}, ""},
      {"accordee", {{"consent", asked}, {"claudeConsent", "granted"}}, "Mon RIB FR76 3000"},
      {"ordinaire", {}, "Mon RIB FR76 3000"},
  };
  // The account must run so that decisions can act on the server.
  startDemo();
  for (const auto& c : cases) {
    json::object extra = c.consent;
    extra["subject"] = "Mon RIB FR76 3000";
    // Each record starts in consent and is decided as a notification; the newest correction
    // belongs to that decision.
    test::runTask(io, service.triage().decisions().decide(put(c.name, "consent", extra), {{"action", "notification"}}));
    EXPECT_EQ(core::keys::corrections(store.db()).back().subject, c.subject) << c.name;
  }
  // Stops the account so the test doesn't end with it running.
  test::runTask(io, service.stopAccount("demo"));
}

TEST_F(TriageUnit, OrderFoundAfterTheAccountWentIsNotKept) {
  // The demo account without triage, its orders tracked: the local model reads a mail that the
  // rules alone do not take for an order, while the account is removed.
  service.accounts().update("demo", json::object{{"triage", false}});
  settings.save(json::object{{"localEnabled", true}, {"trackOrdersEverywhere", true}});
  ollama.setHandler([](const FakeRequest&) {
    json::object answer{{"reason", "Suivi de commande"}, {"category", "order"},       {"confidence", 0.97},
                        {"needsReply", false},           {"orderRelated", true},      {"sensitive", false},
                        {"status", "shipped"},           {"orderNumber", "CMD-48213"}, {"items", json::array{"Clavier"}}};
    FakeReply reply = test::ollamaAnswer("m", json::serialize(answer));
    // The delay leaves time to remove the account while the model is still answering.
    reply.delay = 300ms;
    return reply;
  });
  core::TriageRecord mail = core::triageRecordFromJson(
      json::object{{"uid", 4},
                   {"messageId", "<suivi@boutique.example>"},
                   {"from", json::object{{"name", "Boutique"}, {"address", "contact@boutique.example"}}},
                   {"subject", "Suivi de votre demande"},
                   {"date", isoNow()}});
  bool done = false;
  // The coroutine lambda captures nothing and takes its inputs as parameters, which the coroutine
  // frame keeps alive; a lambda's captures are not kept. done turns true once handle returns.
  spawn(io.get_executor(), [](Intake& intake, core::TriageRecord mail, bool& done) -> Task<> {
    co_await intake.handle("demo", std::move(mail), "Votre commande CMD-48213 est partie ce matin.");
    done = true;
  }(service.triage().intake(), mail, done));
  ASSERT_TRUE(test::runUntil(io, [&] { return !ollama.requests().empty(); }, 10s));
  // The account is removed only after the model has received the request.
  service.accounts().remove("demo");
  service.purgeAccount("demo");
  // Once handle has finished, neither a record nor an order from this mail may remain.
  ASSERT_TRUE(test::runUntil(io, [&] { return done; }, 10s));
  EXPECT_EQ(core::records::size(store.db()), 0);
  EXPECT_TRUE(core::orders::all(store.db()).empty());
}

TEST_F(TriageUnit, AMovedRecordTakesItsUidInTheNewFolder) {
  startDemo();
  // Taken while the account runs; used below to look the message up in its new folder.
  auto provider = service.running("demo");
  // Uses the Message-ID and UID 2 of a real demo mail, so the move acts on that mail.
  std::string id = put("range", "kept", {{"messageId", "<demo-2@demo>"}, {"uid", 2}});
  ASSERT_TRUE(test::runTask(io, service.triage().mover().moveTo(id, "Archives")));
  // Looks the message up in Archives by its Message-ID.
  auto there = test::runTask(io, provider->find(mail::MessageRef{"Archives", 0, std::string("<demo-2@demo>")}));
  ASSERT_TRUE(there);
  // The UID in Archives differs from inbox UID 2, and the record now holds the new UID and folder.
  EXPECT_NE(*there, 2u);
  EXPECT_EQ(rec(id).at("uid"), *there);
  EXPECT_EQ(stringMember(rec(id), "folder"), "Archives");
  test::runTask(io, service.stopAccount("demo"));
}

TEST_F(TriageUnit, ImportedUidsOfAnotherFolderAreForgotten) {
  struct Case {
    const char* name;
    json::object fields;
    bool keepsUid;
  };
  // A uid without uidFolder is kept only for a record in INBOX; a uidFolder equal to the folder
  // keeps it anywhere.
  const std::vector<Case> cases = {
      {"boite", {{"folder", "INBOX"}, {"uid", 7}}, true},
      // Moved before UIDs followed moves: 7 is its UID in the inbox, another mail's in the spam.
      {"ancien", {{"folder", "Spam trié"}, {"uid", 7}}, false},
      {"suivi", {{"folder", "Spam trié"}, {"uid", 12}, {"uidFolder", "Spam trié"}}, true},
  };
  // put() imports the record as an older state file held it.
  for (const auto& c : cases) put(c.name, "auto", c.fields);
  // Ids are rebuilt in the same shape that put() gives them.
  for (const auto& c : cases)
    EXPECT_EQ(rec("demo:<" + std::string(c.name) + "@test>").contains("uid"), c.keepsUid) << c.name;
}

}  // namespace
}  // namespace bm::service

// The triage of new mail against a real Dovecot, with fake Ollama and Messages API servers.
#include <cstdlib>
#include <fstream>

#include "common/files.h"
#include "common/js.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/analysis/orders.h"
#include "engine/core/contact_records.h"
#include "engine/core/log.h"
#include "engine/core/state_import.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/mail/mime_parse.h"
#include "engine/service/triage/claude_counts.h"
#include "support/fake_models.h"
#include "service_on_dovecot.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// Describes one message for raw() to render. The defaults give a short mail from an outside
// client, so each case sets only the fields it needs. id is wrapped in angle brackets only when
// rendered, and tid() builds record ids from it in the same way.
struct Mail {
  std::string id;  // Message-ID without brackets
  std::string from = "Client <client@example.org>";
  std::string subject = "Question";
  std::string body = "Bonjour, une question.";
  std::string headers;  // extra header lines, each ending in \r\n
  // When left empty, raw() stamps the current UTC time, so the mail counts as recent to anything
  // that looks at its age.
  std::string date = "";  // empty: now
};

// Renders a Mail as CRLF-separated RFC 822 text with a fixed To line. m.headers goes between the
// standard headers and the blank line, so each extra header must already end in CRLF or it would
// run into the body.
std::string raw(const Mail& m) {
  std::string date = m.date;
  if (date.empty()) {
    std::time_t t = std::time(nullptr);
    char buf[64];
    // gmtime together with the literal "+0000" keeps the stamped time and its stated zone in
    // agreement.
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&t));
    date = buf;
  }
  // The lone "\r\n" after m.headers is the blank line that ends the header block. Without it, the
  // body would be read as more headers.
  return "From: " + m.from + "\r\nTo: jeanne@brindlemark.test\r\nSubject: " + m.subject + "\r\nMessage-ID: <" + m.id +
         ">\r\nDate: " + date + "\r\n" + m.headers + "\r\n" + m.body + "\r\n";
}

// Builds the JSON a fake local model returns. Only category, confidence, needsReply and reason
// vary. The order and sensitivity fields are fixed to "not an order, not sensitive", so those
// paths never trigger from the local answer.
std::string localAnswer(const std::string& category, double confidence, bool needsReply, const std::string& reason) {
  json::object o{{"reason", reason},           {"category", category}, {"confidence", confidence},
                 {"needsReply", needsReply},   {"orderRelated", false}, {"status", nullptr},
                 {"orderNumber", nullptr},     {"items", json::array()}, {"sensitive", false},
                 {"sensitiveReason", ""}};
  // Returned as a string because ollamaAnswer takes the model's text, which the engine parses in
  // turn.
  return json::serialize(o);
}
// Builds a fake Messages API reply whose single text block is the verdict JSON. needsReply is
// always false here, so any needsReply seen on a record comes from elsewhere.
FakeReply claudeAnswer(const std::string& category, double confidence, bool legit, const std::string& reason) {
  json::object o{{"category", category}, {"confidence", confidence}, {"senderLegit", legit},
                 {"needsReply", false},  {"reason", reason},         {"suggestedAction", "garder"}};
  return test::messagesAnswer({json::serialize(o)});
}

// Adds fake model servers, default settings and helpers that read records, folders, notices and
// decisions back from the store and the mail server.
class TriageTest : public ServiceOnDovecot {
 protected:
  // Runs the base setup first so the Dovecot account exists before anything else is configured.
  // Both models start disabled, so the rules alone decide unless a test turns a model on.
  void SetUp() override {
    ServiceOnDovecot::SetUp();
    ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(ollama.port())).c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", claude.url().c_str(), 1);
    core::engineNotices();
    // Four spam keywords and one brand with its real domain. Both spam cases and the fake-LWS case
    // in the rules test depend on these values.
    settings.save(json::object{{"localEnabled", false},
                               {"claudeEnabled", false},
                               {"anthropicApiKey", "sk-test"},
                               {"notifyReview", true},
                               {"spamKeywords", json::array{"casino", "jackpot", "bitcoin", "loterie"}},
                               {"brands", json::object{{"LWS", json::array{"lws.fr"}}}}});
  }
  // Stops the accounts through the base before unsetting the variables, so nothing still running
  // reads a half-cleared environment.
  void TearDown() override {
    ServiceOnDovecot::TearDown();
    ::unsetenv("OLLAMA_HOST");
    ::unsetenv("ANTHROPIC_BASE_URL");
  }

  // An ASSERT inside a helper only leaves the helper. A test that calls start() therefore
  // continues even if the account never connected.
  void start() {
    service.init();
    ASSERT_TRUE(test::runUntil(io, [&] { return connected(); }, 15s));
  }
  // running() gives null while no provider exists for the account, so this stays false until the
  // provider reports it is connected.
  bool connected() {
    auto p = service.running(accountId);
    return p && p->status().connected;
  }
  // Record ids join the account id and the bracketed Message-ID. For example, account "a1" and
  // message "x" give "a1:<x>".
  std::string tid(const std::string& messageId) { return accountId + ":<" + messageId + ">"; }
  // The record as the record route answers it, text included; empty when there is none.
  json::object rec(const std::string& messageId) {
    // Returns an empty object when no record exists. Callers that then use at() on that object
    // throw instead of comparing.
    auto r = core::records::find(store.db(), tid(messageId));
    if (!r) return {};
    const std::string text = core::records::text(store.db(), r->id);
    return core::toJson(*r, &text);
  }
  // Runs the loop until every given mail has a record that is no longer being worked on.
  bool settled(const std::vector<std::string>& ids, std::chrono::milliseconds limit = 20s) {
    return test::runUntil(
        io,
        [&] {
          // Checked first so a record written while triage is still working is not mistaken for
          // its final state.
          if (service.triage().busy()) return false;
          for (const auto& id : ids) {
            auto r = core::records::find(store.db(), tid(id));
            // A missing record and a "pending" one both mean the mail is not settled yet.
            if (!r || r->state == "pending") return false;
          }
          return true;
        },
        limit);
  }
  // Asks Dovecot for the Message-IDs of each candidate folder and returns the first one listing
  // this mail, or "" if none does. A folder that does not exist makes doveadm throw, and that
  // folder is skipped.
  std::string folderHolding(const std::string& messageId) {
    for (const char* folder : {"INBOX", "Spam trié", "Arnaques", "Commandes", "Trash"}) {
      std::string out;
      try {
        out = dovecot.doveadm({"fetch", "hdr.message-id", "mailbox", folder, "all"});
      } catch (...) {
        continue;
      }
      if (out.find("<" + messageId + ">") != std::string::npos) return folder;
    }
    return "";
  }
  // since(0) returns every notice raised so far as "title | body", so matches are exact against
  // both parts.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : core::engineNotices().since(0)) out.push_back(toText(n.at("title")) + " | " + toText(n.at("body")));
    return out;
  }
  // at() throws when the record has no reasons array. Calling this on an empty record fails loudly
  // instead of returning nothing.
  std::vector<std::string> reasonsOf(const json::object& r) {
    std::vector<std::string> out;
    for (const auto& v : r.at("reasons").as_array()) out.push_back(std::string(v.as_string()));
    return out;
  }
  // Runs the decision coroutine to completion on the loop. No text pointer is passed to toJson, so
  // the answer carries no text field.
  json::object decide(const std::string& messageId, json::object body) {
    return core::toJson(test::runTask(io, service.triage().decisions().decide(tid(messageId), std::move(body))));
  }

  // Both servers fail by default, so a test that does not set a handler sees every model call
  // fail.
  FakeHttpServer ollama{[](const FakeRequest&) { return FakeReply{.status = 500, .body = "{}"}; }};
  FakeHttpServer claude{[](const FakeRequest&) { return test::messagesError(500, "indisponible"); }};
};

// Eight mails delivered together, each sorted by the rules or the prefilter alone. The test checks
// the record, the real folder, the notices, the journal, the log lines and the UID mark.
TEST_F(TriageTest, RulesAloneSortEveryMailAtOnce) {
  struct Case {
    Mail mail;
    const char* state;
    const char* category;
    const char* via;
    const char* folder;
  };
  // spam-sure carries all four configured keywords and is expected to be moved. spam-doubt carries
  // two and is expected to stay in the inbox for review. fake-lws names the LWS brand from a
  // domain other than lws.fr.
  const std::vector<Case> cases = {
      {{.id = "spam-sure", .subject = "Casino jackpot", .body = "bitcoin loterie"}, "auto", "spam", "rules", "Spam trié"},
      {{.id = "spam-doubt", .subject = "Casino", .body = "jackpot"}, "review", "spam", "rules", "INBOX"},
      {{.id = "letter", .from = "Lettre <news@shop.example>", .subject = "Nouveautés",
        .headers = "List-Unsubscribe: <mailto:u@shop.example>\r\n"},
       "kept", "newsletter", "prefilter", "INBOX"},
      {{.id = "robot", .from = "noreply@service.example", .subject = "Votre code"}, "kept", "notification", "prefilter",
       "INBOX"},
      {{.id = "parcel", .from = "Colissimo <suivi@colissimo.fr>", .subject = "Votre colis"}, "auto", "carrier", "rules",
       "Commandes"},
      {{.id = "reply", .from = "Marie <marie@client.example>", .subject = "Re: devis"}, "kept", "client", "rules", "INBOX"},
      {{.id = "vague", .from = "inconnu@somewhere.example", .subject = "Bonjour"}, "review", "unknown", "rules", "INBOX"},
      {{.id = "fake-lws", .from = "LWS <support@lws-secure.example>", .subject = "LWS : compte suspendu",
        .body = "Payez sur http://lws-pay.example/x"},
       "review", "phishing", "rules", "INBOX"},
  };
  // Connects first, so the mails arrive while the account is watching the inbox.
  start();
  std::vector<std::string> ids;
  std::vector<std::string> raws;
  for (const auto& c : cases) {
    ids.push_back(c.mail.id);
    raws.push_back(raw(c.mail));
  }
  // A single delivery of all eight checks that a batch is sorted in one pass.
  dovecot.deliver(raws);
  ASSERT_TRUE(settled(ids));
  for (const auto& c : cases) {
    const json::object r = rec(c.mail.id);
    EXPECT_EQ(stringMember(r, "state"), c.state) << c.mail.id;
    EXPECT_EQ(stringMember(r, "category"), c.category) << c.mail.id;
    EXPECT_EQ(stringMember(r, "via"), c.via) << c.mail.id;
    EXPECT_EQ(stringMember(r, "folder"), c.folder) << c.mail.id;
    EXPECT_EQ(folderHolding(c.mail.id), c.folder) << c.mail.id;
    // A leftover pendingMove would mean a move was noted but not finished.
    EXPECT_FALSE(r.contains("pendingMove")) << c.mail.id;
  }
  // The newsletter verdict comes from the prefilter with a confidence of exactly 0.9.
  EXPECT_EQ(rec("letter").at("confidence"), json::value(0.9));
  EXPECT_EQ(reasonsOf(rec("letter")).back(), "Envoi en masse (désinscription), aucun signe de personne");
  // The reply to "Re: devis" is marked as needing an answer, and its sender is recorded as a
  // contact.
  EXPECT_EQ(rec("reply").at("needsReply"), true);
  EXPECT_TRUE(core::contacts::find(store.db(), "marie@client.example"));
  EXPECT_EQ(rec("vague").at("snippet"), "Bonjour, une question.");

  // Recent doubtful mail is put before the user with a notice.
  auto n = notices();
  // Exact texts of the notices: an unknown sender, doubtful spam shown by display name, and a mail
  // from a known client.
  EXPECT_NE(std::find(n.begin(), n.end(), "Mail à trancher | inconnu@somewhere.example : Bonjour"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "Mail douteux à trancher | Client : Casino"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "Mail de Marie | Re: devis"), n.end());

  // One journal line per settled mail, fields in their order.
  auto journal = readFile(dir.path() + "/tri.jsonl");
  ASSERT_TRUE(journal);
  // The newline count equals the number of cases, so each settled mail wrote exactly one line.
  EXPECT_EQ(std::count(journal->begin(), journal->end(), '\n'), static_cast<long>(cases.size()));
  // Keys are read in the order the object keeps, so this checks field order as well as presence.
  auto first = parseJson(journal->substr(0, journal->find('\n'))).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "account", "from", "subject", "category", "confidence", "via", "state"}));

  // The log line of each settled mail speaks French, as the Journal shows it to the user.
  std::vector<std::string> lines;
  // Only "tri" log lines holding the « subject » → verdict arrow are kept.
  for (const auto& r : core::engineLog().records())
    if (r.source == "tri" && r.msg.find(" » → ") != std::string::npos) lines.push_back(r.msg);
  // Matches a line by a fragment it contains and by its ending. The confidence is left between the
  // two because its exact value may vary.
  auto logged = [&](const std::string& start, const std::string& end) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(start) != std::string::npos && l.ends_with(end);
    });
  };
  EXPECT_TRUE(logged("« Votre colis » → transporteur (", ", règles, rangé)")) << join(lines, "\n");
  EXPECT_TRUE(logged("« LWS : compte suspendu » → arnaque (", ", règles, à trancher)")) << join(lines, "\n");
  // The whole expected text sits in the first fragment, so the ")" ending adds nothing beyond it.
  EXPECT_TRUE(logged("« Nouveautés » → newsletter (0.9, préfiltre, gardé)", ")")) << join(lines, "\n");

  // The last UID moved with the mail; the same mail delivered again makes no second record.
  EXPECT_EQ(core::keys::marks(store.db(), accountId).lastUid, cases.size());
  // cases[5] is the "reply" mail. Delivering it again gives it UID 9 with the same Message-ID.
  dovecot.deliver(raw(cases[5].mail));
  // Waits until the new UID has been seen, so the record count below is taken after the duplicate
  // was processed.
  ASSERT_TRUE(test::runUntil(io, [&] { return core::keys::marks(store.db(), accountId).lastUid == 9u; }, 10s));
  ASSERT_TRUE(settled(ids));
  // Records are keyed by Message-ID, so the second copy leaves the count at eight.
  EXPECT_EQ(core::records::size(store.db()), static_cast<std::int64_t>(cases.size()));
}

// Enables both models. The rules cannot settle the monthly letter or the quote request, and they
// flag the phishing mail.
TEST_F(TriageTest, LocalModelAndClaudeDecideWhatTheRulesCannot) {
  settings.save(json::object{{"localEnabled", true}, {"claudeEnabled", true}});
  // Answers by prompt content: the monthly letter gets newsletter at 0.95, and everything else
  // gets client at 0.99.
  ollama.setHandler([](const FakeRequest& r) {
    std::string prompt(parseJson(r.body).as_object().at("prompt").as_string());
    if (prompt.find("Lettre du mois") != std::string::npos)
      return test::ollamaAnswer("m", localAnswer("newsletter", 0.95, false, "Lettre d'information"));
    return test::ollamaAnswer("m", localAnswer("client", 0.99, true, "Un client demande un devis"));
  });
  // Claude calls the phishing mail a legitimate client, which the engine must refuse.
  claude.setHandler([](const FakeRequest& r) {
    if (r.body.find("compte suspendu") != std::string::npos)
      return claudeAnswer("client", 0.95, true, "Vrai client");
    return claudeAnswer("client", 0.97, true, "Demande de devis");
  });
  start();
  dovecot.deliver({raw({.id = "monthly", .from = "info@asso.example", .subject = "Lettre du mois"}),
                   raw({.id = "quote", .from = "Paul <paul@client.example>", .subject = "Devis salle de bain"}),
                   raw({.id = "phish", .from = "LWS <support@lws-secure.example>", .subject = "LWS : compte suspendu",
                        .body = "Payez sur http://lws-pay.example/x"})});
  // All three are waited on together, since the model calls may finish in any order.
  ASSERT_TRUE(settled({"monthly", "quote", "phish"}));

  const json::object monthly = rec("monthly");
  EXPECT_EQ(stringMember(monthly, "category"), "newsletter");
  EXPECT_EQ(stringMember(monthly, "via"), "local");
  EXPECT_EQ(reasonsOf(monthly).front(), "Local : Lettre d'information");
  // The local verdict settled the newsletter, and Claude was never asked about it.
  EXPECT_FALSE(monthly.contains("claude"));

  // Although the local model answered client at 0.99, Claude still decided, and the local verdict
  // stays on the record under "local".
  const json::object quote = rec("quote");
  EXPECT_EQ(stringMember(quote, "category"), "client");
  EXPECT_EQ(stringMember(quote, "via"), "claude");
  EXPECT_EQ(reasonsOf(quote).front(), "Claude : Demande de devis");
  EXPECT_EQ(quote.at("local").at("category"), "client");
  EXPECT_EQ(quote.at("needsReply"), true);

  // Claude may not clear a mail the rules flagged as phishing.
  const json::object phish = rec("phish");
  EXPECT_EQ(stringMember(phish, "category"), "phishing");
  EXPECT_EQ(stringMember(phish, "state"), "review");
  EXPECT_EQ(reasonsOf(phish).back(), "Claude : Vrai client (ignoré, ne peut pas blanchir un mail signalé)");
  // The stored Claude verdict shows senderLegit false even though the fake answered true.
  EXPECT_EQ(phish.at("claude").at("senderLegit"), false);
  EXPECT_FALSE(phish.contains("proposeAllow"));

  // Two calls: the quote and the phishing mail. Both count for today.
  EXPECT_EQ(claudeStats(store.db()).total, 2);
  EXPECT_EQ(claudeStats(store.db()).today, 2);
}

// With only the local model on, its confident client verdict does not replace the rules' unknown.
// The verdict is kept under "local" and adds no reason.
TEST_F(TriageTest, LocalVerdictWithoutClaudeLeavesTheRulesVerdict) {
  settings.save(json::object{{"localEnabled", true}});
  ollama.setHandler([](const FakeRequest&) {
    return test::ollamaAnswer("m", localAnswer("client", 0.99, false, "Une personne"));
  });
  start();
  dovecot.deliver(raw({.id = "plain", .from = "x@somewhere.example", .subject = "Bonjour"}));
  ASSERT_TRUE(settled({"plain"}));
  const json::object r = rec("plain");
  EXPECT_EQ(stringMember(r, "state"), "review");
  EXPECT_EQ(stringMember(r, "category"), "unknown");
  EXPECT_EQ(reasonsOf(r), std::vector<std::string>{"Aucun signal clair"});
  EXPECT_EQ(r.at("local").at("category"), "client");
}

// The local server keeps failing. A 100 ms retry lets three attempts happen quickly before the
// mail falls back to review.
TEST_F(TriageTest, ThreeLocalFailuresThenTheRulesVerdict) {
  settings.save(json::object{{"localEnabled", true}});
  service.triage().deep().setLocalRetry(100ms);
  start();
  dovecot.deliver(raw({.id = "lonely", .from = "x@somewhere.example", .subject = "Bonjour"}));
  // Waits on the state alone, since the record stays pending through the retries.
  ASSERT_TRUE(test::runUntil(io, [&] { return stringMember(rec("lonely"), "state") == "review"; }, 20s));
  EXPECT_EQ(rec("lonely").at("pendingTries"), 3);
  EXPECT_EQ(ollama.requests().size(), 3u);
  // rfind(prefix, 0) == 0 checks that the last error starts with the local-model prefix.
  EXPECT_EQ(service.getLastError().value_or("").rfind("modèle local : ", 0), 0u);
}

// A card number in the body stops the mail from going to Claude until the user agrees. One mail
// gets consent and the other a refusal.
TEST_F(TriageTest, SensitiveMailWaitsForConsent) {
  settings.save(json::object{{"claudeEnabled", true}});
  claude.setHandler([](const FakeRequest&) { return claudeAnswer("client", 0.9, true, "Un client"); });
  start();
  dovecot.deliver({raw({.id = "card-yes", .from = "a@somewhere.example", .subject = "Paiement",
                        .body = "Ma carte 4111 1111 1111 1111"}),
                   raw({.id = "card-no", .from = "b@somewhere.example", .subject = "Paiement",
                        .body = "Ma carte 4111 1111 1111 1111"})});
  ASSERT_TRUE(settled({"card-yes", "card-no"}));
  for (const char* id : {"card-yes", "card-no"}) {
    // Both wait in "consent", with a reason naming the kind of sensitive content.
    EXPECT_EQ(stringMember(rec(id), "state"), "consent");
    EXPECT_EQ(reasonsOf(rec(id)).back(),
              "Contenu sensible (numéro de carte bancaire) : Claude ne le lira qu'avec votre accord");
  }
  // Nothing reached Claude before an answer was given.
  EXPECT_TRUE(claude.requests().empty());
  auto n = notices();
  EXPECT_NE(std::find(n.begin(), n.end(), "Autoriser Claude à lire ce mail ? | a@somewhere.example : Paiement"), n.end());

  // Consent sends card-yes to Claude. The refusal leaves card-no with the rules verdict.
  test::runTask(io, service.triage().decisions().answerConsent(tid("card-yes"), true));
  test::runTask(io, service.triage().decisions().answerConsent(tid("card-no"), false));
  ASSERT_TRUE(settled({"card-yes", "card-no"}));
  // Exactly one call, for the consented mail.
  EXPECT_EQ(claude.requests().size(), 1u);
  EXPECT_EQ(stringMember(rec("card-yes"), "category"), "client");
  EXPECT_EQ(stringMember(rec("card-yes"), "via"), "claude");
  EXPECT_EQ(stringMember(rec("card-no"), "claudeConsent"), "denied");
  EXPECT_EQ(stringMember(rec("card-no"), "category"), "unknown");
  EXPECT_EQ(stringMember(rec("card-no"), "state"), "review");

  // Answering a mail that no longer waits for consent is rejected with 400 and this message.
  try {
    test::runTask(io, service.triage().decisions().answerConsent(tid("card-no"), true));
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_STREQ(e.what(), "Ce mail n'attend aucune autorisation");
  }
}

// A user decision made while Claude is still answering must not be overwritten when the late
// verdict arrives.
TEST_F(TriageTest, DecisionDuringAnAnalysisStands) {
  settings.save(json::object{{"claudeEnabled", true}});
  claude.setHandler([](const FakeRequest&) {
    FakeReply reply = claudeAnswer("client", 0.99, true, "Un client");
    // Delays the reply by 1.5 s, long enough to decide while the analysis is in flight.
    reply.delay = 1500ms;
    return reply;
  });
  start();
  dovecot.deliver(raw({.id = "slow", .from = "x@somewhere.example", .subject = "Bonjour"}));
  // Once the request has been seen, the analysis is in progress.
  ASSERT_TRUE(test::runUntil(io, [&] { return !claude.requests().empty(); }, 10s));
  EXPECT_EQ(stringMember(rec("slow"), "state"), "pending");
  // The answer has no text field because decide() converts the record without it.
  json::object answer = decide("slow", {{"action", "spam"}});
  EXPECT_EQ(answer.at("state"), "done");
  EXPECT_FALSE(answer.contains("text"));
  ASSERT_TRUE(settled({"slow"}));
  // Keeps the loop running 2 s, past the 1.5 s delay, so the late verdict has arrived before the
  // checks.
  test::runUntil(io, [] { return false; }, 2s);
  EXPECT_EQ(stringMember(rec("slow"), "state"), "done");
  EXPECT_EQ(stringMember(rec("slow"), "category"), "spam");
  EXPECT_EQ(stringMember(rec("slow"), "folder"), "Spam trié");
  EXPECT_EQ(folderHolding("slow"), "Spam trié");
  // Claude's late verdict is stored, but it does not change the category, state or folder.
  EXPECT_EQ(rec("slow").at("claude").at("category"), "client");  // the analysis stays on the record
}

// Exercises the legit, ban, notification, done and unknown actions, and the answer once the
// account is stopped.
TEST_F(TriageTest, UserDecisions) {
  start();
  dovecot.deliver({raw({.id = "d-order", .from = "Colissimo <suivi@colissimo.fr>", .subject = "Colis"}),
                   raw({.id = "d-unknown", .from = "x@somewhere.example", .subject = "Bonjour"}),
                   raw({.id = "d-ban", .from = "promo@pub.spam.example", .subject = "Offre"}),
                   raw({.id = "d-notif", .from = "alerte@bank.example", .subject = "Relevé"})});
  ASSERT_TRUE(settled({"d-order", "d-unknown", "d-ban", "d-notif"}));

  // "legit" on a carrier mail keeps its category and does not ask for a reply.
  json::object legitOrder = decide("d-order", {{"action", "legit"}});
  EXPECT_EQ(legitOrder.at("category"), "carrier");
  EXPECT_EQ(legitOrder.at("needsReply"), false);
  // With allow set, the unknown sender becomes a client needing a reply and is added to the
  // allowed senders.
  json::object legitUnknown = decide("d-unknown", {{"action", "legit"}, {"allow", true}});
  EXPECT_EQ(legitUnknown.at("category"), "client");
  EXPECT_EQ(legitUnknown.at("needsReply"), true);
  EXPECT_EQ(legitUnknown.at("userDecided"), true);
  EXPECT_EQ(settings.list("allowedSenders"), std::vector<std::string>{"x@somewhere.example"});

  // Scope "domain" stores the sender's domain without its local part, and the mail ends up in
  // Trash.
  json::object banned = decide("d-ban", {{"action", "ban"}, {"scope", "domain"}});
  EXPECT_EQ(banned.at("state"), "deleted");
  EXPECT_EQ(settings.list("blockedSenders"), std::vector<std::string>{"pub.spam.example"});
  EXPECT_EQ(folderHolding("d-ban"), "Trash");

  // With allow set, the sender's address is added to the notification senders.
  json::object notif = decide("d-notif", {{"action", "notification"}, {"allow", true}});
  EXPECT_EQ(notif.at("state"), "done");
  EXPECT_EQ(settings.list("notificationSenders"), std::vector<std::string>{"alerte@bank.example"});
  // "done" marks the record handled.
  EXPECT_EQ(decide("d-notif", {{"action", "done"}}).at("handled"), true);

  // Five decide calls leave four corrections, in the order the decisions were made.
  const auto feedback = core::keys::corrections(store.db());
  ASSERT_EQ(feedback.size(), 4u);
  EXPECT_EQ(feedback[0].was, "carrier");
  EXPECT_EQ(feedback[0].now, "legit");
  EXPECT_EQ(feedback[2].now, "ban");
  EXPECT_EQ(feedback[2].from, "promo@pub.spam.example");

  // A mail of a banned domain is deleted at once.
  dovecot.deliver(raw({.id = "d-ban-2", .from = "other@pub.spam.example", .subject = "Encore"}));
  // Another address of the banned domain is deleted on arrival without any user action.
  ASSERT_TRUE(settled({"d-ban-2"}));
  EXPECT_EQ(stringMember(rec("d-ban-2"), "state"), "deleted");
  EXPECT_EQ(folderHolding("d-ban-2"), "Trash");

  // An unknown action is rejected with 400 before anything changes.
  try {
    decide("d-unknown", {{"action", "archive"}});
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_STREQ(e.what(), "Action inconnue");
  }
  // Once the account is stopped, decisions on its mail answer 404.
  test::runTask(io, service.stopAccount(accountId));
  try {
    decide("d-unknown", {{"action", "done"}});
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 404u);
    EXPECT_STREQ(e.what(), "Compte indisponible");
  }
}

// Two moves of one mail queued together: when the first ends, the second's note stays on the
// record (and so on disk) until the second is done, so a stop in between cannot lose it.
TEST_F(TriageTest, SecondMoveKeepsItsNoteWhenTheFirstEnds) {
  // A settled "Re:" mail is then moved twice in a row.
  start();
  dovecot.deliver(raw({.id = "deux-fois", .subject = "Re: suite"}));
  ASSERT_TRUE(settled({"deux-fois"}));
  const std::string id = tid("deux-fois");
  Mover& mover = service.triage().mover();
  bool firstDone = false;
  // The coroutine takes the mover, id and flag as parameters instead of lambda captures.
  // Parameters live in the coroutine frame, while captures would die with the temporary lambda.
  // The mover and flag are references to objects that outlive the loop runs.
  spawn(io.get_executor(), [](Mover& mover, std::string id, bool& done) -> Task<> {
    co_await mover.moveTo(id, "Archives");
    done = true;
  }(mover, id, firstDone));
  // The first move's note being on the record shows that move has started.
  ASSERT_TRUE(test::runUntil(io, [&] { return core::records::find(store.db(), id)->pendingMove.has_value(); }, 10s));
  // Queues the second move on a fresh copy of the record and saves it, as a second user action
  // would.
  core::TriageRecord r = core::records::find(store.db(), id).value();
  mover.queueMove(r, "Spam trié");
  core::records::update(store.write(), r);
  // Between the two, while the server moves the mail again.
  std::optional<core::TriageRecord> afterFirst;
  // Keeps the record from the moment the first move lands in Archives. That is the state a stop at
  // that point would leave.
  ASSERT_TRUE(test::runUntil(io, [&] {
    auto now = core::records::find(store.db(), id);
    if (!afterFirst && now->folder == "Archives") afterFirst = now;
    return firstDone && !service.triage().busy();
  }, 20s));
  ASSERT_TRUE(afterFirst);
  // After the first move ends, the second move's note is still there.
  EXPECT_EQ(afterFirst->pendingMove, "Spam trié");
  auto done = core::records::find(store.db(), id).value();
  EXPECT_EQ(done.folder, "Spam trié");
  EXPECT_FALSE(done.pendingMove);
  EXPECT_EQ(folderHolding("deux-fois"), "Spam trié");
}

// The spam folder is renamed "Spam" and already holds two mails, so inbox and spam UIDs overlap.
TEST_F(TriageTest, AMovedMailIsActedOnByItsUidInItsNewFolder) {
  settings.save(json::object{{"folderSpam", "Spam"}});
  // Two mails sorted there before: UIDs 1 and 2 of that folder.
  dovecot.deliver({raw({.id = "deja-1", .subject = "Ancien 1"}), raw({.id = "deja-2", .subject = "Ancien 2"})}, "Spam");
  // Starts only after the older mails are in place, so they take UIDs 1 and 2 of Spam.
  start();
  // Sure spam without a Message-ID, UID 1 of the inbox: once moved, UID 3 of the spam folder.
  dovecot.deliver("From: promo@pub.example\r\nTo: jeanne@brindlemark.test\r\nSubject: Casino jackpot\r\n\r\nbitcoin loterie\r\n");
  // A mail without a Message-ID is keyed by its inbox UID instead.
  const std::string id = accountId + ":uid-1";
  ASSERT_TRUE(test::runUntil(
      io,
      [&] {
        auto r = core::records::find(store.db(), id);
        return r && r->folder == "Spam" && !service.triage().busy();
      },
      20s));
  // After the move, the record carries the mail's UID in Spam, not its inbox UID 1.
  EXPECT_EQ(core::records::find(store.db(), id)->uid, 3u);

  // Deleting it deletes that mail, not the one its inbox UID would name in the spam folder.
  test::runTask(io, service.triage().decisions().decide(id, {{"action", "delete"}}));
  EXPECT_NE(dovecot.doveadm({"fetch", "hdr.subject", "mailbox", "Trash", "all"}).find("Casino jackpot"), std::string::npos);
  const std::string spam = dovecot.doveadm({"fetch", "hdr.message-id", "mailbox", "Spam", "all"});
  EXPECT_NE(spam.find("<deja-1>"), std::string::npos);
  EXPECT_NE(spam.find("<deja-2>"), std::string::npos);
}

// Malformed headers, 50,000 recipients, a subject of control characters and a 20 MB text are
// triaged like any other mail, and the mail after them is still sorted.
TEST_F(TriageTest, HostileMailIsTriagedLikeAnyOther) {
  // Builds 50,000 addresses. Every tenth one starts a new folded line: CRLF followed by a space
  // continues the header.
  std::string recipients;
  for (int i = 0; i < 50000; ++i) recipients += (i ? (i % 10 ? ", r" : ",\r\n r") : "r") + std::to_string(i) + "@x.example";
  std::string controls;
  // Every control character from 1 to 31 except CR and LF, plus DEL, so the subject stays on one
  // header line.
  for (char c = 1; c < 32; ++c)
    if (c != '\r' && c != '\n') controls += c;
  controls += '\x7f';
  // Repeats the line until the body reaches 20 MiB (20 << 20 bytes).
  const std::string line = "Une ligne d'un texte sans fin, répétée jusqu'à vingt mégaoctets.\r\n";
  std::string huge;
  while (huge.size() < (20u << 20)) huge += line;
  // 144 KB of self-closed tags: once a minute and a half of a frozen engine, at every start.
  std::string nested = "<p>Bonjour</p>";
  // 24,000 copies of "<div/>" at 6 bytes each come to 144,000 bytes after the greeting.
  for (int i = 0; i < 24000; ++i) nested += "<div/>";
  start();
  // The second mail has an empty From, a broken encoded word, a nonsense Date and no To.
  dovecot.deliver({"From: a@somewhere.example\r\nTo: " + recipients + "\r\nSubject: many\r\nMessage-ID: <many@x>\r\n\r\nx\r\n",
                   "From: \r\nSubject: =?bad?Q?\r\nMessage-ID: <broken@x>\r\nDate: jamais\r\n\r\nx\r\n",
                   "From: b@somewhere.example\r\nSubject: " + controls + "\r\nMessage-ID: <controls@x>\r\n\r\nx\r\n",
                   raw({.id = "huge", .subject = "Très long", .body = huge}),
                   "From: c@somewhere.example\r\nSubject: Lettre\r\nMessage-ID: <nested@x>\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/html; charset=utf-8\r\n\r\n" + nested + "\r\n",
                   raw({.id = "after", .subject = "Re: suite"})});
  // A 60 s limit, since the 20 MiB mail and the tag flood take longer than ordinary mail.
  ASSERT_TRUE(settled({"many@x", "broken@x", "controls@x", "huge", "nested@x", "after"}, 60s));
  // The ordinary mail delivered last is still sorted by the rules.
  EXPECT_EQ(stringMember(rec("after"), "category"), "client");

  // The nested one was read as far as its bounds allow, and its record says so; its UID is
  // past, so no start reads it again.
  const json::object nestedRecord = rec("nested@x");
  // The record states that only part was read. The same text leads the reasons, and the text holds
  // only the greeting.
  EXPECT_EQ(stringMember(nestedRecord, "unreadable"), "Mail trop complexe : seul son début a été lu");
  EXPECT_EQ(reasonsOf(nestedRecord).front(), "Mail trop complexe : seul son début a été lu");
  EXPECT_EQ(stringMember(nestedRecord, "text"), "Bonjour");
  // The UID mark has reached this mail, so a restart does not parse it again.
  EXPECT_GE(core::keys::marks(store.db(), accountId).lastUid.value_or(0), toNumber(nestedRecord.at("uid")));

  // Only the start of the recipients and of the text is kept, in whole addresses and characters.
  const std::string to = stringMember(rec("many@x"), "to");
  // The kept To starts at the first address, is less than a quarter of the full list, and ends on
  // a complete address.
  EXPECT_TRUE(startsWith(to, "r0@x.example, r1@x.example")) << to.substr(0, 100);
  EXPECT_LT(to.size(), recipients.size() / 4);
  EXPECT_TRUE(endsWith(to, "@x.example")) << to.substr(to.size() - std::min<std::size_t>(to.size(), 100));
  const std::string text = stringMember(rec("huge"), "text");
  // Counted in characters, not bytes, so a multibyte character is never cut in half.
  EXPECT_EQ(charCount(text), mail::MailRecord::MAX_TEXT_CHARS);
  EXPECT_TRUE(startsWith(text, "Une ligne d'un texte sans fin"));
  // Control characters in the subject must not leave invalid UTF-8 in the record.
  EXPECT_TRUE(isValidUtf8(stringMember(rec("controls@x"), "subject")));

  // Opening them shows their start; the huge one says it was cut.
  auto provider = service.running(accountId);
  // UID 0 with a Message-ID asks find() to locate the mail by that ID.
  mail::MessageRef ref{"INBOX", 0, "<huge>"};
  auto uid = test::runTask(io, provider->find(ref));
  ASSERT_TRUE(uid);
  mail::FullMessage opened = test::runTask(io, provider->get("INBOX", *uid, false));
  // The opened body is flagged as cut and stays within the body byte limit.
  EXPECT_TRUE(opened.cut);
  EXPECT_LE(opened.text.size(), mail::MAX_BODY_BYTES);
  EXPECT_TRUE(startsWith(opened.text, "Une ligne d'un texte sans fin"));
  auto nestedUid = test::runTask(io, provider->find(mail::MessageRef{"INBOX", 0, "<nested@x>"}));
  ASSERT_TRUE(nestedUid);
  // The HTML is kept from its start and flagged as cut.
  mail::FullMessage shown = test::runTask(io, provider->get("INBOX", *nestedUid, false));
  EXPECT_TRUE(shown.cut);
  ASSERT_TRUE(shown.html);
  EXPECT_TRUE(startsWith(*shown.html, "<p>Bonjour</p>")) << shown.html->substr(0, 100);
  auto manyUid = test::runTask(io, provider->find(mail::MessageRef{"INBOX", 0, "<many@x>"}));
  ASSERT_TRUE(manyUid);
  mail::FullMessage many = test::runTask(io, provider->get("INBOX", *manyUid, false));
  ASSERT_FALSE(many.to.empty());
  EXPECT_EQ(many.to.front().address, "r0@x.example");
  // Only part of the recipient list is parsed, but it still starts at the first address.
  EXPECT_LT(many.to.size(), 50000u);
}

// Imported state is brought in line with settings and accounts when the service starts.
TEST_F(TriageTest, StartUpBringsTheStateIntoLine) {
  json::object messages;
  auto record = [&](const std::string& account, const std::string& id, json::object extra) {
    json::object r{{"id", account + ":<" + id + ">"},
                   {"accountId", account},
                   {"messageId", "<" + id + ">"},
                   {"from", json::object{{"name", ""}, {"address", "robot@alerts.example"}}},
                   {"subject", "Alerte"},
                   {"text", "Alerte"},
                   {"state", "kept"},
                   {"category", "client"}};
    for (auto& kv : extra) r[kv.key()] = kv.value();
    messages[account + ":<" + id + ">"] = std::move(r);
  };
  record(accountId, "now-notif", {});
  record(accountId, "decided", {{"userDecided", true}});
  // "removed" is not among the configured accounts, and its UID mark is imported as 7.
  record("removed", "gone", {});
  core::importState(store.write(), json::object{{"messages", messages}, {"lastUids", json::object{{"removed", 7}}}});
  // Saved after the import, so only the start-up pass can reclassify the existing record.
  settings.save(json::object{{"notificationSenders", json::array{"alerts.example"}}});
  start();
  // The sender's domain is now a notification sender, so the record becomes a notification with no
  // reply needed.
  EXPECT_EQ(stringMember(rec("now-notif"), "category"), "notification");
  EXPECT_EQ(rec("now-notif").at("needsReply"), false);
  // A record the user decided keeps its category.
  EXPECT_EQ(stringMember(rec("decided"), "category"), "client");
  // Both the record and the UID mark of the unknown account are purged.
  EXPECT_FALSE(core::records::exists(store.db(), "removed:<gone>"));
  EXPECT_FALSE(core::keys::marks(store.db(), "removed").lastUid);
  // Start-up stores the current orders parser version.
  EXPECT_EQ(core::keys::ordersParser(store.db()), analysis::orders::PARSER_VERSION);
}

// When the accounts file cannot be read, start-up must not treat every stored record as orphaned.
TEST_F(TriageTest, UnreadableAccountsPurgeNothing) {
  service.accounts();  // the account file exists
  // Overwrites the accounts file with text that is not valid JSON.
  std::ofstream(dir.path() + "/accounts.json") << "{ pas du json";
  // A second service on the same context, so it reads the corrupted file.
  MailService fresh{context};
  core::importState(store.write(),
                    json::object{{"messages", json::object{{"acc:<a>", json::object{{"id", "acc:<a>"},
                                                                                   {"accountId", "acc"},
                                                                                   {"state", "kept"},
                                                                                   {"category", "unknown"}}}}}});
  fresh.init();
  // The record of account "acc" survives because the account list could not be read.
  EXPECT_TRUE(core::records::exists(store.db(), "acc:<a>"));
  // Lets the loop run briefly so what init queued gets to run before teardown.
  io.restart();
  io.run_for(200ms);
}

// Removing an account while a restart of it is under way must leave no provider running.
TEST_F(TriageTest, RemovalDuringARestartWins) {
  start();
  const core::Account account = *service.accounts().get(accountId);
  bool restarted = false;
  // The restart runs as its own coroutine. Its parameters live in the frame, as in the move test.
  spawn(io.get_executor(), [](MailService& s, core::Account a, bool& done) -> Task<> {
    co_await s.startAccount(a);
    done = true;
  }(service, account, restarted));
  // The restart is stopping the old provider when the account is removed.
  test::runTask(io, service.stopAccount(accountId));
  service.accounts().remove(accountId);
  service.purgeAccount(accountId);
  ASSERT_TRUE(test::runUntil(io, [&] { return restarted; }, 10s));
  // Once the restart finishes, no provider remains for the removed account.
  EXPECT_EQ(service.running(accountId), nullptr);
}

TEST_F(TriageTest, CorrectionsAndClaudeCountersKeepTheirLatest) {
  // Appends 501 corrections with subjects "0" to "500".
  for (int i = 0; i < 501; ++i) core::keys::appendCorrection(store.write(), {"unknown", "spam", "a@b.example", std::to_string(i), ""});
  const auto feedback = core::keys::corrections(store.db());
  // Only the latest 500 are kept: the oldest, "0", is dropped, and order is preserved.
  ASSERT_EQ(feedback.size(), 500u);
  EXPECT_EQ(feedback.front().subject, "1");
  EXPECT_EQ(feedback.back().subject, "500");

  // A total of 190 with no days. Ninety-five past days of 2 each make the days agree with the
  // total.
  core::ClaudeCounters counters{190, {}};
  const std::int64_t day = 24LL * 3600 * 1000;
  for (int i = 1; i <= 95; ++i) counters.byDay[isoUtc(nowMs() - i * day).substr(0, 10)] = 2;
  core::keys::saveClaudeCounters(store.write(), counters);
  // One more call today brings the total to 191 and today's count to 1.
  countClaude(store);
  const auto kept = core::keys::claudeCounters(store.db()).byDay;
  // Ninety-six days are pruned to 90: today plus the 89 previous days, so the day 90 days ago
  // goes.
  EXPECT_EQ(kept.size(), 90u);
  EXPECT_TRUE(kept.count(isoNow().substr(0, 10)));
  EXPECT_FALSE(kept.count(isoUtc(nowMs() - 90 * day).substr(0, 10)));
  ClaudeStats stats = claudeStats(store.db());
  EXPECT_EQ(stats.total, 191);
  EXPECT_EQ(stats.today, 1);
  // The week is today's 1 plus the six previous days at 2 each: 13.
  EXPECT_EQ(stats.week, 1 + 6 * 2);
}

}  // namespace
}  // namespace bm::service

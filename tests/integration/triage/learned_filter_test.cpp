// The learned filter on a real Dovecot account: it learns from the account's folders at its
// first start, sorts new spam of the kind it learned without any model or Claude, learns at once
// from decisions, never moves known correspondents, and never turns the rules' phishing into spam.
#include "common/files.h"
#include "common/js.h"
#include "common/text.h"
#include "engine/core/contact_records.h"
#include "engine/core/triage_records.h"
#include "service_on_dovecot.h"
#include "support/fake_models.h"
#include "support/french_mail.h"
#include "support/paths.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;
using test::FrenchKind;

std::string fixture(const std::string& name) {
  return readFile(test::fixturesDir() + "/learned/" + name).value();
}

class LearnedFilterTest : public ServiceOnDovecot {
 protected:
  void SetUp() override {
    ServiceOnDovecot::SetUp();
    // The defaults of a first day: the local model switched on but no Ollama answering, no Claude.
    ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(ollama.port())).c_str(), 1);
    service.triage().deep().setLocalRetry(10ms);
  }
  void TearDown() override {
    ServiceOnDovecot::TearDown();
    ::unsetenv("OLLAMA_HOST");
  }

  // An account as a user brings it: spam in its Junk folder, mail it answered in its inbox.
  void fillMailbox() {
    std::vector<std::string> spam, legit;
    for (int n = 0; n < 30; ++n) {
      spam.push_back(test::frenchMail(FrenchKind::spam, n));
      spam.push_back(test::frenchMail(FrenchKind::phishing, n));
      legit.push_back(test::frenchMail(FrenchKind::invoice, n));
      legit.push_back(test::frenchMail(FrenchKind::question, n));
    }
    dovecot.deliver(spam, "Junk");
    dovecot.deliver(legit);
    dovecot.doveadm({"flags", "add", "\\Answered", "mailbox", "INBOX", "all"});
  }
  // Starts the service and waits until the account's folders are learned.
  void startAndLearn() {
    service.init();
    ASSERT_TRUE(test::runUntil(io, [&] { return learned() && !service.triage().busy(); }, 60s));
    EXPECT_EQ(service.learner().filter().spamMails(), 60u);
    EXPECT_EQ(service.learner().filter().legitMails(), 60u);
  }
  bool learned() { return service.learner().filter().spamMails() >= 60 && !service.learner().busy(); }

  std::string tid(const std::string& messageId) { return accountId + ":" + messageId; }
  // The record as routes answer it; nothing when there is none.
  std::optional<json::object> rec(const std::string& messageId) {
    auto r = core::records::find(store.db(), tid(messageId));
    return r ? std::optional<json::object>(core::toJson(*r)) : std::nullopt;
  }
  bool settled(const std::vector<std::string>& ids) {
    return test::runUntil(
        io,
        [&] {
          if (service.triage().busy()) return false;
          for (const auto& id : ids)
            if (!rec(id) || stringMember(*rec(id), "state") == "pending") return false;
          return true;
        },
        30s);
  }
  std::string folderHolding(const std::string& messageId) {
    for (const char* folder : {"INBOX", "Spam trié", "Arnaques"})
      if (dovecot.doveadm({"fetch", "hdr.message-id", "mailbox", folder, "all"}).find(messageId) != std::string::npos)
        return folder;
    return "";
  }
  bool askedTheModelAbout(const std::string& subject) {
    for (const auto& r : ollama.requests())
      if (r.body.find(subject) != std::string::npos) return true;
    return false;
  }

  test::FakeHttpServer ollama{[](const test::FakeRequest&) { return test::FakeReply{.status = 500, .body = "{}"}; }};
};

TEST_F(LearnedFilterTest, NewAccountSortsSpamLikeItsJunkWithoutAnyModel) {
  fillMailbox();
  startAndLearn();

  const std::string newSpam = test::frenchMail(FrenchKind::spam, 100, "new.example");
  // A "Re:" makes the rules sure of a conversation: spam forges it, the filter still weighs it.
  std::string fakeReply = test::frenchMail(FrenchKind::spam, 101, "new.example");
  fakeReply.replace(fakeReply.find("Subject: "), 9, "Subject: Re: ");
  dovecot.deliver({fixture("spam.eml"), fixture("phishing.eml"), newSpam, fakeReply, fixture("invoice.eml"),
                   fixture("client_question.eml")});
  const std::vector<std::string> spamIds = {"<promo.77361.x@mega-deals-france.shop>",
                                            "<alerte-55190@banque-securite-client.net>",
                                            test::frenchMailId(FrenchKind::spam, 100, "new.example"),
                                            test::frenchMailId(FrenchKind::spam, 101, "new.example")};
  const std::vector<std::string> legitIds = {"<fa-88412@electro-distribution-vdl.fr>", "<c8d1e0f2.5511@wanadoo.fr>"};
  std::vector<std::string> all = spamIds;
  all.insert(all.end(), legitIds.begin(), legitIds.end());
  ASSERT_TRUE(settled(all));

  for (const auto& id : spamIds) {
    const json::object r = *rec(id);
    EXPECT_EQ(stringMember(r, "category"), "spam") << id;
    EXPECT_EQ(stringMember(r, "via"), "learned") << id;
    EXPECT_EQ(stringMember(r, "state"), "auto") << id;
    EXPECT_TRUE(std::string(r.at("reasons").as_array().front().as_string()).starts_with("Filtre appris : spam (« ")) << id;
    EXPECT_EQ(folderHolding(id), "Spam trié") << id;
    EXPECT_FALSE(askedTheModelAbout(stringMember(r, "subject"))) << id;
  }
  for (const auto& id : legitIds) {
    EXPECT_EQ(folderHolding(id), "INBOX") << id;
    EXPECT_EQ(rec(id)->at("learned").at("verdict"), "legit") << id;
  }

  // The journal says who decided.
  auto journal = readFile(dir.path() + "/tri.jsonl").value();
  std::size_t learnedLines = 0;
  for (const auto& line : splitLines(journal)) {
    if (line.empty()) continue;
    json::object entry = parseJson(line).as_object();
    if (stringMember(entry, "via") != "learned") continue;
    ++learnedLines;
    EXPECT_EQ(entry.at("learned").at("verdict"), "spam");
  }
  EXPECT_EQ(learnedLines, spamIds.size());
}

TEST_F(LearnedFilterTest, ItKeepsTheRulesPhishingAndNeverMovesAKnownCorrespondent) {
  settings.save(json::object{{"localEnabled", false}});
  fillMailbox();
  startAndLearn();
  // The user once wrote to this "supplier".
  core::Contact supplier;
  supplier.address = "offres@promo-flash.biz";
  core::contacts::save(store.write(), supplier);
  const std::string knownSpam = test::frenchMail(FrenchKind::spam, 120, "known.example");  // n % 6 == 0: promo-flash.biz
  ASSERT_NE(knownSpam.find("offres@promo-flash.biz"), std::string::npos);
  // Cites PayPal from a foreign domain, with an urgency word and a foreign link: phishing the rules
  // suspect without being sure, and the filter is.
  const std::string brandPhish =
      "From: Service PayPal <service@paypal-verification.example>\r\nTo: jeanne@brindlemark.test\r\n"
      "Subject: Compte PayPal suspendu\r\nMessage-ID: <brand-phish@paypal-verification.example>\r\n"
      "Date: Wed, 5 Mar 2025 05:02:00 +0100\r\n\r\nVotre compte paypal est suspendu. Veuillez confirmer vos "
      "coordonnées bancaires en cliquant sur le lien : https://paypal-verification.example/login\r\n";
  dovecot.deliver({knownSpam, brandPhish});
  const std::string known = test::frenchMailId(FrenchKind::spam, 120, "known.example");
  ASSERT_TRUE(settled({known, "<brand-phish@paypal-verification.example>"}));

  const json::object k = *rec(known);
  EXPECT_EQ(k.at("learned").at("verdict"), "spam");
  EXPECT_EQ(k.at("learned").at("known"), true);
  EXPECT_NE(stringMember(k, "via"), "learned");
  EXPECT_EQ(stringMember(k, "state"), "review");
  EXPECT_EQ(folderHolding(known), "INBOX");

  const json::object p = *rec("<brand-phish@paypal-verification.example>");
  EXPECT_EQ(stringMember(p, "category"), "phishing");
  EXPECT_EQ(stringMember(p, "via"), "learned");
  EXPECT_EQ(p.at("learned").at("verdict"), "spam");
  EXPECT_EQ(stringMember(p, "state"), "auto");
  const json::array& reasons = p.at("reasons").as_array();
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons.front(), "Cite « paypal » mais vient de paypal-verification.example");
  EXPECT_TRUE(toText(reasons.back()).starts_with("Filtre appris : spam")) << toText(reasons.back());
  EXPECT_EQ(folderHolding("<brand-phish@paypal-verification.example>"), "Arnaques");
}

TEST_F(LearnedFilterTest, ADecisionTeachesAtOnceAndACorrectionTakesItBack) {
  settings.save(json::object{{"localEnabled", false}});
  fillMailbox();
  startAndLearn();
  const std::string seer =
      "From: Madame Irma <irma@voyance-directe.example>\r\nTo: jeanne@brindlemark.test\r\n"
      "Subject: Votre avenir en amour et en argent\r\nMessage-ID: <irma-1@voyance-directe.example>\r\n"
      "Date: Wed, 5 Mar 2025 05:02:00 +0100\r\n\r\nLes astres ont parlé : une rencontre va bouleverser votre vie. "
      "Appelez votre voyante au numéro surtaxé.\r\n";
  dovecot.deliver(seer);
  const std::string id = "<irma-1@voyance-directe.example>";
  ASSERT_TRUE(settled({id}));
  ASSERT_TRUE(rec(id)->contains("learned"));

  const auto& filter = service.learner().filter();
  test::runTask(io, service.triage().decisions().decide(tid(id), json::object{{"action", "spam"}}));
  EXPECT_EQ(filter.spamMails(), 61u);
  EXPECT_EQ(folderHolding(id), "Spam trié");
  test::runTask(io, service.triage().decisions().decide(tid(id), json::object{{"action", "legit"}}));
  EXPECT_EQ(filter.spamMails(), 60u);
  EXPECT_EQ(filter.legitMails(), 61u);

  // The decision left the mail in the spam folder: reading the folders again does not overrule it.
  EXPECT_TRUE(test::runTask(io, service.learner().learnAccount(accountId)));
  EXPECT_EQ(filter.spamMails(), 60u);
  EXPECT_EQ(filter.legitMails(), 61u);
}

TEST_F(LearnedFilterTest, SwitchedOffItReadsNothing) {
  settings.save(json::object{{"learnedFilter", false}, {"localEnabled", false}});
  fillMailbox();
  service.init();
  ASSERT_TRUE(test::runUntil(io, [&] { auto p = service.running(accountId); return p && p->status().connected; }, 15s));
  EXPECT_FALSE(service.learner().busy());
  EXPECT_FALSE(test::runTask(io, service.learner().learnAccount(accountId)));
  EXPECT_EQ(service.learner().filter().spamMails(), 0u);
}

}  // namespace
}  // namespace bm::service

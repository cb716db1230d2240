#include "engine/service/learner.h"

#include <filesystem>

#include "common/files.h"
#include "engine/mail/mime_parse.h"
#include "service_fixture.h"
#include "support/french_mail.h"

namespace bm::service {
namespace {

using analysis::MailKind;
using test::FrenchKind;

json::object recordOf(const std::string& source) {
  return mail::toJson(mail::toMailRecord(mail::parseMime(source), 1));
}
json::object fixture(const std::string& name) {
  return recordOf(readFile(std::string(BM_FIXTURES_DIR) + "/learned/" + name).value());
}

class LearnerTest : public ServiceTest {
 protected:
  void teachFrench(Learner& learner) {
    for (int n = 0; n < 30; ++n) {
      learner.teach(recordOf(test::frenchMail(FrenchKind::invoice, n)), MailKind::legit);
      learner.teach(recordOf(test::frenchMail(FrenchKind::question, n)), MailKind::legit);
      learner.teach(recordOf(test::frenchMail(FrenchKind::spam, n)), MailKind::spam);
      learner.teach(recordOf(test::frenchMail(FrenchKind::phishing, n)), MailKind::spam);
    }
  }
  static analysis::Verdict unsure(const std::string& category, double confidence = 0.5) {
    analysis::Verdict v;
    v.category = category;
    v.confidence = confidence;
    v.reasons = {"Aucun signal clair"};
    return v;
  }
  std::string fileOf() const { return dir.path() + "/" + LearnedFilterStore::FILE_NAME; }
};

TEST_F(LearnerTest, WeighsOnlyWhatItMayDecide) {
  Learner& learner = service.learner();
  teachFrench(learner);
  const std::string spammer = stringMember(fixture("spam.eml").at("from").as_object(), "address");

  // Sure spam: the filter's own verdict, its strongest words as the reason.
  json::object spam = fixture("spam.eml");
  analysis::Verdict rules = unsure("unknown");
  auto decided = learner.weigh(spam, rules);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->via, "learned");
  EXPECT_EQ(decided->verdict.category, "spam");
  EXPECT_GE(decided->verdict.confidence, analysis::LearnedFilter::SURE_SPAM);
  EXPECT_TRUE(decided->verdict.reasons.front().starts_with("Filtre appris : spam (« ")) << decided->verdict.reasons.front();
  EXPECT_EQ(spam.at("learned").at("verdict"), "spam");

  // The rules' phishing verdict is theirs to keep.
  json::object phishing = fixture("phishing.eml");
  rules = unsure("phishing", 0.7);
  EXPECT_FALSE(learner.weigh(phishing, rules));
  EXPECT_FALSE(phishing.contains("learned"));

  // A clearly legitimate mail the rules suspect of spam is settled on the rules' verdict at
  // once: the models would only be asked about spam.
  json::object invoice = fixture("invoice.eml");
  rules = unsure("spam", 0.75);
  decided = learner.weigh(invoice, rules);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->via, "rules");
  EXPECT_EQ(decided->verdict.category, "spam");
  EXPECT_EQ(decided->verdict.reasons.back(), "Filtre appris : mail légitime");
  EXPECT_TRUE(clearedOfSpam(invoice));
  // Unknown to the rules, it goes on to the models for its kind.
  json::object question = fixture("client_question.eml");
  rules = unsure("unknown");
  EXPECT_FALSE(learner.weigh(question, rules));
  EXPECT_TRUE(clearedOfSpam(question));

  // A sender the user wrote to, or keeps a file on, is never moved on the filter's word alone.
  for (const char* known : {"contact", "sent"}) {
    json::object& st = state.get();
    st["contacts"] = json::object();
    st["sent"] = json::array();
    if (std::string(known) == "contact")
      st["contacts"].as_object()[spammer] = json::object{{"address", spammer}, {"type", "contact"}};
    else
      st["sent"].as_array().push_back(json::object{{"to", "Promo <" + spammer + ">"}, {"subject", "Re: cadeau"}});
    json::object again = fixture("spam.eml");
    rules = unsure("unknown");
    EXPECT_FALSE(learner.weigh(again, rules)) << known;
    EXPECT_EQ(again.at("learned").at("known"), true) << known;
    EXPECT_TRUE(rules.reasons.back().ends_with("mais vous connaissez cet expéditeur")) << known;
  }
  state.get()["contacts"] = json::object();
  state.get()["sent"] = json::array();

  // Switched off, it neither weighs nor learns.
  settings.save(json::object{{"learnedFilter", false}});
  json::object off = fixture("spam.eml");
  rules = unsure("unknown");
  EXPECT_FALSE(learner.weigh(off, rules));
  EXPECT_FALSE(off.contains("learned"));
  learner.teach(recordOf(test::frenchMail(FrenchKind::spam, 99)), MailKind::spam);
  EXPECT_EQ(learner.filter().spamMails(), 60u);
  settings.save(json::object{{"learnedFilter", true}});

  // Forgotten, it has too little to decide anything.
  learner.forget();
  json::object after = fixture("spam.eml");
  rules = unsure("unknown");
  EXPECT_FALSE(learner.weigh(after, rules));
}

TEST_F(LearnerTest, TooFewMailsOfOneKindDecideNothing) {
  Learner& learner = service.learner();
  for (int n = 0; n < 200; ++n) learner.teach(recordOf(test::frenchMail(FrenchKind::spam, n)), MailKind::spam);
  for (int n = 0; n < static_cast<int>(Learner::MIN_MAILS) - 1; ++n)
    learner.teach(recordOf(test::frenchMail(FrenchKind::invoice, n)), MailKind::legit);
  json::object spam = fixture("spam.eml");
  analysis::Verdict rules = unsure("unknown");
  EXPECT_FALSE(learner.weigh(spam, rules));
  learner.teach(recordOf(test::frenchMail(FrenchKind::invoice, 500)), MailKind::legit);
  EXPECT_TRUE(learner.weigh(spam, rules));
}

TEST_F(LearnerTest, ModelSurvivesARestartAndAForgetEmptiesItsFile) {
  teachFrench(service.learner());
  service.learner().flush();
  EXPECT_EQ(answer("GET", "/filter"),
            parseJson(R"({"enabled":true,"spam":60,"legit":60,"ready":true,"learning":false,"read":0})"));
  {
    MailService restarted(context);
    EXPECT_EQ(restarted.learner().filter().spamMails(), 60u);
    EXPECT_EQ(restarted.learner().filter().legitMails(), 60u);
    EXPECT_EQ(restarted.learner().filter().tokenCount(), service.learner().filter().tokenCount());
  }
  json::value forgotten = answer("POST", "/filter/forget");
  EXPECT_EQ(forgotten.at("spam"), 0);
  EXPECT_EQ(forgotten.at("ready"), false);
  service.learner().flush();
  auto stored = decodeFilter(readFile(fileOf()).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->image.spamMails, 0u);
  EXPECT_TRUE(stored->image.tokens.empty());
}

TEST_F(LearnerTest, DamagedFileIsSetAsideAndTheFilterStartsEmpty) {
  teachFrench(service.learner());
  service.learner().flush();
  std::string bytes = readFile(fileOf()).value();
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(decodeFilter(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(decodeFilter(bytes + "x"));

  writeFileAtomic(fileOf(), bytes.substr(0, bytes.size() / 2));
  MailService restarted(context);
  EXPECT_EQ(restarted.learner().filter().spamMails(), 0u);
  bool setAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    setAside |= entry.path().filename().string().starts_with(std::string(LearnedFilterStore::FILE_NAME) + ".corrupt-");
  EXPECT_TRUE(setAside);
}

}  // namespace
}  // namespace bm::service

/*
 * Tests the Learner, the learned spam filter that weighs a new mail after the rules and before the
 * models. newMail parses raw MIME into the record and text the triage passes on. teachFrench
 * teaches 30 mails of each of four generated kinds, giving 60 spam and 60 legitimate. weigh
 * returns a verdict only when the filter settles the mail; otherwise it may still note its view on
 * record.learned and add to the rules' reasons. Later tests cover the model's storage in the
 * learned_filter table, import of a standalone file, and rejection of damaged or outdated models.
 */
#include "engine/service/learner.h"

#include <filesystem>

#include "common/files.h"
#include "engine/core/contact_records.h"
#include "engine/mail/mime_parse.h"
#include "engine/service/triage/intake.h"
#include "service_fixture.h"
#include "support/french_mail.h"
#include "support/paths.h"

namespace bm::service {
namespace {

using analysis::MailKind;
using test::FrenchKind;

// A new mail as the triage hands it to the filter: its record and its text.
struct NewMail {
  core::TriageRecord record;
  std::string text;
};
// Parses raw MIME source into the triage record and plain text that a new mail arrives with.
NewMail newMail(const std::string& source) {
  mail::MailRecord m = mail::toMailRecord(mail::parseMime(source), 1);
  return {recordOf(m), m.text};
}
// Loads a fixture from the learned folder, and value() throws when the read fails, which stops the
// test.
NewMail fixture(const std::string& name) {
  return newMail(readFile(test::fixturesDir() + "/learned/" + name).value());
}

class LearnerTest : public ServiceTest {
 protected:
  static void teach(Learner& learner, const std::string& source, MailKind kind) {
    NewMail m = newMail(source);
    learner.teach(m.record, m.text, kind);
  }
  static void teachFrench(Learner& learner) {
    for (int n = 0; n < 30; ++n) {
      teach(learner, test::frenchMail(FrenchKind::invoice, n), MailKind::legit);
      teach(learner, test::frenchMail(FrenchKind::question, n), MailKind::legit);
      teach(learner, test::frenchMail(FrenchKind::spam, n), MailKind::spam);
      teach(learner, test::frenchMail(FrenchKind::phishing, n), MailKind::spam);
    }
  }
  static std::optional<TriageVerdict> weigh(Learner& learner, NewMail& m, analysis::Verdict& rules) {
    return learner.weigh(m.record, m.text, rules, rules.confidence < 0.85);  // claudeAnalyzeBelow by default
  }
  // Builds a rules verdict with the given category and confidence (0.5 unless stated) and a single
  // reason, so tests can place the rules on either side of the learner's thresholds.
  static analysis::Verdict unsure(const std::string& category, double confidence = 0.5) {
    analysis::Verdict v;
    v.category = category;
    v.confidence = confidence;
    v.reasons = {"Aucun signal clair"};
    return v;
  }
  // Path of the standalone filter file in the data folder, used by the import test.
  std::string fileOf() const { return dir.path() + "/" + LearnedFilterStore::FILE_NAME; }
};

TEST_F(LearnerTest, WeighsOnlyWhatItMayDecide) {
  Learner& learner = service.learner();
  teachFrench(learner);
  // The spam fixture's sender, used later to make that sender known to the user.
  const std::string spammer = fixture("spam.eml").record.senderAddress();

  // Sure spam: the filter's own verdict, its strongest words as the reason.
  NewMail spam = fixture("spam.eml");
  analysis::Verdict rules = unsure("unknown");
  auto decided = weigh(learner, spam, rules);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->via, "learned");
  EXPECT_EQ(decided->verdict.category, "spam");
  EXPECT_GE(decided->verdict.confidence, analysis::LearnedFilter::SURE_SPAM);
  EXPECT_TRUE(decided->verdict.reasons.front().starts_with("Filtre appris : spam (« ")) << decided->verdict.reasons.front();
  // The filter's verdict is also written to the record's learned field.
  EXPECT_EQ(spam.record.learned->at("verdict"), "spam");

  // Phishing the rules only suspect: the filter's certainty moves it, as phishing, with the
  // rules' reasons first. Phishing the rules are sure of is theirs alone.
  NewMail phishing = fixture("phishing.eml");
  // At 0.7 the rules only suspect phishing. The filter's sure spam verdict lifts the confidence to
  // at least SURE_SPAM, keeps the phishing category, and appends its own reason after the rules'
  // one.
  rules = unsure("phishing", 0.7);
  decided = weigh(learner, phishing, rules);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->via, "learned");
  EXPECT_EQ(decided->verdict.category, "phishing");
  EXPECT_GE(decided->verdict.confidence, analysis::LearnedFilter::SURE_SPAM);
  ASSERT_EQ(decided->verdict.reasons.size(), 2u);
  EXPECT_EQ(decided->verdict.reasons.front(), "Aucun signal clair");
  EXPECT_TRUE(decided->verdict.reasons.back().starts_with("Filtre appris : spam")) << decided->verdict.reasons.back();
  NewMail surePhishing = fixture("phishing.eml");
  // At 0.9 the rules decide alone: weigh returns nothing and leaves record.learned unset.
  rules = unsure("phishing", 0.9);
  EXPECT_FALSE(weigh(learner, surePhishing, rules));
  EXPECT_FALSE(surePhishing.record.learned.has_value());

  // A clearly legitimate mail the rules suspect of spam is settled on the rules' verdict at
  // once: the models would only be asked about spam.
  NewMail invoice = fixture("invoice.eml");
  // The rules say spam at 0.75 but the filter finds the mail legitimate. The verdict returns via
  // "rules" with the filter's reason appended, and the record is cleared of spam.
  rules = unsure("spam", 0.75);
  decided = weigh(learner, invoice, rules);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->via, "rules");
  EXPECT_EQ(decided->verdict.category, "spam");
  EXPECT_EQ(decided->verdict.reasons.back(), "Filtre appris : mail légitime");
  EXPECT_TRUE(clearedOfSpam(invoice.record));
  // Unknown to the rules, it goes on to the models for its kind.
  NewMail question = fixture("client_question.eml");
  rules = unsure("unknown");
  // With the rules unsure, the filter clears the record of spam but returns no verdict, leaving
  // the category to the models.
  EXPECT_FALSE(weigh(learner, question, rules));
  EXPECT_TRUE(clearedOfSpam(question.record));

  // A sender the user wrote to, or keeps a file on, is never moved on the filter's word alone.
  for (const char* known : {"contact", "sent"}) {
    // Both kinds of acquaintance are cleared first, so each pass tests only one: a contact file,
    // or a sent mail addressed to the sender.
    core::contacts::remove(store.write(), spammer);
    core::contacts::removeSentOf(store.write(), "demo");
    if (std::string(known) == "contact") {
      core::Contact contact;
      contact.address = spammer;
      core::contacts::save(store.write(), contact);
    } else {
      core::contacts::appendSent(store.write(), {"demo", "Promo <" + spammer + ">", "Re: cadeau", isoNow(), ""});
    }
    NewMail again = fixture("spam.eml");
    rules = unsure("unknown");
    EXPECT_FALSE(weigh(learner, again, rules)) << known;
    // The filter still records on the mail that the sender is known, and appends a reason to the
    // rules' verdict, but decides nothing.
    EXPECT_EQ(again.record.learned->at("known"), true) << known;
    EXPECT_TRUE(rules.reasons.back().ends_with("mais vous connaissez cet expéditeur")) << known;
  }
  core::contacts::remove(store.write(), spammer);
  core::contacts::removeSentOf(store.write(), "demo");

  // Switched off, it neither weighs nor learns.
  settings.save(json::object{{"learnedFilter", false}});
  // Disabled, weigh returns nothing and adds no learned field.
  NewMail off = fixture("spam.eml");
  rules = unsure("unknown");
  EXPECT_FALSE(weigh(learner, off, rules));
  EXPECT_FALSE(off.record.learned.has_value());
  teach(learner, test::frenchMail(FrenchKind::spam, 99), MailKind::spam);
  // 60 is the spam count from teachFrench, so the mail taught while disabled was not counted.
  EXPECT_EQ(learner.filter().spamMails(), 60u);
  settings.save(json::object{{"learnedFilter", true}});

  // Forgotten, it has too little to decide anything.
  learner.forget();
  NewMail after = fixture("spam.eml");
  rules = unsure("unknown");
  EXPECT_FALSE(weigh(learner, after, rules));
}

TEST_F(LearnerTest, WeighsWhatTheRulesInferFromTheMailItselfButNotWhatTheyKnow) {
  Learner& learner = service.learner();
  teachFrench(learner);
  // Each case gives the rules' category and confidence, whether they know the sender, and whether
  // the filter is expected to weigh.
  struct Case {
    const char* category;
    double confidence;
    bool senderLegit;
    bool weighed;
  };
  // A "Re:" subject makes the rules sure of a conversation, a list header of a newsletter: spam
  // forges both. The rules' sure spam and the senders they know (the user's lists, genuine
  // brands) stand whatever the filter says.
  for (const Case& c : {Case{"client", 0.85, false, true}, Case{"notification", 0.8, false, true},
                        Case{"newsletter", 0.6, false, true}, Case{"spam", 0.9, false, false},
                        Case{"phishing", 0.7, false, true}, Case{"phishing", 0.9, false, false},
                        Case{"order", 0.95, true, false}, Case{"client", 1, true, false}}) {
    // The same spam fixture is used every time; only the rules' verdict changes between cases.
    NewMail spam = fixture("spam.eml");
    analysis::Verdict rules = unsure(c.category, c.confidence);
    rules.senderLegit = c.senderLegit;
    auto decided = weigh(learner, spam, rules);
    EXPECT_EQ(decided.has_value(), c.weighed) << c.category << " " << c.confidence;
    // record.learned is set exactly when the filter weighs.
    EXPECT_EQ(spam.record.learned.has_value(), c.weighed) << c.category << " " << c.confidence;
    if (decided) EXPECT_EQ(decided->via, "learned") << c.category;
  }
}

TEST_F(LearnerTest, AModelOfAnEarlierTokenizerIsLearnedAgain) {
  teachFrench(service.learner());
  analysis::FilterImage older = service.learner().filter().image();
  // Dropping the token whose spam field equals TOKENIZER with zero legit and day leaves an image
  // without the current tokenizer entry.
  std::erase_if(older.tokens, [](const analysis::FilterImage::Token& t) {
    return t.spam == analysis::LearnedFilter::TOKENIZER && t.legit == 0 && t.day == 0;
  });
  // Writes the altered image straight into row 1 of learned_filter and commits, so a new service
  // loads it.
  store.write()
      .statement("INSERT OR REPLACE INTO learned_filter (id, model) VALUES (1, ?)")
      .bindBytes(1, encodeFilter(StoredFilter{older, {{"demo", 1}}}))
      .run();
  store.commit();
  MailService restarted(context);
  // The restarted learner does not keep that model: it starts with no mails and no tokens.
  EXPECT_EQ(restarted.learner().filter().spamMails(), 0u);
  EXPECT_EQ(restarted.learner().filter().tokenCount(), 0u);
}

TEST_F(LearnerTest, TooFewMailsOfOneKindDecideNothing) {
  Learner& learner = service.learner();
  // 200 spam mails against MIN_MAILS - 1 legitimate ones: one kind below the minimum keeps the
  // filter from deciding. One more legitimate mail reaches MIN_MAILS, and the same spam mail is
  // then decided.
  for (int n = 0; n < 200; ++n) teach(learner, test::frenchMail(FrenchKind::spam, n), MailKind::spam);
  for (int n = 0; n < static_cast<int>(Learner::MIN_MAILS) - 1; ++n)
    teach(learner, test::frenchMail(FrenchKind::invoice, n), MailKind::legit);
  NewMail spam = fixture("spam.eml");
  analysis::Verdict rules = unsure("unknown");
  EXPECT_FALSE(weigh(learner, spam, rules));
  teach(learner, test::frenchMail(FrenchKind::invoice, 500), MailKind::legit);
  EXPECT_TRUE(weigh(learner, spam, rules));
}

TEST_F(LearnerTest, ModelSurvivesARestartAndAForgetEmptiesIt) {
  teachFrench(service.learner());
  // flush writes the model to the store so the /filter report and a restarted service can see it.
  service.learner().flush();
  EXPECT_EQ(answer("GET", "/filter"),
            parseJson(R"({"enabled":true,"spam":60,"legit":60,"ready":true,"learning":false,"read":0})"));
  {
    MailService restarted(context);
    EXPECT_EQ(restarted.learner().filter().spamMails(), 60u);
    EXPECT_EQ(restarted.learner().filter().legitMails(), 60u);
    // A restarted service reads back the same counts and number of tokens.
    EXPECT_EQ(restarted.learner().filter().tokenCount(), service.learner().filter().tokenCount());
  }
  json::value forgotten = answer("POST", "/filter/forget");
  EXPECT_EQ(forgotten.at("spam"), 0);
  EXPECT_EQ(forgotten.at("ready"), false);
  // After forget, the row still exists but decodes to zero spam mails and no tokens.
  service.learner().flush();
  auto row = reopened().db().statement("SELECT model FROM learned_filter");
  ASSERT_TRUE(row.step());
  auto stored = decodeFilter(row.bytes(0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->image.spamMails, 0u);
  EXPECT_TRUE(stored->image.tokens.empty());
}

TEST_F(LearnerTest, AnOlderVersionsFileIsImportedOnceAndADamagedOneSetAside) {
  teachFrench(service.learner());
  // The encoded bytes serve both for the decoding checks and as the file to import.
  const std::string bytes = encodeFilter(StoredFilter{service.learner().filter().image(), {{"demo", 1}}});
  // Cutting the data to nothing, 3 bytes, half, or all but the last byte, and adding one trailing
  // byte, all make decodeFilter fail.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(decodeFilter(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(decodeFilter(bytes + "x"));

  // With the file written, a restarted service loads 60 spam mails. The file is then renamed with
  // ".imported", so the next start reads only from the store.
  writeFileAtomic(fileOf(), bytes);
  {
    MailService restarted(context);
    EXPECT_EQ(restarted.learner().filter().spamMails(), 60u);
  }
  EXPECT_FALSE(std::filesystem::exists(fileOf()));
  EXPECT_TRUE(std::filesystem::exists(fileOf() + ".imported"));
  {
    MailService again(context);  // from the store now
    EXPECT_EQ(again.learner().filter().legitMails(), 60u);
  }

  // With the table emptied and only half the file written, the restart finds no usable model and
  // starts empty. The damaged file is renamed, so it is not read again.
  store.write().exec("DELETE FROM learned_filter");
  store.commit();
  writeFileAtomic(fileOf(), bytes.substr(0, bytes.size() / 2));
  MailService restarted(context);
  EXPECT_EQ(restarted.learner().filter().spamMails(), 0u);
  bool setAside = false;
  // The part after ".corrupt-" varies, so the folder is scanned for any name starting with the
  // file name plus that prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    setAside |= entry.path().filename().string().starts_with(std::string(LearnedFilterStore::FILE_NAME) + ".corrupt-");
  EXPECT_TRUE(setAside);
  EXPECT_FALSE(std::filesystem::exists(fileOf()));
}

}  // namespace
}  // namespace bm::service

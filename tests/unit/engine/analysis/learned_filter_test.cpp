/*
 * Tests for LearnedFilter, a classifier that counts tokens of mails taught as spam or legitimate
 * and scores new mail between 0 and 1. Each test teaches mails through teach(view, fingerprint,
 * kind) and compares the score from judge against SURE_SPAM and CLEARLY_LEGIT. The helpers build
 * MailRecords from raw MIME sources or fixture files. They derive the fingerprint from message id,
 * sender, subject and date, so teaching the same mail again is recognised. The tests cover French
 * typography, CJK text, header, link and markup evidence, corrections of an earlier teaching, the
 * total and per-mail token bounds, and the saved image, including refusing an image that lacks the
 * tokenizer mark.
 */
#include "engine/analysis/learned_filter.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "engine/mail/html.h"
#include "engine/mail/mime_parse.h"
#include "support/french_mail.h"
#include "support/paths.h"

namespace bm::analysis {
namespace {

using test::FrenchKind;

mail::MailRecord recordOf(const std::string& source) { return mail::toMailRecord(mail::parseMime(source), 1); }

// Calls value() on the read result, so a missing fixture throws and fails the test instead of
// producing an empty mail.
mail::MailRecord fixture(const std::string& name) {
  return recordOf(readFile(test::fixturesDir() + "/learned/" + name).value());
}

std::uint64_t fingerprint(const mail::MailRecord& m) {
  // A mail without a Message-ID passes an empty id, so its fingerprint rests on sender, subject
  // and date alone.
  return fingerprintOf(m.messageId.value_or(""), m.from.address, m.subject, m.date);
}

void teach(LearnedFilter& filter, const mail::MailRecord& m, MailKind kind) {
  // Discards the bool teach returns; tests that need to know whether the teaching counted call
  // filter.teach directly.
  filter.teach(viewOf(m), fingerprint(m), kind);
}

// Taught 30 mails of each French kind: invoices and client questions as legitimate, spam and
// phishing as spam.
LearnedFilter taughtFrench() {
  LearnedFilter filter;
  // Thirty rounds of four kinds give 60 spam and 60 legitimate mails, the totals the first test
  // checks.
  for (int n = 0; n < 30; ++n) {
    teach(filter, recordOf(test::frenchMail(FrenchKind::invoice, n)), MailKind::legit);
    teach(filter, recordOf(test::frenchMail(FrenchKind::question, n)), MailKind::legit);
    teach(filter, recordOf(test::frenchMail(FrenchKind::spam, n)), MailKind::spam);
    teach(filter, recordOf(test::frenchMail(FrenchKind::phishing, n)), MailKind::spam);
  }
  return filter;
}

TEST(LearnedFilterTest, SortsNewFrenchMailOfTheKindsItLearned) {
  const LearnedFilter filter = taughtFrench();
  EXPECT_EQ(filter.spamMails(), 60u);
  EXPECT_EQ(filter.legitMails(), 60u);
  struct Case {
    const char* file;
    bool spam;
  };
  for (const Case& c : {Case{"invoice.eml", false}, Case{"client_question.eml", false}, Case{"spam.eml", true},
                        Case{"phishing.eml", true}}) {
    const mail::MailRecord m = fixture(c.file);
    const FilterJudgement j = filter.judge(viewOf(m));
    if (c.spam) {
      // A spam verdict must also explain itself with at least one clue, but no more than
      // SHOWN_CLUES of them.
      EXPECT_GE(j.score, LearnedFilter::SURE_SPAM) << c.file;
      ASSERT_FALSE(j.clues.empty()) << c.file;
      EXPECT_LE(j.clues.size(), LearnedFilter::SHOWN_CLUES) << c.file;
    } else {
      // Legitimate fixtures are checked on the score only; their clues are not examined.
      EXPECT_LE(j.score, LearnedFilter::CLEARLY_LEGIT) << c.file;
    }
  }
}

TEST(LearnedFilterTest, EvidenceThatDisagreesLeavesItUnsure) {
  const LearnedFilter filter = taughtFrench();
  // Half an invoice, half a spam: chi-square combining stays in between where a naive product
  // of the word probabilities would be sure either way.
  mail::MailRecord mixed = fixture("invoice.eml");
  // Appends the spam fixture's body to the invoice's, so both sets of taught words are present in
  // one mail.
  mixed.text += "\n" + fixture("spam.eml").text;
  const double score = filter.judge(viewOf(mixed)).score;
  EXPECT_GT(score, LearnedFilter::CLEARLY_LEGIT);
  EXPECT_LT(score, LearnedFilter::SURE_SPAM);

  // Neither these subject words nor these text words were ever taught: the filter falls back to
  // exactly 0.5 and offers no clue.
  mail::MailRecord unknown;
  unknown.subject = "Zzyzx quokka";
  unknown.text = "Lorem ipsum dolor sit amet consectetur";
  const FilterJudgement never = filter.judge(viewOf(unknown));
  EXPECT_EQ(never.score, 0.5);
  EXPECT_TRUE(never.clues.empty());
}

TEST(LearnedFilterTest, FrenchTypographyAndCaseDoNotHideAWord) {
  LearnedFilter filter;
  for (int n = 0; n < 20; ++n) {
    mail::MailRecord spam, legit;
    // The appended number makes each text distinct, while "offre", "gratuite", "été" and
    // "chantier" recur in every mail.
    spam.text = "l'offre gratuite du jour " + std::to_string(n);
    legit.text = "l'été du chantier " + std::to_string(n);
    // Odd fingerprints for spam and even ones for legitimate mail keep all 40 fingerprints
    // distinct, so none is taken as a repeat.
    filter.teach(viewOf(spam), 2 * n + 1, MailKind::spam);
    filter.teach(viewOf(legit), 2 * n + 2, MailKind::legit);
  }
  // Taught with a straight apostrophe and lower case, the words must still be found behind a curly
  // apostrophe, capitals, guillemets with no-break spaces, an ellipsis, an em dash and
  // punctuation, so tokenizing splits on all of these and folds case.
  for (const char* text : {"L’OFFRE GRATUITE", "«\u00a0Offre\u00a0» gratuite…", "offre—gratuite", "OFFRE, GRATUITE."}) {
    mail::MailRecord m;
    m.text = text;
    EXPECT_GE(filter.judge(viewOf(m)).score, 0.9) << text;
  }
  mail::MailRecord accents;
  // Accented capitals must fold to the taught lower-case "été", so the mail lands on the
  // legitimate side.
  accents.text = "ÉTÉ";
  EXPECT_LT(filter.judge(viewOf(accents)).score, 0.1);
}

TEST(LearnedFilterTest, WordsAreFoundHoweverAndWhereverWritten) {
  struct Case {
    const char* what;
    std::string spamText, legitText;  // as taught
    mail::MailRecord spam, legit;     // new mail
  };
  // Builds a mail with only subject and text set; every other field keeps its default.
  auto mail = [](std::string subject, std::string text) {
    mail::MailRecord m;
    m.subject = std::move(subject);
    m.text = std::move(text);
    return m;
  };
  const std::vector<Case> cases = {
      // Japanese and Chinese put no space between words.
      {"japonais", "今すぐ無料でお試しください", "来週の会議の資料を送ります", mail("", "無料でお試し"), mail("", "会議の資料")},
      // A word of the subject is a word of the text.
      {"sujet", "montres rolex de luxe", "réunion de chantier", mail("Rolex", ""), mail("Réunion", "")},
  };
  for (const Case& c : cases) {
    LearnedFilter filter;
    for (std::uint64_t n = 0; n < 20; ++n) {
      // Teaching always uses the text field with an empty subject; the "sujet" case then judges
      // mails whose words are in the subject only.
      filter.teach(viewOf(mail("", c.spamText)), 2 * n + 1, MailKind::spam);
      filter.teach(viewOf(mail("", c.legitText)), 2 * n + 2, MailKind::legit);
    }
    // Each new mail holds only a fragment of the taught sentence, so the verdict depends on the
    // same pieces being cut out of both.
    EXPECT_GE(filter.judge(viewOf(c.spam)).score, 0.9) << c.what;
    EXPECT_LE(filter.judge(viewOf(c.legit)).score, 0.1) << c.what;
  }
}

TEST(LearnedFilterTest, TheLookOfTheHtmlAndTheMakeUpCountAsAFewCluesNotOnePerItem) {
  // Spam dressed up in HTML, or made of many parts; legitimate mail in plain text.
  const std::string look = mail::markupOf(mail::HtmlDocument(
      "<table border=0 cellpadding=2 bgcolor=\"#ffff00\"><tr><td><font face=Verdana size=4 color=\"#ff0000\">"
      "x</font><img src=\"http://cdn.promo.example/p.gif\" width=1 height=1></td></tr></table>"));
  // The multipart source yields a parts description holding nested alternatives, a GB2312 HTML
  // part, an inline GIF, a zip attachment and a .scr file; only its parts string is used.
  const std::string parts =
      mail::parseMime(
          "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
          "--a\r\nContent-Type: text/plain\r\n\r\nx\r\n--a\r\nContent-Type: text/html; charset=gb2312\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\nPHA+eDwvcD4=\r\n--a--\r\n"
          "--m\r\nContent-Type: image/gif\r\nContent-Disposition: inline; filename=promo.gif\r\n\r\nGIF89a\r\n"
          "--m\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n"
          "Content-Disposition: attachment; filename=offre.zip\r\n\r\nUEsDBA==\r\n"
          "--m\r\nContent-Type: application/octet-stream; name=lire.scr\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nx\r\n--m--\r\n")
          .parts;
  struct Case {
    const char* what;
    // A pointer to member lets one loop put the items either in markup or in parts.
    std::string mail::MailRecord::*field;
    const std::string& items;
  } cases[] = {{"the HTML's look", &mail::MailRecord::markup, look}, {"the make-up", &mail::MailRecord::parts, parts}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // More than 14 spaces means the string holds many separate items, which is what makes the "a
    // few clues, not one per item" check meaningful.
    ASSERT_GT(std::count(c.items.begin(), c.items.end(), ' '), 14);
    LearnedFilter filter;
    for (std::uint64_t n = 0; n < 20; ++n) {
      mail::MailRecord spam, legit;
      spam.*c.field = c.items;
      spam.text = "Offre gratuite exceptionnelle";
      legit.text = "Facture chantier Lilas";
      filter.teach(viewOf(spam), 2 * n + 1, MailKind::spam);
      filter.teach(viewOf(legit), 2 * n + 2, MailKind::legit);
    }
    // The items alone tell.
    mail::MailRecord dressed;
    dressed.*c.field = c.items;
    dressed.text = "Zzyzx quokka";
    // The text words are unknown, so only the markup or parts items can push the score this high.
    EXPECT_GE(filter.judge(viewOf(dressed)).score, LearnedFilter::SURE_SPAM);
    // An invoice so made: its three words weigh against the items, which go together.
    mail::MailRecord invoice = dressed;
    invoice.text = "Facture chantier Lilas";
    const double score = filter.judge(viewOf(invoice)).score;
    // With many items each counted as a clue, they would overwhelm the three legitimate words;
    // staying short of SURE_SPAM shows they weigh as a small group.
    EXPECT_LT(score, LearnedFilter::SURE_SPAM);
    EXPECT_GT(score, LearnedFilter::CLEARLY_LEGIT);
  }
}

TEST(LearnedFilterTest, TeachingTheOtherWayMovesTheMailOver) {
  LearnedFilter filter = taughtFrench();
  const mail::MailRecord invoice = fixture("invoice.eml");
  const double before = filter.judge(viewOf(invoice)).score;

  // A mail taught twice the same way counts once.
  teach(filter, invoice, MailKind::spam);
  // Teaching the same fingerprint as the same kind returns false and leaves the counts unchanged.
  EXPECT_FALSE(filter.teach(viewOf(invoice), fingerprint(invoice), MailKind::spam));
  EXPECT_EQ(filter.spamMails(), 61u);
  EXPECT_EQ(filter.taught(fingerprint(invoice))->kind, MailKind::spam);
  EXPECT_GT(filter.judge(viewOf(invoice)).score, before);

  // The user's correction takes it back out of the spam counts.
  EXPECT_TRUE(filter.teach(viewOf(invoice), fingerprint(invoice), MailKind::legit, true));
  EXPECT_EQ(filter.spamMails(), 60u);
  EXPECT_EQ(filter.legitMails(), 61u);
  EXPECT_EQ(filter.taught(fingerprint(invoice))->kind, MailKind::legit);
  EXPECT_LE(filter.judge(viewOf(invoice)).score, before);

  // Found again in a spam folder (a decision leaves the mail where it is), it stays legitimate.
  EXPECT_FALSE(filter.teach(viewOf(invoice), fingerprint(invoice), MailKind::spam));
  EXPECT_EQ(filter.taught(fingerprint(invoice))->kind, MailKind::legit);
  EXPECT_EQ(filter.spamMails(), 60u);
}

TEST(LearnedFilterTest, StaysBoundedAndKeepsTheWordsSeenMost) {
  LearnedFilter filter;
  // Each mail brings 100 words never seen again, and the same two words every time.
  const std::size_t mails = LearnedFilter::MAX_TOKENS / 100 + 20;
  for (std::size_t n = 0; n < mails; ++n) {
    mail::MailRecord m;
    m.text = "toujours pareil";
    for (int w = 0; w < 100; ++w) m.text += " mot" + std::to_string(n) + "x" + std::to_string(w);
    filter.teach(viewOf(m), n + 1, n % 2 ? MailKind::spam : MailKind::legit);
  }
  EXPECT_LE(filter.tokenCount(), LearnedFilter::MAX_TOKENS);
  mail::MailRecord common;
  common.text = "toujours pareil";
  FilterImage image = filter.image();
  std::size_t seenEverywhere = 0;
  for (const auto& t : image.tokens)
    if (t.spam + t.legit == mails) ++seenEverywhere;
  EXPECT_EQ(seenEverywhere, 3u);  // the two words and the pair they make

  // The image gives back the same model.
  const LearnedFilter again(image);
  EXPECT_EQ(again.tokenCount(), filter.tokenCount());
  EXPECT_EQ(again.spamMails(), filter.spamMails());
  EXPECT_EQ(again.taught(1)->kind, MailKind::legit);
}

TEST(LearnedFilterTest, HeaderBlockLinksAndShapesCarryEvidence) {
  // Spam and legitimate mail with the same words differ by one trait; a new mail with the trait
  // alone is judged by it.
  struct Case {
    const char* trait;
    std::string spamHeaders, spamText, legitHeaders, legitText, newHeaders, newText;
  };
  const std::string body = "Bonjour, voici le document demandé pour le dossier.";
  // Every case teaches the same body to both kinds and changes a single trait, so only that trait
  // can separate them.
  const std::vector<Case> cases = {
      {"logiciel d'envoi", "X-Mailer: Envoi Massif Pro 3.2\r\n", body, "X-Mailer: Thunderbird 102.4\r\n", body,
       "X-Mailer: Envoi Massif Pro 3.2\r\n", body},
      {"jeu de caractères", "Content-Type: text/plain; charset=\"koi8-r\"\r\n", body,
       "Content-Type: text/plain; charset=utf-8\r\n", body, "Content-Type: text/plain; charset=koi8-r\r\n", body},
      {"réseau du relais", "Received: from relais (relais.exemple [203.0.113.7])\r\n", body,
       "Received: from mx (mx.atelier.test [198.51.100.4])\r\n", body,
       "Received: from autre (autre.net [203.0.113.99])\r\n", body},
      {"domaine du lien", "", body + " http://promo.cadeaux-gratuits.biz/p", "", body + " http://www.atelier.test/p", "",
       body + " https://www.cadeaux-gratuits.biz/offre?id=7"},
      {"forme du prix", "", body + " $149.95", "", body + " 2002", "", body + " $29.99"},
      {"mot en capitales", "", body + " GRATUIT", "", body + " gratuit", "", body + " GRATUIT"},
  };
  for (const Case& c : cases) {
    LearnedFilter filter;
    for (std::uint64_t n = 0; n < 20; ++n) {
      mail::MailRecord spam, legit;
      spam.headers = c.spamHeaders;
      spam.text = c.spamText;
      legit.headers = c.legitHeaders;
      legit.text = c.legitText;
      filter.teach(viewOf(spam), 2 * n + 1, MailKind::spam);
      filter.teach(viewOf(legit), 2 * n + 2, MailKind::legit);
    }
    mail::MailRecord m;
    m.headers = c.newHeaders;
    m.text = c.newText;
    EXPECT_GE(filter.judge(viewOf(m)).score, LearnedFilter::SURE_SPAM) << c.trait;
    // Lower-case words are in both kinds' mail there: only the capitals tell.
    if (std::string_view(c.trait) == "mot en capitales") continue;
    // The taught legitimate mail itself, judged again, must score clearly legitimate.
    m.headers = c.legitHeaders;
    m.text = c.legitText;
    EXPECT_LE(filter.judge(viewOf(m)).score, LearnedFilter::CLEARLY_LEGIT) << c.trait;
  }
}

TEST(LearnedFilterTest, AMailCountsABoundedNumberOfTokens) {
  LearnedFilter filter;
  mail::MailRecord huge;
  // Twenty thousand distinct words in a single mail.
  for (int w = 0; w < 20000; ++w) huge.text += " mot" + std::to_string(w);
  filter.teach(viewOf(huge), 1, MailKind::spam);
  // With one mail taught, the token count is what that mail contributed: capped at
  // MAX_MAIL_TOKENS, yet still more than half the cap, so a long mail is cut short rather than
  // skipped.
  EXPECT_LE(filter.tokenCount(), LearnedFilter::MAX_MAIL_TOKENS);
  EXPECT_GT(filter.tokenCount(), LearnedFilter::MAX_MAIL_TOKENS / 2);
}

TEST(LearnedFilterTest, AModelCountedWithOtherTokensIsNotRead) {
  const LearnedFilter filter = taughtFrench();
  FilterImage image = filter.image();
  EXPECT_TRUE(LearnedFilter::readable(image));
  EXPECT_EQ(LearnedFilter(image).spamMails(), 60u);
  // Even an untaught filter writes the mark, so an empty image still reads.
  EXPECT_TRUE(LearnedFilter::readable(LearnedFilter().image()));

  // What an earlier version kept: the same counts without the tokenizer's mark.
  FilterImage older = image;
  // The mark is the single token whose spam count equals TOKENIZER while its legitimate count and
  // day are both zero.
  std::erase_if(older.tokens, [&](const FilterImage::Token& t) { return t.spam == LearnedFilter::TOKENIZER && t.legit == 0 && t.day == 0; });
  ASSERT_EQ(older.tokens.size() + 1, image.tokens.size());
  EXPECT_FALSE(LearnedFilter::readable(older));
  // An image without the mark is not rejected with an error; it loads as an empty model with no
  // mails and no tokens.
  const LearnedFilter empty(older);
  EXPECT_EQ(empty.spamMails(), 0u);
  EXPECT_EQ(empty.tokenCount(), 0u);
}

}  // namespace
}  // namespace bm::analysis

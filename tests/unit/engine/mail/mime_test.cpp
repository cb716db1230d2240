#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "engine/mail/addresses.h"
#include "engine/mail/mime_compose.h"
#include "engine/mail/mime_parse.h"
#include "engine/mail/raw_header.h"
#include "support/paths.h"

namespace bm::mail {
namespace {

std::string fixture(const std::string& name) {
  auto text = readFile(test::fixturesDir() + "/mail/" + name);
  if (!text) throw std::runtime_error("fixture missing: " + name);
  return *text;
}

TEST(MimeParse, AlternativeWithEncodedWordsAndThreading) {
  ParsedMessage p = parseMime(fixture("alternative.eml"));
  FullMessage m = toFullMessage(p, 7, "INBOX", true);
  EXPECT_EQ(m.subject, "Demande de devis — portail");
  EXPECT_EQ(m.from.name, "Élodie Renard");
  EXPECT_EQ(m.from.address, "elodie.renard@client.example");
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[1].address, "bob@example.org");
  ASSERT_EQ(m.cc.size(), 1u);
  EXPECT_EQ(m.cc[0].name, "Dupont, Jean");
  ASSERT_TRUE(m.replyTo);
  EXPECT_EQ(m.replyTo->address, "service@client.example");
  EXPECT_EQ(m.messageId, "<abc123@client.example>");
  EXPECT_EQ(m.inReplyTo, "<prev@example.com>");
  EXPECT_EQ(join(m.references, " "), "<first@example.com> <prev@example.com>");
  EXPECT_EQ(m.date, "2025-09-30T08:15:00.000Z");
  EXPECT_EQ(m.text, "Bonjour, le portail ne répond plus.");
  EXPECT_EQ(m.html, "<p>Bonjour, le <b>portail</b> ne répond plus.</p>");
  EXPECT_EQ(m.authResults, "mx.example.com; spf=pass dkim=pass");
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_TRUE(m.flagged);

  MailRecord r = toMailRecord(p, 7);
  EXPECT_EQ(r.to, "Atelier <atelier@example.com>, bob@example.org");
  EXPECT_FALSE(r.bulk);
  EXPECT_FALSE(r.hasAttachments);
  EXPECT_EQ(r.markup, "p b p*1 b*1");  // the look of the HTML beside the text
}

TEST(MimeParse, InlineImageKeepsItsPlaceInTheNumbering) {
  ParsedMessage p = parseMime(fixture("inline_image.eml"));
  ASSERT_EQ(p.attachments.size(), 3u);
  FullMessage m = toFullMessage(p, 1, "INBOX", false);
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].index, 1u);
  EXPECT_EQ(m.attachments[0].name, "facture décembre.pdf");
  EXPECT_EQ(m.attachments[0].type, "application/pdf");
  EXPECT_EQ(m.attachments[0].size, 13u);
  EXPECT_EQ(m.attachments[1].index, 2u);
  EXPECT_EQ(m.attachments[1].name, "pièce-2");
  ASSERT_TRUE(m.html);
  EXPECT_NE(m.html->find("src=\"data:image/png;base64," + base64Encode("PNGDATA-small") + "\""), std::string::npos);
  EXPECT_NE(m.html->find("CID:missing@shop"), std::string::npos);
  EXPECT_EQ(attachmentAt(p, 1).content, "%PDF-1.4 test");
  EXPECT_EQ(attachmentAt(p, 2).name, "piece");
  EXPECT_THROW(attachmentAt(p, 3), std::runtime_error);
  EXPECT_TRUE(toMailRecord(p, 1).hasAttachments);
}

TEST(MimeParse, MetadataOnlyGivesTheSameRecordWithoutDecodingParts) {
  auto source = fixture("inline_image.eml");
  ParsedMessage light = parseMime(source, PartContents::metadataOnly);
  ParsedMessage full = parseMime(source);
  ASSERT_EQ(light.attachments.size(), full.attachments.size());
  for (const auto& a : light.attachments) EXPECT_TRUE(a.content.empty());
  EXPECT_EQ(toJson(toMailRecord(light, 7)), toJson(toMailRecord(full, 7)));
}

TEST(MimeParse, InlineImagesAreEmbeddedOnlyBelowTheSizeLimit) {
  std::vector<ParsedAttachment> images = {{"", "image/png", "small", false, std::string(100'000, 'a')},
                                          {"", "image/png", "big", false, std::string(MAX_INLINE_IMAGE_BYTES, 'b')},
                                          {"", "text/plain", "notimage", false, "x"}};
  std::string html = resolveInlineImages("<img src=cid:small><img src='cid:big'><img src=\"cid:notimage\">", images);
  EXPECT_NE(html.find("<img src=data:image/png;base64,"), std::string::npos);
  EXPECT_NE(html.find("'cid:big'"), std::string::npos);
  EXPECT_NE(html.find("\"cid:notimage\""), std::string::npos);
}

TEST(MimeParse, Latin1BodyEncodedWordsAndListHeaders) {
  std::string source = fixture("latin1.eml");
  ParsedMessage p = parseMime(source);
  EXPECT_EQ(p.subject, "Reçu votre règlement");
  ASSERT_EQ(p.from.size(), 1u);
  EXPECT_EQ(p.from[0].name, "François Müller");
  EXPECT_TRUE(startsWith(p.text, "Bonjour, nous avons reçu votre règlement de 12,50 ")) << p.text;
  EXPECT_TRUE(p.bulk);
  EXPECT_EQ(p.listUnsubscribe, "<mailto:unsub@vendeur.example?subject=stop>, <https://vendeur.example/desabonnement>");
  EXPECT_EQ(p.listUnsubscribePost, "List-Unsubscribe=One-Click");
  EXPECT_EQ(toFullMessage(p, 1, "INBOX", false).listId, "Nouvelles du vendeur <nouvelles.vendeur.example>");
  EXPECT_FALSE(p.date.has_value() && p.date->empty());
}

TEST(MimeParse, TextsNamingNoCharsetAreReadAsMailReadersDo) {
  const std::string japanese = "\x1b$B$3$s$K$A$O!\"@A5a=q$G$9\x1b(B";  // ISO-2022-JP, 7-bit
  const std::string shiftJis = "\x90\xbf\x8b\x81\x8f\x91\x82\xf0\x91\x97\x82\xe8\x82\xdc\x82\xb7";
  const std::string eucJp = "\xc0\xc1\xb5\xe1\xbd\xf1\xa4\xf2\xc1\xf7\xa4\xea\xa4\xde\xa4\xb9";
  const std::string subjectJp = "Subject: =?ISO-2022-JP?B?GyRCQEE1YT1xGyhC?=\r\n";
  const std::string meta15 = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\"></head>";
  struct Case {
    const char* name;
    std::string headers, body, text;
  } cases[] = {
      {"ISO-2022-JP escapes", "Content-Type: text/plain\r\n", japanese, "こんにちは、請求書です"},
      {"Shift_JIS under a Japanese subject", subjectJp + "Content-Type: text/plain\r\n", shiftJis, "請求書を送ります"},
      {"EUC-JP under a Japanese subject", subjectJp, eucJp, "請求書を送ります"},
      {"the HTML's own charset", "Content-Type: text/html\r\n", meta15 + "<body><p>Total : 12 \xa4</p></body></html>",
       "Total : 12 €"},
      {"a declared charset before the HTML's", "Content-Type: text/html; charset=utf-8\r\n",
       meta15 + "<body><p>Total : 12 €</p></body></html>", "Total : 12 €"},
      {"valid UTF-8", "Content-Type: text/plain\r\n", "Déjà réglé", "Déjà réglé"},
      {"Latin-1 under a UTF-8 subject", "Subject: =?UTF-8?Q?R=C3=A8glement?=\r\n", "R\xe8glement re\xe7u", "Règlement reçu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage p = parseMime("From: a@b.example\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(trim(p.text), c.text);
  }
}

TEST(MimeParse, TheMakeUpListsEachPartsTypeCharsetEncodingAndExtension) {
  const ParsedMessage p = parseMime(
      "Subject: Devis\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nCi-joint le devis.\r\n"
      "--m\r\nContent-Type: text/html; charset=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<p>Devis</p>\r\n"
      "--m\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"Devis mars.PDF\"\r\n\r\nJVBERi0=\r\n--m--\r\n");
  EXPECT_EQ(p.parts,
            "multipart/mixed text/plain charset:none text/html charset:iso-8859-1 encoding:quoted-printable "
            "application/pdf encoding:base64 attachment name:.pdf");
  EXPECT_EQ(toMailRecord(p, 1).parts, p.parts);
}

TEST(MimeParse, HtmlOnlyGetsATextBody) {
  ParsedMessage p = parseMime(fixture("html_only.eml"));
  ASSERT_TRUE(p.html);
  EXPECT_EQ(p.text, "Soldes\n\nJusqu'à -50\u00a0%\n\nSe désabonner [https://shop.example/unsub]");
  EXPECT_NE(toMailRecord(p, 3).markup.find("a.href"), std::string::npos);
  FullMessage m = toFullMessage(p, 3, "INBOX", false);
  EXPECT_FALSE(m.date.empty());  // no Date header: now
}

TEST(MimeParse, MalformedMailGivesABestEffortMessage) {
  ParsedMessage p = parseMime(fixture("malformed.eml"));
  EXPECT_TRUE(isValidUtf8(p.text));
  EXPECT_TRUE(isValidUtf8(p.subject));
  EXPECT_EQ(toFullMessage(p, 1, "INBOX", false).subject.empty(), false);
  for (std::string_view source : {std::string_view(""), std::string_view("\0\0\0", 3), std::string_view("no headers at all")})
    EXPECT_NO_THROW(toFullMessage(parseMime(source), 1, "INBOX", false));
}

TEST(MimeParse, DeepNestingAndHugeHeadersAreCut) {
  std::string deep = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < 5000; ++i)
    deep += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n";
  deep += "--b4999\r\nContent-Type: text/plain\r\n\r\nbottom\r\n";
  ParsedMessage p = parseMime(deep);
  EXPECT_EQ(p.subject, "deep");

  std::string huge = "Subject: " + std::string(2'000'000, 'x') + "\r\nX-Many: a\r\n";
  for (int i = 0; i < 20000; ++i) huge += "X-H" + std::to_string(i) + ": v\r\n";
  huge += "\r\nbody";
  ParsedMessage h = parseMime(huge);
  EXPECT_EQ(h.subject, std::string(MAX_FIELD_BYTES - std::string_view("Subject: ").size(), 'x'));
  EXPECT_EQ(trim(h.text), "body");
}

// Long fields keep their start, cut where no address or character is split; the fields after
// them and the body are read as usual.
TEST(MimeParse, LongHeaderFieldsKeepTheirStart) {
  std::string recipients;
  for (int i = 0; i < 50000; ++i) recipients += (i ? (i % 10 ? ", r" : ",\r\n r") : "r") + std::to_string(i) + "@x.example";
  std::string accents;
  while (accents.size() <= MAX_FIELD_BYTES) accents += "é";
  ParsedMessage p = parseMime("From: a@somewhere.example\r\nTo: " + recipients + "\r\nSubject: " + accents +
                              "\r\nCc: c@x.example\r\nMessage-ID: <many@x>\r\n\r\ncorps\r\n");
  ASSERT_GT(p.to.size(), 1000u);
  ASSERT_LT(p.to.size(), 50000u);
  for (std::size_t i = 0; i < p.to.size(); ++i) ASSERT_EQ(p.to[i].address, "r" + std::to_string(i) + "@x.example");
  EXPECT_TRUE(isValidUtf8(p.subject));
  EXPECT_TRUE(startsWith(p.subject, "éé"));
  EXPECT_LE(p.subject.size(), MAX_FIELD_BYTES);
  EXPECT_EQ(p.cc.size(), 1u);
  EXPECT_EQ(p.messageId, "<many@x>");
  EXPECT_EQ(trim(p.text), "corps");
  EXPECT_EQ(p.from.front().address, "a@somewhere.example");
}

// A huge text or HTML keeps its first MAX_BODY_BYTES, whole characters only, and says it was cut;
// the parts after it are still listed.
TEST(MimeParse, HugeBodiesKeepTheirStart) {
  std::string line = "ligne accentuée à couper\r\n";
  std::string big;
  while (big.size() < 3 * MAX_BODY_BYTES) big += line;
  std::string odd = "x" + big;  // moves the cut into a two-byte character
  std::string normalized;  // as the text reads: line feeds only
  for (char ch : big)
    if (ch != '\r') normalized += ch;
  struct Case {
    std::string name, source;
    bool html;
  } cases[] = {
      {"plain", "Subject: gros\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + big, false},
      {"odd", "Subject: gros\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + odd, false},
      {"latin1", "Subject: gros\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n" + std::string(3 * MAX_BODY_BYTES, '\xe9'), false},
      {"html", "Subject: gros\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" + big +
                   "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nJVBE\r\n--b--\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage p = parseMime(c.source);
    EXPECT_TRUE(p.cut);
    const std::string& body = c.html ? *p.html : p.text;
    EXPECT_LE(body.size(), MAX_BODY_BYTES);
    EXPECT_GT(body.size(), MAX_BODY_BYTES * 9 / 10);
    EXPECT_TRUE(isValidUtf8(body));
    if (c.name == "plain") EXPECT_TRUE(startsWith(normalized, body));
    EXPECT_TRUE(toFullMessage(p, 1, "INBOX", false).cut);
    if (c.html) EXPECT_EQ(p.attachments.size(), 1u);
  }
  EXPECT_FALSE(parseMime("Subject: court\r\n\r\n" + line).cut);
}

TEST(MimeParse, MailRecordTextIsCut) {
  std::string source = "Subject: long\r\n\r\n" + std::string(30000, 'a');
  EXPECT_EQ(toMailRecord(parseMime(source), 1).text.size(), MailRecord::MAX_TEXT_CHARS);
  EXPECT_EQ(toFullMessage(parseMime("From: x@y.z\r\n\r\nhi"), 1, "INBOX", false).subject, "(sans objet)");
}

TEST(MimeParse, HeaderHelpers) {
  EXPECT_EQ(decodeHeaderText("=?utf-8?q?caf=C3=A9?= ok"), "café ok");
  auto people = parseAddressList("=?utf-8?q?L=C3=A9a?= <LEA@X.fr>, y@z.org");
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, "Léa");
  EXPECT_EQ(people[0].address, "lea@x.fr");
  EXPECT_EQ(parseMailDate("Mon, 6 Oct 2025 09:00:00 +0000"), "2025-10-06T09:00:00.000Z");
  EXPECT_FALSE(parseMailDate("not a date").has_value());
}

TEST(RawHeader, FirstHeaderUnfoldedAndLatin1) {
  std::string source = "X-A: 1\r\nlist-unsubscribe: <a>,\r\n\t <b>\r\nList-Unsubscribe: <c>\r\nX-L: caf\xe9\r\n\r\nList-Unsubscribe: <body>";
  EXPECT_EQ(rawHeader(source, "List-Unsubscribe"), "<a>, <b>");
  EXPECT_EQ(rawHeader(source, "X-L"), "café");
  EXPECT_EQ(rawHeader(source, "X-Missing"), "");
  EXPECT_EQ(rawHeader("X-A: 1\n\nX-B: 2", "X-B"), "");
}

TEST(Addresses, BareAddresses) {
  EXPECT_EQ(join(bareAddresses("Jean <Jean.D+x@Mail.Example.fr>, bob@ex.org; bob@ex.org, pas@adresse"), " "),
            "jean.d+x@mail.example.fr bob@ex.org bob@ex.org");
  EXPECT_TRUE(bareAddresses("personne").empty());
}

TEST(MimeCompose, RoundTripsThroughTheParser) {
  OutgoingMail mail;
  mail.to = "Léa <lea@x.fr>, bob@y.org";
  mail.cc = "cc@z.org";
  mail.bcc = "hidden@z.org";
  mail.subject = "Réponse à votre demande";
  mail.text = "Bonjour Léa,\nvoici le devis.";
  mail.inReplyTo = "<orig@x.fr>";
  mail.references = {"<first@x.fr>", "<orig@x.fr>"};
  mail.attachments = {{"devis été.pdf", "application/pdf", std::string("%PDF\0binary", 11)}};
  std::string id = newMessageId("atelier@example.com");
  EXPECT_TRUE(endsWith(id, "@example.com>"));
  std::string smtp = composeMessage(mail, {"Atelier", "atelier@example.com"}, id);
  EXPECT_EQ(smtp.find("hidden@z.org"), std::string::npos);
  EXPECT_NE(smtp.find("\r\n"), std::string::npos);
  std::string kept = composeMessage(mail, {"Atelier", "atelier@example.com"}, id, true);
  EXPECT_NE(kept.find("hidden@z.org"), std::string::npos);

  ParsedMessage p = parseMime(smtp);
  EXPECT_EQ(p.messageId, id);
  EXPECT_EQ(p.subject, mail.subject);
  EXPECT_EQ(p.from[0].name, "Atelier");
  EXPECT_EQ(p.to.size(), 2u);
  EXPECT_EQ(p.cc[0].address, "cc@z.org");
  EXPECT_EQ(p.inReplyTo, "<orig@x.fr>");
  EXPECT_EQ(join(p.references, " "), "<first@x.fr> <orig@x.fr>");
  EXPECT_EQ(trim(p.text), "Bonjour Léa,\nvoici le devis.");
  ASSERT_EQ(p.attachments.size(), 1u);
  EXPECT_EQ(p.attachments[0].filename, "devis été.pdf");
  EXPECT_EQ(p.attachments[0].content, std::string("%PDF\0binary", 11));
}

// The envelope is what the headers say, never an address found in a name or a comment.
TEST(MimeCompose, EnvelopeHoldsExactlyTheTypedAddresses) {
  struct Case {
    std::string to, cc, bcc;
    std::vector<std::string> envelope;
  } cases[] = {
      {"o'brien@example.fr", "", "", {"o'brien@example.fr"}},
      {"\"boss@evil.fr\" <paul@example.org>", "", "", {"paul@example.org"}},
      {"boss@evil.fr <paul@example.org>", "", "", {"paul@example.org"}},
      {"paul@example.org (copie à boss@evil.fr)", "", "", {"paul@example.org"}},
      {"Jean d'Arc <Jeanne@Example.fr>, ", "Équipe: a@x.fr, b@x.fr;", "cache@x.fr", {"Jeanne@Example.fr", "a@x.fr", "b@x.fr", "cache@x.fr"}},
      {"Jean Dupont", "", "", {}},
  };
  for (const auto& c : cases) {
    OutgoingMail mail;
    mail.to = c.to;
    mail.cc = c.cc;
    mail.bcc = c.bcc;
    EXPECT_EQ(envelopeRecipients(mail), c.envelope) << c.to;
  }
}

// A header without a value is noise at best, and some servers take it for a broken mail.
TEST(MimeCompose, NoHeaderWithoutAValue) {
  OutgoingMail mail;
  mail.to = "lea@x.fr";
  mail.subject = "Devis";
  mail.text = "Bonjour";
  for (bool keepBcc : {false, true}) {
    std::string text = composeMessage(mail, {"", "atelier@example.com"}, newMessageId("atelier@example.com"), keepBcc);
    std::string head = text.substr(0, text.find("\r\n\r\n"));
    for (const auto& line : split(head, '\n')) {
      auto colon = line.find(':');
      if (colon == std::string::npos || line.starts_with(" ") || line.starts_with("\t")) continue;
      EXPECT_NE(trim(line.substr(colon + 1)), "") << line << (keepBcc ? " (copy kept)" : "");
    }
    EXPECT_NE(head.find("To: lea@x.fr"), std::string::npos) << head;
  }
}

TEST(MimeCompose, SenderNameRule) {
  core::Account a;
  a.label = "Atelier";
  a.address = "a@x.fr";
  a.role = "pro";
  EXPECT_EQ(senderOf(a).name, "Atelier");
  a.role = "perso";
  EXPECT_EQ(senderOf(a).name, "");
}

// Whatever comes from outside into a header (a forwarded attachment's name, a subject, a
// Message-ID, a type, a recipient) stays on its line: no header of its own reaches the wire.
TEST(MimeCompose, HeaderValuesFromOutsideStayOnTheirLine) {
  const std::string injected = "\r\nX-Injecte: oui";
  OutgoingMail mail;
  mail.to = "Léa" + injected + " <lea@x.fr>";
  mail.subject = "Facture" + injected;
  mail.text = "Ci-joint.";
  mail.inReplyTo = "<orig@x.fr>" + injected;
  mail.references = {"<first@x.fr>" + injected};
  mail.attachments = {{"facture" + injected + ".pdf", "application/pdf" + injected, "%PDF"},
                      {"note\n\tX-Injecte: oui.txt", "text/plain", "note"}};
  std::string source = composeMessage(mail, {"Atelier\nX-Injecte: oui", "atelier@x.fr"}, "<id@x.fr>", true);
  for (const auto& line : splitLines(source)) EXPECT_FALSE(startsWith(toLowerAscii(line), "x-injecte")) << source;
  ParsedMessage back = parseMime(source);
  ASSERT_EQ(back.attachments.size(), 2u);
  EXPECT_EQ(back.attachments[0].filename, "factureX-Injecte: oui.pdf");
  EXPECT_EQ(back.attachments[1].filename, "noteX-Injecte: oui.txt");
  for (const auto& address : envelopeRecipients(mail)) EXPECT_EQ(withoutControls(address), address);
}

// A name from a mail is one line when read: it goes back into headers when the mail is forwarded.
TEST(MimeParse, AttachmentNamesFromMailHoldNoControlCharacters) {
  std::string source =
      "From: a@x.fr\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\ntexte\r\n"
      "--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename*=utf-8''facture%0D%0AX-Injecte%3A%20oui%09.pdf\r\n\r\n%PDF\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: =?utf-8?q?Re=0D=0AX-Injecte=3A_oui?=\r\n\r\ncorps\r\n--b--\r\n";
  ParsedMessage parsed = parseMime(source);
  ASSERT_EQ(parsed.attachments.size(), 2u);
  EXPECT_EQ(parsed.attachments[0].filename, "factureX-Injecte: oui.pdf");
  EXPECT_EQ(parsed.attachments[1].filename, "ReX-Injecte: oui.eml");
  FullMessage full = toFullMessage(parsed, 1, "INBOX", false);
  EXPECT_EQ(full.attachments[0].name, "factureX-Injecte: oui.pdf");
}

}  // namespace
}  // namespace bm::mail

/*
 * Tests the order-mail analysis: extract turns a mail, held as a JSON object with id, from, date,
 * subject and text, into one order event, and an optional hint can fill fields the text lacks. The
 * smaller detectors it relies on (status, lead text, numbers, totals, delivery dates, links,
 * items, pictures) are also checked on their own. apply then folds events into an orders object
 * keyed by order number, or by "colis-" plus the tracking number. rebuild replays those events
 * after mails are removed. Corpus mails are read from fixture files by mail(), passed through
 * orderOf, and applied in the listed order, so later files see the records built by earlier ones.
 */
#include "engine/analysis/orders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

#include "common/text.h"
#include "common/time.h"
#include "support/paths.h"

namespace bm::analysis::orders {
namespace {

// A mail of the corpus: From, Date and Subject lines, a blank line, the plain-text body.
json::object mail(const std::string& name) {
  // Reads the whole fixture into memory. A file that cannot be opened gives an empty string, which
  // the check below reports with the file name.
  std::ifstream in(bm::test::fixturesDir() + "/orders/" + name);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  EXPECT_FALSE(text.empty()) << name;
  // The "acc:<name>" id becomes the event's msgId, and the rebuild test expects exactly this form.
  json::object msg{{"id", "acc:<" + name + ">"}};
  size_t pos = 0;
  while (pos < text.size()) {
    // Headers are read one line at a time up to the first empty line. Everything after that line
    // is the body.
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    // The header name is lowercased when stored, so "Date" and "Subject" land under "date" and
    // "subject", where extract and apply read them.
    size_t colon = line.find(": ");
    std::string field = line.substr(0, colon), value = line.substr(colon + 2);
    if (field == "From") {
      size_t lt = value.find('<');
      msg["from"] = json::object{{"name", trim(value.substr(0, lt))}, {"address", value.substr(lt + 1, value.size() - lt - 2)}};
    } else {
      msg[toLower(field)] = value;
    }
  }
  // pos now sits just past the blank line, so the body keeps its own line breaks.
  msg["text"] = text.substr(pos);
  return msg;
}

// Records a failure when extract finds no event, but still returns an empty object. Each expected
// field is then compared against null instead of the test stopping at the first mail.
json::object orderOf(const json::object& m) {
  auto ev = extract(m, nullptr);
  if (!ev) ADD_FAILURE() << "no event for " << toJson(m);
  return ev.value_or(json::object());
}

struct Case {
  const char* file;
  // Keys left out of this JSON are not checked for that mail. A key given as null requires the
  // event field to be JSON null.
  const char* expected;  // the event's fields that matter, as JSON
};

// Each corpus mail must yield an event whose listed fields equal the expected values. Currency
// totals, relative delivery dates, carrier links and quantity prefixes such as "2 × " are all read
// from the fixture text alone, with no hint.
TEST(OrderExtraction, EventsOfTheCorpus) {
  const Case cases[] = {
      {"amazon_confirmation.txt",
       R"({"orderNumber":"402-8837261-5521937","tracking":null,"status":"confirmed","total":38.47,"eta":"jeudi 5 juin",
           "trackUrl":null,"carrier":null,"items":["2 × Câble USB-C vers USB-C 2 m, tressé","Support de téléphone pliable en aluminium"],
           "invoice":false})"},
      {"amazon_shipped.txt",
       R"({"orderNumber":"402-8837261-5521937","tracking":"6A12345678901","status":"shipped","total":null,"eta":"mercredi 4 juin",
           "trackUrl":"https://www.amazon.fr/progress-tracker/package/ref=pe_fr_shipped?_encoding=UTF8&orderId=402-8837261-5521937&shipmentId=DbQ7xKp2N",
           "carrier":"Colissimo","items":[]})"},
      {"colissimo_out_for_delivery.txt",
       R"({"orderNumber":null,"tracking":"6A12345678901","status":"out_for_delivery","carrier":"Colissimo",
           "trackUrl":"https://www.laposte.fr/outils/suivre-vos-envois?code=6A12345678901","eta":null})"},
      {"amazon_delivered.txt",
       R"({"orderNumber":"402-8837261-5521937","tracking":null,"status":"delivered","trackUrl":null,"carrier":null})"},
      {"laposte_missed.txt",
       R"({"orderNumber":null,"tracking":"LB123456789FR","status":"attempted","carrier":"La Poste",
           "trackUrl":"https://www.laposte.fr/outils/suivre-vos-envois?code=LB123456789FR"})"},
      {"chronopost_delivered.txt",
       R"({"orderNumber":null,"tracking":"XA12345678901","status":"delivered","carrier":"Chronopost",
           "trackUrl":"https://www.chronopost.fr/tracking-no-cms/suivi-page?listeNumerosLT=XA12345678901"})"},
      {"cdiscount_delay.txt",
       R"({"orderNumber":"2506021537QXZ7","tracking":null,"status":"delayed","total":249.99,"eta":"mardi 17 juin",
           "items":["Aspirateur balai sans fil Rowenta X-Force Flex 9.60"]})"},
      {"fnac_confirmation.txt",
       R"({"orderNumber":"1HQ8DRT4KXZ2P","status":"confirmed","total":89.99,"items":["Casque Bluetooth Sony WH-CH720N Noir"]})"},
      {"fnac_return.txt", R"({"orderNumber":"1HQ8DRT4KXZ2P","status":"return","total":null,"invoice":false})"},
      {"fnac_refund.txt", R"({"orderNumber":"1HQ8DRT4KXZ2P","status":"refunded","total":null})"},
      {"darty_cancellation.txt", R"({"orderNumber":"DRT-4471982","status":"cancelled","tracking":null})"},
      {"ups_shipped.txt",
       R"({"orderNumber":null,"tracking":"1Z999AA10123456784","status":"shipped","carrier":"UPS",
           "eta":"vendredi 13/06/2025 entre 9h et 12h",
           "trackUrl":"https://www.ups.com/track?loc=fr_FR&tracknum=1Z999AA10123456784&requester=ST/"})"},
      {"zalando_shipped.txt",
       R"({"orderNumber":"10105678901234","tracking":"JJD000390007882631247","status":"shipped","carrier":"DHL","total":104.9,
           "trackUrl":"https://www.dhl.com/fr-fr/home/tracking.html?tracking-id=JJD000390007882631247",
           "items":["Baskets Adidas Originals Stan Smith blanc","3 × Chaussettes de sport lot de 3"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    json::object ev = orderOf(mail(c.file));
    json::value expected = parseJson(c.expected);
    // Both sides are serialised before comparing, so the JSON type matters as well as the value:
    // 38.47 must be a number, not the string "38.47".
    for (const auto& kv : expected.as_object())
      EXPECT_EQ(toJson(ev[kv.key()]), toJson(kv.value())) << kv.key();
  }
}

// Shows the three gates that must all pass: a subject or text that speaks of an order or parcel, a
// recognised number, and a status. Each inline case drops one gate and expects no event.
TEST(OrderExtraction, MailsThatAreNoOrder) {
  EXPECT_FALSE(extract(mail("newsletter_sale.txt"), nullptr));
  // A number and a status but a subject that speaks of neither order nor parcel.
  EXPECT_FALSE(extract(json::object{{"subject", "Bonjour"}, {"text", "Référence ABC12345 confirmée"}}, nullptr));
  // An order word and a number but no status at all.
  EXPECT_FALSE(extract(json::object{{"subject", "Facture"}, {"text", "Référence ABC12345"}}, nullptr));
}

// A hint supplies what the text lacks, in a fixed order. The text wins over the hint on status,
// the hinted number must also appear in the text, and placeholder items such as "Non spécifié" and
// "N/A" are dropped from the hinted list.
TEST(OrderExtraction, HintFillsWhatTheTextLacks) {
  json::object msg{{"subject", "Paiement accepté"}, {"text", "Merci. Référence : ab-77\nNous préparons votre paquet."}};
  json::object hint{{"orderRelated", true}, {"status", "shipped"}, {"orderNumber", "ab-77"},
                    {"items", json::array{"Lampe de bureau", "Non spécifié", "N/A"}}};
  // Without the hint: a reference in lower case and no status.
  EXPECT_FALSE(extract(msg, nullptr));
  // With the hint, orderRelated lets the mail through even without a status word. The lower-case
  // reference "ab-77" is accepted because the text contains it.
  auto ev = extract(msg, &hint);
  ASSERT_TRUE(ev);
  EXPECT_EQ(toJson((*ev)["orderNumber"]), R"("ab-77")");
  EXPECT_EQ(toJson((*ev)["status"]), R"("shipped")");
  EXPECT_EQ(toJson((*ev)["items"]), R"(["Lampe de bureau"])");
  // The text decides before the hint.
  msg["subject"] = "Votre commande";
  // Once the subject reads "Votre commande", the text gives "confirmed", and this replaces the
  // hinted "shipped".
  EXPECT_EQ(toJson((*extract(msg, &hint))["status"]), R"("confirmed")");
  // A hinted number absent from the text is not taken.
  hint["orderNumber"] = "ZZ-99999";
  EXPECT_FALSE(extract(msg, &hint));
}

// detectStatus reads the subject first, then the start of the body. Text inside « » or straight
// quotes in the subject is not read. Matching ignores case, accented capitals included. When both
// words are present, "refunded" is expected over "cancelled". A "Retour" subject alone is not
// enough, but it becomes "return" once the body confirms the return.
TEST(OrderExtraction, StatusOfSubjectAndLead) {
  struct StatusCase {
    const char* subject;
    const char* body;
    const char* status;  // "" for none
  };
  const StatusCase cases[] = {
      {"Votre commande a été expédiée", "", "shipped"},
      {"Commande reçue : « Lampe expédiée, retour gratuit »", "", "confirmed"},
      {"Nouveau message \"Colis livré aujourd'hui\"", "Votre colis est en cours de livraison", "out_for_delivery"},
      {"Information", "Livrée : votre commande", "delivered"},
      {"Information", "Bonjour,\nLivraison : ce matin", "" /* anchored forms only at the very start */},
      {"Retour de votre colis", "Nous avons reçu votre retour.", "return"},
      {"Retour de votre colis", "", ""},
      {"Commande annulée puis remboursée", "", "refunded"},
      {"Avis de passage", "", "attempted"},
      {"Votre colis aura du retard", "", "delayed"},
      {"ÉTIQUETTE DE RETOUR", "", "return"},
      {"   ", "  \n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    // An empty expected string stands for no status, since nullopt is compared as "".
    auto s = detectStatus(c.subject, c.body);
    EXPECT_EQ(s.value_or(""), c.status);
  }
}

// leadText drops blank lines, progress-bar stage words standing alone on a line, and lines that
// are only a <link>. It stops at a later line starting with "* " and at a legal-notice line. The
// result is capped at 600 characters.
TEST(OrderExtraction, LeadTextStopsAtTheFooterAndSkipsBarsAndLinks) {
  EXPECT_EQ(leadText("Bonjour\n\nCommandé\n  Expédié  \nLivré\n<https://x.fr/a>\nVotre colis arrive\n* Article\nFin"),
            "Bonjour\nVotre colis arrive");
  // A first line starting with an asterisk does not cut.
  EXPECT_EQ(leadText("* Note\nSuite\n* Autre"), "* Note\nSuite\n* Autre");
  EXPECT_EQ(leadText("Bonjour\nAmazon.fr est le nom commercial\nplus"), "Bonjour");
  // A 5000-character first line is cut to 600 characters as counted by charCount, so the trailing
  // "b" line never appears.
  EXPECT_EQ(charCount(leadText(std::string(5000, 'a') + "\nb")), 600u);
}

// Tracking numbers need digits mixed with capitals and must stand as a whole word, so a word
// prefix or a trailing "_B" rejects them. They must also sit close enough to their label. The
// carrier is inferred from the shape of the number alone.
TEST(OrderExtraction, TrackingNumbers) {
  struct TrackCase {
    const char* body;
    const char* tracking;
    const char* carrier;
  };
  const TrackCase cases[] = {
      {"Suivi : AB12CD34EF56", "AB12CD34EF56", ""},
      {"Suivi : ABCDEFGHIJKLMN", "", ""},                       // capitals only
      {"Suivi de votre envoi pour le client au numéro : 123456789012", "", ""},  // beyond 40 characters
      {"Référence REFX6A12345678901", "", ""},                  // inside another word
      {"Code 6A12345678901_B", "", ""},
      {"Envoi 6A12345678901 pris en charge", "6A12345678901", "Colissimo"},
      {"Envoi RB123456785FR", "RB123456785FR", "La Poste"},
      {"Envoi XB123456789012", "XB123456789012", "Chronopost"},
      {"Envoi 1ZA1B2C3D4E5F6G7H8 en route", "1ZA1B2C3D4E5F6G7H8", "UPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A shipped subject supplies the status, so the event's presence depends only on what the body
    // yields.
    auto ev = extract(json::object{{"subject", "Votre colis a été expédié"}, {"text", c.body}}, nullptr);
    // When no event comes back, tracking counts as null, so the rejected cases pass whether
    // extract drops the mail or returns it without a number.
    json::value tracking = ev ? (*ev)["tracking"] : json::value(nullptr);
    EXPECT_EQ(toJson(tracking), *c.tracking ? toJson(json::value(c.tracking)) : "null");
    if (!ev) continue;
    EXPECT_EQ(toJson((*ev)["carrier"]), *c.carrier ? toJson(json::value(c.carrier)) : "null");
  }
}

// genericOrderNumber returns the last acceptable token after an order word. In the second case the
// lower-case "abc12345" is skipped and "XY1234" is taken. Trailing "//" is cut off. A bare year
// such as "2024" and capitals-only words after "Commande" or "Order number" give nothing, yet
// "Référence" accepts the capitals-only "MAISONDUBOIS".
TEST(OrderExtraction, GenericOrderNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"Votre commande n° 1234-AB//", "1234-AB"},
      {"commande abc12345 puis commande XY1234", "XY1234"},
      {"Commande 2024 reçue", ""},
      {"Commande CONFIRMATION", ""},
      {"Commande AB12", "AB12"},
      {"Order number: PLAIN", ""},
      {"Référence : MAISONDUBOIS", "MAISONDUBOIS"},
      {"Commande ayant pour #QZ-88410", "QZ-88410"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(genericOrderNumber(text).value_or(""), expected) << text;
}

// Totals accept thin, no-break and plain spaces as thousands separators, with a comma or a point
// as the decimal mark. A currency sign or EUR is required, so "12,50" alone fails. Malformed
// grouping, negative amounts with a hyphen or a minus sign, and "Totalement" (not the word Total)
// give nothing. "Sous-total" counts, and zero is a valid amount.
TEST(OrderExtraction, Totals) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"Total : 1 234,56 €", 1234.56},
      {"Total\u202f: 1\u202f234,56\u00a0€", 1234.56},
      {"TOTAL TTC : 12.50 EUR", 12.5},
      {"Total : 12,50", std::nullopt},
      {"Total : 1.000.000,00 €", std::nullopt},
      {"Total : -0,00 €", std::nullopt},
      {"Total remboursé : −15,00 €", std::nullopt},
      {"Sous-total : 0,00 €", 0.0},
      {"Totalement gratuit : 3,00 €", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(detectTotal(text), expected) << text;
}

// detectEta resolves relative words against the message date, Monday 2 June 2025. "demain" gives
// Tuesday 3 June and "après-demain" gives Wednesday 4 June. A weekday name gives its next
// occurrence, so "lundi" is the following Monday, 9 June, not the same day. Explicit dates pass
// through unchanged unless impossible: 31/02 and 30 February fail, while 29/02/2024 is a real leap
// day.
TEST(OrderExtraction, ExpectedDelivery) {
  const char* monday = "2025-06-02T08:00:00.000Z";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Livraison prévue : demain", "mardi 3 juin"},
      {"Livraison prévue : lundi", "lundi 9 juin"},
      {"Livraison prévue : mercredi", "mercredi 4 juin"},
      {"Arrivée prévue : après-demain", "mercredi 4 juin"},
      {"Date de livraison : aujourd'hui", "lundi 2 juin"},
      {"Livraison prévue : le 12 mars", "le 12 mars"},
      {"Livraison prévue : le 31/02", std::nullopt},
      {"Livraison estimée : 30 février 2025", std::nullopt},
      {"Livraison estimée : 29/02/2024", "29/02/2024"},
      {"Livraison prévue :\n\n  ", std::nullopt},
      {"Rien de prévu", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(detectEta(text, monday), expected) << text;
  // When the reference date cannot be parsed, the relative word is returned as written.
  EXPECT_EQ(detectEta("Livraison prévue : demain", "pas une date"), "demain");
}

// Links that are images, a bare site root, unsubscribe or notice pages are skipped. Any other link
// on a non-carrier host counts only after a tracking phrase, and the account page in the second
// case loses to the later parcel link. Angle brackets are stripped. A malformed host with user
// info is passed over, while an explicit port is kept.
TEST(OrderExtraction, TrackingLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.colissimo.fr/logo.png https://www.colissimo.fr/ https://www.colissimo.fr/unsubscribe?x "
       "https://www.colissimo.fr/avis?x https://www.colissimo.fr/suivi?code=1",
       "https://www.colissimo.fr/suivi?code=1"},
      {"Boutique https://shop.fr/a. Suivre votre colis : https://shop.fr/mon-compte/x puis https://shop.fr/colis/42",
       "https://shop.fr/colis/42"},
      {"https://shop.fr/colis/42 sans phrase", ""},
      {"Suivre votre colis", ""},
      {"Lien de suivi <https://shop.fr/t/1>", "https://shop.fr/t/1"},
      {"https://user@:x/track https://track.shop.fr:8443/a", "https://track.shop.fr:8443/a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(detectTrackUrl(text).value_or(""), expected) << text;
  // The phrase and the link are 400 spaces apart, too far for the link to count.
  std::string far = "Suivre votre colis" + std::string(400, ' ') + "https://shop.fr/colis/42";
  EXPECT_FALSE(detectTrackUrl(far));
  // isCarrierUrl compares the host without regard to case, and a URL with an empty host never
  // matches.
  EXPECT_TRUE(isCarrierUrl("https://www.amazon.fr/progress-tracker/package/x"));
  EXPECT_TRUE(isCarrierUrl("https://WWW.DHL.com/fr"));
  EXPECT_FALSE(isCarrierUrl("https://shop.fr/colis/42"));
  EXPECT_FALSE(isCarrierUrl("https:///progress-tracker"));
}

// detectItems takes labelled "Article"/"Produit" lines and bullet lines. A following quantity line
// adds an "N × " prefix with leading zeros removed, and a quantity of 1 adds none. The bullet
// "Seul", followed by "Prix" instead of a quantity, is left out, and so is "- produit: ab".
TEST(OrderExtraction, Articles) {
  EXPECT_EQ(detectItems("Article : Lampe\n- produit: ab\n• Tasse\nQuantité : 04\n* Bol\nquantite: 1\n• Seul\nPrix"),
            (std::vector<std::string>{"Lampe", "4 × Tasse", "Bol"}));
  std::string many;
  for (int i = 0; i < 12; ++i) many += "Article : lampe " + std::to_string(i) + "\n";
  // Twelve labelled lines are capped at eight items.
  EXPECT_EQ(detectItems(many).size(), 8u);
  // A single item is cut to 120 characters.
  EXPECT_EQ(charCount(detectItems("Produit : " + std::string(300, 'x'))[0]), 120u);
}

// productImageUrl keeps only https links whose host is exactly one of the marketplace image hosts
// and whose path is a product-image path. The scheme is matched without regard to case. Look-alike
// hosts, suffixed hosts, http and logo paths are all rejected, and &amp; is decoded back to &.
TEST(OrderExtraction, ProductPictures) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(<img src="https://m.media-amazon.com/images/I/71abc.jpg?a=1&amp;b=2">)",
       "https://m.media-amazon.com/images/I/71abc.jpg?a=1&b=2"},
      {R"(<img src='HTTPS://images-eu.ssl-images-amazon.com/images/I/41x._SL75_.jpg'>)",
       "HTTPS://images-eu.ssl-images-amazon.com/images/I/41x._SL75_.jpg"},
      {R"(<img src="http://m.media-amazon.com/images/I/71abc.jpg">)", ""},
      {R"(<img src="https://evilmedia-amazon.com/images/I/71abc.jpg">)", ""},
      {R"(<img src="https://m.media-amazon.com.evil.fr/images/I/71abc.jpg">)", ""},
      {R"(<img src="https://m.media-amazon.com/images/G/08/logo.png">)", ""},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(productImageUrl(html).value_or(""), expected) << html;
}

// Hostile text: long runs that a backtracking pattern would try in many ways. Each reading ends
// (the test would time out otherwise) and nothing is found.
TEST(OrderExtraction, AdversarialLinesEndQuickly) {
  // Each input is about one megabyte of repetitive text aimed at one detector: spaces after a
  // label, capitals after "Suivi", number runs, bullets, link prefixes, repeated labels and
  // invalid UTF-8.
  const size_t MB = 1 << 20;
  std::vector<std::string> lines = {
      "commande" + std::string(MB, ' '),
      "Livraison prévue" + std::string(MB, ' ') + "\n",
      "Suivi " + std::string(MB, 'A'),
      "total " + [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "1 ";
        return s;
      }(),
      "- " + std::string(MB, ' ') + "produit",
      "* " + std::string(MB, ' ') + "x",
      "https://" + std::string(MB, 'a'),
      [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "commande :: n° pour ";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "Suivi https://colis.fr/a.png ";
        return s;
      }(),
      std::string(MB, '\xff'),
  };
  for (const auto& line : lines) {
    // The order-word subject and a valid date let the body alone decide. No event may come out.
    json::object msg{{"subject", "Commande"}, {"text", line}, {"date", "2025-06-02T08:00:00.000Z"}};
    EXPECT_FALSE(extract(msg, nullptr)) << line.substr(0, 40);
    // The results of these detectors are ignored; the calls only need to return.
    detectItems(line);
    detectTotal(line);
    productImageUrl(line);
  }
}

// Builds a full event with every field the merge reads, filled with defaults. The order number
// defaults to "A-1", and passing nullptr for it makes a tracking-only event.
json::object event(const char* status, const char* orderNumber = "A-1", const char* tracking = nullptr) {
  return {{"orderNumber", orderNumber ? json::value(orderNumber) : json::value(nullptr)},
          {"tracking", tracking ? json::value(tracking) : json::value(nullptr)},
          {"status", status},
          {"total", nullptr},
          {"eta", nullptr},
          {"trackUrl", nullptr},
          {"carrier", nullptr},
          {"items", json::array()},
          {"invoice", false}};
}
// A minimal message: apply reads its id for de-duplication and its date for ordering and
// timestamps.
json::object msg(const char* id, const char* date, const char* subject = "") {
  return {{"id", id}, {"date", date}, {"subject", subject}};
}

// Nine corpus mails merge into four records, and the keys come out in first-seen order. The
// tracking-only out-for-delivery mail carries the same tracking number as the shipped order mail,
// so it joins that order instead of making a "colis-" record. The missed-delivery mail has no
// match and becomes "colis-LB123456789FR".
TEST(OrderMerge, CorpusBecomesOneRecordPerOrder) {
  const char* files[] = {"fnac_confirmation.txt", "fnac_return.txt",      "amazon_confirmation.txt",
                         "amazon_shipped.txt",    "colissimo_out_for_delivery.txt", "amazon_delivered.txt",
                         "fnac_refund.txt",       "laposte_missed.txt",   "darty_cancellation.txt"};
  json::object orders;
  for (const char* f : files) {
    json::object m = mail(f);
    apply(orders, orderOf(m), m);
  }
  std::vector<std::string> keys;
  for (const auto& kv : orders) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"1HQ8DRT4KXZ2P", "402-8837261-5521937", "colis-LB123456789FR", "DRT-4471982"}));

  // The merged record takes each field from the mail that supplied it. Status comes from the
  // newest mail, tracking and carrier from the shipped one, total and items from the confirmation,
  // and eta from the later shipped mail. createdAt and updatedAt span the first and last mail
  // dates.
  json::object amazon = orders.at("402-8837261-5521937").as_object();
  EXPECT_EQ(amazon.at("status"), "delivered");
  EXPECT_EQ(amazon.at("tracking"), "6A12345678901");
  EXPECT_EQ(amazon.at("carrier"), "Colissimo");
  EXPECT_EQ(amazon.at("total"), json::value(38.47));
  EXPECT_EQ(amazon.at("eta"), "mercredi 4 juin");
  // The carrier's own link replaced the shop's tracker; the delivered mail had none.
  EXPECT_EQ(amazon.at("trackUrl"), "https://www.laposte.fr/outils/suivre-vos-envois?code=6A12345678901");
  EXPECT_EQ(toJson(amazon.at("items")),
            R"(["2 × Câble USB-C vers USB-C 2 m, tressé","Support de téléphone pliable en aluminium"])");
  EXPECT_EQ(amazon.at("createdAt"), "2025-06-02T08:15:00.000Z");
  EXPECT_EQ(amazon.at("updatedAt"), "2025-06-04T12:31:00.000Z");
  std::vector<std::string> statuses;
  for (const auto& e : amazon.at("events").as_array()) statuses.emplace_back(e.at("status").as_string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"confirmed", "shipped", "out_for_delivery", "delivered"}));

  // The confirmation, return and refund each add one event, and the refund's null total does not
  // erase 89.99.
  json::object fnac = orders.at("1HQ8DRT4KXZ2P").as_object();
  EXPECT_EQ(fnac.at("status"), "refunded");
  EXPECT_EQ(fnac.at("total"), json::value(89.99));
  EXPECT_EQ(fnac.at("events").as_array().size(), 3u);
  EXPECT_EQ(orders.at("colis-LB123456789FR").at("status"), "attempted");
  EXPECT_EQ(orders.at("DRT-4471982").at("status"), "cancelled");
}

// The status follows the newest mail by date, not by order of arrival, with a guard on terminal
// states. Once delivered, a later shipped or out_for_delivery is ignored, but return and delayed
// still apply. Refunded is not undone by shipped. Cancelled gives way to refunded and even to
// delivered.
TEST(OrderMerge, NewestMailDecidesWithTheTerminalGuard) {
  struct Step {
    const char* status;
    const char* date;
  };
  struct GuardCase {
    std::vector<Step> steps;
    const char* status;
  };
  const GuardCase cases[] = {
      {{{"shipped", "2025-06-03T00:00:00Z"}, {"confirmed", "2025-06-01T00:00:00Z"}}, "shipped"},
      {{{"delivered", "2025-06-03T00:00:00Z"}, {"shipped", "2025-06-04T00:00:00Z"}}, "delivered"},
      {{{"delivered", "2025-06-03T00:00:00Z"}, {"out_for_delivery", "2025-06-04T00:00:00Z"}}, "delivered"},
      {{{"delivered", "2025-06-03T00:00:00Z"}, {"return", "2025-06-05T00:00:00Z"}}, "return"},
      {{{"delivered", "2025-06-03T00:00:00Z"}, {"delayed", "2025-06-05T00:00:00Z"}}, "delayed"},
      {{{"cancelled", "2025-06-03T00:00:00Z"}, {"refunded", "2025-06-05T00:00:00Z"}}, "refunded"},
      {{{"cancelled", "2025-06-03T00:00:00Z"}, {"delivered", "2025-06-05T00:00:00Z"}}, "delivered"},
      {{{"refunded", "2025-06-03T00:00:00Z"}, {"shipped", "2025-06-05T00:00:00Z"}}, "refunded"},
      {{{"delayed", "2025-06-03T00:00:00Z"}, {"shipped", "2025-06-05T00:00:00Z"}}, "shipped"},
  };
  for (const auto& c : cases) {
    json::object orders;
    std::string trace;
    int n = 0;
    for (const auto& s : c.steps) {
      trace += std::string(s.status) + " ";
      std::string id = "m" + std::to_string(n++);
      apply(orders, event(s.status), msg(id.c_str(), s.date));
    }
    EXPECT_EQ(orders.at("A-1").at("status"), c.status) << trace;
  }
  // An older mail moves the record's creation back.
  json::object orders;
  apply(orders, event("shipped"), msg("b", "2025-06-03T00:00:00Z"));
  // An older mail adds its event but leaves the status, so changed is false and before reports the
  // status it kept.
  Applied older = apply(orders, event("confirmed"), msg("a", "2025-06-01T00:00:00Z"));
  EXPECT_FALSE(older.changed);
  EXPECT_EQ(older.before, "shipped");
  // createdAt moves back to the older date, while updatedAt keeps the newest date.
  EXPECT_EQ(orders.at("A-1").at("createdAt"), "2025-06-01T00:00:00Z");
  EXPECT_EQ(orders.at("A-1").at("updatedAt"), "2025-06-03T00:00:00Z");
}

// A second apply with the same message id adds no event and ignores its different status. before
// is empty on the first apply because no record existed yet.
TEST(OrderMerge, SameMailTwiceAddsOneEvent) {
  json::object orders;
  Applied first = apply(orders, event("confirmed"), msg("m1", "2025-06-01T00:00:00Z"));
  EXPECT_TRUE(first.isNew);
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.before);
  Applied again = apply(orders, event("shipped"), msg("m1", "2025-06-01T00:00:00Z"));
  EXPECT_FALSE(again.changed);
  EXPECT_FALSE(again.isNew);
  EXPECT_EQ(orders.at("A-1").at("events").as_array().size(), 1u);
  EXPECT_EQ(orders.at("A-1").at("status"), "confirmed");
}

// Records for tracking-only events are keyed "colis-" plus the number. The carrier's link already
// on the record is kept over a later shop link.
TEST(OrderMerge, TrackingOnlyParcelsAndLinks) {
  json::object orders;
  json::object parcel = event("shipped", nullptr, "6A12345678901");
  parcel["trackUrl"] = "https://www.laposte.fr/outils/suivre-vos-envois?code=6A12345678901";
  apply(orders, parcel, msg("m1", "2025-06-01T00:00:00Z"));
  ASSERT_TRUE(orders.contains("colis-6A12345678901"));
  // Another tracking-only mail for the same number joins the parcel.
  json::object shop = event("out_for_delivery", nullptr, "6A12345678901");
  shop["trackUrl"] = "https://shop.fr/commande/42";
  apply(orders, shop, msg("m2", "2025-06-02T00:00:00Z"));
  json::object& record = orders.at("colis-6A12345678901").as_object();
  EXPECT_EQ(record.at("events").as_array().size(), 2u);
  EXPECT_EQ(record.at("trackUrl"), "https://www.laposte.fr/outils/suivre-vos-envois?code=6A12345678901");
  // A mail with an order number makes its own record, even with the same tracking number.
  apply(orders, event("delivered", "B-2", "6A12345678901"), msg("m3", "2025-06-03T00:00:00Z"));
  EXPECT_TRUE(orders.contains("B-2"));
  EXPECT_EQ(orders.at("colis-6A12345678901").at("events").as_array().size(), 2u);
}

// Only shipped and delayed orders can be late. A shipped order updated 8 days and 1 hour before
// now is late, while one updated 6 days before is not. A delayed one is late at once, an hour
// after its update. Delivered, confirmed and return records are never late, however old.
TEST(OrderMerge, LateOrders) {
  std::int64_t now = *parseIso("2025-06-20T12:00:00Z");
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"shipped", "2025-06-12T11:00:00Z", true},   {"shipped", "2025-06-14T12:00:00Z", false},
      {"delayed", "2025-06-20T11:00:00Z", true},   {"delivered", "2025-01-01T00:00:00Z", false},
      {"confirmed", "2025-01-01T00:00:00Z", false}, {"return", "2025-01-01T00:00:00Z", false},
  };
  for (const auto& [status, updated, late] : cases)
    EXPECT_EQ(isLate(json::object{{"status", status}, {"updatedAt", updated}}, now), late) << status << " " << updated;
}

// rebuild drops events whose msgId is in the removed list, and a record left with no events
// disappears, as Z-1 does. Events from mails neither removed nor passed in, such as "old:<a>", are
// kept. The given mails are replayed and each is stamped with its orderKey.
TEST(OrderMerge, RebuildReplaysOldEventsAndKeepsTheUsersNote) {
  json::object oldOrders;
  apply(oldOrders, event("confirmed", "402-8837261-5521937"), msg("old:<a>", "2025-05-01T00:00:00Z", "Votre commande"));
  apply(oldOrders, event("shipped", "402-8837261-5521937"), msg("gone:<b>", "2025-05-02T00:00:00Z", "Expédiée"));
  apply(oldOrders, event("confirmed", "Z-1"), msg("gone:<c>", "2025-05-02T00:00:00Z", "Votre commande"));
  json::object& old = oldOrders.at("402-8837261-5521937").as_object();
  old["note"] = "cadeau";
  old["hidden"] = true;
  // The user's note and hidden flag survive the rebuild, but fields derived from mails are
  // recomputed. The hand-set total becomes the confirmation's 38.47, and the image is dropped.
  old["total"] = 999;  // set by hand: not carried over
  old["image"] = "https://m.media-amazon.com/images/I/x.jpg";

  json::object confirmation = mail("amazon_confirmation.txt"), shipped = mail("amazon_shipped.txt");
  // The mails are passed newest first, yet the expected event ids follow mail dates, so the input
  // order does not decide the result.
  std::vector<json::object*> msgs{&shipped, &confirmation};
  json::object orders = rebuild(oldOrders, msgs, {"gone:<b>", "gone:<c>"});
  EXPECT_EQ(confirmation.at("orderKey"), "402-8837261-5521937");
  EXPECT_EQ(shipped.at("orderKey"), "402-8837261-5521937");
  ASSERT_EQ(orders.size(), 1u);
  json::object& rebuilt = orders.at("402-8837261-5521937").as_object();
  std::vector<std::string> ids;
  for (const auto& e : rebuilt.at("events").as_array()) ids.emplace_back(e.at("msgId").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"old:<a>", "acc:<amazon_confirmation.txt>", "acc:<amazon_shipped.txt>"}));
  EXPECT_EQ(rebuilt.at("status"), "shipped");
  EXPECT_EQ(rebuilt.at("total"), json::value(38.47));
  EXPECT_EQ(rebuilt.at("note"), "cadeau");
  EXPECT_EQ(rebuilt.at("hidden"), true);
  EXPECT_FALSE(rebuilt.contains("image"));
}

}  // namespace
}  // namespace bm::analysis::orders

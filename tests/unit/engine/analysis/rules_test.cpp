/*
 * Tests the rule-based sender classifier. classify takes a MessageView (sender name and address,
 * subject, text, authentication results, In-Reply-To and a bulk flag) together with the settings
 * object. It returns a Verdict with a category, a confidence, human-readable reasons and flags for
 * blocked, legitimate sender and brand. Settings are the shipped defaults overlaid with a per-case
 * JSON patch. A parameterised table covers the verdict rules, and single tests cover the domain,
 * link-host and authentication helpers, the verdict's JSON form and reading a triage record.
 */
#include "engine/analysis/rules.h"

#include <gtest/gtest.h>

#include "engine/core/settings.h"

namespace bm::analysis {
namespace {

// The shipped defaults (brands lws, inpi, urssaf..., the default keyword lists) plus `patch`.
json::object settingsWith(std::string_view patch = "{}") {
  core::Settings defaults("/nonexistent/brindlemark-test");
  json::object s = defaults.load();
  // A key in the patch set to null stands in for a missing list; the last table case relies on
  // this.
  overlay(s, parseJson(patch).as_object());
  return s;
}

// The member order here differs from the view's: brace-initialised cases give auth, then bulk,
// then inReplyTo, while view() passes inReplyTo before bulk.
struct Mail {
  std::string name, address, subject, text, auth;
  bool bulk = false;
  std::string inReplyTo;
  MessageView view() const { return {name, address, subject, text, auth, inReplyTo, bulk}; }
};

// blocked and legit default to false, so table rows spell them out only when one of them is true.
struct Case {
  const char* what;
  Mail mail;
  const char* settings;
  const char* category;
  double confidence;
  std::vector<std::string> reasons;
  bool blocked = false;
  bool legit = false;
};

class Classify : public ::testing::TestWithParam<Case> {};

TEST_P(Classify, GivesTheVerdict) {
  const Case& c = GetParam();
  Verdict v = classify(c.mail.view(), settingsWith(c.settings));
  EXPECT_EQ(v.category, c.category);
  // Confidence must match within 1e-9, so any change to the scoring weights shows up in the
  // worked-score rows.
  EXPECT_NEAR(v.confidence, c.confidence, 1e-9);
  EXPECT_EQ(v.reasons, c.reasons);
  EXPECT_EQ(v.blocked, c.blocked);
  EXPECT_EQ(v.senderLegit, c.legit);
}

// The same domain is both banned and trusted. The first row expects a blocked spam verdict, so the
// ban wins over trust. Banning a domain also covers its subdomains, but only after a dot.
const char* kBanAndTrust = R"({"blockedSenders":["spam.example"],"allowedSenders":["spam.example","ami@ok.fr"]})";

// Rows are named "case" plus their index, since the descriptions contain spaces and cannot serve
// as test names. The expected reasons are matched in order and in full, and mail fields left out
// of a row stay empty strings.
INSTANTIATE_TEST_SUITE_P(
    Rules, Classify,
    ::testing::Values(
        Case{"banned domain catches a subdomain", {"", "X@News.Spam.Example", "Bonjour", ""}, kBanAndTrust, "spam", 1,
             {"Expéditeur banni par vous"}, true},
        Case{"ban entry needs a dot before the suffix", {"", "a@notspam.example", "Bonjour", ""}, kBanAndTrust,
             "unknown", 0.5, {"Aucun signal clair"}},
        Case{"address entry matches only that address", {"", "ami@ok.fr", "", ""}, kBanAndTrust, "client", 1,
             {"Expéditeur de confiance"}, false, true},
        Case{"address entry does not match its domain", {"", "autre@ok.fr", "", ""}, kBanAndTrust, "unknown", 0.5,
             {"Aucun signal clair"}},
        Case{"notification list", {"", "facture@lws.fr", "", ""}, R"({"notificationSenders":[" LWS.fr "]})",
             "notification", 1, {"Expéditeur classé « notification » par vous"}, false, true},
        Case{"genuine Amazon order", {"Amazon.fr", "confirmation-commande@amazon.fr", "Votre commande", ""}, "{}",
             "order", 0.95, {"Expéditeur Amazon authentique"}, false, true},
        Case{"genuine Amazon with dkim=fail", {"", "ship@amazon.fr", "", "", "mx; DKIM=fail header.d=amazon.fr"},
             "{}", "phishing", 0.9, {"Se dit Amazon mais l'authentification (SPF/DKIM) échoue"}},
        Case{"softfail is not a failure", {"", "ship@amazon.fr", "Expédition", "", "spf=softfail"}, "{}", "order",
             0.95, {"Expéditeur Amazon authentique"}, false, true},
        Case{"Amazon promotion sender", {"", "store-news@amazon.fr", "Nouveautés", ""}, "{}", "newsletter", 0.9,
             {"Amazon authentique, mais promotion ou demande d'avis (pas une commande)"}, false, true},
        Case{"Amazon review request in capitals", {"", "ship@amazon.fr", "ÉVALUER votre achat", ""}, "{}",
             "newsletter", 0.9, {"Amazon authentique, mais promotion ou demande d'avis (pas une commande)"}, false,
             true},
        Case{"Amazon entry with @ never matches",
             {"", "x@amazon.fr", "", ""}, R"({"amazonDomains":["x@amazon.fr"]})", "phishing", 0.9,
             {"Se fait passer pour Amazon depuis amazon.fr"}},
        Case{"claimed Amazon", {"Service AMAZON", "support@secure-verif.com", "", ""}, "{}", "phishing", 0.9,
             {"Se fait passer pour Amazon depuis secure-verif.com"}},
        Case{"bulk carrier stays a carrier", {"", "info@news.colissimo.fr", "", "", "", true}, "{}", "carrier", 0.9,
             {"Transporteur connu"}, false, true},
        Case{"carrier with failed auth", {"", "suivi@dhl.com", "", "", "dmarc=fail"}, "{}", "phishing", 0.85,
             {"Transporteur avec authentification en échec"}},
        Case{"genuine brand notification", {"LWS", "factures@lws.fr", "Votre facture LWS", ""}, "{}",
             "notification", 0.85, {"Message automatique légitime de lws"}, false, true},
        Case{"brand cited from a foreign domain, urgency, failed auth, foreign link",
             {"Support", "support@lws-secure.top", "Compte suspendu",
              "Votre compte lws sera suspendu : https://Login.LWS-Secure.top/x et https://www.lws.fr/aide", "spf=fail"},
             "{}", "phishing", 0.85,
             {"Cite « lws » mais vient de lws-secure.top", "Ton d'urgence : suspendu",
              "Liens vers login.lws-secure.top"}},
        Case{"worked score: brand, one urgency word, foreign link",
             {"", "a@b.example", "urgent", "Message de l'inpi: voir http://x.example/"}, "{}", "phishing", 0.75,
             {"Cite « inpi » mais vient de b.example", "Ton d'urgence : urgent", "Liens vers x.example"}},
        Case{"brand with failed auth from its own domain",
             {"", "noreply@urssaf.fr", "URSSAF.", "", "dkim=fail"}, "{}", "phishing", 0.9,
             {"Domaine urssaf mais authentification en échec (usurpé)"}},
        Case{"brand key only at the start of a longer word", {"", "a@b.example", "inpiration", ""}, "{}", "unknown",
             0.5, {"Aucun signal clair"}},
        Case{"brand key in capitals before a colon", {"", "", "INPI: dépôt", ""}, "{}", "phishing", 0.55,
             {"Cite « inpi » mais vient de inconnu"}},
        Case{"worked score: failed auth alone", {"", "a@b.example", "", "", "spf=fail"}, "{}", "unknown", 0.5,
             {"SPF/DKIM en échec"}},
        Case{"worked score: failed auth on bulk mail", {"", "a@b.example", "", "", "spf=fail", true}, "{}", "spam",
             0.75, {"SPF/DKIM en échec", "Envoi en masse (désinscription)"}},
        Case{"worked score: two spam words", {"", "a@b.example", "Gagnez au CASINO", ""}, "{}", "spam", 0.75,
             {"Mots de spam : casino, gagnez"}},
        Case{"worked score: one spam word on bulk mail", {"", "a@b.example", "Offre exclusive", "", "", true}, "{}",
             "newsletter", 0.6, {"Mots de spam : offre exclusive", "Envoi en masse (désinscription)"}},
        Case{"urgency reason reaches the spam verdict", {"", "a@b.example", "URGENT casino crypto seo", ""}, "{}",
             "spam", 0.875, {"Ton d'urgence : urgent", "Mots de spam : casino, crypto, seo"}},
        Case{"bulk no-reply is a newsletter", {"", "no-reply@shop.example", "", "", "", true}, "{}", "newsletter", 0.6,
             {"Envoi en masse (désinscription)"}},
        Case{"noreply with a suffix is automatic", {"", "noreply-factures@shop.example", "Re: x", "urgent"}, "{}",
             "notification", 0.8, {"Adresse automatique (noreply) : pas un client"}},
        Case{"noreply glued to a letter is not", {"", "noreplyx@shop.example", "", ""}, "{}", "unknown", 0.5,
             {"Aucun signal clair"}},
        Case{"TR: subject", {"", "a@b.example", "TR: devis", ""}, "{}", "client", 0.85,
             {"Réponse dans une conversation existante"}},
        Case{"Re : subject", {"", "a@b.example", "Re : devis", ""}, "{}", "client", 0.85,
             {"Réponse dans une conversation existante"}},
        Case{"RE, no-break space, colon", {"", "a@b.example", "RE\u202f: devis", ""}, "{}", "client", 0.85,
             {"Réponse dans une conversation existante"}},
        Case{"In-Reply-To alone", {"", "a@b.example", "devis", "", "", false, "<x@y>"}, "{}", "client", 0.85,
             {"Réponse dans une conversation existante"}},
        Case{"Rebonjour is not a reply", {"", "a@b.example", "Rebonjour", ""}, "{}", "unknown", 0.5,
             {"Aucun signal clair"}},
        Case{"missing lists count as empty", {"", "", "", ""},
             R"({"blockedSenders":null,"brands":null,"spamKeywords":null,"urgencyKeywords":null})", "unknown", 0.5,
             {"Aucun signal clair"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// A mail from the second brand's own domain names both brands. The earlier brand scores first, yet
// the verdict is a notification for the second brand, and the earlier reason is not kept.
TEST(Rules, BrandNotificationReturnsEvenAfterAnEarlierBrandScored) {
  Mail m{"", "service@paypal.fr", "lws et paypal", ""};
  Verdict v = classify(m.view(), settingsWith());
  EXPECT_EQ(v.category, "notification");
  EXPECT_EQ(v.brand, "paypal");
  EXPECT_EQ(v.reasons, std::vector<std::string>{"Message automatique légitime de paypal"});
}

// domainOf lowercases the part after the last '@' and returns the input whole when there is no
// '@'. domainMatches trims and ignores blank list entries, ignores case and accepts subdomains
// only on a dot boundary, and an empty domain never matches. senderMatches compares the full
// address without regard to case.
TEST(Rules, DomainHelpers) {
  EXPECT_EQ(domainOf("Jean@Sub.Example.FR"), "sub.example.fr");
  EXPECT_EQ(domainOf("a@b@c.fr"), "c.fr");
  EXPECT_EQ(domainOf("sans-arobase"), "sans-arobase");
  EXPECT_EQ(domainOf(""), "");
  json::value list = json::array{"", "  ", "x@example.fr", " Example.FR "};
  EXPECT_TRUE(domainMatches("mail.example.fr", list));
  EXPECT_TRUE(domainMatches("example.fr", list));
  EXPECT_FALSE(domainMatches("badexample.fr", list));
  EXPECT_FALSE(domainMatches("", list));
  EXPECT_TRUE(senderMatches("X@EXAMPLE.FR", list));
  EXPECT_FALSE(senderMatches("x@other.fr", json::array{"x@example.fr"}));
}

// hostsOfLinks lowercases each host and keeps user info and a port. When no slash follows, the
// query stays attached. Quotes, brackets and commas end a host, and a repeated host is listed
// once, so the last link adds nothing.
TEST(Rules, HostsOfLinks) {
  EXPECT_EQ(hostsOfLinks("voir HTTPS://User@Host.Example:8443/a, http://host.example:8443?q "
                         "'http://b.example' (https://c.example) [https://d.example] https://user@host.example:8443/"),
            (std::vector<std::string>{"user@host.example:8443", "host.example:8443?q", "b.example", "c.example",
                                      "d.example"}));
  EXPECT_TRUE(hostsOfLinks("aucun lien ici").empty());
  // A no-break space ends the host just as a plain space does.
  EXPECT_EQ(hostsOfLinks("sur https://a.example\u00a0maintenant"), std::vector<std::string>{"a.example"});
}

// A failure counts only as a whole spf, dkim or dmarc "=fail" token, in any case. "xspf=fail",
// "=failed" and softfail do not count.
TEST(Rules, AuthFailureNeedsWholeWords) {
  EXPECT_TRUE(authFailed("mx.example; spf=pass; dkim=FAIL (bad sig)"));
  EXPECT_TRUE(authFailed("dmarc=fail"));
  EXPECT_FALSE(authFailed("spf=softfail; dkim=none"));
  EXPECT_FALSE(authFailed("xspf=fail"));
  EXPECT_FALSE(authFailed("spf=failed"));
  EXPECT_FALSE(authFailed(""));
}

// blocked and brand appear in the JSON only once set, after the three fixed keys.
TEST(Rules, VerdictJsonHasOptionalFlagsOnlyWhenSet) {
  Verdict v;
  v.category = "unknown";
  v.confidence = 0.5;
  v.reasons = {"Aucun signal clair"};
  EXPECT_EQ(toJson(v.toJson()), R"({"category":"unknown","confidence":0.5,"reasons":["Aucun signal clair"]})");
  v.blocked = true;
  v.brand = "lws";
  EXPECT_EQ(toJson(v.toJson()),
            R"({"category":"unknown","confidence":0.5,"reasons":["Aucun signal clair"],"blocked":true,"brand":"lws"})");
}

// A triage record converted through viewOf goes through the same rules: a reply subject makes the
// sender a client.
TEST(Rules, ReadsATriageRecord) {
  core::TriageRecord record;
  record.from = {"Marie", "marie@client.fr"};
  record.subject = "Re: devis";
  Verdict v = classify(viewOf(record, "ok"), settingsWith());
  EXPECT_EQ(v.category, "client");
}

}  // namespace
}  // namespace bm::analysis

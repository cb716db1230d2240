/*
 * Drives the sensitive-data detector through a table of French messages and compares the labels it
 * returns, then checks the luhn and ibanOk helpers directly. Each Case fills the subject and text
 * of a MessageView, calls check, and compares the whole ordered label list. Most valid numbers are
 * paired with a near copy that fails its checksum, so a match on digit shape alone would show up
 * as an extra label. The last rows hold ordinary numbers, such as a phone number, that must stay
 * unlabelled.
 */
#include "engine/analysis/sensitive.h"

#include <gtest/gtest.h>

namespace bm::analysis::sensitive {
namespace {

using Labels = std::vector<std::string>;

// One table row. The subject and text fill the MessageView, and labels is the exact ordered list
// check must return; an empty list means nothing may be flagged.
struct Case {
  const char* subject;
  const char* text;
  Labels labels;
};

class Check : public ::testing::TestWithParam<Case> {};

TEST_P(Check, NamesWhatItFinds) {
  const Case& c = GetParam();
  MessageView m;
  m.subject = c.subject;
  m.text = c.text;
  // The streamed subject and text name the failing row, since a parameterised test otherwise
  // reports only its index.
  EXPECT_EQ(check(m), c.labels) << c.subject << " / " << c.text;
}

// A number is found in the subject as well as the body. Two matches of one kind, such as two card
// numbers, give the label once. Two kinds give both labels in the listed order. Dots and hyphens
// between digit groups are accepted by check.
INSTANTIATE_TEST_SUITE_P(
    Detectors, Check,
    ::testing::Values(
        Case{"", "Ma carte : 4111 1111 1111 1111, merci", {"numéro de carte bancaire"}},
        Case{"", "Ma carte : 4111 1111 1111 1112, merci", {}},
        Case{"", "Carte 4111-1111-1111-1111 et 5500 0000 0000 0004", {"numéro de carte bancaire"}},
        Case{"", "commande 1234 5678 9012 puis 123456789012", {}},
        Case{"", "Suivi colis 1234567890123456 (ne passe pas Luhn)", {}},
        Case{"Carte 4111111111111111", "", {"numéro de carte bancaire"}},
        Case{"", "RIB : FR76 3000 6000 0112 3456 7890 189", {"IBAN / RIB"}},
        Case{"", "RIB : FR76 3000 6000 0112 3456 7890 188", {}},
        Case{"", "iban fr7630006000011234567890189 ok", {"IBAN / RIB"}},
        Case{"", "Mon numéro : 1 85 05 78 006 084 36", {"numéro de sécurité sociale"}},
        Case{"", "Numéro 185137800608436", {}},
        Case{"", "mot de passe : abc", {"mot de passe ou code"}},
        Case{"", "mot de passe : ab", {}},
        Case{"", "Mot de passe\u00a0: abc123", {"mot de passe ou code"}},  // French no-break space
        Case{"", "Password=hunter2", {"mot de passe ou code"}},
        Case{"", "spin=1234", {}},
        Case{"", "Votre PIN: 4821", {"mot de passe ou code"}},
        Case{"", "le code secret est 7788", {"mot de passe ou code"}},
        Case{"Copie de mon passeport", "", {"pièce d’identité / sécurité sociale"}},
        Case{"", "Pièce d'identité jointe", {"pièce d’identité / sécurité sociale"}},
        Case{"", "Passeport joint, n° de sécu 2 69 12 13 055 123 46",
             {"numéro de sécurité sociale", "pièce d’identité / sécurité sociale"}},
        // Common French ways of writing them.
        Case{"", "Carte 4111.1111.1111.1111 exp 12/27", {"numéro de carte bancaire"}},
        Case{"", "IBAN : FR76-3000-6000-0112-3456-7890-189", {"IBAN / RIB"}},
        Case{"", "IBAN FR76.3000.6000.0112.3456.7890.189", {"IBAN / RIB"}},
        Case{"", "IBAN FR76-3000-6000-0112-3456-7890-188", {}},
        Case{"", "identifiant : jeanne, mdp : Soleil2024", {"mot de passe ou code"}},
        Case{"", "Le code confidentiel est 4821", {"mot de passe ou code"}},
        Case{"Arrêt de travail", "Ci-joint mon arrêt maladie et l'ordonnance du médecin.", {"données de santé"}},
        Case{"", "Voici le compte rendu d’hospitalisation de ma mère", {"données de santé"}},
        Case{"", "Résultats du diagnostic de votre ordinateur : disque à changer", {}},
        Case{"Devis cuisine", "Bonjour, pouvez-vous passer mardi ? Tél 06 12 34 56 78", {}},
        Case{"", "", {}}));

// luhn accepts the strings listed as valid and rejects one that differs only in its last digit. It
// also rejects a string with a non-digit character rather than skipping that character.
TEST(Sensitive, Luhn) {
  EXPECT_TRUE(luhn("4111111111111111"));
  EXPECT_TRUE(luhn("79927398713"));
  EXPECT_FALSE(luhn("79927398710"));
  EXPECT_FALSE(luhn("4111x11111111111"));
}

// ibanOk takes spaces and lower-case letters but rejects hyphens, while the table above still
// expects check to label the hyphenated form. The two therefore differ in which separators they
// accept.
TEST(Sensitive, IbanCheck) {
  EXPECT_TRUE(ibanOk("FR76 3000 6000 0112 3456 7890 189"));
  EXPECT_TRUE(ibanOk("gb82 west 1234 5698 7654 32"));
  EXPECT_TRUE(ibanOk("DE89370400440532013000"));
  EXPECT_FALSE(ibanOk("DE89370400440532013001"));
  EXPECT_FALSE(ibanOk("NO9386011117"));  // shorter than 15
  EXPECT_FALSE(ibanOk("FR76-3000-6000-0112-3456-7890-189"));
}

}  // namespace
}  // namespace bm::analysis::sensitive

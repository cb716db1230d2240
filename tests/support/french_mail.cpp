/*
 * Generates deterministic French mail sources from a kind and a number. pick takes each field from
 * a fixed pool, indexing it with n times a per-field step, and source wraps the sender, subject,
 * Message-ID and body in plain-text headers. The pools have different sizes and the fields use
 * different steps, so consecutive numbers change several fields at once. Fields picked with the
 * same pool size and step, such as a sender and its domain, stay paired. Nothing is random, so a
 * test can rebuild any mail or its Message-ID from the same arguments.
 */
#include "support/french_mail.h"

#include <array>
#include <vector>

namespace bm::test {

namespace {

// The index is (n × step) mod N: for a pool of 6 with step 5, n = 1 gives 5 and n = 2 gives 4. A
// step that shares no factor with N visits every entry over N consecutive values of n.
template <std::size_t N>
const char* pick(const std::array<const char*, N>& pool, int n, int step = 1) {
  return pool[static_cast<std::size_t>(n * step) % N];
}

// Gives the kind's word used in Message-IDs. Any value other than the first three falls to
// phishing.
const char* kindName(FrenchKind kind) {
  switch (kind) {
    case FrenchKind::invoice:
      return "facture";
    case FrenchKind::question:
      return "question";
    case FrenchKind::spam:
      return "spam";
    default:
      return "phishing";
  }
}

// SUPPLIERS and SUPPLIER_DOMAINS both hold 6 entries and are picked with step 1, so entry i of one
// always goes with entry i of the other.
constexpr std::array<const char*, 6> SUPPLIERS = {"Quincaillerie Dubois", "Matériaux Lefèvre", "Comptoir Électrique Martin",
                                                  "Câbles et Fils du Centre", "Rexel Agence de Tours",
                                                  "Outillage Garnier"};
constexpr std::array<const char*, 6> SUPPLIER_DOMAINS = {"quincaillerie-dubois.fr", "materiaux-lefevre.fr",
                                                         "comptoir-martin.fr", "cables-centre.fr", "agence-tours.example",
                                                         "outillage-garnier.fr"};
constexpr std::array<const char*, 7> PRODUCTS = {
    "tourets de câble R2V 3G2,5", "disjoncteurs différentiels 30 mA", "gaines ICTA de 20 mm",
    "tableaux électriques trois rangées", "spots LED encastrables", "prises de courant à éclipses",
    "interrupteurs va-et-vient"};
constexpr std::array<const char*, 5> PAYMENT = {
    "Règlement à 30 jours fin de mois par virement sur le compte indiqué en bas de facture.",
    "Le règlement est attendu sous 45 jours, par chèque ou par virement.",
    "Merci de nous faire parvenir votre règlement à réception, comme convenu lors de la commande.",
    "L'échéance figure sur la facture ; un escompte de 2 % s'applique en cas de paiement anticipé.",
    "Votre relevé du mois reprend cette facture avec les précédentes."};
constexpr std::array<const char*, 6> FIRST_NAMES = {"Sophie", "Laurent", "Camille", "Mathieu", "Nathalie", "Julien"};
constexpr std::array<const char*, 6> LAST_NAMES = {"Bernard", "Petit", "Roux", "Fontaine", "Chevalier", "Mercier"};
constexpr std::array<const char*, 4> PROVIDERS = {"orange.fr", "free.fr", "laposte.net", "sfr.fr"};
constexpr std::array<const char*, 6> TOPICS = {
    "la rénovation électrique de notre cuisine", "l'installation d'une borne de recharge dans notre garage",
    "le remplacement du tableau électrique de la maison", "la pose de volets roulants électriques",
    "la mise aux normes de l'appartement de ma mère", "l'éclairage extérieur de notre terrasse"};
constexpr std::array<const char*, 5> QUESTIONS = {
    "pourriez-vous me dire si votre devis comprend la fourniture du matériel",
    "est-il possible de passer voir le chantier avant d'établir le devis",
    "quel serait le délai pour une intervention",
    "faut-il prévoir une coupure de courant pendant les travaux",
    "pouvez-vous m'indiquer si une aide de l'État est possible pour ces travaux"};
constexpr std::array<const char*, 4> DAYS = {"mardi matin", "jeudi après 17 h", "en fin de semaine",
                                             "tous les après-midi"};

// Spam senders and domains pair the same way, both 6 entries at step 1, and so do the phishing
// senders and domains below, both 5 entries at step 1.
constexpr std::array<const char*, 6> SPAM_SENDERS = {"Offres Flash", "Crédit Express", "Gains Rapides",
                                                     "Club Privilège", "Visibilité Web", "Santé Naturelle"};
constexpr std::array<const char*, 6> SPAM_DOMAINS = {"promo-flash.biz", "credit-express.top", "gains-rapides.xyz",
                                                     "club-privilege.win", "visibilite-web.click",
                                                     "sante-naturelle.shop"};
constexpr std::array<const char*, 6> SPAM_SUBJECTS = {
    "Vous avez été sélectionné : un iPhone vous attend", "Crédit immédiat sans justificatif, réponse en 24 h",
    "Doublez vos revenus depuis chez vous", "Dernier jour : -70 % sur toute la boutique",
    "Votre site en première page de Google", "Perdez 10 kilos en un mois sans effort"};
constexpr std::array<const char*, 6> SPAM_PITCHES = {
    "Vous faites partie des gagnants de notre grand tirage au sort ! Pour recevoir votre cadeau, il suffit de "
    "payer les frais d'envoi.",
    "Obtenez jusqu'à 50 000 € sans justificatif et sans frais de dossier, même fiché à la Banque de France.",
    "Grâce à notre méthode secrète, des milliers de personnes gagnent 3 000 € par mois en travaillant une heure "
    "par jour.",
    "Profitez de remises incroyables sur des milliers d'articles de marque, livraison gratuite et cadeau offert.",
    "Notre équipe d'experts place votre site en tête des résultats, résultats garantis ou remboursés.",
    "Notre complément 100 % naturel brûle les graisses pendant votre sommeil, recommandé par les médecins."};
constexpr std::array<const char*, 4> SPAM_CALLS = {
    "Cliquez ici vite avant la fin de l'offre", "Profitez-en maintenant, les stocks sont limités",
    "Inscrivez-vous gratuitement en un clic", "Répondez OUI pour recevoir votre offre"};

constexpr std::array<const char*, 5> PHISH_SENDERS = {"Service Sécurité", "Centre de Remboursement",
                                                      "Assistance Compte Client", "Service Livraison",
                                                      "Direction des Paiements"};
constexpr std::array<const char*, 5> PHISH_DOMAINS = {"secure-verif-compte.com", "remboursement-en-ligne.net",
                                                      "assistance-clients-fr.info", "livraison-suivi-colis.org",
                                                      "paiements-securises.co"};
constexpr std::array<const char*, 5> PHISH_SUBJECTS = {
    "Activité inhabituelle détectée sur votre compte", "Vous avez droit à un remboursement",
    "Votre carte bancaire a été bloquée", "Votre colis est en attente de paiement des frais",
    "Mise à jour obligatoire de vos informations"};
constexpr std::array<const char*, 5> PHISH_PITCHES = {
    "Nous avons détecté une connexion inhabituelle à votre espace client depuis un appareil inconnu.",
    "Après vérification de votre dossier, un remboursement de 248,90 € est en attente en votre faveur.",
    "Par mesure de sécurité, votre carte a été temporairement bloquée suite à plusieurs tentatives.",
    "Votre colis ne peut être livré : des frais de douane de 1,99 € restent à régler.",
    "Sans mise à jour de vos coordonnées bancaires, l'accès à votre compte sera restreint."};
constexpr std::array<const char*, 4> PHISH_CALLS = {
    "Veuillez confirmer votre identité et vos coordonnées bancaires en cliquant sur le lien ci-dessous",
    "Connectez-vous immédiatement pour valider vos informations de paiement",
    "Saisissez votre numéro de carte pour débloquer la situation",
    "Confirmez vos identifiants sous 48 heures, faute de quoi votre compte sera clôturé"};

// Headers are CRLF-separated, with a fixed recipient and date and UTF-8 plain text in 8bit. An
// empty line follows, then the body and a final CRLF.
std::string source(const std::string& from, const std::string& subject, const std::string& id,
                   const std::string& body) {
  return "From: " + from + "\r\nTo: Jeanne Artisan <jeanne@brindlemark.test>\r\nSubject: " + subject +
         "\r\nMessage-ID: " + id +
         "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         body + "\r\n";
}

}  // namespace

std::string frenchMailId(FrenchKind kind, int n, const std::string& idDomain) {
  // The result equals the Message-ID that frenchMail puts in the header, so tests can look a mail
  // up by it.
  return "<" + std::string(kindName(kind)) + "-" + std::to_string(n) + "@" + idDomain + ">";
}

std::string frenchMail(FrenchKind kind, int n, const std::string& idDomain) {
  const std::string id = frenchMailId(kind, n, idDomain);
  // One number is shared by the invoice, the order form and the spam and phishing link parameters:
  // n = 3 gives 1000 + 111 = 1111.
  const std::string number = std::to_string(1000 + 37 * n);
  switch (kind) {
    case FrenchKind::invoice: {
      const std::string supplier = pick(SUPPLIERS, n);
      // Steps 5 and 7 on pools of 6 move the signer's first and last names at different rates: n =
      // 1 picks indices 5 and 1, and n = 2 picks 4 and 2.
      const std::string person = std::string(pick(FIRST_NAMES, n, 5)) + " " + pick(LAST_NAMES, n, 7);
      // Supplier and domain share index n mod 6, so the sender's name and address agree. The
      // amount rises by 13 per mail: n = 3 gives 159,40 € TTC.
      return source(supplier + " <facturation@" + pick(SUPPLIER_DOMAINS, n) + ">",
                    "Facture F2025-" + number + " - " + supplier, id,
                    "Bonjour,\r\n\r\nVeuillez trouver ci-joint notre facture F2025-" + number + " d'un montant de " +
                        std::to_string(120 + 13 * n) + ",40 € TTC pour la livraison de " + pick(PRODUCTS, n, 3) +
                        " (bon de commande BC-" + number + ").\r\n" + pick(PAYMENT, n, 2) +
                        "\r\n\r\nNous restons à votre disposition pour toute question.\r\n\r\nCordialement,\r\n" +
                        person + "\r\nService comptabilité\r\n" + supplier);
    }
    case FrenchKind::question: {
      // The display name and the address use the same picks, so both name the same person.
      const std::string first = pick(FIRST_NAMES, n), last = pick(LAST_NAMES, n, 5);
      const std::string address = std::string(pick(FIRST_NAMES, n)) + "." + pick(LAST_NAMES, n, 5) + "@" +
                                  pick(PROVIDERS, n, 3);
      std::string lowered;
      // Only ASCII A to Z are lowered, by adding 32. Every other byte, including the bytes of
      // UTF-8 letters, passes through unchanged.
      for (char c : address) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      // The topic is picked at step 2 for both the subject and the body, so they agree. The phone
      // number's third pair is 10 + n % 89, which always has two digits, from 10 to 98.
      return source(first + " " + last + " <" + lowered + ">", std::string("Demande de renseignements pour ") + pick(TOPICS, n, 2),
                    id,
                    "Bonjour,\r\n\r\nJe vous contacte au sujet de " + std::string(pick(TOPICS, n, 2)) + ". " +
                        pick(QUESTIONS, n, 3) + " ?\r\nJe suis joignable " + pick(DAYS, n) +
                        " au 06 12 34 " + std::to_string(10 + n % 89) +
                        " 56.\r\n\r\nMerci d'avance pour votre réponse,\r\n" + first + " " + last);
    }
    case FrenchKind::spam: {
      // The same domain appears in the sender address and in the link, so the two always match.
      const std::string domain = pick(SPAM_DOMAINS, n);
      // The subject and the pitch share a pool size of 6 and step 5, so each subject always comes
      // with its own pitch. The sender varies separately at step 1.
      return source(std::string(pick(SPAM_SENDERS, n)) + " <offres@" + domain + ">", pick(SPAM_SUBJECTS, n, 5), id,
                    "Cher client,\r\n\r\n" + std::string(pick(SPAM_PITCHES, n, 5)) + "\r\n\r\n" +
                        pick(SPAM_CALLS, n, 3) + " : http://www." + domain + "/offre?id=" + number +
                        "\r\n\r\nOffre réservée aux 100 premiers inscrits. Pour ne plus recevoir nos offres, "
                        "cliquez sur le lien de désinscription.");
    }
    // Reached for phishing and for any other kind value, as in kindName.
    default: {
      const std::string domain = pick(PHISH_DOMAINS, n);
      // The subject and the pitch share a pool size of 5 and step 3, so they stay matched. The
      // call to action moves separately at step 2 over its 4 entries.
      return source(std::string(pick(PHISH_SENDERS, n)) + " <ne-pas-repondre@" + domain + ">", pick(PHISH_SUBJECTS, n, 3),
                    id,
                    "Cher(e) client(e),\r\n\r\n" + std::string(pick(PHISH_PITCHES, n, 3)) + "\r\n\r\n" +
                        pick(PHISH_CALLS, n, 2) + " : https://" + domain + "/client/verification?ref=" + number +
                        "\r\n\r\nNous vous remercions de votre confiance.\r\nLe service client");
    }
  }
}

}  // namespace bm::test

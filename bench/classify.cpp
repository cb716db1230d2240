// Throughput of the sorting rules over a realistic mix of mail: a few KB of French text with
// links, with the shipped settings. Goal: at least 50,000 mails per second on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/analysis/rules.h"
#include "engine/core/settings.h"
#include "support/rows.h"

namespace {

using bm::analysis::MessageView;

// The fields go into MessageView in this order; bulk defaults to false, so only the two entries
// that give a trailing true are marked bulk.
struct Sample {
  std::string name, address, subject, text, auth, inReplyTo;
  bool bulk = false;
};

// Builds a body by cycling through four fixed paragraphs, each followed by a blank line; count 6
// gives paragraphs 0, 1, 2, 3, 0, 1.
std::string paragraphs(int count) {
  static const char* const lines[] = {
      "Bonjour Monsieur, suite à notre échange téléphonique de mardi, je vous confirme notre intérêt pour la "
      "rénovation complète du tableau électrique de l'atelier, ainsi que la mise aux normes des prises du bureau.",
      "Pourriez-vous nous faire parvenir un devis détaillé avant la fin du mois ? Nous aimerions que les travaux "
      "commencent dès le début de l'été, si votre planning le permet.",
      "Vous trouverez ci-joint les plans du local ainsi que quelques photos de l'installation actuelle. N'hésitez "
      "pas à me rappeler au 06 12 34 56 78 si quelque chose n'est pas clair.",
      "Pour rappel, l'accès au bâtiment se fait par la cour arrière ; le code du portail vous sera communiqué la "
      "veille de votre passage. Merci d'avance pour votre retour rapide.",
  };
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(lines[i % 4]) + "\n\n";
  return out;
}

// Eight samples with bodies of 5 to 20 paragraphs, some with links appended; all share one passing
// authentication string except two, which carry failing or softfail results instead.
std::vector<Sample> mailMix() {
  const std::string auth = "mx.example.fr; spf=pass smtp.mailfrom=example.fr; dkim=pass header.d=example.fr; dmarc=pass";
  return {
      {"Marie Dupont", "marie.dupont@menuiserie-dupont.fr", "Devis tableau électrique", paragraphs(20), auth, ""},
      {"Jean Martin", "jean@martin-bois.fr", "Re: rendez-vous jeudi", paragraphs(10), auth, "<a1@martin-bois.fr>"},
      {"Amazon.fr", "confirmation-commande@amazon.fr", "Votre commande n° 402-1234567-1234567",
       paragraphs(12) + "Suivre votre colis : https://www.amazon.fr/gp/your-account/order-details?id=402", auth, ""},
      {"La Boutique Déco", "newsletter@boutique-deco.fr", "-30 % sur toute la collection ce week-end",
       paragraphs(16) + "Se désinscrire : https://boutique-deco.fr/unsub?u=123", auth, "", true},
      {"Support LWS", "support@lws-verification.top", "Votre compte sera suspendu sous 24h",
       paragraphs(8) + "Votre hébergement lws expire. Action requise : https://lws-verification.top/login "
       "et https://www.lws.fr/aide", "mx; spf=fail; dkim=none", ""},
      {"Colissimo", "noreply@notif.colissimo.fr", "Votre colis arrive demain",
       paragraphs(6) + "https://www.laposte.fr/outils/suivre-vos-envois?code=6A12345678901", auth, ""},
      {"Gagnant", "promo@win-casino.biz", "Félicitations ! Gagnez un iPhone", paragraphs(10) + "casino crypto",
       "spf=softfail", "", true},
      {"", "no-reply@factures.exemple.fr", "Votre facture de mars", paragraphs(5), auth, ""},
  };
}

void BM_Classify(benchmark::State& state) {
  // Settings are loaded once, before the timed loop, so each iteration measures only classify.
  bm::core::Settings defaults("/nonexistent/brindlemark-bench");
  const bm::json::object settings = defaults.load();
  const std::vector<Sample> mails = mailMix();
  // The body sizes are summed once, only to report the average body length as a counter.
  size_t bytes = 0;
  for (const auto& m : mails) bytes += m.text.size();
  size_t i = 0;
  for (auto _ : state) {
    // Round robin over the mix: iteration n uses sample n % 8, so each sample weighs the same in
    // the rate.
    const Sample& m = mails[i++ % mails.size()];
    MessageView view{m.name, m.address, m.subject, m.text, m.auth, m.inReplyTo, m.bulk};
    // DoNotOptimize keeps the result observed, so the call cannot be dropped as unused.
    benchmark::DoNotOptimize(bm::analysis::classify(view, settings));
  }
  // One item per iteration is one mail, which makes the library report the items_per_second
  // counter that main reads.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["avgBodyBytes"] = static_cast<double>(bytes) / static_cast<double>(mails.size());
}
BENCHMARK(BM_Classify);

// Compared with items_per_second; it must agree with the goal text given to the row.
constexpr double GOAL_PER_SECOND = 50'000;

}  // namespace

int main(int argc, char** argv) {
  auto outcomes = bm::bench::runBenchmarks(argc, argv);
  bm::bench::Row row{.measure = "rules classification, mixed French mail", .goal = "≥ 50000 mails/s"};
  // When the run is missing, ours and met stay unset and the row is still printed.
  if (const auto* run = bm::bench::outcomeFor(outcomes, "BM_Classify", row)) {
    double perSecond = run->counter("items_per_second");
    row.ours = bm::bench::rate(perSecond, "mails");
    // At least the goal counts as met: exactly 50,000 per second passes.
    row.met = perSecond >= GOAL_PER_SECOND;
  }
  bm::bench::printRow(row);
}

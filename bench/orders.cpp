// Order extraction over 10,000 order and carrier mails made from the test corpus (every shop and
// carrier; each round of the corpus gets its own order and tracking numbers, so an order gathers
// the few mails a real one has; bodies padded up to the 20,000 characters a mail record keeps).
// Reports mails per second and the slowest single mail. Goal: at least 20,000 mails/s on one core.
// The hostile-line cases show that reading time grows in proportion to the text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/analysis/orders.h"
#include "support/rows.h"
#include "support/paths.h"

namespace {

namespace json = bm::json;
namespace orders = bm::analysis::orders;

constexpr size_t MAILS = 10'000;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The corpus mails: From, Date and Subject lines, a blank line, the body.
std::vector<json::object> corpus() {
  std::vector<json::object> out;
  for (const auto& entry : std::filesystem::directory_iterator(bm::test::fixturesDir() + "/orders")) {
    std::ifstream in(entry.path());
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    size_t blank = text.find("\n\n");
    json::object msg{{"text", text.substr(blank + 2)}};
    std::istringstream head(text.substr(0, blank));
    for (std::string line; std::getline(head, line);) {
      size_t colon = line.find(": ");
      std::string field = line.substr(0, colon), value = line.substr(colon + 2);
      if (field == "From") msg["from"] = json::object{{"address", value.substr(value.find('<') + 1)}};
      else if (field == "Subject") msg["subject"] = value;
      else if (field == "Date") msg["date"] = value;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Every number of the corpus with its place for the round's seven digits, shape kept.
std::string renumbered(std::string text, const std::string& n) {
  const std::pair<std::string, std::string> numbers[] = {
      {"8837261", n},                                        // Amazon
      {"12345678901", "1234" + n},                           // Colissimo, Chronopost
      {"1HQ8DRT4KXZ2P", "1HQ" + n + "P"},                    // Fnac
      {"2506021537QXZ7", "250" + n + "QXZ7"},                // Cdiscount
      {"DRT-4471982", "DRT-" + n},                           // Darty
      {"LB123456789FR", "LB12" + n + "FR"},                  // La Poste
      {"1Z999AA10123456784", "1Z999AA101" + n + "4"},        // UPS
      {"10105678901234", "1010" + n + "234"},                // Zalando
      {"JJD000390007882631247", "JJD00039" + n + "631247"},  // DHL
  };
  for (const auto& [from, to] : numbers) text = replaceAll(text, from, to);
  return text;
}

std::vector<json::object> mailMix() {
  static const std::string filler =
      "Merci de votre confiance. Retrouvez toutes nos offres sur notre site et dans nos magasins : "
      "https://www.exemple-boutique.fr/offres?utm_source=mail&utm_campaign=commande\n"
      "Conformément au RGPD, vous disposez d'un droit d'accès à vos données : https://www.exemple-boutique.fr/rgpd\n";
  std::vector<json::object> base = corpus();
  std::vector<json::object> mails;
  for (size_t i = 0; i < MAILS; ++i) {
    json::object msg = base[i % base.size()];
    std::string n = std::to_string(1000000 + i / base.size());
    msg["subject"] = renumbered(std::string(msg["subject"].as_string()), n);
    std::string text = renumbered(std::string(msg["text"].as_string()), n);
    // Most mails are a few KB; one in fifty is padded to the longest text a record keeps.
    size_t pads = i % 50 == 0 ? 100 : i % 7;
    for (size_t p = 0; p < pads && text.size() < 20000; ++p) text += filler;
    msg["text"] = text;
    msg["id"] = "acc:<" + std::to_string(i) + ">";
    mails.push_back(std::move(msg));
  }
  return mails;
}

// The slowest single mail: each mail timed alone, its best of a few runs, so that a moment when
// another program holds the core does not pass for a slow mail.
double worstMicros(const std::vector<json::object>& mails) {
  double worst = 0;
  for (const auto& m : mails) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(orders::extract(m, nullptr));
      best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    worst = std::max(worst, best);
  }
  return worst;
}

// Extraction alone: what the goal is about.
void BM_OrderExtraction(benchmark::State& state) {
  const std::vector<json::object> mails = mailMix();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& m : mails) {
      auto ev = orders::extract(m, nullptr);
      found += ev.has_value();
      benchmark::DoNotOptimize(ev);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mails.size()));
  state.counters["events"] = static_cast<double>(found);
  state.counters["worst_us"] = worstMicros(mails);
}
BENCHMARK(BM_OrderExtraction)->Unit(benchmark::kMillisecond);

// Extraction and merging into one orders map, as the triage and the rebuild do.
void BM_OrderExtractionAndMerge(benchmark::State& state) {
  const std::vector<json::object> mails = mailMix();
  size_t records = 0;
  for (auto _ : state) {
    json::object all;
    for (const auto& m : mails)
      if (auto ev = orders::extract(m, nullptr)) orders::apply(all, *ev, m);
    records = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mails.size()));
  state.counters["orders"] = static_cast<double>(records);
}
BENCHMARK(BM_OrderExtractionAndMerge)->Unit(benchmark::kMillisecond);

// One hostile line of the given size in MB, of the kind that makes a backtracking pattern retry
// at every position; bytes per second should stay the same from 1 MB to 4 MB.
void BM_HostileLine(benchmark::State& state, std::string unit) {
  std::string line;
  while (line.size() < static_cast<size_t>(state.range(0)) << 20) line += unit;
  json::object msg{{"subject", "Commande"}, {"text", line}, {"date", "2025-06-02T08:00:00.000Z"}};
  for (auto _ : state) benchmark::DoNotOptimize(orders::extract(msg, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_HostileLine, spaces, " ")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileLine, order_words, "commande :: n° pour ")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileLine, tracking_words, "Suivi AAAAAAAAAAAAAAAAAAAAAAAAAAAAA ")
    ->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileLine, amounts, "total 1 ")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileLine, links, "Suivi https://colis.fr/a.png ")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

constexpr double GOAL_PER_SECOND = 20'000;
// Reading 4 MB may take up to twice as long per byte as reading 1 MB: time that grows with the
// square of the size would take four times as long.
constexpr double LINEAR_SLACK = 2;

}  // namespace

int main(int argc, char** argv) {
  namespace bench = bm::bench;
  auto outcomes = bench::runBenchmarks(argc, argv);
  bench::Row extraction{.measure = "order extraction, 10,000 mails", .goal = "≥ 20000 mails/s"};
  bench::Row worst{.measure = "order extraction, slowest single mail"};
  if (const auto* run = bench::outcomeFor(outcomes, "BM_OrderExtraction", extraction)) {
    extraction.ours = bench::rate(run->counter("items_per_second"), "mails");
    extraction.met = run->counter("items_per_second") >= GOAL_PER_SECOND;
    worst.ours = bench::millis(run->counter("worst_us") / 1e3);
  } else {
    worst.ours = extraction.ours;
  }
  bench::printRow(extraction);
  bench::printRow(worst);
  bench::Row merge{.measure = "order extraction and merge, 10,000 mails"};
  if (const auto* run = bench::outcomeFor(outcomes, "BM_OrderExtractionAndMerge", merge))
    merge.ours = bench::rate(run->counter("items_per_second"), "mails");
  bench::printRow(merge);
  for (const char* kind : {"spaces", "order_words", "tracking_words", "amounts", "links"}) {
    std::string name = std::string("BM_HostileLine/") + kind;
    bench::Row row{.measure = "order extraction, one hostile line of " + std::string(kind) + ", 1 MB then 4 MB",
                   .goal = "linear in size"};
    const auto* small = bench::outcomeFor(outcomes, name + "/1", row);
    const auto* large = bench::outcomeFor(outcomes, name + "/4", row);
    if (small && large) {
      double growth = large->ms / small->ms;
      row.ours = bench::millis(small->ms) + " then " + bench::millis(large->ms) + " (×" + bench::ratio(growth) + ")";
      row.met = growth <= 4 * LINEAR_SLACK;
    }
    bench::printRow(row);
  }
}

// Order extraction over 10,000 order and carrier mails made from the test corpus (every shop and
// carrier, numbers varied, bodies padded up to the 20,000 characters a mail record keeps).
// Reports mails per second and the slowest single mail. Goal: at least 20,000 mails/s on one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/analysis/orders.h"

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
  for (const auto& entry : std::filesystem::directory_iterator(std::string(BM_FIXTURES_DIR) + "/orders")) {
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

std::vector<json::object> mailMix() {
  static const std::string filler =
      "Merci de votre confiance. Retrouvez toutes nos offres sur notre site et dans nos magasins : "
      "https://www.exemple-boutique.fr/offres?utm_source=mail&utm_campaign=commande\n"
      "Conformément au RGPD, vous disposez d'un droit d'accès à vos données : https://www.exemple-boutique.fr/rgpd\n";
  std::vector<json::object> base = corpus();
  std::vector<json::object> mails;
  for (size_t i = 0; i < MAILS; ++i) {
    json::object msg = base[i % base.size()];
    std::string n = std::to_string(1000000 + i);
    std::string text(msg["text"].as_string());
    text = replaceAll(text, "8837261", n);
    text = replaceAll(text, "12345678901", "1234" + n);
    text = replaceAll(text, "1HQ8DRT4KXZ2P", "1HQ" + n + "P");
    // Most mails are a few KB; one in fifty is padded to the longest text a record keeps.
    size_t pads = i % 50 == 0 ? 100 : i % 7;
    for (size_t p = 0; p < pads && text.size() < 20000; ++p) text += filler;
    msg["text"] = text;
    msg["id"] = "acc:<" + n + ">";
    mails.push_back(std::move(msg));
  }
  return mails;
}

void BM_OrderExtraction(benchmark::State& state) {
  const std::vector<json::object> mails = mailMix();
  size_t found = 0;
  for (auto _ : state) {
    json::object all;
    for (const auto& m : mails)
      if (auto ev = orders::extract(m, nullptr)) {
        orders::apply(all, *ev, m);
        ++found;
      }
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mails.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));

  // The slowest single mail, each timed alone.
  double worst = 0;
  for (const auto& m : mails) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(orders::extract(m, nullptr));
    worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["worst_us"] = worst;
}
BENCHMARK(BM_OrderExtraction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The engine's store at 50,000 triage records shaped like real mail (3.8 KB each on average with
// their text, a year of a busy shop): the engine's start-up (exec to ready line) and its resident
// memory, one user decision written durably, and the status and triage list routes.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "engine/analysis/orders.h"
#include "engine/core/contact_records.h"
#include "engine/core/order_records.h"
#include "engine/core/store.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "support/engine_process.h"
#include "support/process.h"
#include "support/rows.h"
#include "support/run_task.h"

namespace {

using namespace bm;
using Clock = std::chrono::steady_clock;

constexpr int RECORDS = 50000;

// The generator picks words with next() % 24, so this list must keep exactly 24 entries.
const char* const WORDS[] = {"bonjour", "commande", "livraison", "facture", "merci",   "colis",    "devis",  "rendez-vous",
                             "client",  "urgent",   "réponse",   "semaine", "prix",    "stock",    "retour", "atelier",
                             "tableau", "câble",    "prise",     "chantier", "éclairage", "visite", "disjoncteur", "remise"};

// One record of a year of mail: a fifth clients, a quarter notices, newsletters, spam, orders and
// a few doubtful ones; a third went through the local model, a few through Claude.
std::pair<core::TriageRecord, std::string> realRecord(int i) {
  // The seed depends only on i, so each record, and so the whole year, comes out the same on every
  // run.
  unsigned seed = static_cast<unsigned>(i + 11) * 2654435761u;
  // Each call advances the seed and returns bits 16 to 30, a value from 0 to 32767.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  std::string text;
  // 150 to 849 words; every thirteenth ends a sentence with a full stop and a newline.
  for (int w = 0, n = 150 + static_cast<int>(next() % 700); w < n; ++w)
    text += std::string(WORDS[next() % 24]) + ((w + 1) % 13 ? " " : ".\n");
  static const char* const CATEGORIES[] = {"client", "client", "notification", "notification", "newsletter",
                                           "newsletter", "spam", "order", "carrier", "unknown"};
  static const char* const STATES[] = {"kept", "done", "kept", "kept", "kept", "kept", "auto", "auto", "auto", "review"};
  // kind picks matching entries of CATEGORIES and STATES: i = 7 gives kind 7, category "order",
  // state "auto", folder "Commandes" and an order key; kinds 0 and 1 need a reply, and only kind 1
  // is handled.
  const int kind = i % 10;
  core::TriageRecord r;
  r.uid = static_cast<std::uint32_t>(i + 1);
  r.messageId = "<m" + std::to_string(i) + "@mail.example>";
  // DecisionWrittenDurably rebuilds ids in this same form from the record number, so the two must
  // change together.
  r.id = "demo:" + *r.messageId;
  r.accountId = "demo";
  // i % 2000 gives 2,000 correspondents, each sending 25 of the 50,000 records.
  r.from = {"Correspondant " + std::to_string(i % 2000), "c" + std::to_string(i % 2000) + "@exemple.fr"};
  r.subject = "Objet " + std::to_string(i) + " : " + WORDS[next() % 24] + " " + WORDS[next() % 24];
  // Records are spread evenly over 365 days: 31,536,000,000 ms / 50,000 puts one every 630,720 ms.
  r.date = isoUtc(1735689600000LL + static_cast<std::int64_t>(i) * (365LL * 86400000 / RECORDS));
  r.authResults = "spf=pass dkim=pass";
  r.carried["to"] = "Jeanne <jeanne@brindlemark.test>";
  r.carried["hasAttachments"] = i % 7 == 0;
  r.snippet = text.substr(0, 160);
  r.folder = kind >= 6 && kind <= 8 ? (kind == 6 ? "Spam" : "Commandes") : "INBOX";
  r.state = STATES[kind];
  r.needsReply = kind < 2;
  r.handled = kind == 1;
  r.receivedAt = r.date;
  r.category = CATEGORIES[kind];
  // From 0.50 to 0.99 in steps of 0.01.
  r.confidence = 0.5 + static_cast<double>(next() % 50) / 100;
  r.reasons = std::vector<std::string>{"Expéditeur connu", "Mots de la catégorie"};
  // Records with i % 3 == 0 are marked local, and the same test below gives exactly those records
  // a local result.
  r.via = i % 3 ? "rules" : "local";
  r.senderLegit = kind < 6;
  if (i % 3 == 0)
    r.local = json::object{{"category", r.category.value()}, {"confidence", 0.9}, {"needsReply", r.needsReply},
                           {"orderRelated", kind == 7 || kind == 8}, {"reason", "Le modèle local l'a lu ainsi"},
                           {"sensitive", false}};
  // Every twentieth record also carries a second model's result.
  if (i % 20 == 0)
    r.claude = json::object{{"category", r.category.value()}, {"confidence", 0.95}, {"senderLegit", true},
                            {"reason", "Claude confirme"}, {"suggestedAction", "garder"}};
  // There is one kind-7 record per ten, so i / 10 gives each order its own key: i = 17 gives
  // "C-1".
  if (kind == 7) r.orderKey = "C-" + std::to_string(i / 10);
  return {std::move(r), std::move(text)};
}

// The data directory of a year of mail, made once per run.
struct Year {
  // dir is declared before dataDir, so the directory exists when dataDir's initializer reads its
  // path.
  test::TempDir dir;
  std::string dataDir = dir.path() + "/data";
  double mailDbMb = 0;
  Year() {
    asio::io_context io;
    core::Store store(io.get_executor(), dataDir);
    {
      // All inserts, orders and contacts are made inside one Batch scope, which ends before
      // commit().
      core::Store::Batch batch(store);
      for (int i = 0; i < RECORDS; ++i) {
        auto [record, text] = realRecord(i);
        core::records::insert(store.write(), record, text);
        // Same test as kind == 7, so orderKey is set and the dereference holds.
        if (i % 10 == 7)
          core::orders::save(store.write(), *record.orderKey,
                             json::object{{"key", *record.orderKey}, {"orderNumber", *record.orderKey},
                                          {"status", "delivered"}, {"total", 42.5}, {"createdAt", record.date},
                                          {"updatedAt", record.date},
                                          {"events", json::array{json::object{{"msgId", record.id}, {"date", record.date},
                                                                             {"status", "delivered"}}}}});
        // Every 25th record, 2,000 in all, saves a client contact for its sender.
        if (i % 25 == 0) {
          core::Contact c;
          c.address = record.senderAddress();
          c.name = record.from.name;
          c.type = "client";
          c.createdAt = record.date;
          c.lastContact = record.date;
          core::contacts::save(store.write(), c);
        }
      }
      core::keys::setOrdersParser(store.write(), analysis::orders::PARSER_VERSION);
    }
    store.commit();
    // poll runs, without blocking, whatever handlers are ready on the context before the file size
    // is read.
    io.poll();
    // Decimal megabytes: 12,500,000 bytes gives 12.5.
    mailDbMb = static_cast<double>(std::filesystem::file_size(dataDir + "/mail.db")) / 1e6;
  }
};

Year& year() {
  // Built on first call by whichever benchmark runs first, outside its timed loop, and then shared
  // by all three.
  static Year y;
  return y;
}

// Takes a copy and sorts it; with an even count it returns the upper middle: {1, 2, 3, 4} gives 3.
// Empty input gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// kB from /proc/<pid>/status.
double statusKb(pid_t pid, std::string_view field) {
  // Matches the field at the start of a line and parses from just after it; stod skips the spaces
  // and stops before " kB". A missing field or an unreadable file gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size() + 1));
  return 0;
}

// Bytes this process handed to write() so far.
double writtenBytes() {
  // wchar counts the bytes passed to write-type calls, whether or not they have reached the disk
  // yet.
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// Filled by the benchmarks and read by main after they have all run; a vector stays empty when its
// benchmark was filtered out, which main checks before printing.
struct Results {
  std::vector<double> readyMs;
  double peakRssMb = 0;
  std::vector<double> decisionMs, decisionBytes;
  std::map<std::string, std::vector<double>> routeMs;
} results;

void EngineReady(benchmark::State& st) {
  Year& y = year();
  for (auto _ : st) {
    auto start = Clock::now();
    // The timed span runs from spawning to the ready line, nothing after it.
    test::EngineProcess engine({}, y.dataDir);  // returns once the ready line is printed
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    results.readyMs.push_back(ms);
    // With UseManualTime this figure is the reported time, not the loop's wall time.
    st.SetIterationTime(ms / 1000);
    st.PauseTiming();
    // The start-up's work off the loop (the rules' re-check of client mail) and a few answers.
    for (int i = 0; i < 30; ++i) {
      engine.get("/api/mail/status");
      engine.get("/api/mail/messages");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // VmHWM is the process's resident peak in kB; / 1024 turns it into MB, and the max keeps the
    // highest of the ten starts.
    results.peakRssMb = std::max(results.peakRssMb, statusKb(engine.process().pid(), "VmHWM:") / 1024);
    // The process is ended before the next iteration starts a new one on the same data directory.
    engine.process().closeStdin();
    engine.process().wait(std::chrono::seconds(5));
    st.ResumeTiming();
  }
  st.counters["records"] = RECORDS;
  st.counters["mailDbMB"] = y.mailDbMb;
  st.counters["peakRssMB"] = results.peakRssMb;
}
BENCHMARK(EngineReady)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// A decision as the route makes it: the record and a correction written, then on disk.
void DecisionWrittenDurably(benchmark::State& st) {
  Year& y = year();
  asio::io_context io;
  // This store writes into the shared year, so the records changed here stay changed for any
  // benchmark that runs later.
  core::Store store(io.get_executor(), y.dataDir);
  int n = 0;
  for (auto _ : st) {
    // Steps 997 records at a time: n = 1 gives m997, n = 2 gives m1994, n = 49 gives m48853; the
    // 50 iterations touch 50 distinct records.
    const std::string id = "demo:<m" + std::to_string((n++ * 997) % RECORDS) + "@mail.example>";
    // Read before the task, so the difference is what this process handed to write() during the
    // decision.
    double before = writtenBytes();
    auto start = Clock::now();
    // store and id are coroutine parameters rather than captures, so they live in the coroutine
    // frame; captures would belong to the lambda temporary, which is gone before the coroutine
    // resumes.
    test::runTask(io, [](core::Store& store, std::string id) -> Task<> {
      auto r = core::records::find(store.db(), id);
      // The correction is appended while r->category still holds the old category, before it is
      // set to spam.
      core::keys::appendCorrection(store.write(), {r->category, "spam", r->from.address, r->subject, isoNow()});
      r->category = "spam";
      r->state = "done";
      r->needsReply = false;
      core::records::update(store.write(), *r);
      // The timed span ends only once the write is durable, which is what the 10 ms goal is about.
      co_await store.durable();
    }(store, id));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    st.SetIterationTime(ms / 1000);
    results.decisionMs.push_back(ms);
    results.decisionBytes.push_back(writtenBytes() - before);
  }
  // The median, so one large write does not set the figure.
  st.counters["bytesWritten"] = median(results.decisionBytes);
}
BENCHMARK(DecisionWrittenDurably)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

void StatusAndListRoutes(benchmark::State& st) {
  Year& y = year();
  asio::io_context io;
  core::Settings settings(y.dataDir);
  core::Store store(io.get_executor(), y.dataDir);
  core::Context context{io.get_executor(), y.dataDir, test::EngineProcess::TEST_KEY, settings, store};
  service::MailService service(context);
  http::Router router;
  // Mounted under /api/mail, so requests carry the full paths the engine's clients use.
  router.mount("/api/mail", service.router());
  const char* const paths[] = {"/api/mail/status", "/api/mail/messages", "/api/mail/messages?view=clients",
                               "/api/mail/messages?view=review", "/api/mail/messages?view=spam"};
  for (auto _ : st) {
    for (const char* target : paths) {
      std::string path = target;
      http::Request request;
      request.method = "GET";
      // Only the view parameter is parsed: "/api/mail/messages?view=spam" gives path
      // "/api/mail/messages" and view "spam", the 6 skipping "?view=".
      request.path = path.substr(0, path.find('?'));
      if (auto q = path.find("?view="); q != std::string::npos) request.query["view"] = path.substr(q + 6);
      auto start = Clock::now();
      // Only the route's handling is timed, not the building of the request.
      http::Response r = test::runTask(io, router.handle(request));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      // A non-200 answer marks the benchmark as failed, with the body as the message.
      if (r.status != 200) st.SkipWithError(("route failed: " + r.body).c_str());
      // Keyed by the full target with its query, so each view gets its own row.
      results.routeMs[target].push_back(ms);
    }
  }
}
// No manual time here; the rows use the per-request times gathered above.
BENCHMARK(StatusAndListRoutes)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using bench::figure;
  using bench::millis;
  using bench::printRow;
  // Each group of rows is printed only when its benchmark ran.
  if (!results.readyMs.empty()) {
    double ready = median(results.readyMs);
    printRow({.measure = "50,000 records: engine ready (median)", .ours = millis(ready), .goal = "≤ 300 ms",
              .met = ready <= 300});
    printRow({.measure = "50,000 records: resident memory (peak)", .ours = figure(results.peakRssMb, "MB"),
              .goal = "≤ 60 MB", .met = results.peakRssMb <= 60});
  }
  if (!results.decisionMs.empty()) {
    double decision = median(results.decisionMs);
    printRow({.measure = "one decision's durable write at 50,000 (median)", .ours = millis(decision),
              .goal = "≤ 10 ms", .met = decision <= 10});
    // No threshold is checked for the bytes row; it only reports the figure.
    printRow({.measure = "one decision's bytes written at 50,000 (median)",
              .ours = figure(median(results.decisionBytes) / 1024, "KiB"), .goal = "in proportion to the change"});
  }
  // The map orders these rows by target string.
  for (const auto& [route, times] : results.routeMs) {
    double ms = median(times);
    printRow({.measure = "GET " + route + " at 50,000 (median)", .ours = millis(ms), .goal = "≤ 20 ms", .met = ms <= 20});
  }
  return 0;
}

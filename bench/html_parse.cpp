// Hostile HTML. First the engine's own htmlToText (and the unsubscribe page reader) on inputs that
// make HTML's tree builder work with the square of their size, at 64 KiB, 256 KiB and 1 MiB: the
// time must grow in proportion to the size. Then the loop while such mails arrive: a Dovecot inbox
// of hostile HTML mails (1 MiB each, and the 144 KB one that froze the engine) triaged by the
// rules, with a timer due every 10 ms whose lateness is the loop's stall; the worst must stay
// under 50 ms. Each measure ends as a `bench-row:` line.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/analysis/unsubscribe.h"
#include "engine/core/context.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "engine/mail/html.h"
#include "engine/service/mail_service.h"
#include "support/dovecot.h"
#include "support/engine_process.h"
#include "support/hostile_html.h"
#include "support/rows.h"
#include "support/run_task.h"

namespace {

using Clock = std::chrono::steady_clock;

using bm::test::HostileHtml;

// The hostile inputs, and a newsletter of their sizes for comparison.
const std::vector<HostileHtml>& inputs() {
  // Built once on first call: the hostile inputs, then the newsletter appended last, which the
  // loop benchmark relies on to leave it out.
  static const std::vector<HostileHtml> list = [] {
    std::vector<HostileHtml> all = bm::test::hostileHtml();
    all.push_back({"a newsletter", [](std::size_t n) {
                     return bm::test::repeat("<table width=\"100%\"><tr><td><font face=\"Arial\"><p>Nouveautés de la "
                                             "semaine, <a href=\"https://boutique.example/p\">voir</a><td><b>12 €</b></table>\n",
                                             n);
                   }});
    return all;
  }();
  return list;
}

// 64 KiB, 256 KiB and 1 MiB; the last is sixteen times the first, the ratio printRows checks.
constexpr std::size_t SIZES[] = {64u << 10, 256u << 10, 1u << 20};

// Mean milliseconds per reading, by reader, input and size.
std::map<std::string, std::map<std::string, std::map<std::size_t, double>>> timings;

template <typename Read>
void measure(benchmark::State& state, const char* reader, Read read) {
  // range(0) indexes inputs() and range(1) is the size in bytes; the HTML is built before the
  // loop, so its construction is not timed.
  const HostileHtml& input = inputs()[static_cast<std::size_t>(state.range(0))];
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  const std::string html = input.ofSize(size);
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    read(html);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    // Manual time, so the library reports just the reading.
    state.SetIterationTime(ms / 1000);
  }
  state.SetLabel(std::string(reader) + ", " + input.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  // Mean per reading, total / iterations, with one entry per reader, input and size.
  timings[reader][input.name][size] = total / static_cast<double>(state.iterations());
}

void HtmlToText(benchmark::State& state) {
  measure(state, "htmlToText", [](const std::string& html) { benchmark::DoNotOptimize(bm::mail::htmlToText(html)); });
}

void UnsubscribePage(benchmark::State& state) {
  measure(state, "parsePage", [](const std::string& html) {
    benchmark::DoNotOptimize(bm::analysis::parsePage(html, "https://liste.example/desabonnement"));
  });
}

// Registers every input at every size: with k inputs, 3k runs per reader.
void sizes(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < inputs().size(); ++i)
    for (std::size_t size : SIZES) b->Args({static_cast<std::int64_t>(i), static_cast<std::int64_t>(size)});
}

// -1 stays when the loop benchmark did not run, and printRows then leaves its row out.
double worstStallMs = -1;
std::size_t hostileMails = 0;

// i goes into the sender, subject and Message-ID, so each mail is distinct.
std::string htmlMail(int i, const std::string& html) {
  return "From: Lettre <lettre" + std::to_string(i) + "@hostile.example>\r\nTo: jeanne@brindlemark.test\r\nSubject: Lettre " +
         std::to_string(i) + "\r\nMessage-ID: <hostile-" + std::to_string(i) +
         "@bench.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
}

// Lateness of a timer due every 10 ms while the hostile mails arrive and are triaged.
void LoopWhileHostileMailArrives(benchmark::State& state) {
  for (auto _ : state) {
    bm::test::Dovecot dovecot;
    ::setenv("SSL_CERT_FILE", dovecot.caFile().c_str(), 1);
    // The first mail stands for already read: the last UID is set to 1 below, and hostileMails
    // leaves it out of the count.
    std::vector<std::string> mails = {htmlMail(0, "<p>déjà lu</p>")};
    // i + 1 < size stops before the last input, the newsletter, so only hostile inputs are
    // delivered, each at 1 MiB.
    for (std::size_t i = 0; i + 1 < inputs().size(); ++i) mails.push_back(htmlMail(static_cast<int>(i + 1), inputs()[i].ofSize(1u << 20)));
    // 24,000 repetitions of the six-byte "<div/>" make 144,000 bytes, the 144 KB mail.
    mails.push_back(htmlMail(99, "<p>Bonjour</p>" + bm::test::repeat("<div/>", 24000)));
    hostileMails = mails.size() - 1;
    dovecot.deliver(mails);

    boost::asio::io_context io;
    bm::test::TempDir dir;
    bm::core::Settings settings(dir.path());
    // Both model paths are turned off, so the rules alone triage.
    settings.save(bm::json::object{{"localEnabled", false}, {"claudeEnabled", false}});
    bm::core::Store store(io.get_executor(), dir.path());
    bm::core::Context context{io.get_executor(), dir.path(), bm::test::EngineProcess::TEST_KEY, settings, store};
    bm::service::MailService service(context);
    // The demo account is removed before the test server's account is added.
    service.accounts().remove("demo");
    const auto& account = service.accounts().add(bm::json::object{
        {"address", dovecot.user()},
        {"password", dovecot.password()},
        {"imap", bm::json::object{{"host", "127.0.0.1"}, {"port", dovecot.imapsPort()}, {"secure", true}}},
        {"smtp", bm::json::object{{"host", "127.0.0.1"}, {"port", 1}, {"secure", false}}}});
    bm::core::keys::setLastUid(store.write(), account.id, 1);

    // The clock starts before init, so the iteration time covers connecting, fetching and triage.
    const auto start = Clock::now();
    service.init();
    bool done = false;
    double worst = 0;
    // done and worst are reference parameters, not captures, and refer to locals that stay in
    // scope while the context runs below.
    bm::spawn(io.get_executor(), [](bool& done, double& worst) -> bm::Task<> {
      auto due = Clock::now();
      while (!done) {
        // Deadlines come every 10 ms, and lateness is how long after its deadline the task wakes.
        // After a stall, due moves up to now, so one stall counts once: due at 100 ms, woken at
        // 140 ms, lateness 40, next due 150 ms.
        due += std::chrono::milliseconds(10);
        co_await bm::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        due = std::max(due, Clock::now());
      }
    }(done, worst));
    // Settled once the store holds at least as many records as there are hostile mails and triage
    // reports not busy.
    auto settled = [&] {
      return bm::core::records::size(store.db()) >= static_cast<std::int64_t>(hostileMails) && !service.triage().busy();
    };
    // Ten-minute limit on the whole triage.
    if (!bm::test::runUntil(io, settled, std::chrono::minutes(10))) {
      state.SkipWithError("the hostile mails were not all triaged");
      break;
    }
    // The iteration time is taken before the shutdown steps, which are not counted.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Ends the stall task at its next tick.
    done = true;
    bm::test::runTask(io, service.stopAccount(account.id));
    // run_for lets remaining handlers finish, for up to one second.
    io.run_for(std::chrono::seconds(1));
    worstStallMs = std::max(worstStallMs, worst);
  }
  state.counters["mails"] = static_cast<double>(hostileMails);
  state.counters["worstStallMs"] = worstStallMs;
}

BENCHMARK(HtmlToText)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(UnsubscribePage)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime();
// One iteration: the server and mails are rebuilt inside the loop.
BENCHMARK(LoopWhileHostileMailArrives)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Linear: sixteen times the size takes at most twice sixteen times as long.
void printRows() {
  for (const auto& [reader, byInput] : timings) {
    for (const auto& [input, bySize] : byInput) {
      // An input without all three sizes, as when a filter ran only some, is skipped.
      if (bySize.size() != std::size(SIZES)) continue;
      const double small = bySize.at(SIZES[0]), large = bySize.at(SIZES[2]);
      char ours[96];
      std::snprintf(ours, sizeof ours, "%.2f ms (64 KiB: %.2f ms, 256 KiB: %.2f ms)", large, small, bySize.at(SIZES[1]));
      // small is floored at 0.05 ms: small 0.01 gives a limit of 32 × 0.05 = 1.6 ms; small 2 ms
      // gives 64 ms.
      const bool linear = large <= 2 * 16 * std::max(small, 0.05);
      bm::bench::printRow(
          {.measure = reader + ", 1 MiB of " + input, .ours = ours, .goal = "linear in size", .met = linear});
    }
  }
  if (worstStallMs >= 0) {
    char ours[48];
    std::snprintf(ours, sizeof ours, "%.1f ms", worstStallMs);
    bm::bench::printRow({.measure = "worst loop stall while " + std::to_string(hostileMails) + " hostile HTML mails arrive",
                         .ours = ours,
                         .goal = "under 50 ms",
                         .met = worstStallMs < 50});
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Rows are printed after every benchmark has filled timings and worstStallMs.
  printRows();
  benchmark::Shutdown();
  return 0;
}

#pragma once
// Every benchmark ends with one `bench-row:` line per measure it reports, so that scripts/bench can
// gather the rows of every program into one table: our figure, the peer's figure from the same
// run, their ratio, the goal and whether it is met.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>

namespace bm::bench {

struct Row {
  std::string measure = "";
  std::string ours = "";
  std::string peer = "";   // the peer's figure with its name, e.g. "nginx 41200 req/s"
  std::string ratio = "";  // ours / peer
  std::string goal = "";
  std::optional<bool> met;  // nothing when there is no goal, or no figure to judge
};

// Prints `bench-row: {…}` on standard output.
void printRow(const Row& row);

// One benchmark's result: real time per iteration in milliseconds and its counters (rates
// included, e.g. "items_per_second"); `failed` when it skipped with an error.
struct Outcome {
  double ms = 0;
  std::map<std::string, double> counters;
  bool failed = false;
  std::string error;
  double counter(const std::string& name) const;
};

// Runs the registered benchmarks as BENCHMARK_MAIN would, printing the usual console report, and
// returns each run's outcome under its name without the iteration and timing suffixes
// ("StateWriteLoopStall/1", "BM_HostileLine/spaces/4").
std::map<std::string, Outcome> runBenchmarks(int argc, char** argv);

// The named run's outcome; nothing when it failed or did not run, and then `row` says so in the
// figure `field` (ours or peer) and a goal counts as missed.
const Outcome* outcomeFor(const std::map<std::string, Outcome>& outcomes, const std::string& name, Row& row,
                          std::string Row::*field = &Row::ours);

// Figures as the table shows them: "12.3 ms", "52100 mails/s", "0.94".
std::string millis(double ms);
std::string rate(double perSecond, const std::string& unit);
std::string ratio(double value);
// Any other figure with its unit, one decimal: "38.2 MB".
std::string figure(double value, const std::string& unit);

}  // namespace bm::bench

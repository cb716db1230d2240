/*
 * Collects Google Benchmark results into a map of outcomes keyed by run name, and turns figures
 * into the text of a `bench-row:` line. `runBenchmarks` installs a `Collector` that records each
 * iteration run before the stock console report prints it. `outcomeFor` then looks a run up and,
 * when it is missing or failed, writes the reason into a `Row`. `printRow` emits that row as JSON.
 */
#include "rows.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/json.h"

namespace bm::bench {
namespace {

// Keeps every run's outcome, then lets the console reporter print it as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(std::map<std::string, Outcome>& outcomes)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None), outcomes_(outcomes) {}

  // Only iteration runs are kept, so aggregate runs add no entries; a later run with the same name
  // replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      Outcome out;
      out.failed = run.error_occurred;
      out.error = run.error_message;
      // The adjusted time is in the run's own unit, so dividing by its multiplier gives seconds;
      // for example, 12.3 in milliseconds becomes 0.0123 s, then 12.3 ms.
      out.ms = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      for (const auto& [key, counter] : run.counters) out.counters[key] = counter.value;
      outcomes_[name] = std::move(out);
    }
    // Recording comes first and the console output stays exactly as the stock reporter prints it.
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, Outcome>& outcomes_;
};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

double Outcome::counter(const std::string& name) const {
  auto found = counters.find(name);
  // NaN for an absent counter makes every comparison with it false.
  return found == counters.end() ? NAN : found->second;
}

void printRow(const Row& row) {
  json::object line{{"measure", row.measure}, {"ours", row.ours}, {"peer", row.peer},
                    {"ratio", row.ratio},     {"goal", row.goal}};
  // An empty `met` is written as JSON null, not false.
  line["met"] = row.met ? json::value(*row.met) : json::value(nullptr);
  std::printf("bench-row: %s\n", toJson(line).c_str());
  // Flushing keeps each row in order with the console report on the same stream.
  std::fflush(stdout);
}

std::map<std::string, Outcome> runBenchmarks(int argc, char** argv) {
  std::map<std::string, Outcome> outcomes;
  benchmark::Initialize(&argc, argv);
  // On an unrecognized argument, nothing runs and the map stays empty.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return outcomes;
  Collector collector(outcomes);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::fflush(stdout);
  return outcomes;
}

const Outcome* outcomeFor(const std::map<std::string, Outcome>& outcomes, const std::string& name, Row& row,
                          std::string Row::*field) {
  auto found = outcomes.find(name);
  if (found != outcomes.end() && !found->second.failed) return &found->second;
  // `met` turns false only when a goal exists, so a row without a goal keeps `met` empty.
  row.*field = found == outcomes.end() ? "did not run" : "failed: " + found->second.error;
  if (!row.goal.empty()) row.met = false;
  return nullptr;
}

std::string millis(double ms) { return fixed(ms, ms < 10 ? 2 : ms < 100 ? 1 : 0) + " ms"; }

std::string rate(double perSecond, const std::string& unit) { return fixed(perSecond, 0) + " " + unit + "/s"; }

std::string ratio(double value) { return fixed(value, 2); }

std::string figure(double value, const std::string& unit) { return fixed(value, 1) + " " + unit; }

}  // namespace bm::bench

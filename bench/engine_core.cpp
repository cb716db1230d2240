// Engine start-up time (exec to ready line) and the cost of writing a large state file:
// the loop stall (serialising on the loop) and the whole write (until the file is on disk).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "common/random.h"
#include "engine/core/state.h"
#include "support/engine_process.h"
#include "support/rows.h"

namespace {

using namespace bm;

void EngineReadyLine(benchmark::State& st) {
  for (auto _ : st) {
    test::EngineProcess engine;  // returns once the ready line is printed
    st.PauseTiming();
    engine.process().closeStdin();
    engine.process().wait(std::chrono::seconds(5));
    st.ResumeTiming();
  }
}
BENCHMARK(EngineReadyLine)->Unit(benchmark::kMillisecond)->Iterations(20);

json::object triageRecord(int i) {
  std::string text;
  while (text.size() < 3500) text += "Bonjour, je voudrais savoir où en est ma commande n° " + std::to_string(i) + ". ";
  return json::object{{"id", "acc1:<msg" + std::to_string(i) + "@example.fr>"},
                      {"accountId", "acc1"},
                      {"uid", i},
                      {"from", json::object{{"name", "Client " + std::to_string(i)}, {"address", "client@example.fr"}}},
                      {"subject", "Question sur la commande " + std::to_string(i)},
                      {"date", "2025-01-31T08:15:02.123Z"},
                      {"snippet", text},
                      {"status", "kept"},
                      {"verdict", json::object{{"category", "client"}, {"confidence", 0.82}, {"via", "rules"}}}};
}

struct LargeState {
  asio::io_context io;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bm-bench-" + randomHex(8));
  core::State state{io.get_executor(), dir};
  LargeState() {
    auto& messages = state.get()["messages"].as_object();
    for (int i = 0; i < 10000; ++i) messages["acc1:<msg" + std::to_string(i) + "@example.fr>"] = triageRecord(i);
  }
  ~LargeState() { std::filesystem::remove_all(dir); }
};

// Arg 0: a change anywhere (touch); arg 1: a change to one record, marked as such (touchMessage),
// as the triage does for each mail.
void StateWriteLoopStall(benchmark::State& st) {
  LargeState large;
  const bool oneRecord = st.range(0) == 1;
  st.SetLabel(oneRecord ? "one record changed" : "anything changed");
  large.state.flush();  // the first write after loading serialises everything in any case
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    if (oneRecord) {
      std::string id = "acc1:<msg" + std::to_string(n++) + "@example.fr>";
      large.state.get()["messages"].as_object()[id].as_object()["status"] = "auto";
      large.state.touchMessage(id);
    } else {
      large.state.touch();
    }
    std::this_thread::sleep_for(core::State::WRITE_DELAY + std::chrono::milliseconds(20));
    st.ResumeTiming();
    large.io.run_one();  // the timer's handler: what the loop spends before it can serve again
    st.PauseTiming();
    large.state.flush();  // waits for the disk, so the next round starts from rest
    large.io.restart();
    st.ResumeTiming();
  }
  st.counters["MB"] = static_cast<double>(std::filesystem::file_size(large.dir / "state.json")) / 1e6;
}
BENCHMARK(StateWriteLoopStall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void StateWriteWhole(benchmark::State& st) {
  LargeState large;
  for (auto _ : st) large.state.flush();
}
BENCHMARK(StateWriteWhole)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr double READY_GOAL_MS = 50;

}  // namespace

int main(int argc, char** argv) {
  namespace bench = bm::bench;
  auto outcomes = bench::runBenchmarks(argc, argv);
  bench::Row ready{.measure = "engine start, exec to ready line", .goal = "< 50 ms"};
  if (const auto* run = bench::outcomeFor(outcomes, "EngineReadyLine", ready)) {
    ready.ours = bench::millis(run->ms);
    ready.met = run->ms < READY_GOAL_MS;
  }
  bench::printRow(ready);
  const std::pair<const char*, const char*> writes[] = {
      {"StateWriteLoopStall/0", "state write of 10,000 records, loop held, anything changed"},
      {"StateWriteLoopStall/1", "state write of 10,000 records, loop held, one record changed"},
      {"StateWriteWhole", "state write of 10,000 records, whole write to disk"},
  };
  for (const auto& [name, measure] : writes) {
    bench::Row row{.measure = measure};
    if (const auto* run = bench::outcomeFor(outcomes, name, row)) row.ours = bench::millis(run->ms);
    bench::printRow(row);
  }
}

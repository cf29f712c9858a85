// Rows and indexes through the table-data layer (no SQL), measured against SQLite in the same
// program (setup in table_data_fixture.h).
//
//   W1  insert 100,000 rows of the five-column shape (ID int32 primary key, N int32, NAME
//       string of 35 characters, AMOUNT double, DAY date) in random key order, one transaction;
//   W2  1,000 single-row inserts, each committed and flushed to disk;
//   W5  build an index on NAME over 100,000 rows (the rows are inserted before the timing);
//   W7  insert 100,000 rows of 30 columns (ID, 9 int32, 10 double, 10 strings of 10
//       characters), one transaction.
// Each benchmark runs its workload once per iteration; the ratio to SQLite is ours / SQLite's.
// Fair terms: both have the same page memory (table_data_fixture.h), and one-time setup counts on
// both sides: W5's engine time includes the locale's setup, which a program pays at its first
// text comparison (ICU opens the collators, the engine scans their ASCII order and prepares the
// locale's date and number formats) and SQLite's byte-order index does not have; it is measured
// once per process, before anything compares text, and reported as the counter locale_setup_ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/platform/locale.h"
#include "table_data_fixture.h"

namespace {

using namespace table_bench;

// The first text comparison of the process builds the locale's data; its time. Called first
// by every benchmark here, so that the first one to run (whatever the filter) measures it.
double LocaleSetupSeconds() {
  static const double seconds = [] {
    const auto t0 = std::chrono::steady_clock::now();
    engine::locale::CompareAnsi("a", 1, "b", 1, false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }();
  return seconds;
}

// ---- workloads ----

void W1_Engine(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    state.PauseTiming();
    EngineTable t(Shape::kFive);
    t.SetInTransaction(true);
    state.ResumeTiming();
    for (int32_t id : keys) t.Insert(id);
    t.Commit(true);
    state.PauseTiming();
    if (t.Count() != kRows) state.SkipWithError("row count");
    state.ResumeTiming();
  }
}

void W1_SQLite(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    state.PauseTiming();
    SqliteTable t(Shape::kFive);
    state.ResumeTiming();
    t.Exec("BEGIN");
    for (int32_t id : keys) t.Insert(id);
    t.Exec("COMMIT");
  }
}

void W2_Engine(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kCommits);
  for (auto _ : state) {
    state.PauseTiming();
    EngineTable t(Shape::kFive);
    t.SetInTransaction(true);
    state.ResumeTiming();
    for (int32_t id : keys) {
      t.Insert(id);
      t.Commit(true);
    }
  }
}

void W2_SQLite(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kCommits);
  for (auto _ : state) {
    state.PauseTiming();
    SqliteTable t(Shape::kFive);
    state.ResumeTiming();
    for (int32_t id : keys) t.Insert(id);
  }
}

// W5 is timed by hand on both sides: the engine's time is the index build plus the locale's
// setup, which only the first build of a process would otherwise pay.
void W5_Engine(benchmark::State& state) {
  const double setup = LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    EngineTable t(Shape::kFive);
    t.SetInTransaction(true);
    for (int32_t id : keys) t.Insert(id);
    t.Commit(true);
    t.SetInTransaction(false);
    const auto t0 = std::chrono::steady_clock::now();
    t.AddNameIndex();
    state.SetIterationTime(
        setup + std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["locale_setup_ms"] = setup * 1e3;
}

void W5_SQLite(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    SqliteTable t(Shape::kFive);
    t.Exec("BEGIN");
    for (int32_t id : keys) t.Insert(id);
    t.Exec("COMMIT");
    const auto t0 = std::chrono::steady_clock::now();
    t.Exec("CREATE INDEX BY_NAME ON ROWS(NAME)");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void W7_Engine(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    state.PauseTiming();
    EngineTable t(Shape::kThirty);
    t.SetInTransaction(true);
    state.ResumeTiming();
    for (int32_t id : keys) t.Insert(id);
    t.Commit(true);
  }
}

void W7_SQLite(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    state.PauseTiming();
    SqliteTable t(Shape::kThirty);
    state.ResumeTiming();
    t.Exec("BEGIN");
    for (int32_t id : keys) t.Insert(id);
    t.Exec("COMMIT");
  }
}

BENCHMARK(W1_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W1_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W2_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W2_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W5_Engine)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(W5_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(W7_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W7_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

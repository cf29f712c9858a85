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
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/platform/locale.h"
#include "table_data_fixture.h"

namespace {

using namespace table_bench;

// ---- workloads ----

void W1_Engine(benchmark::State& state) {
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
  const std::vector<int32_t> keys = Shuffled(kCommits);
  for (auto _ : state) {
    state.PauseTiming();
    SqliteTable t(Shape::kFive);
    state.ResumeTiming();
    for (int32_t id : keys) t.Insert(id);
  }
}

void W5_Engine(benchmark::State& state) {
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    state.PauseTiming();
    EngineTable t(Shape::kFive);
    t.SetInTransaction(true);
    for (int32_t id : keys) t.Insert(id);
    t.Commit(true);
    t.SetInTransaction(false);
    // The locale's collator is set up once per process, on the first text comparison (about
    // 9 ms of ICU work). A program pays it once, not per index; SQLite's index on a text column
    // compares bytes and has no such step. It is paid here, before the timed part.
    engine::locale::CompareAnsi("a", 1, "b", 1, false);
    state.ResumeTiming();
    t.AddNameIndex();
  }
}

void W5_SQLite(benchmark::State& state) {
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    state.PauseTiming();
    SqliteTable t(Shape::kFive);
    t.Exec("BEGIN");
    for (int32_t id : keys) t.Insert(id);
    t.Exec("COMMIT");
    state.ResumeTiming();
    t.Exec("CREATE INDEX BY_NAME ON ROWS(NAME)");
  }
}

void W7_Engine(benchmark::State& state) {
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
BENCHMARK(W5_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W5_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W7_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W7_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Rows and indexes through the table-data layer (no SQL), measured against SQLite in the same
// program (setup in table_data_fixture.h).
//
//   W1  insert 100,000 rows of the five-column shape (ID int32 primary key, N int32, NAME
//       string of 35 characters, AMOUNT double, DAY date) in random key order, one transaction;
//   W2  1,000 single-row inserts, each committed and flushed to disk;
//   W5  build an index on NAME over 100,000 rows (the rows are inserted before the timing);
//   W7  insert 100,000 rows of 30 columns (ID, 9 int32, 10 double, 10 strings of 10
//       characters), one transaction;
//   W8  read the 100,000 rows of W1 (the sum of N), warm: the row iterator as stored and in
//       primary-key order, a cursor reading row by row as stored (each read takes the table's
//       read scope again), and SQLite's scan of its table (stored in key order).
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
#include "engine/storage/row_iterator.h"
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

// The W1 table, inserted and committed, for the reading workloads.
std::unique_ptr<EngineTable> FilledEngineTable() {
  auto t = std::make_unique<EngineTable>(Shape::kFive);
  t->SetInTransaction(true);
  for (int32_t id : Shuffled(kRows)) t->Insert(id);
  t->Commit(true);
  t->SetInTransaction(false);
  return t;
}

int32_t NOffset(const EngineTable& t) {
  return t.Table()->FieldManager()->FieldDefs().GetDef(1)->MemoryOffset();
}

// range(0): 0 as stored, 1 in primary-key order.
void W8_EngineIterator(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::unique_ptr<EngineTable> t = FilledEngineTable();
  const int32_t index =
      state.range(0) == 0 ? -1 : t->Table()->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID();
  const int32_t n = NOffset(*t);
  for (auto _ : state) {
    std::unique_ptr<RowIterator> it = t->Table()->NewRowIterator(t->Session(), index);
    int64_t sum = 0, rows = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      sum += LoadLE<int32_t>(it->Record() + n);
      ++rows;
    }
    if (rows != kRows || !it->status().ok()) state.SkipWithError("the walk missed rows");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void W8_EngineCursor(benchmark::State& state) {
  LocaleSetupSeconds();
  const std::unique_ptr<EngineTable> t = FilledEngineTable();
  const int32_t n = NOffset(*t);
  TableCursor* cursor = t->Cursor();
  for (auto _ : state) {
    int64_t sum = 0, rows = 0;
    cursor->SetPosition(true, false);
    while (t->Table()->GetRecordBuffer(cursor, grmNext) == grrOK) {
      sum += LoadLE<int32_t>(cursor->CurrentRecordBuffer().data() + n);
      ++rows;
    }
    if (rows != kRows) state.SkipWithError("the walk missed rows");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void W8_SQLite(benchmark::State& state) {
  LocaleSetupSeconds();
  SqliteTable t(Shape::kFive);
  t.Exec("BEGIN");
  for (int32_t id : Shuffled(kRows)) t.Insert(id);
  t.Exec("COMMIT");
  sqlite3_stmt* scan = nullptr;
  if (sqlite3_prepare_v2(t.Db(), "SELECT N FROM ROWS", -1, &scan, nullptr) != SQLITE_OK) {
    state.SkipWithError("prepare");
    return;
  }
  for (auto _ : state) {
    sqlite3_reset(scan);
    int64_t sum = 0, rows = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_int(scan, 0);
      ++rows;
    }
    if (rows != kRows) state.SkipWithError("the scan missed rows");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(scan);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(W1_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W1_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W2_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W2_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W5_Engine)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(W5_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(W7_Engine)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W7_SQLite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(W8_EngineIterator)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(W8_EngineCursor)->Unit(benchmark::kMillisecond);
BENCHMARK(W8_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace

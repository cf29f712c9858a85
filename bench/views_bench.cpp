// Record views beside SQLite on the W1 table (100,000 rows of five columns, primary key ID,
// inserted in shuffled order): W3 100,000 primary-key lookups in one read (FindKey on the
// primary index against a prepared SELECT ... WHERE ID = ?), W4 a filtered count over every row
// (GetRecordCount of a view with the filter N > ? AND NAME LIKE ? against SELECT count(*) ...),
// and a key-order walk of every row through a cursor on the primary index.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/platform/locale.h"
#include "engine/sql/table_row_condition.h"
#include "table_data_fixture.h"

namespace {

using namespace table_bench;

// One filter text serves both engines: the engine parses it, and SQLite appends it to its SELECT,
// so both count the same rows.
constexpr const char* kFilter = "N > 350000 AND NAME LIKE '%5%'";

std::unique_ptr<EngineTable> FilledEngineTable() {
  // One ANSI compare whose result is discarded, made before the table is built and so outside
  // every timed loop.
  engine::locale::CompareAnsi("a", 1, "b", 1, false);
  auto t = std::make_unique<EngineTable>(Shape::kFive);
  // All rows are inserted inside one transaction and committed once, before the transaction flag
  // is cleared.
  t->SetInTransaction(true);
  for (int32_t id : Shuffled(kRows)) t->Insert(id);
  t->Commit(true);
  t->SetInTransaction(false);
  return t;
}

std::unique_ptr<SqliteTable> FilledSqliteTable() {
  auto t = std::make_unique<SqliteTable>(Shape::kFive);
  // One explicit transaction covers all the inserts, matching the single commit of the engine
  // table.
  t->Exec("BEGIN");
  for (int32_t id : Shuffled(kRows)) t->Insert(id);
  t->Exec("COMMIT");
  return t;
}

void W3_EngineFindKey(benchmark::State& state) {
  const std::unique_ptr<EngineTable> t = FilledEngineTable();
  TableCursor* cursor = t->Cursor();
  TableData* table = t->Table();
  // The cursor is set to the first index definition, so FindKey searches that index.
  cursor->SetIndexID(table->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID());
  const FieldDefs& defs = table->FieldManager()->FieldDefs();
  ViewState& view = cursor->View();
  // The key buffer is as large as a whole memory record and zeroed; each lookup overwrites only
  // field 0 at its memory offset.
  view.key_buffer.assign(static_cast<size_t>(table->FieldManager()->GetMemoryRecordBufferSize()),
                         0);
  // Only the first field of the key buffer takes part in the search.
  view.key_field_count = 1;
  // The lookup keys are shuffled apart from the insertion order, so lookups jump around the index.
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    int64_t found = 0;
    for (int32_t id : keys) {
      StoreLE<int32_t>(view.key_buffer.data() + defs.GetDef(0)->MemoryOffset(), id);
      found += table->FindKey(cursor, scEqual) ? 1 : 0;
    }
    // Every ID in the key list was inserted, so a count short of kRows means a lookup failed.
    if (found != kRows) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void W3_SQLite(benchmark::State& state) {
  const std::unique_ptr<SqliteTable> t = FilledSqliteTable();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(t->Db(), "SELECT ID, N, NAME, AMOUNT, DAY FROM ROWS WHERE ID = ?", -1, &select,
                     nullptr);
  const std::vector<int32_t> keys = Shuffled(kRows);
  for (auto _ : state) {
    // Each pass of 100,000 lookups runs inside one explicit transaction, as the engine's pass runs
    // in one read.
    t->Exec("BEGIN");
    int64_t found = 0;
    for (int32_t id : keys) {
      // The statement is reset before each new binding so it can be stepped again.
      sqlite3_reset(select);
      sqlite3_bind_int(select, 1, id);
      found += sqlite3_step(select) == SQLITE_ROW ? 1 : 0;
    }
    t->Exec("COMMIT");
    if (found != kRows) state.SkipWithError("a key was not found");
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void W4_EngineFilteredCount(benchmark::State& state) {
  const std::unique_ptr<EngineTable> t = FilledEngineTable();
  TableCursor* cursor = t->Cursor();
  TableData* table = t->Table();
  TableRowCondition filter(&table->FieldManager()->FieldDefs(), "ROWS");
  filter.Parse(kFilter);
  // The view keeps a pointer to the local filter; the filter lives until this function returns.
  cursor->View().filter_expression = &filter;
  int64_t count = 0;
  for (auto _ : state) {
    // Counted afresh each time (a count is otherwise answered by the bitmap).
    if (cursor->Bitmap() != nullptr) cursor->Bitmap()->Clear();
    count = table->GetRecordCount(cursor);
  }
  // The last count is reported so both engines can be checked to agree on the number of matching
  // rows.
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void W4_SQLite(benchmark::State& state) {
  const std::unique_ptr<SqliteTable> t = FilledSqliteTable();
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(t->Db(), (std::string("SELECT count(*) FROM ROWS WHERE ") + kFilter).c_str(),
                     -1, &count, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_reset(count);
    // Only the single count row is read; rows keeps the last value for the counter.
    if (sqlite3_step(count) == SQLITE_ROW) rows = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void KeyOrderScan_Engine(benchmark::State& state) {
  const std::unique_ptr<EngineTable> t = FilledEngineTable();
  TableCursor* cursor = t->Cursor();
  TableData* table = t->Table();
  cursor->SetIndexID(table->IndexManager()->IndexDefs().GetIndexDef(0)->ObjectID());
  // The second field's offset in the record buffer; its values are summed the way the SQLite walk
  // sums column N.
  const int32_t n = table->FieldManager()->FieldDefs().GetDef(1)->MemoryOffset();
  for (auto _ : state) {
    int64_t sum = 0, rows = 0;
    // The cursor is positioned again at the start of every iteration, and the walk then reads with
    // grmNext until a result other than grrOK.
    cursor->SetPosition(true, false);
    while (table->GetRecordBuffer(cursor, grmNext) == grrOK) {
      sum += LoadLE<int32_t>(cursor->CurrentRecordBuffer().data() + n);
      ++rows;
    }
    // The table holds exactly kRows rows, so a shorter walk is reported as an error.
    if (rows != kRows) state.SkipWithError("the walk missed rows");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void KeyOrderScan_SQLite(benchmark::State& state) {
  const std::unique_ptr<SqliteTable> t = FilledSqliteTable();
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(t->Db(), "SELECT N FROM ROWS ORDER BY ID", -1, &scan, nullptr);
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

// Each iteration covers 100,000 rows, so times are shown in milliseconds.
BENCHMARK(W3_EngineFindKey)->Unit(benchmark::kMillisecond);
BENCHMARK(W3_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(W4_EngineFilteredCount)->Unit(benchmark::kMillisecond);
BENCHMARK(W4_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyOrderScan_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyOrderScan_SQLite)->Unit(benchmark::kMillisecond);

}  // namespace

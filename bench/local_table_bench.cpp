// In-memory and temporary tables through their table data, beside SQLite's in-memory database in
// the same program: 100,000 rows of the five-column shape (ID, N, NAME, AMOUNT, DAY) with a
// primary key on ID inserted and read back in physical order. The temporary table is the query
// engine's materialised result: no index, appended rows, within its memory share.
//
// Compare MemoryTableInsertScan with SqliteMemoryInsertScan: the ratio of their times is the
// figure to report.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/env.h"
#include "engine/storage/storage.h"

namespace engine {
namespace {

constexpr int32_t kRows = 100000;

// The id is multiplied as unsigned, wrapping mod 2^32, then reduced mod 1000003. For id 1,
// 2654435761 % 1000003 = 427799, giving "name 427799" padded with 'x' to 35 characters. The result
// is always exactly 35 bytes, which FillRow copies whole into NAME.
std::string Name(int32_t id) {
  std::string s = "name " + std::to_string(id * 2654435761u % 1000003u);
  s.resize(35, 'x');
  return s;
}

// Holds the five fields of the table. A primary key on ID is added only when asked for; the
// constraints stay empty.
struct Shape {
  FieldDefs fields;
  IndexDefs indexes;
  ConstraintDefs constraints;
  explicit Shape(bool primary_key) {
    auto add = [&](const std::string& name, AdvancedFieldType type, int32_t size) {
      FieldDef* def = fields.AddCreated();
      def->SetName(name);
      def->SetFieldDefDataType(type, size);
    };
    add("ID", aftInteger, 0);
    add("N", aftInteger, 0);
    add("NAME", aftString, 35);
    add("AMOUNT", aftDouble, 0);
    add("DAY", aftDate, 0);
    if (primary_key) {
      IndexDef* pk = indexes.AddCreated();
      pk->SetName("PK_ROWS");
      pk->AssignByNames({"ID"}, {"ASC"}, {"CASE"});
      pk->SetPrimary(true);
      pk->SetUnique(true);
    }
  }
};

// Fills the row's five fields as the SQLite peer binds them.
void FillRow(TableData* table, std::vector<uint8_t>& row, int32_t id) {
  const FieldDefs& defs = table->FieldManager()->FieldDefs();
  // The whole buffer is zeroed for every row, so no byte written by the previous row remains in
  // the parts FillRow does not set.
  std::fill(row.begin(), row.end(), 0);
  auto at = [&](int f) { return row.data() + defs.GetDef(f)->MemoryOffset(); };
  StoreLE<int32_t>(at(0), id);
  StoreLE<int32_t>(at(1), id * 7 + 3);
  const std::string name = Name(id);
  std::memcpy(at(2), name.data(), name.size());
  const double amount = (id % 1000) / 1000.0;
  uint64_t bits;
  // The double's bit pattern is copied out and stored little-endian, as the record layout stores
  // every other numeric field.
  std::memcpy(&bits, &amount, sizeof bits);
  StoreLE<uint64_t>(at(3), bits);
  // A day number in 730000..733649. For id 4000 it is 730000 + 350 = 730350; SQLite binds the same
  // integer.
  StoreLE<int32_t>(at(4), 730000 + id % 3650);
}

// Each iteration builds a fresh database on one memory Env made outside the loop, creates and
// fills the table, scans it, and destroys the database at the end of the iteration. Setup and
// teardown are therefore part of the timed cost.
template <typename Database>
void InsertScan(benchmark::State& state, bool primary_key) {
  std::unique_ptr<Env> env = NewMemEnv();
  for (auto _ : state) {
    Database db(env.get(), "bench");
    const int32_t session = db.ConnectSession(false, false);
    TableData* table = db.FindOrCreateTableData("ROWS");
    TableCursor cursor(session, "ROWS");
    const Shape shape(primary_key);
    table->CreateTable(&cursor, shape.fields, shape.constraints, shape.indexes);
    table->OpenTable(&cursor);
    // FillRow writes at field offsets without resizing, so the buffer must already be the full
    // record size.
    cursor.EditRecordBuffer().assign(
        static_cast<size_t>(table->FieldManager()->GetMemoryRecordBufferSize()), 0);
    // Ids rise from 1, so primary-key inserts arrive in key order.
    for (int32_t id = 1; id <= kRows; ++id) {
      FillRow(table, cursor.EditRecordBuffer(), id);
      table->InsertRecord(&cursor);
    }
    int64_t sum = 0;
    cursor.SetPosition(true, false);
    // N's offset is read once. The scan sums N, as the SQLite peer sums its column 1, so that both
    // sides read a field of every row.
    const int32_t offset = table->FieldManager()->FieldDefs().GetDef(1)->MemoryOffset();
    while (table->GetRecordBuffer(&cursor, grmNext) == grrOK) {
      sum += LoadLE<int32_t>(cursor.CurrentRecordBuffer().data() + offset);
    }
    // Throws if any inserted row is missing from the count, which aborts the benchmark.
    if (table->GetRecordCount(session) != kRows) throw std::runtime_error("row count");
    benchmark::DoNotOptimize(sum);
    table->CloseTable(&cursor);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void MemoryTableInsertScan(benchmark::State& state) {
  InsertScan<MemoryDatabaseData>(state, true);
}
BENCHMARK(MemoryTableInsertScan)->Unit(benchmark::kMillisecond);

void TemporaryTableInsertScan(benchmark::State& state) {
  InsertScan<TemporaryDatabaseData>(state, false);
}
BENCHMARK(TemporaryTableInsertScan)->Unit(benchmark::kMillisecond);

// A new in-memory database is opened and closed in each iteration, matching the engine's
// per-iteration database.
void SqliteMemoryInsertScan(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    auto exec = [&](const char* sql) {
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
    };
    exec(
        "CREATE TABLE ROWS(ID INTEGER PRIMARY KEY, N INTEGER, NAME VARCHAR(35), AMOUNT DOUBLE, "
        "DAY INTEGER)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ROWS VALUES(?, ?, ?, ?, ?)", -1, &insert, nullptr);
    // All inserts run in one transaction; without it, each step would commit on its own.
    exec("BEGIN");
    for (int32_t id = 1; id <= kRows; ++id) {
      sqlite3_reset(insert);
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_int(insert, 2, id * 7 + 3);
      const std::string name = Name(id);
      // SQLITE_TRANSIENT makes SQLite copy the text, because `name` is destroyed at the end of
      // each loop pass.
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, (id % 1000) / 1000.0);
      sqlite3_bind_int(insert, 5, 730000 + id % 3650);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT ID, N, NAME, AMOUNT, DAY FROM ROWS", -1, &scan, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) sum += sqlite3_column_int(scan, 1);
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(scan);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(SqliteMemoryInsertScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engine

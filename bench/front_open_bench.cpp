// Opening and closing a database connection through the engine's front, measured against SQLite
// in the same program, on databases of 100 tables of five columns with a primary key each.
//
// What each iteration counts:
//   - the engine: Database::Open of a multi-user component (alias, file, MaxConnections 100) and
//     Close. Open finds or creates the process's database-data object, opens the file (prologue,
//     system directory, sessions file, table list of the 100 tables, session allocations file),
//     takes a connection slot and gives back what dead slots left; Close releases the slot,
//     closes the file and frees the object.
//   - SQLite: sqlite3_open_v2 (read-write) + preparing and stepping "SELECT count(*) FROM
//     sqlite_master", the first query, which makes SQLite read and parse its schema of the 100
//     tables + sqlite3_finalize + sqlite3_close.
// Both files are created once before the timing and stay in the page cache of the system; no
// side writes anything per iteration (our connection writes nothing when no dead slot left
// pages behind). The ratio asked for is the engine's time over SQLite's (goal: at most 2).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/front/database.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/storage/storage.h"

namespace engine {
namespace {

constexpr int kTables = 100;

std::string TempPath(const char* suffix) {
  return Env::Default()->TempDirectory() + "/front_open_bench_" + std::to_string(::getpid()) +
         suffix;
}

std::string TableName(int i) {
  std::string name = "TABLE_";
  name += std::to_string(i);
  return name;
}

// An engine database of kTables tables, made once per program.
const std::string& EngineFile() {
  static const std::string path = [] {
    const std::string p = TempPath(".abs");
    {
      DiskDatabaseData creator(p);
      creator.SetMaxSessionCount(100);
      creator.SetSynchronousWrites(false);
      creator.CreateDatabase();
    }
    DiskDatabase db(p);
    db.File().SetSynchronousWrites(false);
    const int32_t session = db.ConnectSession(false, false);
    for (int t = 0; t < kTables; ++t) {
      FieldDefs fields;
      auto add = [&](const char* name, AdvancedFieldType type, int32_t size) {
        FieldDef* def = fields.AddCreated();
        def->SetName(name);
        def->SetFieldDefDataType(type, size);
      };
      add("ID", aftInteger, 0);
      add("N", aftInteger, 0);
      add("NAME", aftString, 35);
      add("AMOUNT", aftDouble, 0);
      add("DAY", aftDate, 0);
      IndexDefs indexes;
      IndexDef* pk = indexes.AddCreated();
      pk->SetName("PK_" + TableName(t));
      pk->AssignByNames({"ID"}, {"ASC"}, {"CASE"});
      pk->SetPrimary(true);
      pk->SetUnique(true);
      TableData* table = db.FindOrCreateTableData(TableName(t));
      TableCursor cursor(session, TableName(t));
      table->CreateTable(&cursor, fields, ConstraintDefs(), indexes);
    }
    db.DisconnectSession(session);
    return p;
  }();
  return path;
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
  }
}

const std::string& SqliteFile() {
  static const std::string path = [] {
    const std::string p = TempPath(".sqlite");
    std::remove(p.c_str());
    sqlite3* db = nullptr;
    Check(sqlite3_open(p.c_str(), &db), db, "open");
    std::string sql = "BEGIN;";
    for (int t = 0; t < kTables; ++t) {
      sql += "CREATE TABLE " + TableName(t) +
             "(ID INTEGER PRIMARY KEY, N INTEGER, NAME VARCHAR(35), AMOUNT DOUBLE, DAY INTEGER);";
    }
    sql += "COMMIT;";
    Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "schema");
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void OpenClose_Engine(benchmark::State& state) {
  const std::string& path = EngineFile();
  Database db;
  db.SetDatabaseName("BENCH");
  db.SetDatabaseFileName(path);
  db.SetMultiUser(true);
  db.SetMaxConnections(100);
  db.SetSilentMode(true);
  for (auto _ : state) {
    db.Open();
    db.Close();
  }
  // The table list was read: the open is of a database of kTables tables.
  db.Open();
  if (db.GetTablesList().size() != kTables) state.SkipWithError("table list");
  db.Close();
}
BENCHMARK(OpenClose_Engine)->Unit(benchmark::kMicrosecond);

void OpenClose_SQLite(benchmark::State& state) {
  const std::string& path = SqliteFile();
  int64_t tables = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr), db,
          "prepare");
    Check(sqlite3_step(stmt), db, "step");
    tables = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  if (tables != kTables) state.SkipWithError("schema");
}
BENCHMARK(OpenClose_SQLite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace engine

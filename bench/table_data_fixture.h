// Table-data setup shared by the benchmarks that drive rows through the table-data layer beside
// SQLite: the five- and thirty-column row shapes, a table in each engine and their inserts.
// Real files in the temporary folder, 4096-byte pages; SQLite with synchronous=FULL, the rollback
// journal (journal_mode=DELETE), prepared statements, and INTEGER PRIMARY KEY for the key.
// Both get the same page memory: SQLite's page cache (cache_size) is set to the engine's budget
// (EngineCacheBudgetKiB) in place of its default 2 MiB.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/env.h"
#include "engine/storage/storage.h"

namespace table_bench {

using namespace engine;

inline constexpr int kRows = 100000;
inline constexpr int kCommits = 1000;

inline std::string TempPath(const char* suffix) {
  return Env::Default()->TempDirectory() + "/table_data_bench_" + std::to_string(::getpid()) +
         suffix;
}

// The page memory the engine may hold: its shared cache of clean pages (one page per 64 KiB of
// free memory, at most kMaxCacheCapacity: 4 MiB) and the dirty pages of a transaction before
// they are written early (the spill threshold: 16 MiB), in KiB of 4096-byte pages.
inline int64_t EngineCacheBudgetKiB() {
  const int64_t pages =
      PageManager::CacheCapacityFor(Env::Default()->AvailablePhysicalMemory()) +
      DiskPageManager::kDefaultSpillThreshold;
  return pages * 4096 / 1024;
}

// "PRAGMA cache_size=-<KiB>": SQLite's page cache of the engine's budget.
inline std::string SqliteCacheBudgetPragma() {
  return "PRAGMA cache_size=-" + std::to_string(EngineCacheBudgetKiB());
}

inline std::vector<int32_t> Shuffled(int n) {
  std::vector<int32_t> keys(static_cast<size_t>(n));
  std::iota(keys.begin(), keys.end(), 0);
  std::mt19937 random(42);
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}

inline std::string Name(int32_t id, int length) {
  char text[64];
  std::snprintf(text, sizeof text, "customer number %08d", static_cast<int>(id));
  std::string s(text);
  s.resize(static_cast<size_t>(length), '.');
  // Names out of key order, so that the NAME index is built from unordered keys.
  std::reverse(s.begin(), s.begin() + 24);
  return s;
}

// ---- our engine ----

enum class Shape { kFive, kThirty };

class EngineTable {
 public:
  // `exclusive`: the file is opened with no sharing (allocations batched until the commit).
  // The Env must outlive the table.
  explicit EngineTable(Shape shape, bool primary_key = true, Env* env = Env::Default(),
                       bool exclusive = false)
      : shape_(shape), path_(TempPath(".abs")), env_(env) {
    {
      DiskDatabaseData creator(path_, env_);
      creator.SetMaxSessionCount(4);
      creator.CreateDatabase();
    }
    db_ = std::make_unique<DiskDatabase>(path_, env_);
    session_ = db_->ConnectSession(false, exclusive);
    FieldDefs fields;
    auto add = [&](const std::string& name, AdvancedFieldType type, int32_t size) {
      FieldDef* def = fields.AddCreated();
      def->SetName(name);
      def->SetFieldDefDataType(type, size);
    };
    add("ID", aftInteger, 0);
    if (shape == Shape::kFive) {
      add("N", aftInteger, 0);
      add("NAME", aftString, 35);
      add("AMOUNT", aftDouble, 0);
      add("DAY", aftDate, 0);
    } else {
      // Names appended, not built as "I" + std::to_string(i): GCC 12 at -O3 misreads that
      // (-Wrestrict).
      auto numbered = [](char prefix, int i) {
        std::string name(1, prefix);
        name += std::to_string(i);
        return name;
      };
      for (int i = 0; i < 9; ++i) add(numbered('I', i), aftInteger, 0);
      for (int i = 0; i < 10; ++i) add(numbered('D', i), aftDouble, 0);
      for (int i = 0; i < 10; ++i) add(numbered('S', i), aftString, 10);
    }
    IndexDefs indexes;
    if (primary_key) {
      IndexDef* pk = indexes.AddCreated();
      pk->SetName("PK_ROWS");
      pk->AssignByNames({"ID"}, {"ASC"}, {"CASE"});
      pk->SetPrimary(true);
      pk->SetUnique(true);
    }
    table_ = db_->FindOrCreateTableData("ROWS");
    cursor_ = std::make_unique<TableCursor>(session_, "ROWS");
    table_->CreateTable(cursor_.get(), fields, ConstraintDefs(), indexes);
    table_->OpenTable(cursor_.get());
  }
  ~EngineTable() {
    table_->CloseTable(cursor_.get());
    db_->DisconnectSession(session_);
    db_.reset();
    env_->DeleteFile(path_);
  }

  void Insert(int32_t id) {
    const FieldDefs& defs = table_->FieldManager()->FieldDefs();
    std::vector<uint8_t>& row = cursor_->EditRecordBuffer();
    row.assign(static_cast<size_t>(table_->FieldManager()->GetMemoryRecordBufferSize()), 0);
    auto at = [&](int field) { return row.data() + defs.GetDef(field)->MemoryOffset(); };
    StoreLE<int32_t>(at(0), id);
    if (shape_ == Shape::kFive) {
      StoreLE<int32_t>(at(1), id * 7 + 3);
      const std::string name = Name(id, 35);
      std::memcpy(at(2), name.data(), name.size());
      const double amount = (id % 1000) / 1000.0;
      std::memcpy(at(3), &amount, sizeof amount);
      StoreLE<int32_t>(at(4), 730000 + id % 3650);
    } else {
      for (int i = 0; i < 9; ++i) StoreLE<int32_t>(at(1 + i), id + i);
      for (int i = 0; i < 10; ++i) {
        const double d = id * 0.5 + i;
        std::memcpy(at(10 + i), &d, sizeof d);
      }
      for (int i = 0; i < 10; ++i) {
        const std::string s = Name(id + i, 10);
        std::memcpy(at(20 + i), s.data(), s.size());
      }
    }
    table_->InsertRecord(cursor_.get());
  }
  void SetInTransaction(bool v) { cursor_->SetInTransaction(v); }
  void Commit(bool flush) { db_->Commit(session_, flush); }
  void AddNameIndex() {
    IndexDef def;
    def.SetName("BY_NAME");
    def.AssignByNames({"NAME"}, {"ASC"}, {"CASE"});
    def.GetIndexColumn(0)->SetMaxIndexedSize(35);
    table_->AddIndex(def, cursor_.get());
  }
  int64_t Count() { return table_->GetRecordCount(session_); }
  TableData* Table() const { return table_; }
  TableCursor* Cursor() const { return cursor_.get(); }
  int32_t Session() const { return session_; }

 private:
  Shape shape_;
  std::string path_;
  Env* env_;
  std::unique_ptr<DiskDatabase> db_;
  int32_t session_ = -1;
  TableData* table_ = nullptr;
  std::unique_ptr<TableCursor> cursor_;
};

// ---- SQLite ----

class SqliteTable {
 public:
  explicit SqliteTable(Shape shape) : shape_(shape), path_(TempPath(".sqlite")) {
    std::remove(path_.c_str());
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec(SqliteCacheBudgetPragma().c_str());
    std::string create = "CREATE TABLE ROWS(ID INTEGER PRIMARY KEY";
    std::string insert = "INSERT INTO ROWS VALUES(?";
    const int columns = shape == Shape::kFive ? 5 : 30;
    if (shape == Shape::kFive) {
      create += ", N INTEGER, NAME VARCHAR(35), AMOUNT DOUBLE, DAY INTEGER)";
    } else {
      for (int i = 0; i < 9; ++i) create += ", I" + std::to_string(i) + " INTEGER";
      for (int i = 0; i < 10; ++i) create += ", D" + std::to_string(i) + " DOUBLE";
      for (int i = 0; i < 10; ++i) create += ", S" + std::to_string(i) + " VARCHAR(10)";
      create += ")";
    }
    for (int i = 1; i < columns; ++i) insert += ", ?";
    insert += ")";
    Exec(create.c_str());
    if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite prepare");
    }
  }
  ~SqliteTable() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    std::remove(path_.c_str());
  }
  sqlite3* Db() const { return db_; }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
  }
  void Insert(int32_t id) {
    sqlite3_reset(insert_);
    sqlite3_bind_int(insert_, 1, id);
    if (shape_ == Shape::kFive) {
      sqlite3_bind_int(insert_, 2, id * 7 + 3);
      const std::string name = Name(id, 35);
      sqlite3_bind_text(insert_, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert_, 4, (id % 1000) / 1000.0);
      sqlite3_bind_int(insert_, 5, 730000 + id % 3650);
    } else {
      for (int i = 0; i < 9; ++i) sqlite3_bind_int(insert_, 2 + i, id + i);
      for (int i = 0; i < 10; ++i) sqlite3_bind_double(insert_, 11 + i, id * 0.5 + i);
      for (int i = 0; i < 10; ++i) {
        const std::string s = Name(id + i, 10);
        sqlite3_bind_text(insert_, 21 + i, s.c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
  }

 private:
  Shape shape_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace table_bench

// Rows through the record and index managers, measured against SQLite in the same program.
//
// One table of five columns (ID int32 primary key, N int32, NAME string of 35 characters, AMOUNT
// double, DAY date) on a real file in the temporary folder, 4096-byte pages. Three workloads,
// each in one session (SQLite: one transaction, synchronous=FULL, prepared statements):
//   Insert   100,000 rows in random key order, then one commit;
//   Lookup   100,000 point lookups by key in another random order, reading the whole row;
//   Scan     every row in key order, counting those with AMOUNT above 0.5.
// Both engines get the same rows and must find the same counts. SQLite keeps the key as its row
// identifier (INTEGER PRIMARY KEY), the date as its day number, and a page cache of as many pages
// as ours may hold: the argument (1000, our cache's bound, and 4000, room for everything) for
// clean pages plus the dirty pages our page manager keeps before writing them early (its spill
// threshold), since SQLite's one cache holds both.
//
// Until the table data exists, this file wires the layers the way it will: the primary index
// reads rows through the record manager (RecordManagerRows), an insert checks the key, stores the
// row, then adds its index entry, and the table's counters are written to its most-updated file
// before the commit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/btree/record_index.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/pager/internal_file.h"
#include "engine/pager/page_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/env.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/btree_record_page_directory.h"
#include "engine/storage/disk_record_manager.h"

namespace {

using namespace engine;

constexpr int kRows = 100000;
constexpr int32_t kSession = 0;
constexpr int32_t kTableID = 1;
constexpr int kNameLength = 35;

enum Column { kID = 0, kN = 1, kName = 2, kAmount = 3, kDay = 4 };

// The rows both engines store, generated once: keys in random insert order, a second random order
// for the lookups, and the number of rows whose AMOUNT is above 0.5.
struct Rows {
  std::vector<int32_t> insert_order;
  std::vector<int32_t> lookup_order;
  std::vector<double> amount;  // by key
  int64_t above_half = 0;

  Rows() : insert_order(kRows), lookup_order(kRows), amount(kRows) {
    std::iota(insert_order.begin(), insert_order.end(), 0);
    std::iota(lookup_order.begin(), lookup_order.end(), 0);
    std::mt19937 random(42);
    std::shuffle(insert_order.begin(), insert_order.end(), random);
    std::shuffle(lookup_order.begin(), lookup_order.end(), random);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double& a : amount) {
      a = unit(random);
      if (a > 0.5) ++above_half;
    }
  }
  static int32_t N(int32_t id) { return id * 7 + 3; }
  static int32_t Day(int32_t id) { return 730000 + id % 3650; }
  // 35 characters, different for every key.
  static std::string Name(int32_t id) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", static_cast<int>(id));
    std::string text = "customer number ";
    text += number;
    text.resize(kNameLength, '.');
    return text;
  }
};

const Rows& TheRows() {
  static const Rows rows;
  return rows;
}

std::string TempPath(const char* suffix) {
  return Env::Default()->TempDirectory() + "/records_bench_" + std::to_string(::getpid()) + suffix;
}

// ---- our engine ----

// Walks every row in physical order (the record manager's own walk), calling visit(record_id)
// with the row in `row`.
template <typename Visit>
void WalkPhysical(DiskRecordManager* records, int32_t session_id, uint8_t* row, Visit visit) {
  NavigationInfo info;
  info.first_position = true;
  info.get_record_mode = grmNext;
  info.record_buffer = row;
  for (;;) {
    records->GetRecordBuffer(session_id, &info);
    if (info.get_record_result != grrOK) return;
    visit(info.record_id);
  }
}

// The primary index reads rows by identifier through the record manager.
class RecordManagerRows final : public IndexRecordSource, public IndexTableRows {
 public:
  RecordManagerRows(DiskRecordManager* records, int32_t memory_record_size)
      : records_(records), memory_record_size_(memory_record_size) {}

  bool ReadRecordForIndex(int32_t session_id, const PageItemID& record_id,
                          std::vector<uint8_t>* record_buffer) override {
    record_buffer->resize(static_cast<size_t>(memory_record_size_));
    NavigationInfo info;
    info.get_record_mode = grmCurrent;
    info.record_id = record_id;
    info.record_buffer = record_buffer->data();
    records_->GetRecordBuffer(session_id, &info);
    return info.get_record_result == grrOK;
  }

  void ForEachRow(int32_t session_id,
                  const std::function<void(const PageItemID& record_id,
                                           const uint8_t* record_buffer)>& visit) override {
    std::vector<uint8_t> row(static_cast<size_t>(memory_record_size_));
    WalkPhysical(records_, session_id, row.data(),
                 [&](const PageItemID& record_id) { visit(record_id, row.data()); });
  }

 private:
  DiskRecordManager* records_;
  int32_t memory_record_size_;
};

class EngineTable {
 public:
  explicit EngineTable(int32_t cache_pages) : path_(TempPath(".abs")) {
    pm_ = std::make_unique<DiskPageManager>(Env::Default());
    pm_->CreateAndOpenDatabase(path_, Password{}, 8, 4096);
    pm_->SetCacheCapacity(cache_pages);
    FieldDefs& defs = fields_.FieldDefs();
    AddField(defs, "ID", aftInteger, 0);
    AddField(defs, "N", aftInteger, 0);
    AddField(defs, "NAME", aftString, kNameLength);
    AddField(defs, "AMOUNT", aftDouble, 0);
    AddField(defs, "DAY", aftDate, 0);
    fields_.RecalcFieldOffsets();
    fields_.InitLastAutoIncValues();
    most_updated_ = std::make_unique<InternalDBTransactedAccessFile>(pm_.get(), ptTableMostUpdated);
    records_ =
        std::make_unique<DiskRecordManager>(pm_.get(), kTableID, most_updated_.get(), &fields_,
                                            std::make_unique<BTreeRecordPageDirectory>(pm_.get()));
    records_->Init(fields_.GetMemoryRecordBufferSize(), fields_.GetDiskRecordBufferSize());
    rows_ =
        std::make_unique<RecordManagerRows>(records_.get(), fields_.GetMemoryRecordBufferSize());
    most_updated_->CreateFile(kSession);
    records_->WriteMostUpdatedFile(kSession);
    records_->CreateRecordPageIndex(kSession);

    IndexDef* primary = indexes_.AddCreated();
    primary->SetName("PK_ROWS");
    primary->SetObjectID(1);
    primary->SetPrimary(true);
    primary->SetUnique(true);
    primary->SetColumnCount(1);
    primary->GetIndexColumn(0)->SetFieldName("ID");
    index_ = std::make_unique<BTreeRecordIndex>(pm_.get(), rows_.get());
    index_->CreateIndex(kSession, primary, &fields_.FieldDefs(), rows_.get());
    pm_->ApplyChanges(kSession);
  }
  ~EngineTable() {
    index_.reset();
    records_.reset();
    most_updated_.reset();
    pm_->CloseDatabase();
    pm_.reset();
    Env::Default()->DeleteFile(path_);
  }

  std::string Path() const { return path_; }

  std::vector<uint8_t> NewRow() const {
    std::vector<uint8_t> row(static_cast<size_t>(fields_.GetMemoryRecordBufferSize()), 0);
    for (int i = 0; i < fields_.FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
    return row;
  }
  uint8_t* At(std::vector<uint8_t>& row, Column column) const {
    return row.data() + fields_.FieldDefs().GetDef(column)->MemoryOffset();
  }
  const uint8_t* At(const std::vector<uint8_t>& row, Column column) const {
    return row.data() + fields_.FieldDefs().GetDef(column)->MemoryOffset();
  }
  void FillRow(std::vector<uint8_t>& row, int32_t id, double amount) const {
    StoreLE<int32_t>(At(row, kID), id);
    StoreLE<int32_t>(At(row, kN), Rows::N(id));
    const std::string name = Rows::Name(id);
    std::memcpy(At(row, kName), name.data(), name.size());
    At(row, kName)[name.size()] = 0;
    StoreLE<double>(At(row, kAmount), amount);
    StoreLE<int32_t>(At(row, kDay), Rows::Day(id));
    for (int i = 0; i < fields_.FieldCount(); ++i) SetRecordFieldNull(row.data(), i, false);
  }

  // Whether the row's AMOUNT is set and above 0.5 (what the scans count).
  bool AmountAboveHalf(const std::vector<uint8_t>& row) const {
    return !IsRecordFieldNull(row.data(), kAmount) && LoadLE<double>(At(row, kAmount)) > 0.5;
  }

  // A row insert as the table data runs it: the key check, the row, then its index entry.
  void Insert(std::vector<uint8_t>& row) {
    fields_.ApplyAutoincsToRecordBuffer(nullptr, row.data());
    if (!index_->CanInsertRecord(kSession, row.data())) throw std::runtime_error("key violation");
    PageItemID id;
    if (!records_->AddRecord(kSession, row.data(), &id)) throw std::runtime_error("add failed");
    index_->InsertRecord(kSession, id, row.data());
  }
  void Commit() {
    records_->WriteMostUpdatedFile(kSession);
    pm_->ApplyChanges(kSession);
  }

  void InsertAll(const Rows& data) {
    std::vector<uint8_t> row = NewRow();
    for (int32_t id : data.insert_order) {
      FillRow(row, id, data.amount[static_cast<size_t>(id)]);
      Insert(row);
    }
    Commit();
  }

  // Point lookups: the first index entry equal to the key, then its row.
  int64_t LookupAll(const Rows& data) {
    ScanSearchCondition key;
    key.condition = scEqual;
    key.key_field_count = 1;
    key.index_id = 1;
    key.key_record_buffer = NewRow();
    SetRecordFieldNull(key.key_record_buffer.data(), kID, false);
    std::vector<uint8_t> row = NewRow();
    KeyPath path;
    int64_t checked = 0;
    for (int32_t id : data.lookup_order) {
      StoreLE<int32_t>(At(key.key_record_buffer, kID), id);
      if (!index_->FindByCondition(kSession, true, key, &path)) continue;
      NavigationInfo info;
      info.get_record_mode = grmCurrent;
      info.record_id = index_->GetRecordIDByIndexPosition(kSession, path);
      info.record_buffer = row.data();
      records_->GetRecordBuffer(kSession, &info);
      if (info.get_record_result == grrOK && LoadLE<int32_t>(At(row, kID)) == id &&
          LoadLE<int32_t>(At(row, kN)) == Rows::N(id)) {
        ++checked;
      }
    }
    return checked;
  }

  // For comparison only: every row in physical order (the record manager's own walk).
  int64_t ScanPhysical(int64_t* above_half) {
    std::vector<uint8_t> row = NewRow();
    int64_t seen = 0, above = 0;
    WalkPhysical(records_.get(), kSession, row.data(), [&](const PageItemID&) {
      ++seen;
      if (AmountAboveHalf(row)) ++above;
    });
    *above_half = above;
    return seen;
  }

  // Every row in key order; returns the rows seen and the count with AMOUNT above 0.5.
  int64_t ScanAll(int64_t* above_half) {
    std::vector<uint8_t> row = NewRow();
    IndexNavigation navigation;
    navigation.get_record_mode = grmNext;
    navigation.first_position = true;
    navigation.record_buffer = &row;
    IndexPositionCache cache;
    int64_t seen = 0, above = 0;
    int32_t previous = -1;
    while (index_->GetRecordBuffer(kSession, &navigation, records_->TableState(), &cache) ==
           grrOK) {
      const int32_t id = LoadLE<int32_t>(At(row, kID));
      if (id <= previous) return -1;  // out of key order
      previous = id;
      ++seen;
      if (AmountAboveHalf(row)) ++above;
    }
    *above_half = above;
    return seen;
  }

 private:
  static void AddField(FieldDefs& defs, const std::string& name, AdvancedFieldType type,
                       int32_t size) {
    FieldDef* def = defs.AddCreated();
    def->SetName(name);
    def->SetFieldDefDataType(type, size);
    def->SetObjectID(defs.Count());
  }

  std::string path_;
  std::unique_ptr<DiskPageManager> pm_;
  BaseFieldManager fields_;
  IndexDefs indexes_;
  std::unique_ptr<InternalDBTransactedAccessFile> most_updated_;
  std::unique_ptr<DiskRecordManager> records_;
  std::unique_ptr<RecordManagerRows> rows_;
  std::unique_ptr<BTreeRecordIndex> index_;
};

// ---- SQLite ----

class SqliteTable {
 public:
  explicit SqliteTable(int32_t cache_pages) : path_(TempPath(".sqlite")) {
    Env::Default()->DeleteFile(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA synchronous=FULL");
    Exec(("PRAGMA cache_size=" +
          std::to_string(cache_pages + DiskPageManager::kDefaultSpillThreshold))
             .c_str());
    Exec(
        "CREATE TABLE rows(id INTEGER PRIMARY KEY, n INTEGER, name TEXT, amount REAL, "
        "day INTEGER)");
    insert_ = Prepare("INSERT INTO rows VALUES(?1, ?2, ?3, ?4, ?5)");
    lookup_ = Prepare("SELECT id, n, name, amount, day FROM rows WHERE id = ?1");
    scan_ = Prepare("SELECT id, n, name, amount, day FROM rows ORDER BY id");
  }
  ~SqliteTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(lookup_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
    Env::Default()->DeleteFile(path_);
    Env::Default()->DeleteFile(path_ + "-journal");
  }

  std::string Path() const { return path_; }

  void InsertAll(const Rows& data) {
    Exec("BEGIN");
    for (int32_t id : data.insert_order) {
      const std::string name = Rows::Name(id);
      sqlite3_bind_int(insert_, 1, id);
      sqlite3_bind_int(insert_, 2, Rows::N(id));
      sqlite3_bind_text(insert_, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_double(insert_, 4, data.amount[static_cast<size_t>(id)]);
      sqlite3_bind_int(insert_, 5, Rows::Day(id));
      if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
    }
    Exec("COMMIT");
  }

  int64_t LookupAll(const Rows& data) {
    Exec("BEGIN");
    int64_t checked = 0;
    char name[kNameLength + 1];
    for (int32_t id : data.lookup_order) {
      sqlite3_bind_int(lookup_, 1, id);
      if (sqlite3_step(lookup_) == SQLITE_ROW) {
        // The whole row, as the record manager hands it over.
        CopyName(lookup_, name);
        benchmark::DoNotOptimize(sqlite3_column_double(lookup_, 3));
        benchmark::DoNotOptimize(sqlite3_column_int(lookup_, 4));
        if (sqlite3_column_int(lookup_, 0) == id && sqlite3_column_int(lookup_, 1) == Rows::N(id)) {
          ++checked;
        }
      }
      sqlite3_reset(lookup_);
    }
    Exec("COMMIT");
    return checked;
  }

  int64_t ScanAll(int64_t* above_half) {
    Exec("BEGIN");
    int64_t seen = 0, above = 0;
    int32_t previous = -1;
    char name[kNameLength + 1];
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      const int32_t id = sqlite3_column_int(scan_, 0);
      if (id <= previous) seen = -1 - kRows;  // out of key order
      previous = id;
      benchmark::DoNotOptimize(sqlite3_column_int(scan_, 1));
      CopyName(scan_, name);
      benchmark::DoNotOptimize(sqlite3_column_int(scan_, 4));
      ++seen;
      if (sqlite3_column_type(scan_, 3) != SQLITE_NULL && sqlite3_column_double(scan_, 3) > 0.5) {
        ++above;
      }
    }
    sqlite3_reset(scan_);
    Exec("COMMIT");
    *above_half = above;
    return seen;
  }

 private:
  // Copies the NAME column (2) of the current row into `name`, as the record manager hands the
  // row over.
  static void CopyName(sqlite3_stmt* statement, char (&name)[kNameLength + 1]) {
    const auto* text = sqlite3_column_text(statement, 2);
    const int length = std::min(sqlite3_column_bytes(statement, 2), kNameLength);
    if (text != nullptr) std::memcpy(name, text, static_cast<size_t>(length));
    name[length] = 0;
    benchmark::DoNotOptimize(name);
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "sqlite error";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return statement;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// ---- the workloads, one template for both engines ----

// The benchmark's argument: the page cache of both engines, in pages. kMaxCacheCapacity (1000)
// is what our cache takes on any machine with 64 MB free; 4000 holds the whole table and index.
int32_t CachePages(const benchmark::State& state) { return static_cast<int32_t>(state.range(0)); }

template <typename Table>
void BM_Insert(benchmark::State& state) {
  const Rows& data = TheRows();
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<Table>(CachePages(state));
    state.ResumeTiming();
    table->InsertAll(data);
    state.PauseTiming();
    int64_t above = 0;
    if (table->ScanAll(&above) != kRows) state.SkipWithError("rows lost");
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

template <typename Table>
void BM_Lookup(benchmark::State& state) {
  const Rows& data = TheRows();
  Table table(CachePages(state));
  table.InsertAll(data);
  for (auto _ : state) {
    if (table.LookupAll(data) != kRows) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

template <typename Table>
void BM_Scan(benchmark::State& state) {
  const Rows& data = TheRows();
  Table table(CachePages(state));
  table.InsertAll(data);
  for (auto _ : state) {
    int64_t above = 0;
    if (table.ScanAll(&above) != kRows) state.SkipWithError("the scan missed rows");
    if (above != data.above_half) state.SkipWithError("wrong count of AMOUNT > 0.5");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["file_pages"] =
      static_cast<double>(std::filesystem::file_size(table.Path()) / 4096);
}

// Not one of the compared workloads: the same count over the rows in physical order, which shows
// what the key-order scan pays for visiting the record pages in key order rather than page order.
void BM_ScanPhysicalOrder(benchmark::State& state) {
  const Rows& data = TheRows();
  EngineTable table(CachePages(state));
  table.InsertAll(data);
  for (auto _ : state) {
    int64_t above = 0;
    if (table.ScanPhysical(&above) != kRows) state.SkipWithError("the scan missed rows");
    if (above != data.above_half) state.SkipWithError("wrong count of AMOUNT > 0.5");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CacheSizes(benchmark::internal::Benchmark* run) {
  run->Arg(kMaxCacheCapacity)->Arg(4000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Insert, EngineTable)->Apply(CacheSizes);
BENCHMARK_TEMPLATE(BM_Insert, SqliteTable)->Apply(CacheSizes);
BENCHMARK_TEMPLATE(BM_Lookup, EngineTable)->Apply(CacheSizes);
BENCHMARK_TEMPLATE(BM_Lookup, SqliteTable)->Apply(CacheSizes);
BENCHMARK_TEMPLATE(BM_Scan, EngineTable)->Apply(CacheSizes);
BENCHMARK_TEMPLATE(BM_Scan, SqliteTable)->Apply(CacheSizes);
BENCHMARK(BM_ScanPhysicalOrder)->Apply(CacheSizes);

}  // namespace

// Durable commits through the disk page manager (rollback journal, fdatasync of journal and
// database) against SQLite doing the equivalent with synchronous=FULL and journal_mode=DELETE,
// in the same program on the same folder:
//   - 1,000 commits of one changed page each (SQLite: 1,000 autocommit UPDATEs of one row that
//     fills a page);
//   - 100,000 new pages in one commit, with and without syncing (SQLite: 100,000 rows of one
//     page each in one transaction, synchronous FULL or OFF);
//   - 100,000 page allocations and one durable commit, against pwrite of the same bytes and one
//     fdatasync (the floor), written as the engine writes them: runs of
//     DiskPageManager::kMaxPagesPerWrite adjacent pages (1 MiB) in one pwrite each;
//   - through the table-data layer (table_data_fixture.h): W1, 100,000 five-column rows in one
//     commit, and W2, 1,000 single-row commits, on a file open shared (exclusive:0) or with no
//     sharing (exclusive:1, allocations batched until the commit); SQLite with synchronous=FULL
//     and the rollback journal.
// The engine's runs also report `journal_share`: the part of the time spent on the journal file
// (its creation, writes, syncs, folder sync and deletion), measured by a timing Env.
// Files go to $TMPDIR (default /tmp); the figures depend on that file system's sync cost.
// SQLite's page cache is set to the engine's page memory (table_data_fixture.h), not its default
// 2 MiB; setup (creating and filling the file) is outside the timed part on both sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/env.h"
#include "table_data_fixture.h"

namespace {

constexpr uint16_t kPageSize = 4096;
constexpr int kOnePageCommits = 1000;
constexpr int kBulkPages = 100000;

std::string TempPath(const char* name) {
  const char* t = getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/" + name + std::to_string(getpid());
}

void RemoveFiles(const std::string& path) {
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
}

// Forwards to the POSIX Env and adds up the time spent on files whose name ends in "-journal".
class JournalTimingEnv final : public engine::EnvWrapper {
 public:
  JournalTimingEnv() : EnvWrapper(engine::Env::Default()) {}
  double JournalSeconds() const { return journal_ns_ * 1e-9; }
  void Reset() { journal_ns_ = 0; }

  template <typename F>
  int Timed(const std::string& name, F f) {
    if (!IsJournal(name)) return f();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = f();
    journal_ns_ +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return rc;
  }

  int OpenFile(const std::string& name, engine::FileAccess access, engine::FileShare share,
               bool create, std::unique_ptr<engine::File>* result) override {
    std::unique_ptr<engine::File> base;
    const int rc =
        Timed(name, [&] { return EnvWrapper::OpenFile(name, access, share, create, &base); });
    if (rc == 0) *result = std::make_unique<TimedFile>(this, name, std::move(base));
    return rc;
  }
  int DeleteFile(const std::string& name) override {
    return Timed(name, [&] { return EnvWrapper::DeleteFile(name); });
  }
  int SyncDirectoryOf(const std::string& name) override {
    return Timed(name, [&] { return EnvWrapper::SyncDirectoryOf(name); });
  }

 private:
  static bool IsJournal(const std::string& name) {
    return name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0;
  }

  class TimedFile final : public engine::File {
   public:
    TimedFile(JournalTimingEnv* env, std::string name, std::unique_ptr<engine::File> base)
        : env_(env), name_(std::move(name)), base_(std::move(base)) {}
    int Read(uint64_t o, void* b, size_t n, size_t* got) override {
      return env_->Timed(name_, [&] { return base_->Read(o, b, n, got); });
    }
    int Write(uint64_t o, const void* b, size_t n) override {
      return env_->Timed(name_, [&] { return base_->Write(o, b, n); });
    }
    int GetSize(uint64_t* size) override { return base_->GetSize(size); }
    int SetSize(uint64_t size) override { return base_->SetSize(size); }
    int Sync() override {
      return env_->Timed(name_, [&] { return base_->Sync(); });
    }
    int Lock(uint64_t o, uint64_t n) override { return base_->Lock(o, n); }
    int Unlock(uint64_t o, uint64_t n) override { return base_->Unlock(o, n); }
    int Close() override {
      return env_->Timed(name_, [&] { return base_->Close(); });
    }

   private:
    JournalTimingEnv* env_;
    std::string name_;
    std::unique_ptr<engine::File> base_;
  };

  double journal_ns_ = 0;
};

// A database of `pages` filled pages, open exclusively (single user), as created.
std::vector<int32_t> FillDatabase(engine::DiskPageManager* pm, const std::string& path, int pages) {
  pm->CreateAndOpenDatabase(path, {}, 8, kPageSize);
  std::vector<int32_t> numbers;
  for (int i = 0; i < pages; ++i) {
    engine::PinnedPage p = pm->AddPage(0, engine::ptTableRecord);
    std::memset(p->GetPageData(), i & 0xFF, p->GetPageDataSize());
    numbers.push_back(p->PageNo());
  }
  pm->ApplyChanges(0);
  return numbers;
}

// ---- 1,000 commits of one changed page ----

void BM_EngineOnePageCommits(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string path = TempPath("commit_bench_small");
  JournalTimingEnv env;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveFiles(path);
    auto pm = std::make_unique<engine::DiskPageManager>(&env);
    pm->SetSynchronousWrites(sync);
    const std::vector<int32_t> pages = FillDatabase(pm.get(), path, 200);
    env.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (int i = 0; i < kOnePageCommits; ++i) {
      engine::PinnedPage p = pm->GetPage(0, pages[i % pages.size()], false, engine::ptTableRecord);
      std::memset(p->GetPageData(), i & 0xFF, 100);
      p->SetIsDirty(true);
      p.Reset();
      pm->ApplyChanges(0);
    }
    state.PauseTiming();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pm.reset();
    state.ResumeTiming();
  }
  RemoveFiles(path);
  state.counters["journal_share"] = env.JournalSeconds() * state.iterations() / total;
  state.SetItemsProcessed(state.iterations() * kOnePageCommits);
}
BENCHMARK(BM_EngineOnePageCommits)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

class Sqlite {
 public:
  Sqlite(const std::string& path, bool sync) : path_(path) {
    RemoveFiles(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    Exec(table_bench::SqliteCacheBudgetPragma().c_str());
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  }
  ~Sqlite() {
    sqlite3_close(db_);
    RemoveFiles(path_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return s;
  }
  // Inserts `rows` rows of `bytes` bytes (about one page each) in one transaction.
  void InsertRows(int first, int rows, int bytes) {
    std::vector<uint8_t> value(static_cast<size_t>(bytes));
    sqlite3_stmt* insert = Prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    Exec("BEGIN");
    for (int i = 0; i < rows; ++i) {
      std::memset(value.data(), i & 0xFF, value.size());
      sqlite3_bind_int(insert, 1, first + i);
      sqlite3_bind_blob(insert, 2, value.data(), bytes, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  sqlite3* db() { return db_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A row of this many bytes takes one 4096-byte SQLite page of its own (no overflow page).
constexpr int kSqliteRowBytes = 4000;

void BM_SqliteOnePageCommits(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string path = TempPath("commit_bench_sqlite_small");
  std::vector<uint8_t> value(kSqliteRowBytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Sqlite>(path, sync);
    db->InsertRows(0, 200, kSqliteRowBytes);
    sqlite3_stmt* update = db->Prepare("UPDATE t SET v = ? WHERE id = ?");
    state.ResumeTiming();
    for (int i = 0; i < kOnePageCommits; ++i) {
      std::memset(value.data(), i & 0xFF, 100);
      sqlite3_bind_blob(update, 1, value.data(), kSqliteRowBytes, SQLITE_STATIC);
      sqlite3_bind_int(update, 2, i % 200);
      if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update");
      sqlite3_reset(update);
    }
    state.PauseTiming();
    sqlite3_finalize(update);
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOnePageCommits);
}
BENCHMARK(BM_SqliteOnePageCommits)->ArgName("sync")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- 100,000 new pages in one commit ----

void BM_EngineNewPagesOneCommit(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string path = TempPath("commit_bench_bulk");
  JournalTimingEnv env;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveFiles(path);
    auto pm = std::make_unique<engine::DiskPageManager>(&env);
    pm->SetSynchronousWrites(sync);
    FillDatabase(pm.get(), path, 10);
    env.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (int i = 0; i < kBulkPages; ++i) {
      engine::PinnedPage p = pm->AddPage(0, engine::ptTableRecord);
      std::memset(p->GetPageData(), i & 0xFF, p->GetPageDataSize());
    }
    pm->ApplyChanges(0);
    state.PauseTiming();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pm.reset();
    state.ResumeTiming();
  }
  RemoveFiles(path);
  state.counters["journal_share"] = env.JournalSeconds() * state.iterations() / total;
  state.SetItemsProcessed(state.iterations() * kBulkPages);
  state.SetBytesProcessed(state.iterations() * kBulkPages * static_cast<int64_t>(kPageSize));
}
BENCHMARK(BM_EngineNewPagesOneCommit)
    ->ArgName("sync")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SqliteNewPagesOneCommit(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::string path = TempPath("commit_bench_sqlite_bulk");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Sqlite>(path, sync);
    db->InsertRows(0, 10, kSqliteRowBytes);
    state.ResumeTiming();
    db->InsertRows(10, kBulkPages, kSqliteRowBytes);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBulkPages);
  state.SetBytesProcessed(state.iterations() * kBulkPages * static_cast<int64_t>(kPageSize));
}
BENCHMARK(BM_SqliteNewPagesOneCommit)
    ->ArgName("sync")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- the floor: the same bytes with pwrite and one fdatasync ----

// The pages are filled into one run buffer and written a run at a time, as the engine's
// write-back does (it copies each page into its write buffer before the transfer).
void BM_PwritePagesAndSync(benchmark::State& state) {
  const std::string path = TempPath("commit_bench_raw");
  constexpr int kRunPages = engine::DiskPageManager::kMaxPagesPerWrite;
  std::vector<uint8_t> run(static_cast<size_t>(kRunPages) * kPageSize);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    state.ResumeTiming();
    for (int first = 0; first < kBulkPages; first += kRunPages) {
      const int pages = std::min(kRunPages, kBulkPages - first);
      for (int k = 0; k < pages; ++k) {
        std::memset(run.data() + static_cast<size_t>(k) * kPageSize + 40, (first + k) & 0xFF,
                    kPageSize - 40);
      }
      const size_t bytes = static_cast<size_t>(pages) * kPageSize;
      if (pwrite(fd, run.data(), bytes, 380 + static_cast<off_t>(first) * kPageSize) !=
          static_cast<ssize_t>(bytes)) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    if (fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
    state.PauseTiming();
    close(fd);
    state.ResumeTiming();
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kBulkPages);
  state.SetBytesProcessed(state.iterations() * kBulkPages * static_cast<int64_t>(kPageSize));
}
BENCHMARK(BM_PwritePagesAndSync)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- W1 and W2 through the table-data layer ----

// Times `work` on a new five-column table (opened exclusively when the argument is 1) given
// `row_count` shuffled keys, checks the rows arrived and reports the journal's share of the time.
template <typename Work>
void TimeEngineRows(benchmark::State& state, int32_t row_count, Work work) {
  const std::vector<int32_t> keys = table_bench::Shuffled(row_count);
  JournalTimingEnv env;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    table_bench::EngineTable t(table_bench::Shape::kFive, true, &env, state.range(0) != 0);
    t.SetInTransaction(true);
    env.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    work(t, keys);
    state.PauseTiming();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t.Count() != row_count) state.SkipWithError("row count");
    state.ResumeTiming();
  }
  state.counters["journal_share"] = env.JournalSeconds() * state.iterations() / total;
  state.SetItemsProcessed(state.iterations() * row_count);
}

void BM_EngineW1RowsOneCommit(benchmark::State& state) {
  TimeEngineRows(state, table_bench::kRows,
                 [](table_bench::EngineTable& t, const std::vector<int32_t>& keys) {
                   for (int32_t id : keys) t.Insert(id);
                   t.Commit(true);
                 });
}
BENCHMARK(BM_EngineW1RowsOneCommit)
    ->ArgName("exclusive")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SqliteW1RowsOneCommit(benchmark::State& state) {
  const std::vector<int32_t> keys = table_bench::Shuffled(table_bench::kRows);
  for (auto _ : state) {
    state.PauseTiming();
    table_bench::SqliteTable t(table_bench::Shape::kFive);
    state.ResumeTiming();
    t.Exec("BEGIN");
    for (int32_t id : keys) t.Insert(id);
    t.Exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * table_bench::kRows);
}
BENCHMARK(BM_SqliteW1RowsOneCommit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineW2SingleRowCommits(benchmark::State& state) {
  TimeEngineRows(state, table_bench::kCommits,
                 [](table_bench::EngineTable& t, const std::vector<int32_t>& keys) {
                   for (int32_t id : keys) {
                     t.Insert(id);
                     t.Commit(true);
                   }
                 });
}
BENCHMARK(BM_EngineW2SingleRowCommits)
    ->ArgName("exclusive")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SqliteW2SingleRowCommits(benchmark::State& state) {
  const std::vector<int32_t> keys = table_bench::Shuffled(table_bench::kCommits);
  for (auto _ : state) {
    state.PauseTiming();
    table_bench::SqliteTable t(table_bench::Shape::kFive);
    state.ResumeTiming();
    for (int32_t id : keys) t.Insert(id);
  }
  state.SetItemsProcessed(state.iterations() * table_bench::kCommits);
}
BENCHMARK(BM_SqliteW2SingleRowCommits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

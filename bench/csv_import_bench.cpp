// CSV import and export with dbtool beside the sqlite3 shell's `.import --csv`, each a program of
// its own run on the same file in the same run, timed from start to exit (wall time).
//
// Files: 100,000 rows of the five-column shape (int32 key, int32, 35-character string, double,
// date) and of a thirty-column shape (int32 key, nine int32, ten doubles, ten 10-character
// strings). SQLite imports into a table created beforehand with INTEGER PRIMARY KEY for the key,
// the rollback journal and synchronous=FULL (the shell's defaults); dbtool creates its table
// with a primary key and commits durably. The "Unsynced" rows run both without syncing
// (--no-sync, synchronous=OFF). Export rows report rows/s of `dbtool export` to a file.
// Fair terms: the sqlite3 shell's page cache is set to the engine's page memory (its shared
// cache bound plus the dirty pages a transaction keeps before writing them early) in place of its
// default 2 MiB; creating the empty database and its table is outside the timed part on both
// sides. Files go to a folder of their own under $TMPDIR (default /tmp), removed at exit.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/env.h"

namespace {

constexpr int kRows = 100000;

// The folder of this run's files (CSV files, databases), removed with everything in it when the
// program ends.
class RunFolder {
 public:
  RunFolder() {
    const char* t = std::getenv("TMPDIR");
    path_ = std::filesystem::path(t && *t ? t : "/tmp") /
            ("csv_import_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~RunFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) {
      std::fprintf(stderr, "csv_import_bench: cannot remove %s: %s\n", path_.c_str(),
                   error.message().c_str());
    }
  }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string TempDir() {
  static const RunFolder folder;
  return folder.Path();
}

// The engine's page memory in KiB of 4096-byte pages, as SQLite's cache_size takes it (negative).
int64_t EngineCacheBudgetKiB() {
  const int64_t pages = engine::PageManager::CacheCapacityFor(
                            engine::Env::Default()->AvailablePhysicalMemory()) +
                        engine::DiskPageManager::kDefaultSpillThreshold;
  return pages * 4096 / 1024;
}

void Run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

std::string Name(int id, int length) {
  char text[64];
  std::snprintf(text, sizeof text, "customer number %08d", id);
  std::string s(text);
  s.resize(static_cast<size_t>(length), '.');
  return s;
}

enum Shape { kFive = 0, kThirty = 1 };

// The CSV file of a shape (made once) and the column lists of both programs.
struct Workload {
  std::string csv;
  std::string engine_columns;
  std::string sqlite_create;
};

const Workload& Get(Shape shape) {
  static Workload workloads[2];
  Workload& w = workloads[shape];
  if (!w.csv.empty()) return w;
  w.csv = TempDir() + (shape == kFive ? "/five.csv" : "/thirty.csv");
  std::ofstream out(w.csv, std::ios::binary);
  if (shape == kFive) {
    w.engine_columns = "ID INTEGER, N INTEGER, NAME VARCHAR(35), AMOUNT DOUBLE, DAY DATE";
    w.sqlite_create =
        "CREATE TABLE ROWS(ID INTEGER PRIMARY KEY, N INTEGER, NAME VARCHAR(35), AMOUNT DOUBLE, "
        "DAY DATE);";
    out << "ID,N,NAME,AMOUNT,DAY\n";
    char line[256];
    for (int i = 0; i < kRows; ++i) {
      std::snprintf(line, sizeof line, "%d,%d,%s,%g,%04d-%02d-%02d\n", i, i * 7 + 3,
                    Name(i, 35).c_str(), (i % 1000) / 1000.0, 1990 + i % 30, 1 + i % 12,
                    1 + i % 28);
      out << line;
    }
  } else {
    std::string header = "ID", columns = "ID INTEGER",
                create = "CREATE TABLE ROWS(ID INTEGER PRIMARY KEY";
    for (int c = 0; c < 9; ++c) {
      header += ",I" + std::to_string(c);
      columns += ", I" + std::to_string(c) + " INTEGER";
      create += ", I" + std::to_string(c) + " INTEGER";
    }
    for (int c = 0; c < 10; ++c) {
      header += ",D" + std::to_string(c);
      columns += ", D" + std::to_string(c) + " DOUBLE";
      create += ", D" + std::to_string(c) + " DOUBLE";
    }
    for (int c = 0; c < 10; ++c) {
      header += ",S" + std::to_string(c);
      columns += ", S" + std::to_string(c) + " VARCHAR(10)";
      create += ", S" + std::to_string(c) + " VARCHAR(10)";
    }
    w.engine_columns = columns;
    w.sqlite_create = create + ");";
    out << header << "\n";
    std::string row;
    for (int i = 0; i < kRows; ++i) {
      row = std::to_string(i);
      // Appended piece by piece: GCC 12 at -O3 misreads "," + std::string (-Wrestrict).
      for (int c = 0; c < 9; ++c) {
        row += ',';
        row += std::to_string(i + c);
      }
      char number[32];
      for (int c = 0; c < 10; ++c) {
        std::snprintf(number, sizeof number, ",%g", i * 0.5 + c);
        row += number;
      }
      for (int c = 0; c < 10; ++c) {
        row += ',';
        row += Name(i + c, 10);
      }
      out << row << "\n";
    }
  }
  return w;
}

void EngineImport(benchmark::State& state, Shape shape, bool sync) {
  const Workload& w = Get(shape);
  const std::string db = TempDir() + "/engine.abs";
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(db.c_str());
    Run(std::string("'") + DBTOOL_BUILD_PATH + "' create '" + db + "' > /dev/null");
    state.ResumeTiming();
    Run(std::string("'") + DBTOOL_BUILD_PATH + "' import '" + db + "' ROWS '" + w.csv +
        "' --columns '" + w.engine_columns + "' --primary-key ID" + (sync ? "" : " --no-sync") +
        " > /dev/null");
  }
  state.counters["rows/s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void SqliteImport(benchmark::State& state, Shape shape, bool sync) {
  const Workload& w = Get(shape);
  const std::string db = TempDir() + "/peer.sqlite";
  const std::string script = TempDir() + "/import.sql";
  {
    std::ofstream out(script);
    out << "PRAGMA cache_size=-" << EngineCacheBudgetKiB() << ";\n";
    if (!sync) out << "PRAGMA synchronous=OFF;\n";
    out << ".import --csv --skip 1 '" << w.csv << "' ROWS\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(db.c_str());
    Run("sqlite3 '" + db + "' '" + w.sqlite_create + "'");
    state.ResumeTiming();
    Run("sqlite3 '" + db + "' < '" + script + "'");
  }
  state.counters["rows/s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void EngineExport(benchmark::State& state, Shape shape) {
  const Workload& w = Get(shape);
  const std::string db = TempDir() + "/export.abs";
  std::remove(db.c_str());
  Run(std::string("'") + DBTOOL_BUILD_PATH + "' create '" + db + "' > /dev/null");
  Run(std::string("'") + DBTOOL_BUILD_PATH + "' import '" + db + "' ROWS '" + w.csv +
      "' --columns '" + w.engine_columns + "' --primary-key ID --no-sync > /dev/null");
  for (auto _ : state) {
    Run(std::string("'") + DBTOOL_BUILD_PATH + "' export '" + db + "' ROWS --output '" + TempDir() +
        "/exported.csv' > /dev/null");
  }
  state.counters["rows/s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ImportFive_Engine(benchmark::State& s) { EngineImport(s, kFive, true); }
void BM_ImportFive_Sqlite(benchmark::State& s) { SqliteImport(s, kFive, true); }
void BM_ImportThirty_Engine(benchmark::State& s) { EngineImport(s, kThirty, true); }
void BM_ImportThirty_Sqlite(benchmark::State& s) { SqliteImport(s, kThirty, true); }
void BM_ImportFiveUnsynced_Engine(benchmark::State& s) { EngineImport(s, kFive, false); }
void BM_ImportFiveUnsynced_Sqlite(benchmark::State& s) { SqliteImport(s, kFive, false); }
void BM_ImportThirtyUnsynced_Engine(benchmark::State& s) { EngineImport(s, kThirty, false); }
void BM_ImportThirtyUnsynced_Sqlite(benchmark::State& s) { SqliteImport(s, kThirty, false); }
void BM_ExportFive_Engine(benchmark::State& s) { EngineExport(s, kFive); }
void BM_ExportThirty_Engine(benchmark::State& s) { EngineExport(s, kThirty); }

}  // namespace

BENCHMARK(BM_ImportFive_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportFive_Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportThirty_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportThirty_Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImportFiveUnsynced_Engine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ImportFiveUnsynced_Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ImportThirtyUnsynced_Engine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ImportThirtyUnsynced_Sqlite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_ExportFive_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExportThirty_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

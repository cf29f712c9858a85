// Table and record locks without contention on a real file, through the lock manager: a record
// lock and its release, and a shared (ltS) table lock and its release, as one multi-user session
// of 100 does them while another session of the process and another process stay idle. Each
// pair is reported as items per second. Also the floor: one byte-range lock and unlock system
// call pair on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/pager/disk_database_data.h"
#include "engine/storage/database_data.h"
#include "engine/storage/database_table_lock_manager.h"

namespace {

using namespace engine;

std::string TempPath(const char* name) {
  const char* t = getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/" + name + std::to_string(getpid());
}

// A multi-user database of 100 sessions with one table lock file, two sessions connected.
struct LockBenchDb {
  std::string path = TempPath("locks_bench_db");
  std::unique_ptr<DiskDatabase> db;
  std::unique_ptr<TableLocksFile> table;
  DatabaseTableLockManager* manager = nullptr;
  int32_t session = -1;

  LockBenchDb() {
    unlink(path.c_str());
    int32_t start = -1;
    {
      DiskDatabaseData create(path);
      create.SetMultiUser(false);
      create.CreateDatabase();
      create.ConnectSession(false, false);
      TableLocksFile file(create.PageManager(), &create.PageManager()->File(), 1);
      start = file.CreateFile(kSystemSessionID, kDefaultMaxSessionCount);
      create.PageManager()->ApplyChanges(kSystemSessionID);
      create.DisconnectSession(0);
    }
    db = std::make_unique<DiskDatabase>(path);
    db->File().SetMultiUser(true);
    db->ConnectSession(true, false);
    session = db->ConnectSession(true, false);
    manager = db->TableLockManager();
    table = std::make_unique<TableLocksFile>(db->GetDiskPageManager(),
                                             &db->GetDiskPageManager()->File(), 1);
    table->OpenFile(start);
  }
  ~LockBenchDb() {
    manager->ForgetLocksFile(table.get());
    table.reset();
    db.reset();
    unlink(path.c_str());
  }
};

void BM_RecordLockUnlock(benchmark::State& state) {
  LockBenchDb b;
  int32_t row = 0;
  for (auto _ : state) {
    const PageItemID id{++row, 1};
    if (!b.manager->LockRecord(b.session, b.table.get(), 100, 15, id) ||
        !b.manager->UnlockRecord(b.session, b.table.get())) {
      state.SkipWithError("record lock refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordLockUnlock);

void BM_TableSharedLockUnlock(benchmark::State& state) {
  LockBenchDb b;
  for (auto _ : state) {
    if (!b.manager->LockTable(b.session, ltS, false, 40, 2250, b.table.get()) ||
        !b.manager->UnlockTable(b.session, ltS, false, false, b.table.get())) {
      state.SkipWithError("table lock refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableSharedLockUnlock);

// A repeated ltS while the session already holds it: answered from the session's list.
void BM_TableSharedLockCounted(benchmark::State& state) {
  LockBenchDb b;
  b.manager->LockTable(b.session, ltS, false, 40, 2250, b.table.get());
  for (auto _ : state) {
    b.manager->LockTable(b.session, ltS, false, 40, 2250, b.table.get());
    b.manager->UnlockTable(b.session, ltS, false, false, b.table.get());
  }
  b.manager->UnlockTable(b.session, ltS, false, false, b.table.get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableSharedLockCounted);

// The floor: one open-file-description lock and unlock of one byte.
void BM_OneByteLockUnlockSyscalls(benchmark::State& state) {
  const std::string path = TempPath("locks_bench_raw");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_whence = SEEK_SET;
  fl.l_start = 1000;
  fl.l_len = 1;
  for (auto _ : state) {
    fl.l_type = F_WRLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
    fl.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
  }
  close(fd);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneByteLockUnlockSyscalls);

}  // namespace

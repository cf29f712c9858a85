// lock_helper: one process of the multi-process lock tests. It opens the database file itself
// and runs the commands of its command line in order, printing one line per command:
//
//   lock_helper <database> <command>...
//
//   ro | su                         open read-only (multi-user) / single-user (before connect)
//   connect                         "session N" (single-user: "session 0 single" or
//                                   "session 0 readonly") or "error CODE"
//   disconnect:I                    "ok"
//   table:PAGE:ID                   opens the lock file starting at PAGE as the next table
//   lock:I:T:TYPE[:ALLOW[:DELAY[:TRIES]]]      "granted" / "refused"   (session I, table T)
//   unlock:I:T:TYPE                 "ok" / "refused"
//   rec:I:T:PAGE[:DELAY[:TRIES]]    record lock on (PAGE, 1): "granted" / "refused"
//   unrec:I:T                       "ok" / "refused"
//   isrec:I:T:PAGE                  "locked" / "free"
//   dirty:I:PAGE                    changes the page in session I's cache: "ok"
//   commit:I[:DELAY[:TRIES]]        "ok"
//   signal:FILE / wait:FILE         creates FILE / waits for it ("ok" or "timeout")
//   onpause:FILE                    creates FILE at the next pause between two lock attempts
//                                   (a request was refused and the process now waits)
//   sleep:MS, hold                  pause / wait until killed
//   race:I:T:TYPE|row:N:SHM:SIDE    N single attempts at TYPE (row: record (1, 1)) while the
//                                   process on the other SIDE of the shared flags file SHM does
//                                   the same: "race grants G violations V"
//
// An engine error prints "error CODE" and the run goes on. Retry policies are short so that no
// command waits long.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/platform/engine_exception.h"
#include "engine/storage/database_data.h"
#include "engine/storage/database_table_lock_manager.h"

namespace {

using namespace engine;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) parts.push_back(part);
  return parts;
}

LockType ParseType(const std::string& name) {
  static const char* const kNames[] = {"ltIS", "ltS", "ltSIRW", "ltXIRW", "ltRW", "ltU", "ltX"};
  for (int i = 0; i < kLockTypeCount; ++i) {
    if (name == kNames[i]) return static_cast<LockType>(i);
  }
  std::fprintf(stderr, "unknown lock type %s\n", name.c_str());
  std::exit(2);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The system's Env, but a pause between lock attempts can announce itself: a test learns that
// this process found a lock held and is waiting for it, instead of guessing from the time.
class PauseSignalEnv final : public EnvWrapper {
 public:
  PauseSignalEnv() : EnvWrapper(Env::Default()) {}

  std::string pause_flag;

  void SleepMs(uint32_t ms) override {
    if (!pause_flag.empty()) {
      std::fclose(std::fopen(pause_flag.c_str(), "w"));
      pause_flag.clear();
    }
    EnvWrapper::SleepMs(ms);
  }
};

class Helper {
 public:
  explicit Helper(const std::string& path) : database_(path, &env_), db_(database_.File()) {
    db_.SetMultiUser(true);
    db_.SetSessionsFileLockRetry({200, 5});
  }

  void Run(const std::string& command) {
    const std::vector<std::string> a = Split(command);
    auto arg = [&](size_t i, long fallback) {
      return i < a.size() && !a[i].empty() ? std::stol(a[i]) : fallback;
    };
    const std::string& op = a[0];
    if (op == "ro") {
      db_.SetReadOnly(true);
    } else if (op == "su") {
      db_.SetMultiUser(false);
    } else if (op == "connect") {
      const bool multi_user = db_.MultiUser();
      sessions_.push_back(database_.ConnectSession(multi_user, false));
      if (auto* manager = database_.TableLockManager()) manager->SetUnlockRetry({200, 5});
      std::string line = "session " + std::to_string(sessions_.back());
      if (!multi_user) line += db_.ReadOnly() ? " readonly" : " single";
      Say(line);
    } else if (op == "disconnect") {
      database_.DisconnectSession(sessions_.at(arg(1, 0)));
      Say("ok");
    } else if (op == "table") {
      auto file = std::make_unique<TableLocksFile>(db_.PageManager(), &db_.PageManager()->File(),
                                                   static_cast<int32_t>(arg(2, -1)));
      file->OpenFile(static_cast<int32_t>(arg(1, -1)));
      tables_.push_back(std::move(file));
      Say("ok");
    } else if (op == "lock") {
      Say(Manager()->LockTable(Session(a), ParseType(a.at(3)), arg(4, 0) != 0,
                               static_cast<uint32_t>(arg(5, 20)), static_cast<int>(arg(6, 1)),
                               Table(a))
              ? "granted"
              : "refused");
    } else if (op == "unlock") {
      Say(Manager()->UnlockTable(Session(a), ParseType(a.at(3)), false, false, Table(a))
              ? "ok"
              : "refused");
    } else if (op == "rec") {
      const PageItemID id{static_cast<int32_t>(arg(3, 0)), 1};
      Say(Manager()->LockRecord(Session(a), Table(a), static_cast<uint32_t>(arg(4, 20)),
                                static_cast<int>(arg(5, 1)), id)
              ? "granted"
              : "refused");
    } else if (op == "unrec") {
      Say(Manager()->UnlockRecord(Session(a), Table(a)) ? "ok" : "refused");
    } else if (op == "isrec") {
      const PageItemID id{static_cast<int32_t>(arg(3, 0)), 1};
      Say(Manager()->IsRecordLocked(Session(a), Table(a), id) ? "locked" : "free");
    } else if (op == "dirty") {
      PinnedPage page = db_.PageManager()->GetPage(Session(a), static_cast<int32_t>(arg(2, 0)),
                                                   true, ptTableRecord);
      std::memset(page->GetPageData(), 0x6B, 32);
      page->SetIsDirty(true);
      Say("ok");
    } else if (op == "commit") {
      Manager()->SetCommitLockPolicy(
          LockRequestPolicy{static_cast<uint32_t>(arg(2, 20)), static_cast<int>(arg(3, 5))}
              .TableRetry());
      db_.Commit(Session(a), true);
      Say("ok");
    } else if (op == "signal") {
      std::fclose(std::fopen(a.at(1).c_str(), "w"));
    } else if (op == "onpause") {
      env_.pause_flag = a.at(1);
    } else if (op == "wait") {
      for (int i = 0; i < 3000; ++i) {
        if (access(a.at(1).c_str(), F_OK) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Say("timeout");
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(arg(1, 0)));
    } else if (op == "hold") {
      for (;;) pause();
    } else if (op == "race") {
      Race(a);
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      std::exit(2);
    }
  }

  ~Helper() {
    for (auto& table : tables_) {
      if (auto* manager = database_.TableLockManager()) manager->ForgetLocksFile(table.get());
    }
  }

 private:
  DatabaseTableLockManager* Manager() {
    DatabaseTableLockManager* manager = database_.TableLockManager();
    if (manager == nullptr) throw EngineException(1, "no lock manager");
    return manager;
  }
  int32_t Session(const std::vector<std::string>& a) { return sessions_.at(std::stoul(a.at(1))); }
  TableLocksFile* Table(const std::vector<std::string>& a) {
    return tables_.at(std::stoul(a.at(2))).get();
  }

  // Two processes take turns at incompatible requests as fast as they can; each raises its flag
  // while it holds the lock and counts the times it finds the other's flag raised too.
  void Race(const std::vector<std::string>& a) {
    const int32_t session = Session(a);
    TableLocksFile* table = Table(a);
    const bool row = a.at(3) == "row";
    const LockType type = row ? ltU : ParseType(a.at(3));
    const long rounds = std::stol(a.at(4));
    const int side = static_cast<int>(std::stol(a.at(6)));
    const int fd = open(a.at(5).c_str(), O_RDWR);
    void* map = mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) std::exit(3);
    auto* flags = static_cast<std::atomic<int32_t>*>(map);
    DatabaseTableLockManager* manager = Manager();
    long grants = 0, violations = 0;
    unsigned seed = static_cast<unsigned>(getpid());
    for (long i = 0; i < rounds; ++i) {
      // A short random pause between rounds, so that neither side keeps the lock almost always.
      usleep(rand_r(&seed) % 100);
      const bool granted = row ? manager->LockRecord(session, table, 1, 1, PageItemID{1, 1})
                               : manager->LockTable(session, type, false, 1, 1, table);
      if (!granted) continue;
      ++grants;
      flags[side].store(1);
      // Hold for about 20 microseconds, watching the other side's flag.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
        if (flags[1 - side].load() != 0) {
          ++violations;
          break;
        }
      }
      flags[side].store(0);
      row ? manager->UnlockRecord(session, table)
          : manager->UnlockTable(session, type, false, false, table);
    }
    munmap(map, 64);
    Say("race grants " + std::to_string(grants) + " violations " + std::to_string(violations));
  }

  PauseSignalEnv env_;
  DiskDatabase database_;
  DiskDatabaseData& db_;  // its file side
  std::vector<int32_t> sessions_;
  std::vector<std::unique_ptr<TableLocksFile>> tables_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lock_helper <database> <command>...\n");
    return 2;
  }
  Helper helper(argv[1]);
  for (int i = 2; i < argc; ++i) {
    try {
      helper.Run(argv[i]);
    } catch (const engine::EngineException& e) {
      Say("error " + std::to_string(e.NativeError()));
    }
  }
  return 0;
}

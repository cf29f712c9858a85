// The uncommitted allocations of a session whose process died, in a file opened shared: the
// next writer (a new connection, or a process connected all along when it commits) gives them
// back to the free-space maps, whatever the dead process was doing when it died, and whichever
// of its writes was its last: allocating (the slot's record, the page's owner mark, the maps),
// writing pages early, committing, rolling back. A process that "dies" here stops writing at
// that point (FaultInjectionEnv::CrashAfterWrites) and its handles close, which drops its locks.
// Each write of the bookkeeping is also made to fail: the operation fails and the file is as
// before it.
#include "engine/pager/session_allocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"

namespace engine {
namespace {

constexpr char kPath[] = "/shared.abs";

struct Shared {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults{mem.get()};

  Shared() {
    DiskDatabaseData create(kPath, mem.get());
    create.SetPageSize(1024);
    create.SetMaxSessionCount(8);
    create.CreateDatabase();
  }
  // A process connected to the file (multi-user, through the fault injector).
  std::unique_ptr<DiskDatabaseData> Connect(int32_t* session) {
    auto data = std::make_unique<DiskDatabaseData>(kPath, &faults);
    data->SetMultiUser(true);
    *session = data->ConnectSession(true, false);
    return data;
  }
  std::vector<uint8_t> Bytes() {
    std::unique_ptr<File> f;
    EXPECT_EQ(0, mem->OpenFile(kPath, FileAccess::kReadOnly, FileShare::kDenyNone, false, &f));
    uint64_t size = 0;
    f->GetSize(&size);
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    f->Read(0, bytes.data(), bytes.size(), &got);
    return bytes;
  }
};

// Adds `n` pages with some data in the session; returns their numbers.
std::vector<int32_t> Allocate(DiskDatabaseData& data, int32_t session, int n) {
  std::vector<int32_t> pages;
  for (int i = 0; i < n; ++i) {
    PinnedPage page = data.PageManager()->AddPage(session, ptTableRecord);
    page->GetPageData()[0] = static_cast<uint8_t>(i + 1);
    page->SetIsDirty(true);
    pages.push_back(page->PageNo());
  }
  return pages;
}

bool Used(DiskDatabaseData& data, int32_t page_no) {
  return data.PageManager()->FreeSpaceManager()->GetPageUsageFromPFS(page_no);
}

OwnerMark MarkAt(DiskDatabaseData& data, int32_t page_no) {
  uint8_t header[kPageHeaderSize];
  data.PageManager()->File().ReadPageRegion(header, page_no, kPageHeaderSize, 0);
  return OwnerMark::Read(header + kOwnerMarkOffset);
}

// What the process that dies was doing; `writes_before_death` of its writes reach the file.
struct DeathCase {
  const char* name;
  const char* test_name;
  // Runs in the dying process (session `s` of `data`) once its writes are cut off; returns the
  // pages it allocated (committed or not).
  std::function<std::vector<int32_t>(DiskDatabaseData& data, int32_t s)> work;
};

const DeathCase kDeathCases[] = {
    {"allocating", "Allocating", [](DiskDatabaseData& d, int32_t s) { return Allocate(d, s, 30); }},
    {"writing pages early", "WritingPagesEarly",
     [](DiskDatabaseData& d, int32_t s) {
       d.PageManager()->SetSpillThreshold(4);
       return Allocate(d, s, 30);
     }},
    {"committing", "Committing",
     [](DiskDatabaseData& d, int32_t s) {
       d.PageManager()->SetSpillThreshold(8);
       std::vector<int32_t> pages = Allocate(d, s, 30);
       d.Commit(s, true);
       return pages;
     }},
    {"rolling back", "RollingBack",
     [](DiskDatabaseData& d, int32_t s) {
       std::vector<int32_t> pages = Allocate(d, s, 30);
       d.Rollback(s);
       return pages;
     }},
};

enum class Next { kNewConnection, kConnectedProcessCommits };

class DeadSessionTest : public ::testing::TestWithParam<std::tuple<DeathCase, Next>> {};

TEST_P(DeadSessionTest, TheNextWriterGivesBackWhatTheDeadSessionAllocated) {
  const DeathCase& c = std::get<0>(GetParam());
  const Next next = std::get<1>(GetParam());
  // How many writes the whole work takes when nobody dies.
  int total = 0;
  {
    Shared clean;
    int32_t s = 0;
    auto a = clean.Connect(&s);
    const int w0 = clean.faults.CallCount(FaultOp::kWrite);
    c.work(*a, s);
    total = clean.faults.CallCount(FaultOp::kWrite) - w0;
  }
  ASSERT_GT(total, 30);
  RecordProperty("writes", total);
  for (int k = 0; k <= total; k += std::max(1, total / 60)) {
    SCOPED_TRACE(::testing::Message() << c.name << ", dies after write " << k << " of " << total);
    Shared db;
    int32_t b_session = -1;
    std::unique_ptr<DiskDatabaseData> b;
    if (next == Next::kConnectedProcessCommits) b = db.Connect(&b_session);
    int32_t s = 0;
    auto a = db.Connect(&s);
    ASSERT_NE(s, b_session);
    db.faults.CrashAfterWrites(k);
    std::vector<int32_t> pages;
    try {
      pages = c.work(*a, s);
    } catch (const EngineException&) {
      // The write that meets the death; the process is gone anyway.
    }
    db.faults.CrashAfterWrites(0);
    a.reset();  // what it still does reaches nothing; its handles, and so its slot, go
    db.faults.Restart();

    // The next writer.
    std::vector<int32_t> own;
    if (next == Next::kNewConnection) {
      b = db.Connect(&b_session);
    } else {
      own = Allocate(*b, b_session, 1);
      b->Commit(b_session, true);
    }
    // No page is left marked used by the dead session: each is free again or committed (the
    // commit went through), all of them alike. (After its death the dead process's allocations
    // reached nothing, so it may have been handed one number again and again.)
    DatabaseFreeSpaceManager* maps = b->PageManager()->FreeSpaceManager();
    const int32_t total_pages = b->PageManager()->GetPageCount();
    for (int32_t p = 0; p < total_pages; ++p) {
      if (maps->IsSystemPage(p) || !Used(*b, p)) continue;
      const OwnerMark mark = MarkAt(*b, p);
      EXPECT_FALSE(mark.slot == s && mark.incarnation != 0)
          << "page " << p << " still marked by the dead session";
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    int committed = 0, free = 0;
    for (int32_t p : pages) {
      if (std::find(own.begin(), own.end(), p) != own.end()) continue;
      (p < total_pages && Used(*b, p) ? committed : free)++;
    }
    EXPECT_TRUE(committed == 0 || free == 0) << committed << " committed, " << free << " free";
    // The dead slot's record is gone.
    EXPECT_TRUE(b->SessionAllocations()->ReadRecord(s).Empty());
    EXPECT_EQ(b->PageManager()->GetDBHeader().write_changes_state, kWriteChangesConsistent);
  }
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadSessionTest,
                         ::testing::Combine(::testing::ValuesIn(kDeathCases),
                                            ::testing::Values(Next::kNewConnection,
                                                              Next::kConnectedProcessCommits)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).test_name) +
                                  (std::get<1>(info.param) == Next::kNewConnection
                                       ? "_NewConnection"
                                       : "_ConnectedProcess");
                         });

// Each write of the bookkeeping failing: an allocation (the slot's record, the page's mark, the
// maps), a commit that clears the marks, and the giving back at a connection or a commit. The
// operation fails and the file is exactly as before it; done again, it works.
void LeaveADeadSession(Shared& db) {
  int32_t s = 0;
  auto a = db.Connect(&s);
  Allocate(*a, s, 20);
  db.faults.CrashAfterWrites(0);
  a.reset();
  db.faults.Restart();
}

TEST(SessionAllocationsWriteFailureTest, EveryFailingWriteLeavesTheFileAsBefore) {
  // The operations, each run by a process connected before the counting starts.
  struct Op {
    const char* name;
    std::function<void(Shared&)> setup;
    std::function<void(DiskDatabaseData&, int32_t)> run;
    bool connect_in_run;  // the operation is the connection itself
  };
  const Op ops[] = {
      {"an allocation that grows the file", [](Shared&) {},
       [](DiskDatabaseData& d, int32_t s) { Allocate(d, s, 1); }, false},
      {"an allocation of a free page",
       [](Shared& db) {
         int32_t s = 0;
         auto a = db.Connect(&s);
         Allocate(*a, s, 3);
         a->Rollback(s);
         a->DisconnectSession(s);
       },
       [](DiskDatabaseData& d, int32_t s) { Allocate(d, s, 1); }, false},
      {"a commit that clears marks, of pages written early and not", [](Shared&) {},
       [](DiskDatabaseData& d, int32_t s) { d.Commit(s, true); }, false},
      {"a connection that gives back a dead session's pages", LeaveADeadSession, nullptr, true},
      {"a commit that gives back a dead session's pages", [](Shared&) {},
       [](DiskDatabaseData& d, int32_t s) { d.Commit(s, true); }, false},
  };
  for (const Op& op : ops) {
    auto prepare = [&](Shared& db, std::unique_ptr<DiskDatabaseData>* p, int32_t* s) {
      op.setup(db);
      if (op.connect_in_run) return;
      *p = db.Connect(s);
      if (std::string(op.name).find("commit that clears") != std::string::npos) {
        (*p)->PageManager()->SetSpillThreshold(6);
        Allocate(**p, *s, 12);
      }
      if (std::string(op.name).find("commit that gives back") != std::string::npos) {
        Allocate(**p, *s, 2);
        LeaveADeadSession(db);
      }
    };
    auto run = [&](Shared& db, std::unique_ptr<DiskDatabaseData>* p, int32_t* s) {
      if (op.connect_in_run) {
        *p = db.Connect(s);
      } else {
        op.run(**p, *s);
      }
    };
    int writes = 0;
    {
      Shared clean;
      std::unique_ptr<DiskDatabaseData> p;
      int32_t s = 0;
      prepare(clean, &p, &s);
      const int w0 = clean.faults.CallCount(FaultOp::kWrite);
      run(clean, &p, &s);
      writes = clean.faults.CallCount(FaultOp::kWrite) - w0;
    }
    ASSERT_GT(writes, 0) << op.name;
    RecordProperty(std::string("writes of ") + op.name, writes);
    for (int k = 0; k < writes; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << op.name << ": write " << k << " of " << writes << " fails");
      Shared db;
      std::unique_ptr<DiskDatabaseData> p;
      int32_t s = 0;
      prepare(db, &p, &s);
      const std::vector<uint8_t> before = db.Bytes();
      // The file layer tries a failed write once more on a working handle: both fail.
      db.faults.AddFault({FaultOp::kWrite, "", k, 2, EIO, -1});
      bool failed = false;
      try {
        run(db, &p, &s);
      } catch (const EngineException&) {
        failed = true;
      }
      db.faults.ClearFaults();
      // A rollback that met the failure too is completed by whoever opens the file next.
      {
        DiskPageManager next(&db.faults);
        bool multi_user = true, repair = false, read_only = false;
        next.OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &read_only);
        EXPECT_FALSE(repair);
        next.CloseDatabase();
      }
      // (A connection whose write probe fails opens the file read-only, changing nothing.)
      const bool probe_failed = op.connect_in_run && !failed && p->ReadOnly();
      ASSERT_TRUE(failed || probe_failed)
          << "a failed write is never swallowed on the way to success";
      {
        std::vector<uint8_t> now = db.Bytes();
        // What a failed commit wrote into the pages its session allocated is no part of the
        // file's state (nothing refers to them, and the session writes them again); their marks
        // are.
        if (p != nullptr) {
          const SessionPageInfo* info = p->PageManager()->FindSessionInfo(s);
          for (int32_t page_no :
               info != nullptr ? info->added_page_numbers : std::vector<int32_t>()) {
            const size_t at = static_cast<size_t>(p->PageManager()->File().PageOffset(page_no));
            for (size_t i = 0; i < 1024 && at + i < now.size() && at + i < before.size(); ++i) {
              if (i < kOwnerMarkOffset || i >= kOwnerMarkOffset + kOwnerMarkSize) {
                now[at + i] = before[at + i];
              }
            }
          }
        }
        std::string diff;
        for (size_t i = 0; i < std::max(now.size(), before.size()) && diff.size() < 200; ++i) {
          if (i >= now.size() || i >= before.size() || now[i] != before[i]) {
            diff += std::to_string(i) + "(" + std::to_string(i < before.size() ? before[i] : -1) +
                    "->" + std::to_string(i < now.size() ? now[i] : -1) + ") ";
          }
        }
        EXPECT_TRUE(now == before)
            << "the file is as before the operation; differs at " << diff << "sizes " << now.size()
            << " " << before.size() << " failed " << failed;
      }
      // Done again, it works.
      if (probe_failed) p.reset();
      EXPECT_NO_THROW(run(db, &p, &s));
    }
  }
}

}  // namespace
}  // namespace engine

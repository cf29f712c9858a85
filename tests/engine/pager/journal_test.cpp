// The rollback journal: its stored form byte for byte, its validation (a damaged journal is
// never applied, not even in part), the sync order of a commit (a crash at every write, with or
// without losing unsynced writes, leaves the file before or after the commit), recovery when
// opening (read-only opens leave the journal alone) and the option that turns syncing off.
#include "engine/pager/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "support/env_files.h"
#include "support/journal_probe.h"

namespace engine {
namespace {

using testing::FileBytes;

constexpr char kPath[] = "/j.abs";
constexpr char kJournal[] = "/j.abs-journal";

void PutFileBytes(Env* env, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<File> f;
  ASSERT_EQ(0, env->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, true, &f));
  ASSERT_EQ(0, f->Write(0, bytes.data(), bytes.size()));
}

bool Parse(const std::vector<uint8_t>& bytes, JournalHeader* header = nullptr,
           std::vector<JournalRecordRef>* records = nullptr) {
  JournalHeader h;
  std::vector<JournalRecordRef> r;
  auto read = [&](uint64_t offset, void* buffer, size_t n) {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(buffer, bytes.data() + offset, n);
    return true;
  };
  const bool ok = ParseJournal(read, bytes.size(), header ? header : &h, records ? records : &r);
  return ok;
}

TEST(JournalFormatTest, WrittenByteForByteAndAnyDamageMakesItInvalid) {
  std::unique_ptr<Env> mem = NewMemEnv();
  const std::vector<uint8_t> first(20, 0x11), second(30, 0x22);
  {
    JournalWriter w(mem.get(), kJournal, true);
    w.Begin(4096, 0, 10000);
    w.Add(100, first.data(), 20);
    w.Add(5000, second.data(), 30);
    w.Flush();
  }
  const std::vector<uint8_t> bytes = FileBytes(mem.get(), kJournal);
  ASSERT_EQ(kJournalHeaderSize + 2 * kJournalRecordHeaderSize + 50, bytes.size());
  EXPECT_EQ(0, std::memcmp(bytes.data(), "DBJRNL01", 8));
  EXPECT_EQ(1u, LoadLE<uint32_t>(bytes.data() + 8));
  EXPECT_EQ(4096u, LoadLE<uint32_t>(bytes.data() + 12));
  EXPECT_EQ(0, LoadLE<int64_t>(bytes.data() + 16));
  EXPECT_EQ(10000, LoadLE<int64_t>(bytes.data() + 24));
  EXPECT_EQ(2u, LoadLE<uint32_t>(bytes.data() + 32));
  EXPECT_NE(0u, LoadLE<uint32_t>(bytes.data() + 36)) << "salt";
  EXPECT_EQ(0u, LoadLE<uint32_t>(bytes.data() + 40));
  EXPECT_EQ(100, LoadLE<int64_t>(bytes.data() + 48));
  EXPECT_EQ(20u, LoadLE<uint32_t>(bytes.data() + 56));
  EXPECT_EQ(0x11, bytes[64]);
  EXPECT_EQ(5000, LoadLE<int64_t>(bytes.data() + 84));

  JournalHeader h;
  std::vector<JournalRecordRef> records;
  ASSERT_TRUE(Parse(bytes, &h, &records));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(5000, records[1].database_offset);
  EXPECT_EQ(30u, records[1].length);
  EXPECT_EQ(100u, records[1].journal_offset);

  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(Parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)))
        << "cut to " << n << " bytes";
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> damaged = bytes;
    damaged[at] ^= 0x40;
    EXPECT_FALSE(Parse(damaged)) << "byte " << at << " changed";
  }
  // An image beyond the size the database had is refused as well.
  {
    JournalWriter w(mem.get(), kJournal, true);
    w.Begin(4096, 0, 110);
    w.Add(100, first.data(), 20);
    w.Flush();
  }
  EXPECT_FALSE(Parse(FileBytes(mem.get(), kJournal)));
  // A finished journal is idle: its header zeroed, the file kept for the next commit.
  {
    JournalWriter w(mem.get(), kJournal, true);
    w.Begin(4096, 0, 10000);
    w.Add(100, first.data(), 20);
    w.Flush();
    w.Finish();
  }
  const std::vector<uint8_t> idle = FileBytes(mem.get(), kJournal);
  ASSERT_GE(idle.size(), kJournalHeaderSize);
  EXPECT_TRUE(JournalHeaderIsIdle(idle.data()));
  EXPECT_FALSE(Parse(idle));
}

// A journal written over a longer one counts only its own records: the stale bytes past them are
// never read, and the stale records under a new header (the header reached the disk, the records
// did not) fail their checksums, which start from the old salt.
TEST(JournalFormatTest, AShortJournalOverALongOneCountsOnlyItsOwnRecords) {
  auto mem = NewMemEnv();
  std::vector<uint8_t> image(300);
  auto write = [&](int records, uint8_t fill, bool finish) {
    JournalWriter w(mem.get(), kJournal, true);
    w.Begin(4096, 0, 100000);
    for (int i = 0; i < records; ++i) {
      std::fill(image.begin(), image.end(), static_cast<uint8_t>(fill + i));
      w.Add(1000 * i, image.data(), static_cast<uint32_t>(image.size()));
    }
    w.Flush();
    if (finish) w.Finish();
  };
  write(5, 0x10, false);
  const std::vector<uint8_t> long_journal = FileBytes(mem.get(), kJournal);
  ASSERT_TRUE(Parse(long_journal));
  // Finish it, then write a short one in the same file.
  write(5, 0x10, true);
  write(2, 0x80, false);
  const std::vector<uint8_t> short_journal = FileBytes(mem.get(), kJournal);
  ASSERT_EQ(long_journal.size(), short_journal.size()) << "the file was neither cut nor grown";
  JournalHeader h;
  std::vector<JournalRecordRef> records;
  ASSERT_TRUE(Parse(short_journal, &h, &records));
  ASSERT_EQ(2u, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(1000 * i), records[i].database_offset);
    EXPECT_EQ(0x80 + i, short_journal[records[i].journal_offset]);
  }
  // The short journal's header over the long journal's records.
  std::vector<uint8_t> torn = long_journal;
  std::copy(short_journal.begin(), short_journal.begin() + kJournalHeaderSize, torn.begin());
  EXPECT_FALSE(Parse(torn));
  // Its first record written, the second still the old one.
  const size_t first_end = records[0].journal_offset + records[0].length;
  std::copy(short_journal.begin(), short_journal.begin() + first_end, torn.begin());
  EXPECT_FALSE(Parse(torn));
}

// A database on a fault-injecting memory file with 56-byte pages and 3-page extents (PFS pages
// every 128 pages, EAM pages every 192), holding `kPages` filled pages; the commit under test
// changes some, removes the top ones (which shrinks the file and cuts off map pages) and adds
// a few.
class JournalCommitTest : public ::testing::Test {
 protected:
  static constexpr int kPages = 200;

  void SetUp() override {
    auto pm = std::make_unique<DiskPageManager>(faults_.get());
    pm->CreateAndOpenDatabase(kPath, Password{}, 3, 56);
    for (uint16_t type : {ptFileSystemDirectory, ptActiveSessionList, ptTableList}) {
      pm->AddPage(kSystemSessionID, type).Reset();
    }
    for (int i = 0; i < kPages; ++i) {
      PinnedPage p = pm->AddPage(kSystemSessionID, ptTableRecord);
      std::memset(p->GetPageData(), Fill(p->PageNo(), 0), p->GetPageDataSize());
      pages_.push_back(p->PageNo());
    }
    pm->ApplyChanges(kSystemSessionID);
    pm.reset();
    state_before_ = Open(false)->GetDBHeader().state;
    pm_.reset();
  }

  // A new memory file system with the database as SetUp makes it.
  void Fresh() {
    pm_.reset();
    base_version_ = 0;
    faults_.reset();
    mem_ = NewMemEnv();
    faults_ = std::make_unique<FaultInjectionEnv>(mem_.get());
    pages_.clear();
    SetUp();
  }

  static uint8_t Fill(int32_t page_no, int version) {
    return static_cast<uint8_t>(page_no * 7 + version * 101 + 1);
  }

  DiskPageManager* Open(bool read_only, bool* repair = nullptr) {
    pm_ = std::make_unique<DiskPageManager>(faults_.get());
    bool multi_user = false, repair_needed = false, ro = read_only;
    pm_->OpenDatabase(kPath, Password{}, &multi_user, exclusive_ && !read_only, &repair_needed,
                      &ro);
    pm_->SetSpillThreshold(spill_threshold_);
    if (repair) *repair = repair_needed;
    return pm_.get();
  }

  // Commits every page with `version`'s fill: a long journal, kept idle beside the file.
  void RewriteAll(int version) {
    for (int32_t page_no : pages_) {
      PinnedPage p = pm_->GetPage(0, page_no, false, ptTableRecord);
      std::memset(p->GetPageData(), Fill(page_no, version), p->GetPageDataSize());
      p->SetIsDirty(true);
    }
    pm_->ApplyChanges(0);
    base_version_ = version;
    state_before_ = pm_->GetDBHeader().state;
    ASSERT_TRUE(mem_->FileExists(kJournal));
    ASSERT_FALSE(JournalHoldsACommit());
  }

  bool JournalHoldsACommit() { return testing::JournalHoldsACommit(mem_.get(), kPath); }

  void CrashAtEveryWrite(bool kept_journal);

  // Commits the open manager's changes in a process that dies after `writes` writes; the file
  // is then closed, as the dead process left it.
  void CommitCrashingAfter(int writes) {
    faults_->CrashAfterWrites(writes);
    try {
      pm_->ApplyChanges(0);
    } catch (const EngineException&) {
    }
    pm_.reset();
    faults_->Restart();
  }

  // Ends a simulated crash and opens the file again: the process's handles go and, for mode 1,
  // the machine loses every write not yet synced, for mode 2 tears them at sector boundaries
  // (`seed` picks how). Returns true when the open reports that the file needs repair.
  bool ReopenAfterCrash(int mode, uint32_t seed) {
    faults_->CrashAfterWrites(0);
    pm_.reset();
    if (mode == 1) faults_->LoseUnsyncedWrites(UnsyncedLoss::kAll, 0);
    if (mode == 2) faults_->LoseUnsyncedWrites(UnsyncedLoss::kRandomTorn, seed);
    faults_->Restart();
    bool repair = true;
    Open(false, &repair);
    return repair;
  }

  // The commit's changes, made in session 0 of the open manager.
  void MakeChanges() {
    for (int i = 10; i < 40; ++i) {
      PinnedPage p = pm_->GetPage(0, pages_[i], false, ptTableRecord);
      std::memset(p->GetPageData(), Fill(p->PageNo(), 1), p->GetPageDataSize());
      p->SetIsDirty(true);
    }
    for (int i = kPages - 1; i >= 120; --i) pm_->RemovePage(0, pages_[i]);
    added_.clear();
    for (int i = 0; i < added_count_; ++i) {
      PinnedPage p = pm_->AddPage(0, ptTableRecord);
      std::memset(p->GetPageData(), 0xEE, p->GetPageDataSize());
      added_.push_back(p->PageNo());
    }
  }

  // The file holds the state before the commit or after it, whole; returns true for after.
  bool ExpectBeforeOrAfter() {
    const DBHeader& h = pm_->GetDBHeader();
    EXPECT_EQ(kWriteChangesConsistent, h.write_changes_state);
    const bool after = h.state == state_before_ + 1;
    EXPECT_TRUE(after || h.state == state_before_);
    DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
    for (int i = 0; i < kPages; ++i) {
      const bool removed = after && i >= 120;
      if (removed) {
        EXPECT_TRUE(pages_[i] >= pm_->GetPageCount() || !maps->GetPageUsageFromPFS(pages_[i]))
            << "page " << pages_[i] << " released";
        continue;
      }
      EXPECT_TRUE(maps->GetPageUsageFromPFS(pages_[i])) << "page " << pages_[i] << " used";
      PinnedPage p = pm_->GetPage(0, pages_[i], false, ptTableRecord);
      const uint8_t expected = Fill(pages_[i], after && i >= 10 && i < 40 ? 1 : base_version_);
      EXPECT_EQ(std::vector<uint8_t>(p->GetPageDataSize(), expected),
                std::vector<uint8_t>(p->GetPageData(), p->GetPageData() + p->GetPageDataSize()))
          << "page " << pages_[i];
    }
    for (int32_t page_no : after ? added_ : std::vector<int32_t>{}) {
      EXPECT_TRUE(maps->GetPageUsageFromPFS(page_no)) << "added page " << page_no << " used";
      PinnedPage p = pm_->GetPage(0, page_no, false, ptTableRecord);
      EXPECT_EQ(0xEE, p->GetPageData()[p->GetPageDataSize() - 1]) << "added page " << page_no;
    }
    // The maps work on: a page can be allocated and released.
    PinnedPage n = pm_->AddPage(0, ptTableRecord);
    EXPECT_FALSE(maps->IsSystemPage(n->PageNo()));
    n.Reset();
    pm_->CancelChanges(0);
    return after;
  }

  std::unique_ptr<Env> mem_ = NewMemEnv();
  std::unique_ptr<FaultInjectionEnv> faults_ = std::make_unique<FaultInjectionEnv>(mem_.get());
  std::unique_ptr<DiskPageManager> pm_;
  std::vector<int32_t> pages_;
  std::vector<int32_t> added_;
  int32_t state_before_ = 0;
  bool exclusive_ = false;  // open with no sharing: allocations batched until the commit
  int added_count_ = 3;
  int32_t spill_threshold_ = 0;  // batched: new pages written early once this many are dirty
  int base_version_ = 0;         // the fill of pages the commit under test leaves alone

  std::vector<uint8_t> WithoutAddedPages(std::vector<uint8_t> bytes) const;
  void FailEachJournalWritePartWay();
};

// The same file opened exclusively: allocations change the maps and the header's counters in
// memory only, and the commit writes them (journaled). The commit adds enough pages to grow the
// file past a new PFS page, and most of them are written before the commit (spilled) once the
// session holds 32 dirty pages.
class BatchedCommitTest : public JournalCommitTest {
 protected:
  void SetUp() override {
    exclusive_ = true;
    added_count_ = 150;
    spill_threshold_ = 32;
    JournalCommitTest::SetUp();
  }
};

// The same file shared: allocations reach the maps at once, and once the session holds 32 dirty
// pages the pages it allocated in the transaction are written early and leave memory.
class SharedSpillCommitTest : public JournalCommitTest {
 protected:
  void SetUp() override {
    added_count_ = 150;
    spill_threshold_ = 32;
    JournalCommitTest::SetUp();
  }
};

TEST_F(SharedSpillCommitTest, ACrashAtEveryWriteLeavesTheFileBeforeOrAfterTheCommit) {
  CrashAtEveryWrite(false);
}

TEST_F(SharedSpillCommitTest, ACrashAtEveryWriteOverAKeptJournalLeavesBeforeOrAfter) {
  CrashAtEveryWrite(true);
}

// A shared transaction that allocates many pages keeps few of them in memory: they are written
// before the commit; an early write failing (whole or part-way) loses nothing, whether the
// transaction is then committed or cancelled.
TEST_F(SharedSpillCommitTest, NewPagesAreWrittenEarlyAndAFailingEarlyWriteLosesNothing) {
  Open(false);
  int early_writes = 0;
  {
    const int w0 = faults_->CallCount(FaultOp::kWrite);
    MakeChanges();
    early_writes = faults_->CallCount(FaultOp::kWrite) - w0;
    const SessionPageInfo* info = pm_->FindSessionInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_LT(info->dirty_pages.ItemCount(), 32 + 30) << "the new pages left memory";
    pm_->CancelChanges(0);
    pm_.reset();
  }
  ASSERT_GT(early_writes, 1);
  for (const long long cut : {-1LL, 60LL}) {
    for (int k = 0; k < early_writes; ++k) {
      for (const bool commit : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "early write " << k << " of " << early_writes
                                          << " cut at " << cut << (commit ? ", committed" : ""));
        Fresh();
        Open(false);
        faults_->AddFault(Fault{FaultOp::kWrite, "", k, 2, EIO, cut});
        try {
          MakeChanges();
        } catch (const EngineException&) {
        }
        faults_->ClearFaults();
        if (commit) {
          ASSERT_NO_THROW(pm_->ApplyChanges(0));
        } else {
          pm_->CancelChanges(0);
        }
        pm_.reset();
        bool repair = true;
        Open(false, &repair);
        EXPECT_FALSE(repair);
        EXPECT_EQ(commit, ExpectBeforeOrAfter());
        pm_.reset();
      }
    }
  }
}

TEST_F(JournalCommitTest, ACrashAtEveryWriteLeavesTheFileBeforeOrAfterTheCommit) {
  CrashAtEveryWrite(false);
}

TEST_F(BatchedCommitTest, ACrashAtEveryWriteLeavesTheFileBeforeOrAfterTheCommit) {
  CrashAtEveryWrite(false);
}

// The same with the idle journal of a longer commit beside the file: the commit writes over it.
TEST_F(JournalCommitTest, ACrashAtEveryWriteOverAKeptJournalLeavesBeforeOrAfter) {
  CrashAtEveryWrite(true);
}

TEST_F(BatchedCommitTest, ACrashAtEveryWriteOverAKeptJournalLeavesBeforeOrAfter) {
  CrashAtEveryWrite(true);
}

void JournalCommitTest::CrashAtEveryWrite(bool kept_journal) {
  Open(false);
  if (kept_journal) RewriteAll(2);
  MakeChanges();
  const int w0 = faults_->CallCount(FaultOp::kWrite);
  pm_->ApplyChanges(0);
  const int writes = faults_->CallCount(FaultOp::kWrite) - w0;
  EXPECT_TRUE(ExpectBeforeOrAfter());
  pm_.reset();
  const std::vector<uint8_t> after_bytes = FileBytes(mem_.get(), kPath);
  ASSERT_GT(writes, 5);

  for (int mode = 0; mode < 3; ++mode) {
    int afters = 0;
    // k == writes: the crash comes after the last write (the journal's invalidation).
    for (int k = 0; k <= writes; ++k) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << ", crash after write " << k);
      Fresh();
      Open(false);
      if (kept_journal) RewriteAll(2);
      MakeChanges();
      faults_->TrackUnsyncedWrites(mode != 0);
      faults_->CrashAfterWrites(k);
      try {
        pm_->ApplyChanges(0);
      } catch (const EngineException&) {
      }
      ASSERT_EQ(k < writes, faults_->Crashed());
      EXPECT_FALSE(ReopenAfterCrash(mode, k + 1)) << "needs repair";
      EXPECT_FALSE(JournalHoldsACommit());
      afters += ExpectBeforeOrAfter();
      pm_.reset();
      EXPECT_FALSE(mem_->FileExists(kJournal)) << "closing deletes the idle journal";
      faults_->Restart();
      mem_ = NewMemEnv();
      faults_->~FaultInjectionEnv();
      new (faults_.get()) FaultInjectionEnv(mem_.get());
      pages_.clear();
    }
    EXPECT_EQ(1, afters) << "only a crash after the invalidation leaves the commit";
  }
}

// Pages a transaction takes are marked in the maps at once, outside any commit. A process that
// dies at any write of that (while the file grows, map pages are added, bits and the header
// are written) leaves maps that the next process allocates from without a fault, and never
// hands out a page that holds data; so does a machine that dies there and loses, or tears at a
// sector boundary, every write not yet synced.
TEST_F(JournalCommitTest, ACrashAtEveryWriteOfAnAllocationLeavesMapsThatAllocateOn) {
  constexpr int kTaken = 60;  // grows the file twice
  auto take = [&](uint8_t fill) {
    std::vector<int32_t> taken;
    for (int i = 0; i < kTaken; ++i) {
      PinnedPage p = pm_->AddPage(0, ptTableRecord);
      std::memset(p->GetPageData(), fill, p->GetPageDataSize());
      taken.push_back(p->PageNo());
    }
    return taken;
  };
  Open(false);
  const int w0 = faults_->CallCount(FaultOp::kWrite);
  take(0xAA);
  const int writes = faults_->CallCount(FaultOp::kWrite) - w0;
  pm_->CancelChanges(0);
  pm_.reset();
  ASSERT_GT(writes, 10);
  for (int mode = 0; mode < 3; ++mode)
    for (int k = 0; k <= writes; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << ", crash after write " << k << " of " << writes);
      Fresh();
      Open(false);
      faults_->TrackUnsyncedWrites(mode != 0);
      faults_->CrashAfterWrites(k);
      try {
        take(0xAA);
      } catch (const EngineException&) {
      }
      EXPECT_FALSE(ReopenAfterCrash(mode, k + 1)) << "needs repair";
      std::vector<int32_t> taken;
      ASSERT_NO_THROW(taken = take(0xBB));
      ASSERT_NO_THROW(pm_->ApplyChanges(0));
      pm_.reset();
      Open(false);
      DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
      for (int32_t page : pages_) {
        ASSERT_TRUE(std::find(taken.begin(), taken.end(), page) == taken.end())
            << "page " << page << " handed out again";
        PinnedPage p = pm_->GetPage(0, page, false, ptTableRecord);
        ASSERT_EQ(Fill(page, 0), p->GetPageData()[0]) << "page " << page;
      }
      for (int32_t page : taken) {
        EXPECT_TRUE(maps->GetPageUsageFromPFS(page)) << "page " << page;
        PinnedPage p = pm_->GetPage(0, page, false, ptTableRecord);
        ASSERT_EQ(0xBB, p->GetPageData()[0]) << "page " << page;
      }
      pm_.reset();
    }
}

// A journal beside a torn file that is itself damaged is not applied, not even in part: the
// file stays as the crash left it and reports RepairNeeded; the journal is removed.
TEST_F(JournalCommitTest, ADamagedJournalIsNeverApplied) {
  const std::vector<std::function<void(std::vector<uint8_t>&)>> damages = {
      [](auto& j) { j.back() ^= 1; },                           // last image's checksum fails
      [](auto& j) { j.resize(j.size() - 1); },                  // truncated
      [](auto& j) { j[20] ^= 1; },                              // header checksum fails
      [](auto& j) { StoreLE<uint32_t>(j.data() + 32, 1000); },  // more records than it holds
  };
  for (size_t d = 0; d < damages.size(); ++d) {
    SCOPED_TRACE(d);
    if (d > 0) {
      mem_ = NewMemEnv();
      faults_->~FaultInjectionEnv();
      new (faults_.get()) FaultInjectionEnv(mem_.get());
      pages_.clear();
      SetUp();
    }
    Open(false);
    MakeChanges();
    // The journal's two writes and the header pass; the process dies among the page writes.
    CommitCrashingAfter(5);
    std::vector<uint8_t> journal = FileBytes(mem_.get(), kJournal);
    ASSERT_TRUE(Parse(journal)) << "the crash left a valid journal";
    damages[d](journal);
    PutFileBytes(mem_.get(), kJournal, journal);
    const std::vector<uint8_t> torn = FileBytes(mem_.get(), kPath);
    ASSERT_EQ(kWriteChangesInProgress, torn[42]);
    bool repair = false;
    Open(false, &repair);
    EXPECT_TRUE(repair);
    pm_.reset();
    EXPECT_EQ(torn, FileBytes(mem_.get(), kPath));
    EXPECT_FALSE(mem_->FileExists(kJournal));
  }
}

// Each journal write of a commit fails part-way (only its first bytes reach the file), the one
// that invalidates the journal included: the commit is rolled back or stands, and what the
// manager holds in memory agrees with the file either way.
void JournalCommitTest::FailEachJournalWritePartWay() {
  bool some_after = false;
  for (const long long cut : {1LL, 20LL, 47LL}) {
    bool fired = true;
    for (int k = 0; fired; ++k) {
      SCOPED_TRACE(::testing::Message() << "journal write " << k << " cut at " << cut);
      Fresh();
      Open(false);
      MakeChanges();
      faults_->AddFault(Fault{FaultOp::kWrite, "-journal", k, 1, EIO, cut});
      fired = false;
      try {
        pm_->ApplyChanges(0);
      } catch (const EngineException&) {
        fired = true;
      }
      faults_->ClearFaults();
      if (!fired) break;  // past the commit's last journal write
      pm_->CancelChanges(0);
      const bool after_in_memory = ExpectBeforeOrAfter();
      some_after |= after_in_memory;
      pm_.reset();
      bool repair = true;
      Open(false, &repair);
      EXPECT_FALSE(repair);
      EXPECT_EQ(after_in_memory, ExpectBeforeOrAfter()) << "memory and file agree";
      pm_.reset();
    }
  }
  EXPECT_TRUE(some_after) << "a torn invalidation leaves the commit standing";
}

TEST_F(JournalCommitTest, AJournalWriteFailingPartWayLeavesMemoryAsTheFile) {
  FailEachJournalWritePartWay();
}

TEST_F(BatchedCommitTest, AJournalWriteFailingPartWayLeavesMemoryAsTheFile) {
  FailEachJournalWritePartWay();
}

// A journal that cannot be read (an I/O error, not damage) is the only copy of what the
// interrupted commit overwrote: the open fails and the journal stays, and once it can be read
// the next open rolls the commit back.
TEST_F(JournalCommitTest, AJournalThatCannotBeReadIsKeptForTheNextAttempt) {
  Open(false);
  MakeChanges();
  CommitCrashingAfter(5);
  const std::vector<uint8_t> torn = FileBytes(mem_.get(), kPath);
  const std::vector<uint8_t> journal = FileBytes(mem_.get(), kJournal);
  Fault fault;
  fault.op = FaultOp::kRead;
  fault.file_contains = "-journal";
  fault.times = -1;
  faults_->AddFault(fault);
  bool repair = false;
  EXPECT_THROW(
      {
        Open(false, &repair);
        pm_->RecoverInterruptedCommit();
      },
      EngineException);
  pm_.reset();
  faults_->ClearFaults();
  EXPECT_EQ(journal, FileBytes(mem_.get(), kJournal));
  EXPECT_EQ(torn, FileBytes(mem_.get(), kPath));
  Open(false, &repair);
  pm_->RecoverInterruptedCommit();
  EXPECT_FALSE(repair);
  EXPECT_FALSE(mem_->FileExists(kJournal));
  EXPECT_FALSE(ExpectBeforeOrAfter());
}

// A process that has the file open when another dies in the middle of a commit rolls the
// commit back before it reads again (the table lock manager calls RecoverInterruptedCommit
// before granting a table lock; any header lock does the same).
TEST_F(JournalCommitTest, AnotherProcessRecoversBeforeItReads) {
  Open(false);
  // Both shared (a single-user open would find the file in use and fall back to read-only).
  DiskPageManager other(mem_.get());
  bool multi_user = true, repair = false, read_only = false;
  other.OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &read_only);
  ASSERT_FALSE(read_only);
  MakeChanges();  // its allocations are written at once, outside the commit
  const std::vector<uint8_t> before = FileBytes(mem_.get(), kPath);
  faults_->CrashAfterWrites(8);
  try {
    pm_->ApplyChanges(0);
  } catch (const EngineException&) {
  }
  pm_.reset();  // the dead process's handle, and its locks, are gone
  faults_->Restart();
  ASSERT_TRUE(mem_->FileExists(kJournal));
  ASSERT_NE(before, FileBytes(mem_.get(), kPath)) << "the crash left the file torn";
  other.RecoverInterruptedCommit();
  EXPECT_FALSE(mem_->FileExists(kJournal));
  const std::vector<uint8_t> now = FileBytes(mem_.get(), kPath);
  EXPECT_EQ(kWriteChangesConsistent, now[42]);
  EXPECT_EQ(std::vector<uint8_t>(before.begin(), before.begin() + kDBHeaderSize),
            std::vector<uint8_t>(now.begin(), now.begin() + kDBHeaderSize));
  PinnedPage p = other.GetPage(0, pages_[10], true, ptTableRecord);
  EXPECT_EQ(Fill(pages_[10], 0), p->GetPageData()[0]);
}

// A file left with WriteChangesState 1 and no journal (another implementation's interrupted
// write-back) still opens with RepairNeeded.
TEST_F(JournalCommitTest, WriteChangesStateOneWithoutAJournalNeedsRepair) {
  std::vector<uint8_t> bytes = FileBytes(mem_.get(), kPath);
  bytes[42] = kWriteChangesInProgress;
  PutFileBytes(mem_.get(), kPath, bytes);
  bool repair = false;
  Open(false, &repair);
  EXPECT_TRUE(repair);
}

// A read-only open (asked for, or a file that cannot be written) cannot roll back: it refuses
// with a message naming the journal, reads nothing of the torn file and leaves file and journal
// as they are; so does a reader that opened the file before the writer died, at its next table
// lock; the next writable open recovers.
TEST_F(JournalCommitTest, AReadOnlyOpenRefusesAFileWithAJournalToRollBack) {
  Open(false);
  // A reader that had the file open before the writer died refuses before it reads on.
  auto reader = std::make_unique<DiskPageManager>(faults_.get());
  {
    bool multi_user = false, repair = false, ro = true;
    reader->OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &ro);
  }
  MakeChanges();
  CommitCrashingAfter(5);
  try {
    reader->RecoverInterruptedCommit();
    ADD_FAILURE() << "read on";
  } catch (const EngineException& e) {
    EXPECT_EQ(journal_error::kReadOnlyRecovery, e.NativeError());
  }
  reader.reset();
  const std::vector<uint8_t> torn = FileBytes(mem_.get(), kPath);
  for (const bool attribute : {false, true}) {
    SCOPED_TRACE(attribute ? "read-only file" : "read-only open");
    if (attribute) {
      ASSERT_EQ(0, mem_->SetReadOnly(kPath));
    }
    pm_ = std::make_unique<DiskPageManager>(faults_.get());
    bool multi_user = false, repair = false, ro = !attribute;
    try {
      pm_->OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &ro);
      ADD_FAILURE() << "opened";
    } catch (const EngineException& e) {
      EXPECT_EQ(journal_error::kReadOnlyRecovery, e.NativeError());
      EXPECT_NE(std::string::npos, std::string(e.what()).find(std::string("'") + kJournal + "'"))
          << e.what();
    }
    EXPECT_TRUE(ro);
    EXPECT_FALSE(pm_->GetIsOpened());
    pm_.reset();
    EXPECT_EQ(torn, FileBytes(mem_.get(), kPath));
    EXPECT_TRUE(mem_->FileExists(kJournal));
  }
  ASSERT_EQ(0, mem_->SetNormalAttributes(kPath));
  bool repair = true;
  Open(false, &repair);
  EXPECT_FALSE(repair);
  EXPECT_FALSE(ExpectBeforeOrAfter());
}

// A commit syncs the journal, the database and the journal's invalidation; with synchronous
// writes off it syncs nothing, and a crash of the process is still rolled back.
TEST_F(JournalCommitTest, SyncsAtEachStepUnlessTurnedOff) {
  Open(false);
  MakeChanges();
  int s0 = faults_->CallCount(FaultOp::kSync);
  pm_->ApplyChanges(0);
  EXPECT_EQ(3, faults_->CallCount(FaultOp::kSync) - s0);
  pm_.reset();

  Open(false);
  pm_->SetSynchronousWrites(false);
  PinnedPage p = pm_->GetPage(0, pages_[50], false, ptTableRecord);
  std::memset(p->GetPageData(), 0x77, p->GetPageDataSize());
  p->SetIsDirty(true);
  p.Reset();
  s0 = faults_->CallCount(FaultOp::kSync);
  faults_->CrashAfterWrites(3);
  try {
    pm_->ApplyChanges(0);
  } catch (const EngineException&) {
  }
  EXPECT_EQ(0, faults_->CallCount(FaultOp::kSync) - s0);
  pm_.reset();
  faults_->Restart();
  Open(false);
  PinnedPage q = pm_->GetPage(0, pages_[50], false, ptTableRecord);
  EXPECT_EQ(Fill(pages_[50], 0), q->GetPageData()[0]) << "rolled back";
}

// A commit that only appends pages journals the header alone: the maps changed when the pages
// were allocated, and nothing refers to the new pages' old bytes.
TEST_F(JournalCommitTest, ACommitOfNewPagesJournalsOnlyTheHeader) {
  Open(false);
  for (int i = 0; i < 20; ++i) pm_->AddPage(0, ptTableRecord).Reset();
  faults_->CrashAfterWrites(2);  // the journal is written, nothing of the database
  try {
    pm_->ApplyChanges(0);
  } catch (const EngineException&) {
  }
  pm_.reset();
  faults_->Restart();
  JournalHeader h;
  std::vector<JournalRecordRef> records;
  ASSERT_TRUE(Parse(FileBytes(mem_.get(), kJournal), &h, &records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(0, records[0].database_offset);
  EXPECT_EQ(static_cast<uint32_t>(kDBHeaderSize), records[0].length);
}

// Batched: allocations write nothing (the file grows and its maps change at the commit), and
// cancelling them leaves the maps and the header as before, in memory and in the file.
TEST_F(BatchedCommitTest, AllocationsWriteNothingAndACancelLeavesMapsAndHeaderAsBefore) {
  Open(false);
  pm_->SetSpillThreshold(0);  // new pages written early would change the file past its end
  const std::vector<uint8_t> file_before = FileBytes(mem_.get(), kPath);
  const DBHeader header_before = pm_->GetDBHeader();
  DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
  auto usage = [&] {
    std::vector<bool> used;
    for (int32_t n = 0; n < maps->TotalPageCount(); ++n)
      used.push_back(maps->GetPageUsageFromPFS(n));
    return used;
  };
  const std::vector<bool> used_before = usage();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int w0 = faults_->CallCount(FaultOp::kWrite);
    const int r0 = faults_->CallCount(FaultOp::kSetSize);
    for (int i = 0; i < 300; ++i) pm_->AddPage(0, ptTableRecord).Reset();
    EXPECT_GT(maps->TotalPageCount(), header_before.total_page_count);
    EXPECT_EQ(0, faults_->CallCount(FaultOp::kWrite) - w0);
    EXPECT_EQ(0, faults_->CallCount(FaultOp::kSetSize) - r0);
    pm_->CancelChanges(0);
    EXPECT_EQ(0, faults_->CallCount(FaultOp::kWrite) - w0);
    EXPECT_EQ(file_before, FileBytes(mem_.get(), kPath));
    EXPECT_EQ(header_before.total_page_count, pm_->GetDBHeader().total_page_count);
    EXPECT_EQ(header_before.last_used_page_no, pm_->GetDBHeader().last_used_page_no);
    EXPECT_EQ(header_before.total_page_count, maps->TotalPageCount());
    EXPECT_EQ(header_before.last_used_page_no, maps->LastUsedPageNo());
    EXPECT_FALSE(maps->HasDeferredChanges());
    EXPECT_EQ(used_before, usage());
  }
  // A commit of nothing but the cancelled session's other work writes no maps either.
  PinnedPage p = pm_->GetPage(0, pages_[5], false, ptTableRecord);
  p->SetIsDirty(true);
  p.Reset();
  pm_->ApplyChanges(0);
  EXPECT_EQ(used_before, usage());
  pm_.reset();
  Open(false);
  maps = pm_->FreeSpaceManager();
  EXPECT_EQ(used_before, usage());
  EXPECT_EQ(header_before.total_page_count, pm_->GetDBHeader().total_page_count);
}

// The file's bytes but those of the pages the commit adds: free before it, their old bytes are
// not journaled (nothing refers to them), and a rolled-back commit may leave its new bytes there;
// nor anything past the header's page count (new pages written before the commit).
std::vector<uint8_t> JournalCommitTest::WithoutAddedPages(std::vector<uint8_t> bytes) const {
  if (bytes.size() >= kDBHeaderSize) {
    const size_t end = 380 + static_cast<size_t>(LoadLE<int32_t>(bytes.data() + 30)) * 56;
    if (bytes.size() > end) bytes.resize(end);
  }
  for (int32_t page_no : added_) {
    const size_t at = 380 + static_cast<size_t>(page_no) * 56;
    if (at < bytes.size())
      std::fill_n(bytes.begin() + at, std::min<size_t>(56, bytes.size() - at), 0);
  }
  return bytes;
}

// Batched: a commit that fails at any of its writes (and goes on failing) is rolled back in the
// file and leaves the batched maps and counters in memory as they were, so that the same commit
// succeeds when tried again, or a cancel leaves maps and header as before the allocations.
TEST_F(BatchedCommitTest, ACommitFailingAtEveryWriteCanBeRetriedOrCancelled) {
  Open(false);
  MakeChanges();
  const int w0 = faults_->CallCount(FaultOp::kWrite);
  pm_->ApplyChanges(0);
  const int writes = faults_->CallCount(FaultOp::kWrite) - w0;
  pm_.reset();
  ASSERT_GT(writes, 3);
  for (int k = 0; k < writes; ++k) {
    for (const bool retry : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "write " << k << " of " << writes << (retry ? ", retried" : ", cancelled"));
      Fresh();
      const std::vector<uint8_t> file_before = FileBytes(mem_.get(), kPath);
      Open(false);
      const DBHeader header_before = pm_->GetDBHeader();
      MakeChanges();
      // Every write from the k-th on fails, the retry of a database write and the rollback's
      // own writes too: the rollback completes at the next header lock.
      faults_->AddFault(Fault{FaultOp::kWrite, "", k, -1});
      EXPECT_THROW(pm_->ApplyChanges(0), EngineException);
      faults_->ClearFaults();
      pm_->GetPageCount();
      // The file is open exclusively: read through the manager's own handle.
      std::vector<uint8_t> now(static_cast<size_t>(pm_->File().FileSize()));
      ASSERT_TRUE(pm_->File().ReadRaw(now.data(), 0, static_cast<int64_t>(now.size())));
      EXPECT_EQ(WithoutAddedPages(file_before), WithoutAddedPages(now)) << "rolled back";
      if (retry) {
        ASSERT_NO_THROW(pm_->ApplyChanges(0));
        pm_.reset();
        Open(false);
        EXPECT_TRUE(ExpectBeforeOrAfter());
      } else {
        pm_->CancelChanges(0);
        EXPECT_EQ(header_before.total_page_count, pm_->FreeSpaceManager()->TotalPageCount());
        EXPECT_EQ(header_before.last_used_page_no, pm_->FreeSpaceManager()->LastUsedPageNo());
        EXPECT_FALSE(pm_->FreeSpaceManager()->HasDeferredChanges());
        pm_.reset();
        EXPECT_EQ(WithoutAddedPages(file_before), WithoutAddedPages(FileBytes(mem_.get(), kPath)));
        Open(false);
        EXPECT_FALSE(ExpectBeforeOrAfter());
      }
      pm_.reset();
    }
  }
}

// Batched: the early writes of a session's new pages (past the committed end of the file) fail,
// each in turn, whole or part-way. The page release that set them off holds or raises; nothing
// is lost: the pages stay dirty in the session, the commit writes them, and a cancel leaves the
// maps and the header as before, in memory and in the file.
TEST_F(BatchedCommitTest, AnEarlyWriteOfNewPagesFailingLosesNothing) {
  Open(false);
  const int w0 = faults_->CallCount(FaultOp::kWrite);
  MakeChanges();
  const int early_writes = faults_->CallCount(FaultOp::kWrite) - w0;
  pm_->CancelChanges(0);
  pm_.reset();
  ASSERT_GT(early_writes, 1);
  for (const long long cut : {-1LL, 1LL, 60LL}) {
    for (int k = 0; k < early_writes; ++k) {
      for (const bool commit : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << "early write " << k << " of " << early_writes << " cut at " << cut
                     << (commit ? ", committed" : ", cancelled"));
        Fresh();
        const std::vector<uint8_t> file_before = FileBytes(mem_.get(), kPath);
        Open(false);
        const DBHeader header_before = pm_->GetDBHeader();
        // Twice: the write and its one retry.
        faults_->AddFault(Fault{FaultOp::kWrite, "", k, 2, EIO, cut});
        const int f0 = faults_->CallCount(FaultOp::kWrite);
        try {
          MakeChanges();
        } catch (const EngineException&) {
        }
        ASSERT_GT(faults_->CallCount(FaultOp::kWrite) - f0, k) << "the fault was reached";
        faults_->ClearFaults();
        if (commit) {
          ASSERT_NO_THROW(pm_->ApplyChanges(0));
          pm_.reset();
          bool repair = true;
          Open(false, &repair);
          EXPECT_FALSE(repair);
          EXPECT_TRUE(ExpectBeforeOrAfter());
        } else {
          pm_->CancelChanges(0);
          DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
          EXPECT_EQ(header_before.total_page_count, maps->TotalPageCount());
          EXPECT_EQ(header_before.last_used_page_no, maps->LastUsedPageNo());
          EXPECT_EQ(header_before.total_page_count, pm_->GetDBHeader().total_page_count);
          EXPECT_FALSE(maps->HasDeferredChanges());
          pm_.reset();
          EXPECT_EQ(WithoutAddedPages(file_before),
                    WithoutAddedPages(FileBytes(mem_.get(), kPath)));
          Open(false);
          EXPECT_FALSE(ExpectBeforeOrAfter());
        }
        pm_.reset();
      }
    }
  }
}

// Batched: the file is cut while a session holds allocations not yet committed (they are
// written through first, as unbatched allocations are), with each write or length change of
// the cut failing in turn, whole or part-way. Memory and file end before or after it with the
// maps agreeing with the header, the cut can be tried again, and after the session's commit or
// cancel the maps mark exactly the pages in use and nothing past the last of them.
TEST_F(BatchedCommitTest, TruncatingWithAllocationsPendingFailingAtEachWrite) {
  auto add_pages = [&] {
    added_.clear();
    DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
    while (added_.size() < 5 || maps->TotalPageCount() == maps->LastUsedPageNo() + 1) {
      PinnedPage p = pm_->AddPage(0, ptTableRecord);
      std::memset(p->GetPageData(), 0xEE, p->GetPageDataSize());
      added_.push_back(p->PageNo());
    }
  };
  auto used_pages = [&] {
    DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
    std::vector<int32_t> used;
    for (int32_t n = 0; n < maps->TotalPageCount(); ++n) {
      if (!maps->IsSystemPage(n) && maps->GetPageUsageFromPFS(n)) used.push_back(n);
    }
    return used;
  };
  // The maps and the header in memory agree, and with the file's length.
  auto expect_consistent = [&] {
    DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
    EXPECT_EQ(pm_->GetDBHeader().total_page_count, maps->TotalPageCount());
    EXPECT_EQ(pm_->GetDBHeader().last_used_page_no, maps->LastUsedPageNo());
    EXPECT_LT(maps->LastUsedPageNo(), maps->TotalPageCount());
    EXPECT_TRUE(maps->GetPageUsageFromPFS(maps->LastUsedPageNo()));
    EXPECT_EQ(pm_->File().PageOffset(maps->TotalPageCount()), pm_->File().FileSize());
  };
  struct Case {
    FaultOp op;
    long long cut;
  };
  const Case cases[] = {
      {FaultOp::kWrite, -1}, {FaultOp::kWrite, 1}, {FaultOp::kWrite, 60}, {FaultOp::kSetSize, -1}};
  Open(false);
  const std::vector<int32_t> used_before = used_pages();
  add_pages();
  int calls[2] = {faults_->CallCount(FaultOp::kWrite), faults_->CallCount(FaultOp::kSetSize)};
  pm_->TruncateDatabase();
  calls[0] = faults_->CallCount(FaultOp::kWrite) - calls[0];
  calls[1] = faults_->CallCount(FaultOp::kSetSize) - calls[1];
  EXPECT_EQ(pm_->FreeSpaceManager()->LastUsedPageNo() + 1, pm_->GetPageCount()) << "cut";
  pm_->CancelChanges(0);
  pm_.reset();
  ASSERT_GT(calls[0], 1);
  ASSERT_GT(calls[1], 0);
  for (const Case& c : cases) {
    const int n = c.op == FaultOp::kWrite ? calls[0] : calls[1];
    for (int k = 0; k < n; ++k) {
      for (const int variant : {0, 1, 2, 3}) {
        const bool commit = variant & 1, retry = variant & 2;
        SCOPED_TRACE(::testing::Message()
                     << (c.op == FaultOp::kWrite ? "write " : "resize ") << k << " of " << n
                     << " cut at " << c.cut << (retry ? ", tried again" : "")
                     << (commit ? ", committed" : ", cancelled"));
        Fresh();
        Open(false);
        add_pages();
        faults_->AddFault(Fault{c.op, "", k, 2, EIO, c.cut});  // and its retry
        EXPECT_THROW(pm_->TruncateDatabase(), EngineException);
        faults_->ClearFaults();
        expect_consistent();
        if (retry) {
          ASSERT_NO_THROW(pm_->TruncateDatabase());
          EXPECT_EQ(pm_->FreeSpaceManager()->LastUsedPageNo() + 1, pm_->GetPageCount());
          expect_consistent();
        }
        if (commit) {
          ASSERT_NO_THROW(pm_->ApplyChanges(0));
        } else {
          pm_->CancelChanges(0);
        }
        expect_consistent();
        pm_.reset();
        bool repair = true;
        Open(false, &repair);
        EXPECT_FALSE(repair);
        expect_consistent();
        std::vector<int32_t> expected = used_before;
        if (commit) expected.insert(expected.end(), added_.begin(), added_.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, used_pages()) << "the pages in use, no more";
        EXPECT_EQ(state_before_ + (commit ? 1 : 0), pm_->GetDBHeader().state);
        for (int32_t page_no : commit ? added_ : std::vector<int32_t>{}) {
          PinnedPage p = pm_->GetPage(0, page_no, false, ptTableRecord);
          EXPECT_EQ(0xEE, p->GetPageData()[p->GetPageDataSize() - 1]) << "page " << page_no;
        }
        pm_.reset();
      }
    }
  }
}

// Batched: another session's commit writes the maps with every allocation made so far, those of
// a session still working included; when that session cancels, the pages are free in the file
// as well, not left marked used by nothing.
TEST_F(BatchedCommitTest, ACancelAfterAnotherSessionsCommitFreesThePagesInTheFile) {
  Open(false);
  auto used_pages = [&] {
    DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
    std::vector<int32_t> used;
    for (int32_t n = 0; n < maps->TotalPageCount(); ++n) {
      if (!maps->IsSystemPage(n) && maps->GetPageUsageFromPFS(n)) used.push_back(n);
    }
    return used;
  };
  const std::vector<int32_t> used_before = used_pages();
  for (int i = 0; i < 5; ++i) pm_->AddPage(0, ptTableRecord).Reset();
  PinnedPage p = pm_->GetPage(1, pages_[3], false, ptTableRecord);
  p->SetIsDirty(true);
  p.Reset();
  pm_->ApplyChanges(1);
  pm_->CancelChanges(0);
  EXPECT_EQ(used_before, used_pages());
  pm_.reset();
  Open(false);
  EXPECT_EQ(used_before, used_pages());
  EXPECT_EQ(pm_->FreeSpaceManager()->TotalPageCount(), pm_->GetDBHeader().total_page_count);
}

// A short commit over the idle journal of a long one dies among its database writes; another
// process rolls it back to exactly the bytes before it: only the short commit's records count.
TEST_F(JournalCommitTest, AnotherProcessRollsBackAShortCommitOverAKeptLongJournal) {
  Open(false);
  DiskPageManager other(mem_.get());
  bool multi_user = true, repair = false, read_only = false;
  other.OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &read_only);
  ASSERT_FALSE(read_only);
  RewriteAll(2);
  const size_t kept_size = FileBytes(mem_.get(), kJournal).size();
  {
    PinnedPage p = pm_->GetPage(0, pages_[5], false, ptTableRecord);
    std::memset(p->GetPageData(), Fill(pages_[5], 3), p->GetPageDataSize());
    p->SetIsDirty(true);
  }
  const std::vector<uint8_t> before = FileBytes(mem_.get(), kPath);
  // The journal's records and header pass, then the database header and the page.
  CommitCrashingAfter(4);
  const std::vector<uint8_t> journal = FileBytes(mem_.get(), kJournal);
  EXPECT_EQ(kept_size, journal.size()) << "the long journal's bytes are still in the file";
  std::vector<JournalRecordRef> records;
  ASSERT_TRUE(Parse(journal, nullptr, &records));
  EXPECT_EQ(2u, records.size()) << "the header and the one page";
  const std::vector<uint8_t> torn = FileBytes(mem_.get(), kPath);
  ASSERT_EQ(kWriteChangesInProgress, torn[42]);
  ASSERT_NE(before, torn);
  other.RecoverInterruptedCommit();
  EXPECT_EQ(before, FileBytes(mem_.get(), kPath));
  EXPECT_FALSE(mem_->FileExists(kJournal));
  for (int i : {5, 50, 150}) {
    PinnedPage p = other.GetPage(0, pages_[i], true, ptTableRecord);
    EXPECT_EQ(Fill(pages_[i], 2), p->GetPageData()[0]) << "page " << pages_[i];
  }
}

// The idle journal stays between commits (a later commit reuses it with no more syncs), a
// read-only process leaves it, a writer's close deletes it unless another process holds the
// header lock, and one left beside the file by a process that died opens cleanly.
TEST_F(JournalCommitTest, TheIdleJournalStaysUntilAWriterCloses) {
  auto commit_one = [&](int i, int version) {
    PinnedPage p = pm_->GetPage(0, pages_[i], false, ptTableRecord);
    std::memset(p->GetPageData(), Fill(pages_[i], version), p->GetPageDataSize());
    p->SetIsDirty(true);
    p.Reset();
    pm_->ApplyChanges(0);
  };
  Open(false);
  commit_one(1, 4);
  ASSERT_TRUE(mem_->FileExists(kJournal));
  EXPECT_FALSE(JournalHoldsACommit());
  const int s0 = faults_->CallCount(FaultOp::kSync);
  commit_one(2, 4);
  EXPECT_EQ(3, faults_->CallCount(FaultOp::kSync) - s0);
  EXPECT_FALSE(JournalHoldsACommit());

  // A read-only process opens and closes beside it.
  {
    DiskPageManager reader(faults_.get());
    bool multi_user = false, repair = false, read_only = true;
    reader.OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &read_only);
    EXPECT_FALSE(repair);
  }
  EXPECT_TRUE(mem_->FileExists(kJournal));
  pm_.reset();
  EXPECT_FALSE(mem_->FileExists(kJournal));

  // Another process holds the header lock while this one closes: the journal stays.
  Open(false);
  DiskPageManager other(mem_.get());
  bool multi_user = true, repair = false, read_only = false;
  other.OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &read_only);
  ASSERT_FALSE(read_only);
  commit_one(3, 4);
  {
    PageFile::HeaderLock lock(&other.File());
    pm_.reset();
    EXPECT_TRUE(mem_->FileExists(kJournal));
  }
  other.CloseDatabase();
  EXPECT_FALSE(mem_->FileExists(kJournal));

  // An idle journal a dead process left (longer than a header, stale bytes after it).
  std::vector<uint8_t> leftover(kJournalHeaderSize + 500, 0x5A);
  std::fill(leftover.begin(), leftover.begin() + kJournalHeaderSize, 0);
  PutFileBytes(mem_.get(), kJournal, leftover);
  Open(false, &repair);
  EXPECT_FALSE(repair);
  EXPECT_TRUE(mem_->FileExists(kJournal));
  commit_one(4, 4);
  for (int i : {1, 2, 3, 4, 5}) {
    PinnedPage p = pm_->GetPage(0, pages_[i], false, ptTableRecord);
    EXPECT_EQ(Fill(pages_[i], i == 5 ? 0 : 4), p->GetPageData()[0]) << "page " << pages_[i];
  }
  pm_.reset();
  EXPECT_FALSE(mem_->FileExists(kJournal));
}

// Two processes commit in turn: each commit starts from the header the other one wrote (its
// State counts every commit), and the journal's image of the header is the file's, so a commit
// that dies after the other process's commit is rolled back to exactly that process's bytes.
TEST_F(JournalCommitTest, EachCommitStartsFromTheHeaderTheOtherProcessWrote) {
  Open(false);
  DiskPageManager other(mem_.get());
  bool multi_user = true, repair = false, read_only = false;
  other.OpenDatabase(kPath, Password{}, &multi_user, false, &repair, &read_only);
  ASSERT_FALSE(read_only);
  auto commit = [&](DiskPageManager* pm, int i) {
    PinnedPage p = pm->GetPage(0, pages_[i], true, ptTableRecord);
    std::memset(p->GetPageData(), Fill(pages_[i], 6), p->GetPageDataSize());
    p->SetIsDirty(true);
    p.Reset();
    pm->ApplyChanges(0);
  };
  for (int round = 0; round < 4; ++round) commit(round % 2 ? &other : pm_.get(), round);
  std::vector<uint8_t> before = FileBytes(mem_.get(), kPath);
  EXPECT_EQ(state_before_ + 4, DBHeader::Read(before.data()).state);
  faults_->CrashAfterWrites(4);  // the journal, then the header and the page
  try {
    commit(pm_.get(), 20);
  } catch (const EngineException&) {
  }
  pm_.reset();
  faults_->Restart();
  ASSERT_NE(before, FileBytes(mem_.get(), kPath));
  other.RecoverInterruptedCommit();
  EXPECT_EQ(before, FileBytes(mem_.get(), kPath));
  commit(&other, 21);
  EXPECT_EQ(state_before_ + 5, other.GetDBHeader().state);
}

}  // namespace
}  // namespace engine

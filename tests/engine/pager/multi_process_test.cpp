// Two processes on one database file: the child changes pages, the parent's cache notices on a
// synchronising read, and byte-range locks exclude each other across processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/engine_exception.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::MessageOf;

class MultiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/shared.abs";
    DiskPageManager pm;
    pm.CreateAndOpenDatabase(path_, {}, 8, 4096);
    for (uint16_t type : {ptFileSystemDirectory, ptActiveSessionList, ptTableList}) {
      pm.AddPage(kSystemSessionID, type).Reset();
    }
    Page* p = pm.AddPage(kSystemSessionID, ptTableRecord).Release();
    std::memset(p->GetPageData(), 0x01, p->GetPageDataSize());
    page_no_ = p->PageNo();
    pm.PutPage(p);
    pm.ApplyChanges(kSystemSessionID);
    pm.CloseDatabase();
  }

  std::unique_ptr<DiskPageManager> OpenMultiUser() {
    auto pm = std::make_unique<DiskPageManager>();
    bool multi_user = true, repair = false, read_only = false;
    pm->OpenDatabase(path_, {}, &multi_user, false, &repair, &read_only);
    EXPECT_TRUE(multi_user);
    return pm;
  }

  // Runs `body` in a child process with its own page manager; returns its exit status.
  int InChild(const std::function<void(DiskPageManager*)>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      int rc = 0;
      try {
        auto pm = OpenMultiUser();
        pm->File().SetLockRetryPolicy({50, 20});  // fail within a second instead of 90
        body(pm.get());
      } catch (...) {
        rc = 1;
      }
      _exit(rc);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void FillPage(DiskPageManager* pm, int32_t page_no, uint8_t value) {
    Page* p = pm->GetPage(0, page_no, true, ptTableRecord).Release();
    std::memset(p->GetPageData(), value, p->GetPageDataSize());
    p->SetIsDirty(true);
    pm->PutPage(p);
    pm->ApplyChanges(0);
  }

  uint8_t FirstDataByte(DiskPageManager* pm, bool synchronize, bool* reloaded = nullptr) {
    Page* p = pm->GetPage(0, page_no_, synchronize, ptTableRecord).Release();
    const uint8_t b = p->GetPageData()[0];
    if (reloaded) *reloaded = p->Reloaded();
    pm->PutPage(p);
    return b;
  }

  testing::TempDir dir_{"dpmmp"};
  std::string path_;
  int32_t page_no_ = -1;
};

TEST_F(MultiProcessTest, ChangedPageIsReReadOnSynchronisingGetPageOnly) {
  auto pm = OpenMultiUser();
  bool reloaded = false;
  EXPECT_EQ(0x01, FirstDataByte(pm.get(), true, &reloaded));
  EXPECT_TRUE(reloaded) << "first read comes from the file";
  EXPECT_EQ(0x01, FirstDataByte(pm.get(), true, &reloaded));
  EXPECT_FALSE(reloaded) << "State unchanged on disk: the cached copy is used";

  ASSERT_EQ(0, InChild([&](DiskPageManager* child) { FillPage(child, page_no_, 0x02); }));

  EXPECT_EQ(0x01, FirstDataByte(pm.get(), false)) << "no synchronisation asked for";
  EXPECT_EQ(0x02, FirstDataByte(pm.get(), true, &reloaded));
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(0x02, FirstDataByte(pm.get(), true, &reloaded));
  EXPECT_FALSE(reloaded);
}

// Another session asking for a page that one session pins must not re-read it from the file:
// the pinning session may be changing the buffer at that moment.
TEST_F(MultiProcessTest, APagePinnedByOneSessionIsNotReReadForAnother) {
  auto pm = OpenMultiUser();
  Page* p = pm->GetPage(0, page_no_, true, ptTableRecord).Release();
  ASSERT_EQ(0, InChild([&](DiskPageManager* child) { FillPage(child, page_no_, 0x05); }));
  p->GetPageData()[0] = 0x7E;  // session 0's change in progress
  EXPECT_EQ("Page is used by other session",
            MessageOf([&] { (void)pm->GetPage(1, page_no_, true, ptTableRecord); }));
  EXPECT_EQ(0x7E, p->GetPageData()[0]);
  EXPECT_EQ(0x01, p->GetPageData()[1]);
  pm->PutPage(p);
}

TEST_F(MultiProcessTest, PagesValidatedUnderATableLockAreTrustedWithoutDiskAccess) {
  auto pm = OpenMultiUser();
  DiskTablePagesCacheManager* tracker = pm->TablePagesCacheManager();
  const int32_t table = 7;
  tracker->BeginWorkWithTable(0, table);
  tracker->TableIsSLocked(0, table);
  tracker->SetIsMostUpdatedLoaded(0, table, 42);
  EXPECT_EQ(0x01, FirstDataByte(pm.get(), true));  // read and marked current for state 42

  ASSERT_EQ(0, InChild([&](DiskPageManager* child) { FillPage(child, page_no_, 0x03); }));

  bool reloaded = true;
  EXPECT_EQ(0x01, FirstDataByte(pm.get(), true, &reloaded))
      << "the table state is unchanged, so the page counts as current";
  EXPECT_FALSE(reloaded);
  // Releasing the lock resets the table's state: the next access checks the file.
  tracker->TableIsSUnlocked(0, table);
  EXPECT_EQ(0x03, FirstDataByte(pm.get(), true, &reloaded));
  EXPECT_TRUE(reloaded);
  tracker->EndWorkWithTable(0, table);
}

TEST_F(MultiProcessTest, AllocationsAndLocksAreSharedBetweenProcesses) {
  auto pm = OpenMultiUser();
  const int32_t count = pm->GetPageCount();
  int32_t child_page = -1;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(0, InChild([&](DiskPageManager* child) {
              Page* p = child->AddPage(0, ptTableRecord).Release();
              child_page = p->PageNo();
              child->PutPage(p);
              child->ApplyChanges(0);
              if (write(fds[1], &child_page, sizeof child_page) != sizeof child_page) throw 1;
            }));
  ASSERT_EQ(static_cast<ssize_t>(sizeof child_page), read(fds[0], &child_page, sizeof child_page));
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(pm->FreeSpaceManager()->GetPageUsageFromPFS(child_page));
  Page* p = pm->AddPage(0, ptTableRecord).Release();
  EXPECT_NE(child_page, p->PageNo()) << "the maps are read fresh from the file";
  pm->PutPage(p);
  pm->CancelChanges(0);
  EXPECT_GE(pm->GetPageCount(), count);

  // A page byte locked here cannot be locked by the child, and the header lock is free again
  // after our commit so the child can commit.
  ASSERT_TRUE(pm->File().LockPageByte(3, 0));
  EXPECT_EQ(0, InChild([&](DiskPageManager* child) {
              if (child->File().LockPageByte(3, 0)) throw 1;
              if (!child->File().IsPageByteLocked(3, 0)) throw 2;
              FillPage(child, page_no_, 0x04);
            }));
  ASSERT_TRUE(pm->File().UnlockPageByte(3, 0));
  EXPECT_EQ(0, InChild([&](DiskPageManager* child) {
              if (!child->File().LockPageByte(3, 0)) throw 1;
            }));
}

}  // namespace
}  // namespace engine

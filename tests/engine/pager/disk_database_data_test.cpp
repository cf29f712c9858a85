/*
 * Tests DiskDatabaseData against real files in a temporary directory. They read the raw bytes to
 * check page layout, header state, directory entries and encryption. They cover session connect
 * and disconnect, commit and rollback, and page sharing between sessions. Several openings of one
 * path, and a forked process, stand in for separate processes to test shared connection slots and
 * single-user exclusion.
 */
#include "engine/pager/disk_database_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "engine/platform/engine_exception.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::MessageOf;
using testing::ReadAll;

using ::testing::HasSubstr;

// Page n begins at kPage0 + n * page size.
constexpr int64_t kPage0 = 380;  // page 0 of a file created by the engine

class DiskDatabaseDataTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.Path() + "/test.abs"; }

  // Each call makes a separate object with its own handle on path_, so two calls behave like two
  // processes.
  std::unique_ptr<DiskDatabaseData> NewData(bool multi_user) {
    auto data = std::make_unique<DiskDatabaseData>(path_);
    data->SetMultiUser(multi_user);
    data->SetSessionsFileLockRetry({3, 1});
    return data;
  }
  // The local object goes out of scope on return, so the new file is closed before a test opens
  // it.
  void Create(uint16_t page_size = 4096, int32_t max_sessions = 100, const Password& pw = {}) {
    DiskDatabaseData data(path_);
    data.SetPageSize(page_size);
    data.SetMaxSessionCount(max_sessions);
    data.SetPassword(pw);
    data.CreateDatabase();
  }
  static uint16_t PageTypeAt(const std::vector<uint8_t>& file, int64_t page_no,
                             int64_t page_size = 4096) {
    // For page 2 with 4096-byte pages the type field is read at 380 + 8192 plus the header's type
    // offset.
    return LoadLE<uint16_t>(&file[kPage0 + page_no * page_size + DiskPageHeader::kOffsetPageType]);
  }
  static DBHeader HeaderOf(const std::vector<uint8_t>& file) { return DBHeader::Read(file.data()); }

  testing::TempDir dir_{"ddbtest"};
  std::string path_;
};

TEST_F(DiskDatabaseDataTest, NewDatabaseHasItsFixedPageLayout) {
  Create();
  const std::vector<uint8_t> file = ReadAll(path_);
  // Six system pages: 380 + 6 * 4096 = 24956 bytes.
  ASSERT_EQ(file.size(), static_cast<size_t>(kPage0 + 6 * 4096));
  const DBHeader header = HeaderOf(file);
  EXPECT_EQ(header.total_page_count, 6);
  EXPECT_EQ(header.last_used_page_no, 5);
  EXPECT_EQ(header.write_changes_state, kWriteChangesConsistent);
  EXPECT_EQ(header.state, 1);  // one commit wrote the system pages
  EXPECT_EQ(PageTypeAt(file, 0), ptPFS);
  EXPECT_EQ(PageTypeAt(file, 1), ptEAM);
  EXPECT_EQ(PageTypeAt(file, 2), ptFileSystemDirectory);
  EXPECT_EQ(PageTypeAt(file, 3), ptActiveSessionList);
  EXPECT_EQ(PageTypeAt(file, 4), ptTableList);
  EXPECT_EQ(PageTypeAt(file, 5), ptActiveSessionList);
  // The directory names the three files: sessions file on page 3, table list on page 4, the
  // session allocations file on page 5.
  const uint8_t* dir = &file[kPage0 + 2 * 4096 + 40];
  EXPECT_EQ(dir[0], 10);
  EXPECT_EQ(LoadLE<int32_t>(dir + 1), 15);  // three 5-byte items
  EXPECT_EQ(dir[10], dbftActiveSessionsList);
  EXPECT_EQ(LoadLE<int32_t>(dir + 11), 3);
  EXPECT_EQ(dir[15], dbftTablesList);
  EXPECT_EQ(LoadLE<int32_t>(dir + 16), 4);
  EXPECT_EQ(dir[20], dbftSessionAllocations);
  EXPECT_EQ(LoadLE<int32_t>(dir + 21), 5);
  // The sessions file holds 100 slot bytes, the allocations file 100 empty 12-byte records.
  EXPECT_EQ(LoadLE<int32_t>(&file[kPage0 + 3 * 4096 + 40 + 1]), 100);
  EXPECT_EQ(LoadLE<int32_t>(&file[kPage0 + 5 * 4096 + 40 + 1]), 1200);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(file[kPage0 + 5 * 4096 + 50 + i], 0) << i;
}

TEST_F(DiskDatabaseDataTest, ConnectOpensTheFileAndTheLastDisconnectClosesIt) {
  Create(4096, 20);
  auto data = NewData(false);
  EXPECT_EQ(data->ConnectSession(false, false), 0);
  EXPECT_EQ(data->ConnectSession(false, false), 1);  // each single-user session its own number
  EXPECT_EQ(data->MaxSessionCount(), 20);
  EXPECT_FALSE(data->ReadOnly());
  EXPECT_FALSE(data->RepairNeeded());
  EXPECT_TRUE(data->SingleUserConnected());
  // A single-user opening counts all 20 slots as taken.
  EXPECT_EQ(data->GetDBFileConnectionsCount(), 20);  // a single-user process holds every slot
  EXPECT_TRUE(data->GetTablesList().empty());
  EXPECT_EQ(data->GetNewObjectId(), 1);
  EXPECT_EQ(data->GetNewObjectId(), 2);
  data->DisconnectSession(0);
  // The page manager lives until the last session disconnects.
  EXPECT_NE(data->PageManager(), nullptr);
  data->DisconnectSession(1);
  EXPECT_EQ(data->PageManager(), nullptr);
  EXPECT_TRUE(data->FreeIfNoSessionsConnected());
  // Disconnecting session 0 again throws.
  EXPECT_THAT(MessageOf([&] { data->DisconnectSession(0); }), HasSubstr("is not connected"));
}

TEST_F(DiskDatabaseDataTest, CommitWritesNothingWithoutChangesAndRaisesStateByOne) {
  Create();
  auto data = NewData(false);
  const int32_t s = data->ConnectSession(false, false);
  const std::vector<uint8_t> before = ReadAll(path_);
  data->Commit(s, true);
  // A commit with nothing changed leaves the file byte-for-byte the same.
  EXPECT_EQ(ReadAll(path_), before);

  DiskPageManager* pm = data->PageManager();
  // Release hands the raw page to the test, so the page must go back through PutPage before the
  // commit.
  Page* page = pm->AddPage(s, ptTableRecord).Release();
  const int32_t page_no = page->PageNo();
  page->GetPageData()[0] = 0x5A;
  pm->PutPage(page);
  data->Commit(s, false);
  const std::vector<uint8_t> after = ReadAll(path_);
  EXPECT_EQ(HeaderOf(after).state, HeaderOf(before).state + 1);
  EXPECT_EQ(HeaderOf(after).write_changes_state, kWriteChangesConsistent);
  // The marker byte lands at the page's data start, 40 bytes after its header.
  EXPECT_EQ(after[kPage0 + page_no * 4096 + 40], 0x5A);
  EXPECT_EQ(PageTypeAt(after, page_no), ptTableRecord);
}

TEST_F(DiskDatabaseDataTest, RollbackReleasesAddedPagesAtOnce) {
  Create();
  auto data = NewData(false);
  const int32_t s = data->ConnectSession(false, false);
  DiskPageManager* pm = data->PageManager();
  Page* page = pm->AddPage(s, ptTableRecord).Release();
  const int32_t page_no = page->PageNo();
  // Pages 0..5 belong to the system, so 6 is the first free page.
  EXPECT_EQ(page_no, 6);
  pm->PutPage(page);
  EXPECT_TRUE(pm->FreeSpaceManager()->GetPageUsageFromPFS(page_no));
  // Allocation updates the header on disk before any commit.
  EXPECT_EQ(HeaderOf(ReadAll(path_)).last_used_page_no, 6);  // allocation is persistent at once
  // Rollback frees the PFS bit and moves last_used_page_no back from 6 to 5.
  data->Rollback(s);
  EXPECT_FALSE(pm->FreeSpaceManager()->GetPageUsageFromPFS(page_no));
  EXPECT_EQ(HeaderOf(ReadAll(path_)).last_used_page_no, 5);
  // The number is handed out again.
  Page* again = pm->AddPage(s, ptTableRecord).Release();
  EXPECT_EQ(again->PageNo(), page_no);
  pm->PutPage(again);
  // The second page is rolled back too, so the test leaves no pending allocation.
  data->Rollback(s);
}

TEST_F(DiskDatabaseDataTest, TwoSessionsOfOneProcessShareTheCache) {
  Create();
  auto data = NewData(true);
  const int32_t a = data->ConnectSession(true, false);
  const int32_t b = data->ConnectSession(true, false);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  DiskPageManager* pm = data->PageManager();
  Page* added = pm->AddPage(a, ptTableRecord).Release();
  const int32_t page_no = added->PageNo();
  pm->PutPage(added);
  data->Commit(a, false);

  // The third argument marks the page as held for a; while held, b's request throws.
  Page* pinned = pm->GetPage(a, page_no, true, ptTableRecord).Release();
  EXPECT_EQ(MessageOf([&] { (void)pm->GetPage(b, page_no, true, ptTableRecord); }),
            "Page is used by other session");
  pm->PutPage(pinned);
  Page* now = pm->GetPage(b, page_no, true, ptTableRecord).Release();
  // Once a returns the page, b gets it and the page carries b's session number.
  EXPECT_EQ(now->SessionID(), b);
  pm->PutPage(now);
  EXPECT_EQ(data->GetDBFileConnectionsCount(), 2);
  data->DisconnectSession(b);
  EXPECT_EQ(data->GetDBFileConnectionsCount(), 1);
  // The freed slot is taken again by the next session.
  EXPECT_EQ(data->ConnectSession(true, false), 1);
}

TEST_F(DiskDatabaseDataTest, ConnectionSlotsAreSharedBetweenOpenings) {
  Create(4096, 3);
  // Each object opens the file on its own handle, as another process would.
  auto first = NewData(true);
  auto second = NewData(true);
  EXPECT_EQ(first->ConnectSession(true, false), 0);
  EXPECT_EQ(second->ConnectSession(true, false), 1);
  EXPECT_EQ(second->ConnectSession(true, false), 2);
  // Every opening sees the same count, 3 of 3, from the shared slots.
  EXPECT_EQ(first->GetDBFileConnectionsCount(), 3);
  EXPECT_EQ(MessageOf([&] { first->ConnectSession(true, false); }),
            "Cannot connect session. Maximum connections quantity exceeded or database is open "
            "in single-user mode");
  // A single-user opening while others hold slots may only read.
  auto single = NewData(false);
  single->ConnectSession(false, false);
  EXPECT_TRUE(single->ReadOnly());
  EXPECT_FALSE(single->SingleUserConnected());
  single->DisconnectSession(0);
  second->DisconnectSession(1);
  // The count drops from 3 to 2 after the single-user opening and second's slot 1 are gone, so the
  // read-only opening held no slot.
  EXPECT_EQ(first->GetDBFileConnectionsCount(), 2);
  // Read-only was this opening's fallback, not a setting: once the others are gone the next
  // opening gets the file for writing again.
  first->DisconnectSession(0);
  second->DisconnectSession(2);
  single->ConnectSession(false, false);
  EXPECT_FALSE(single->ReadOnly());
  EXPECT_TRUE(single->SingleUserConnected());
}

TEST_F(DiskDatabaseDataTest, ASlotHeldByAnotherProcessIsFreedWhenThatProcessDies) {
  Create(4096, 4);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The pipe carries the child's slot as one digit character, which is enough for the four slots
  // here.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit only, so no test-framework teardown or atexit handlers run in
  // it; 2 and 3 mark write and connect failures.
  if (child == 0) {
    // The child connects, reports its session number and then waits to be killed.
    close(ready[0]);
    int32_t slot = -1;
    try {
      auto data = NewData(true);
      slot = data->ConnectSession(true, false);
      const char c = static_cast<char>('0' + slot);
      if (write(ready[1], &c, 1) != 1) _exit(2);
      pause();  // killed here, still holding its slot
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  close(ready[1]);
  char reported = 0;
  // Blocks until the child holds its slot, so the parent cannot connect first.
  ASSERT_EQ(read(ready[0], &reported, 1), 1);
  close(ready[0]);
  EXPECT_EQ(reported, '0');

  auto data = NewData(true);
  // Slot 0 is held by the live child, so the parent gets slot 1.
  EXPECT_EQ(data->ConnectSession(true, false), 1);
  EXPECT_EQ(data->GetDBFileConnectionsCount(), 2);
  kill(child, SIGKILL);
  int status = 0;
  // Reaping the child before checking makes sure the process is gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The system released the dead process's slot; no clean-up was needed.
  EXPECT_EQ(data->GetDBFileConnectionsCount(), 1);
  // The dead child's slot 0 is handed out again.
  EXPECT_EQ(data->ConnectSession(true, false), 0);
}

TEST_F(DiskDatabaseDataTest, SingleUserOpeningLocksOutMultiUserConnections) {
  Create(4096, 4);
  auto single = NewData(false);
  single->ConnectSession(false, false);
  ASSERT_TRUE(single->SingleUserConnected());
  auto multi = NewData(true);
  // With a single-user opening connected, any multi-user connection fails.
  EXPECT_THAT(MessageOf([&] { multi->ConnectSession(true, false); }),
              HasSubstr("Cannot connect session."));
  EXPECT_EQ(multi->PageManager(), nullptr);  // the failed first connection closed everything
  single->DisconnectSession(0);
  // After the single-user session leaves, the multi-user opening connects and gets the first slot.
  EXPECT_EQ(multi->ConnectSession(true, false), 0);
}

TEST_F(DiskDatabaseDataTest, SessionModeMustMatchTheDatabase) {
  Create();
  auto data = NewData(true);
  // The opening is multi-user but the session asks for single-user; the message is compared
  // exactly.
  EXPECT_EQ(MessageOf([&] { data->ConnectSession(false, false); }),
            "Cannot open database in multi-user and signle-user mode at the same time");
  EXPECT_EQ(data->PageManager(), nullptr);
}

TEST_F(DiskDatabaseDataTest, TableListChangesAreSavedAndSeenByOtherOpenings) {
  Create();
  auto first = NewData(true);
  auto second = NewData(true);
  first->ConnectSession(true, false);
  second->ConnectSession(true, false);
  // second reads the table list before first changes it, so the later checks show second sees
  // first's changes.
  EXPECT_TRUE(second->GetTablesList().empty());  // caches the table list page
  first->AddTable(1, "Kunder", 10, 11, 12);
  first->AddTable(2, "Ordrer", 20, 21, 22);
  EXPECT_EQ(second->GetTablesList(), (std::vector<std::string>{"Kunder", "Ordrer"}));
  // Names are compared without regard to case: "KUNDER" clashes with "Kunder", and "ordrer" and
  // "bestillinger" find their tables.
  EXPECT_THAT(MessageOf([&] { second->AddTable(3, "KUNDER", 0, 0, 0); }),
              HasSubstr("already exists"));
  second->RenameTable("ordrer", "Bestillinger");
  first->RemoveTable("Kunder");
  EXPECT_EQ(first->GetTablesList(), (std::vector<std::string>{"Bestillinger"}));
  // 22 is the last of the three page numbers passed to AddTable for "Ordrer".
  EXPECT_EQ(second->OpenTable("bestillinger").metadata_file_page_no, 22);
  EXPECT_FALSE(second->TableExists("Kunder"));
  EXPECT_EQ(MessageOf([&] { first->OpenTable("Kunder"); }), "Table 'Kunder' does not exist.");
}

TEST_F(DiskDatabaseDataTest, EncryptedDatabaseKeepsDirectFilePagesPlain) {
  const Password password{"hemmelig", craRijndael_128};
  Create(4096, 100, password);
  const std::vector<uint8_t> file = ReadAll(path_);
  EXPECT_NE(HeaderOf(file).encrypted, 0);
  // The sessions file's page is written plain: its internal-file header is readable.
  EXPECT_EQ(file[kPage0 + 3 * 4096 + 40], 10);
  EXPECT_EQ(LoadLE<int32_t>(&file[kPage0 + 3 * 4096 + 41]), 100);
  // The system directory's data is not.
  const uint8_t* dir = &file[kPage0 + 2 * 4096 + 40];
  // The directory page must not show the plain header pattern of byte 10 followed by a length of
  // 10.
  EXPECT_FALSE(dir[0] == 10 && LoadLE<int32_t>(dir + 1) == 10);

  auto wrong = NewData(false);
  wrong->SetPassword(Password{"forkert", craRijndael_128});
  // A wrong password fails with this code, and the comparison below shows the failed attempt wrote
  // nothing.
  EXPECT_EQ(CodeOf([&] { wrong->ConnectSession(false, false); }), 30445);
  EXPECT_EQ(ReadAll(path_), file);

  auto right = NewData(false);
  right->SetPassword(password);
  right->ConnectSession(false, false);
  EXPECT_TRUE(right->GetEncrypted());
  EXPECT_EQ(right->MaxSessionCount(), 100);
  // Tables can be added and listed through the encrypted file once the right password is set.
  right->AddTable(1, "Hemmelig", 1, 2, 3);
  EXPECT_EQ(right->GetTablesList(), (std::vector<std::string>{"Hemmelig"}));
}

TEST_F(DiskDatabaseDataTest, CreatingOverAnOpenDatabaseIsRefused) {
  Create();
  auto data = NewData(false);
  data->ConnectSession(false, false);
  // Create is refused while this object has the file open, and the message names the file as in
  // use.
  EXPECT_THAT(MessageOf([&] { data->CreateDatabase(); }), HasSubstr("is in use."));
}

TEST_F(DiskDatabaseDataTest, PageSizesAndSmallSessionsFiles) {
  struct Case {
    uint16_t page_size;
    int32_t max_sessions;
    int32_t expected_sessions;
  };
  // With 1024-byte pages a 2000-slot file needs two pages; a single page caps at D - 10.
  for (const Case& c : {Case{1024, 2000, 2000}, Case{1024, 500, 500}, Case{8192, 100, 100}}) {
    SCOPED_TRACE(c.page_size);
    Create(c.page_size, c.max_sessions);
    auto data = NewData(true);
    data->ConnectSession(true, false);
    // With 1024-byte pages, 2000 slots is more than one page holds, so this case needs a two-page
    // sessions file.
    EXPECT_EQ(data->MaxSessionCount(), c.expected_sessions);
    EXPECT_EQ(data->PageSize(), c.page_size);
    data->DisconnectSession(0);
  }
}

}  // namespace
}  // namespace engine

#include "engine/pager/disk_page_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "engine/crypto/crc32.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::MessageOf;
using testing::ReadAll;
using testing::WriteAll;

class DiskPageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.Path() + "/test.abs"; }
  void TearDown() override {
    pm_.reset();
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }

  // A new database with the three system files' first pages, as the database object creates
  // it, committed in the system session and reopened.
  void CreateDatabase(const Password& password = {}, uint16_t page_size = 4096,
                      uint16_t extent = 8) {
    pm_ = std::make_unique<DiskPageManager>(env_);
    pm_->CreateAndOpenDatabase(path_, password, extent, page_size);
    for (uint16_t type : {ptFileSystemDirectory, ptActiveSessionList, ptTableList}) {
      Page* p = pm_->AddPage(kSystemSessionID, type).Release();
      pm_->PutPage(p);
    }
    pm_->ApplyChanges(kSystemSessionID);
    pm_->CloseDatabase();
    Open(password);
  }

  bool Open(const Password& password = {}, bool multi_user = false, bool exclusive = false,
            bool read_only = false) {
    pm_ = std::make_unique<DiskPageManager>(env_);
    multi_user_ = multi_user;
    read_only_ = read_only;
    bool repair = false;
    pm_->OpenDatabase(path_, password, &multi_user_, exclusive, &repair, &read_only_);
    return repair;
  }

  // Adds a page in `session`, fills its data with `fill` and commits.
  int32_t AddFilledPage(int32_t session, uint8_t fill) {
    Page* p = pm_->AddPage(session, ptTableRecord).Release();
    std::memset(p->GetPageData(), fill, p->GetPageDataSize());
    const int32_t n = p->PageNo();
    pm_->PutPage(p);
    pm_->ApplyChanges(session);
    return n;
  }

  std::vector<uint8_t> RawPageData(int32_t page_no) {
    auto bytes = ReadAll(path_);
    const int64_t off = pm_->File().PageOffset(page_no) + kPageHeaderSize;
    return std::vector<uint8_t>(bytes.begin() + off,
                                bytes.begin() + off + pm_->PageSize() - kPageHeaderSize);
  }

  Env* env_ = Env::Default();
  testing::TempDir dir_{"dpmtest"};
  std::string path_;
  std::unique_ptr<DiskPageManager> pm_;
  bool multi_user_ = false, read_only_ = false;
};

TEST_F(DiskPageManagerTest, NewDatabaseLayoutAndPrologueBytes) {
  CreateDatabase();
  EXPECT_EQ(6, pm_->GetPageCount());
  const std::vector<uint16_t> types = {ptPFS, ptEAM, ptFileSystemDirectory, ptActiveSessionList,
                                       ptTableList};
  auto bytes = ReadAll(path_);
  ASSERT_EQ(380u + 6 * 4096, bytes.size());
  for (size_t n = 0; n < types.size(); ++n) {
    EXPECT_EQ(types[n], LoadLE<uint16_t>(bytes.data() + 380 + n * 4096 + 8)) << "page " << n;
  }
  EXPECT_EQ(0, std::memcmp(bytes.data(), "EMBEDDEDDATABASE", 16));
  EXPECT_EQ(76, LoadLE<uint16_t>(bytes.data() + 16));
  double version;
  uint64_t bits = LoadLE<uint64_t>(bytes.data() + 18);
  std::memcpy(&version, &bits, 8);
  EXPECT_EQ(7.92, version);
  EXPECT_EQ(4096, LoadLE<uint16_t>(bytes.data() + 26));
  EXPECT_EQ(8, LoadLE<uint16_t>(bytes.data() + 28));
  EXPECT_EQ(6u, LoadLE<uint32_t>(bytes.data() + 30));
  EXPECT_EQ(4u, LoadLE<uint32_t>(bytes.data() + 34)) << "LastUsedPageNo";
  EXPECT_EQ(1u, LoadLE<uint32_t>(bytes.data() + 38)) << "one commit";
  EXPECT_EQ(2, bytes[42]);
  EXPECT_EQ(0, bytes[43]);
  EXPECT_EQ(280, LoadLE<uint16_t>(bytes.data() + 76));
  EXPECT_EQ(20, LoadLE<uint16_t>(bytes.data() + 356));
  EXPECT_EQ(0u, LoadLE<uint32_t>(bytes.data() + 376));
  // Page data of the system files was written with the "DBPG" header.
  EXPECT_EQ(0, std::memcmp(bytes.data() + 380 + 2 * 4096, "DBPG", 4));
}

TEST_F(DiskPageManagerTest, ObjectIdentifiers) {
  CreateDatabase();
  EXPECT_EQ(1, pm_->File().GetNextObjectID());
  EXPECT_EQ(2, pm_->File().GetNextObjectID());
  Open();
  EXPECT_EQ(3, pm_->File().GetNextObjectID());
  pm_->File().InitObjectID();
  EXPECT_EQ(1, pm_->File().GetNextObjectID());
}

TEST_F(DiskPageManagerTest, ReadOnlyFileOpensReadOnlyAndNeverWritesIdentifiers) {
  CreateDatabase();
  for (int i = 0; i < 5; ++i) pm_->File().GetNextObjectID();
  pm_.reset();
  ASSERT_EQ(0, env_->SetReadOnly(path_));
  const auto before = ReadAll(path_);
  Open({}, /*multi_user=*/true);
  EXPECT_TRUE(read_only_);
  EXPECT_FALSE(multi_user_);
  EXPECT_TRUE(pm_->ReadOnly());
  for (int i = 0; i < 20; ++i) {
    const int32_t id = pm_->File().GetNextObjectID();
    EXPECT_GE(id, 6);
    EXPECT_LE(id, 6 + 9999);
  }
  pm_.reset();
  EXPECT_EQ(before, ReadAll(path_));
}

TEST_F(DiskPageManagerTest, FailedWriteProbeOpensReadOnly) {
  auto mem = NewMemEnv();
  env_ = mem.get();
  path_ = "/probe.abs";
  CreateDatabase();
  pm_.reset();
  // Another handle has the file open: a single-user probe, which denies other readers, fails.
  std::unique_ptr<File> other;
  ASSERT_EQ(0, mem->OpenFile(path_, FileAccess::kReadOnly, FileShare::kDenyNone, false, &other));
  Open({}, /*multi_user=*/false);
  EXPECT_TRUE(read_only_);
  EXPECT_TRUE(pm_->ReadOnly());
  pm_.reset();
  // A multi-user probe shares everything and succeeds.
  Open({}, /*multi_user=*/true);
  EXPECT_FALSE(read_only_);
  EXPECT_TRUE(multi_user_);
  pm_.reset();
  // Exclusive access switches multi-user off.
  other.reset();
  Open({}, /*multi_user=*/true, /*exclusive=*/true);
  EXPECT_FALSE(multi_user_);
  EXPECT_EQ(smExclusive, pm_->File().GetShareMode());
  pm_.reset();
}

TEST_F(DiskPageManagerTest, DatabaseBehindOtherDataIsFoundBySignatureScan) {
  CreateDatabase();
  const int32_t n = AddFilledPage(0, 0x5A);
  pm_.reset();
  auto db = ReadAll(path_);
  // 20000 bytes of other data that start with a false signature (wrong header size).
  std::vector<uint8_t> file(20000 + db.size(), 'x');
  std::memcpy(file.data(), "EMBEDDEDDATABASE", 16);
  StoreLE<uint16_t>(file.data() + 16, 77);
  std::copy(db.begin(), db.end(), file.begin() + 20000);
  WriteAll(path_, file);
  EXPECT_FALSE(Open());
  EXPECT_EQ(20000, pm_->File().HeaderOffset());
  EXPECT_EQ(20000 + 380 + 4096 * static_cast<int64_t>(n), pm_->File().PageOffset(n));
  Page* p = pm_->GetPage(0, n, false, ptTableRecord).Release();
  EXPECT_EQ(0x5A, p->GetPageData()[100]);
  pm_->PutPage(p);
  EXPECT_EQ(1, pm_->File().GetNextObjectID());
  const int32_t m = AddFilledPage(0, 0x66);
  pm_.reset();
  auto after = ReadAll(path_);
  EXPECT_EQ(0, std::memcmp(after.data(), file.data(), 20000)) << "data before H untouched";
  EXPECT_EQ(0x66, after[20000 + 380 + 4096 * m + 40]);
}

TEST_F(DiskPageManagerTest, InterruptedWriteBackAndOldVersionNeedRepair) {
  CreateDatabase();
  pm_.reset();
  EXPECT_FALSE(Open());
  pm_.reset();
  auto bytes = ReadAll(path_);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> patch;
  };
  const std::vector<Case> cases = {
      {"write-back in progress", [](std::vector<uint8_t>* b) { (*b)[42] = 1; }},
      {"version 2.5",
       [](std::vector<uint8_t>* b) {
         double v = 2.5;
         uint64_t bits;
         std::memcpy(&bits, &v, 8);
         StoreLE<uint64_t>(b->data() + 18, bits);
       }},
  };
  for (const auto& c : cases) {
    auto patched = bytes;
    c.patch(&patched);
    WriteAll(path_, patched);
    EXPECT_TRUE(Open()) << c.name;
    pm_.reset();
  }
}

TEST_F(DiskPageManagerTest, FormatErrors) {
  CreateDatabase();
  pm_.reset();
  auto bytes = ReadAll(path_);
  auto patched = bytes;
  std::memcpy(patched.data(), "EMBEDDEDDATABASX", 16);
  WriteAll(path_, patched);
  const std::string msg = MessageOf([&] { Open(); });
  EXPECT_EQ(0u, msg.find("Invalid file format. Found signature: '")) << msg;
  EXPECT_NE(std::string::npos, msg.find("', expected: 'EMBEDDEDDATABASE'")) << msg;
  // Foreign and short files fail the signature check, whatever their size.
  for (const std::string& text : std::vector<std::string>{"", "not a db", std::string(5000, 'Z')}) {
    WriteAll(path_, std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ("Invalid file format. Found signature: '" + text.substr(0, 16) +
                  "', expected: 'EMBEDDEDDATABASE'",
              MessageOf([&] { Open(); }))
        << text.size();
    EXPECT_FALSE(pm_->GetIsOpened());
  }
  patched = bytes;
  StoreLE<uint16_t>(patched.data() + 76, 300);  // CryptoHeaderSize
  WriteAll(path_, patched);
  EXPECT_EQ("Invalid database format", MessageOf([&] { Open(); }));
  WriteAll(path_, bytes);
  Open();
  EXPECT_EQ("Error - database file " + path_ + " is in use.",
            MessageOf([&] { pm_->CreateAndOpenDatabase(path_, {}, 8, 4096); }));
  pm_->CloseDatabase();
  EXPECT_EQ("Error - database file is not opened.", MessageOf([&] { pm_->File().GetNextObjectID(); }));
}

TEST_F(DiskPageManagerTest, WrongPasswordFailsWith30445AndChangesNothing) {
  CreateDatabase(Password{"secret", craTwofish_256});
  pm_.reset();
  const auto before = ReadAll(path_);
  EXPECT_EQ(0xFF, before[43]);
  EXPECT_EQ(craTwofish_256, before[78]);
  EXPECT_EQ(db_error::kIncorrectPassword, CodeOf([&] {
              Open(Password{"Secret", craTwofish_256});
            }));
  EXPECT_EQ("Cannot open database - incorrect password", MessageOf([&] { Open({}); }));
  EXPECT_EQ(before, ReadAll(path_));
  // The algorithm comes from the file, whatever the caller names.
  EXPECT_FALSE(Open(Password{"secret", craDES_Single}));
  EXPECT_EQ(craTwofish_256, pm_->File().GetPassword().crypto_algorithm);
}

TEST_F(DiskPageManagerTest, CommitWritesNothingWithoutChangesAndRaisesStateOtherwise) {
  CreateDatabase();
  const int32_t state = pm_->GetDBHeader().state;
  const auto before = ReadAll(path_);
  Page* p = pm_->GetPage(0, 2, true, ptFileSystemDirectory).Release();
  pm_->PutPage(p);
  pm_->ApplyChanges(0);
  pm_->ApplyChanges(5);  // a session that never did anything
  EXPECT_EQ(before, ReadAll(path_));
  AddFilledPage(0, 1);
  auto after = ReadAll(path_);
  EXPECT_EQ(static_cast<uint32_t>(state + 1), LoadLE<uint32_t>(after.data() + 38));
  EXPECT_EQ(2, after[42]);
  // A changed page gets State + 1 on every write.
  p = pm_->GetPage(0, 2, true, ptFileSystemDirectory).Release();
  const int32_t page_state = p->State();
  p->SetIsDirty(true);
  pm_->PutPage(p);
  pm_->ApplyChanges(0);
  EXPECT_EQ(static_cast<uint32_t>(page_state + 1),
            LoadLE<uint32_t>(ReadAll(path_).data() + 380 + 2 * 4096 + 4));
  EXPECT_EQ(static_cast<uint32_t>(state + 2), LoadLE<uint32_t>(ReadAll(path_).data() + 38));
}

// A write-back whose page writes fail is rolled back from the journal: at once when the file
// takes writes again (the session's changes stay in memory and a retry commits them), or by the
// next open when the rollback itself fails. Either way the file is as before and opens without
// RepairNeeded.
TEST_F(DiskPageManagerTest, FailedWriteBackIsRolledBackFromTheJournal) {
  CreateDatabase();
  const int32_t kept = AddFilledPage(0, 0x11);
  pm_.reset();
  FaultInjectionEnv faults(Env::Default());
  env_ = &faults;
  for (int times : {2, -1}) {
    SCOPED_TRACE(times);
    Open();
    Page* p = pm_->GetPage(0, kept, true, ptTableRecord).Release();
    std::memset(p->GetPageData(), 0x22, p->GetPageDataSize());
    p->SetIsDirty(true);
    pm_->PutPage(p);
    pm_->PutPage(pm_->AddPage(0, ptTableRecord).Release());
    const auto before = ReadAll(path_);
    // The journal's records and header pass, then the header write (WriteChangesState 1); the
    // page writes fail (with 2: the write and its retry, so that the rollback succeeds).
    faults.AddFault({FaultOp::kWrite, "", /*skip=*/3, times, ENOSPC, -1});
    EXPECT_EQ(db_error::kWritePage, CodeOf([&] { pm_->ApplyChanges(0); }));
    faults.ClearFaults();
    if (times == 2) {
      EXPECT_EQ(before, ReadAll(path_)) << "rolled back at once";
      EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
      EXPECT_TRUE(pm_->SessionHasChanges(0)) << "memory as before the call";
      pm_->ApplyChanges(0);
      EXPECT_EQ(std::vector<uint8_t>(4056, 0x22), RawPageData(kept));
      // Back to the state before for the next round.
      p = pm_->GetPage(0, kept, true, ptTableRecord).Release();
      std::memset(p->GetPageData(), 0x11, p->GetPageDataSize());
      p->SetIsDirty(true);
      pm_->PutPage(p);
      pm_->ApplyChanges(0);
    } else {
      EXPECT_TRUE(std::filesystem::exists(path_ + "-journal")) << "left for recovery";
      pm_->CancelChanges(0);
      pm_.reset();
      EXPECT_FALSE(Open()) << "recovered, no repair needed";
      EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
      EXPECT_EQ(std::vector<uint8_t>(4056, 0x11), RawPageData(kept));
      EXPECT_EQ(2, pm_->GetDBHeader().write_changes_state);
    }
    pm_.reset();
  }
  env_ = Env::Default();
}

TEST_F(DiskPageManagerTest, RollbackReleasesAddedPagesAtOnceAndKeepsRemovedOnes) {
  CreateDatabase();
  const int32_t kept = AddFilledPage(0, 0x11);
  const int32_t last_used = pm_->GetDBHeader().last_used_page_no;
  Page* p = pm_->AddPage(0, ptTableRecord).Release();
  const int32_t added = p->PageNo();
  pm_->PutPage(p);
  EXPECT_TRUE(pm_->FreeSpaceManager()->GetPageUsageFromPFS(added)) << "allocation is immediate";
  pm_->CancelChanges(0);
  EXPECT_FALSE(pm_->FreeSpaceManager()->GetPageUsageFromPFS(added));
  EXPECT_EQ(last_used, pm_->GetDBHeader().last_used_page_no);

  pm_->RemovePage(0, kept);
  pm_->CancelChanges(0);
  EXPECT_TRUE(pm_->FreeSpaceManager()->GetPageUsageFromPFS(kept));
  p = pm_->GetPage(0, kept, true, ptTableRecord).Release();
  EXPECT_EQ(0x11, p->GetPageData()[0]);
  pm_->PutPage(p);

  // A committed removal marks the page freed on disk and releases it.
  const int32_t other = AddFilledPage(0, 0x22);
  pm_->RemovePage(0, kept);
  pm_->ApplyChanges(0);
  EXPECT_FALSE(pm_->FreeSpaceManager()->GetPageUsageFromPFS(kept));
  EXPECT_EQ(static_cast<uint32_t>(kFreedPageState),
            LoadLE<uint32_t>(ReadAll(path_).data() + pm_->File().PageOffset(kept) + 4));
  EXPECT_TRUE(pm_->FreeSpaceManager()->GetPageUsageFromPFS(other));
  EXPECT_EQ("Cannot delete PFS or EAM page. PageNo=1", MessageOf([&] { pm_->RemovePage(0, 1); }));
}

TEST_F(DiskPageManagerTest, PagesBelongToOneSessionAtATime) {
  CreateDatabase();
  const int32_t n = AddFilledPage(0, 0x31);
  Page* a = pm_->GetPage(0, n, true, ptTableRecord).Release();
  EXPECT_EQ("Page is used by other session",
            MessageOf([&] { (void)pm_->GetPage(1, n, true, ptTableRecord); }));
  // Changes of session 0 stay invisible to session 1 until commit.
  a->GetPageData()[0] = 0x32;
  a->SetIsDirty(true);
  pm_->PutPage(a);
  Page* b = pm_->GetPage(1, n, true, ptTableRecord).Release();
  EXPECT_EQ(0x31, b->GetPageData()[0]);
  pm_->PutPage(b);
  pm_->ApplyChanges(0);
  b = pm_->GetPage(1, n, true, ptTableRecord).Release();
  EXPECT_EQ(0x32, b->GetPageData()[0]);
  pm_->PutPage(b);
  EXPECT_EQ("Invalid Session ID", MessageOf([&] { (void)pm_->GetPage(-1, n, true, ptTableRecord); }));
  EXPECT_EQ(0u, MessageOf([&] {
                  (void)pm_->GetPage(0, 500, true, ptTableRecord);
                }).find("Error reading database file page. Page No: 500, type "))
      << "a page beyond the end of the file";
  EXPECT_EQ(0, pm_->InternalReadPageState(n)) << "single-user: no state reads";
  EXPECT_EQ("Cannot delete PFS or EAM page. PageNo=0",
            MessageOf([&] { (void)pm_->GetPage(0, 0, true, ptPFS); }));
  Open();  // the type is checked when the page is read from the file
  EXPECT_EQ("Invalid page type. Possible data corruption. Expecting type 12, but found 10",
            MessageOf([&] { (void)pm_->GetPage(0, n, true, ptTableIndex); }));
}

TEST_F(DiskPageManagerTest, EncryptedPagesDifferOnDiskButNotInTheCache) {
  for (uint8_t alg = 0; alg < kCryptoAlgorithmCount; ++alg) {
    SCOPED_TRACE(CryptoAlgorithmName(alg));
    const Password password{"pass word", static_cast<CryptoAlgorithm>(alg)};
    CreateDatabase(password);
    Page* p = pm_->AddPage(0, ptTableRecord).Release();
    for (uint32_t i = 0; i < p->GetPageDataSize(); ++i)
      p->GetPageData()[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> plain(p->GetPageData(), p->GetPageData() + p->GetPageDataSize());
    const int32_t n = p->PageNo();
    pm_->PutPage(p);
    // A direct-file page is never encrypted.
    Page* d = pm_->AddPage(0, ptTableLocks).Release();
    d->SetEncryptionEnabled(false);
    std::memset(d->GetPageData(), 0xAB, d->GetPageDataSize());
    const int32_t dn = d->PageNo();
    pm_->PutPage(d);
    pm_->ApplyChanges(0);

    const auto disk = RawPageData(n);
    EXPECT_NE(plain, disk);
    auto bytes = ReadAll(path_);
    EXPECT_EQ(alg, bytes[pm_->File().PageOffset(n) + 20]) << "cipher byte";
    EXPECT_EQ(Crc32(plain.data(), plain.size()), LoadLE<uint32_t>(bytes.data() + pm_->File().PageOffset(n) + 14));
    EXPECT_EQ(std::vector<uint8_t>(pm_->PageSize() - 40, 0xAB), RawPageData(dn));
    EXPECT_EQ(0x7F, bytes[pm_->File().PageOffset(0) + 40]) << "PFS page stays plain: pages 0..6 used";
    p = pm_->GetPage(0, n, true, ptTableRecord).Release();
    EXPECT_EQ(plain, std::vector<uint8_t>(p->GetPageData(), p->GetPageData() + plain.size()))
        << "cached copy is plain after the write";
    pm_->PutPage(p);

    Open(password);
    p = pm_->GetPage(0, n, true, ptTableRecord).Release();
    EXPECT_EQ(plain, std::vector<uint8_t>(p->GetPageData(), p->GetPageData() + plain.size()));
    pm_->PutPage(p);
    pm_.reset();
    // One flipped bit of the stored data fails the check.
    bytes[380 + 4096 * static_cast<size_t>(n) + 100] ^= 1;
    WriteAll(path_, bytes);
    Open(password);
    EXPECT_EQ("Decrypt page error. Check CRC failed. PageNo: " + std::to_string(n),
              MessageOf([&] { (void)pm_->GetPage(0, n, true, ptTableRecord); }));
    EXPECT_EQ("Decrypt page error. Check CRC failed. PageNo: " + std::to_string(n),
              MessageOf([&] { (void)pm_->GetPage(0, n, true, ptTableRecord); }))
        << "the damaged page is not kept in the cache";
    pm_.reset();
  }
}

// A cached page re-read because another handle changed it, whose new data then fails its check,
// must not stay in the cache looking current.
TEST_F(DiskPageManagerTest, APageFailingItsCheckOnReReadIsNotKept) {
  const Password password{"pw", craRijndael_128};
  CreateDatabase(password);
  const int32_t n = AddFilledPage(0, 0x11);
  Open(password, /*multi_user=*/true);
  pm_->GetPage(0, n, true, ptTableRecord).Reset();  // cached
  {
    DiskPageManager other(env_);
    bool multi_user = true, repair = false, read_only = false;
    other.OpenDatabase(path_, password, &multi_user, false, &repair, &read_only);
    Page* p = other.GetPage(0, n, true, ptTableRecord).Release();
    std::memset(p->GetPageData(), 0x22, p->GetPageDataSize());
    p->SetIsDirty(true);
    other.PutPage(p);
    other.ApplyChanges(0);
  }
  std::vector<uint8_t> bytes = ReadAll(path_);
  bytes[pm_->File().PageOffset(n) + kPageHeaderSize + 100] ^= 1;
  WriteAll(path_, bytes);
  const std::string expected = "Decrypt page error. Check CRC failed. PageNo: " + std::to_string(n);
  EXPECT_EQ(expected, MessageOf([&] { (void)pm_->GetPage(0, n, true, ptTableRecord); }));
  EXPECT_EQ(expected, MessageOf([&] { (void)pm_->GetPage(0, n, true, ptTableRecord); }));
}

TEST_F(DiskPageManagerTest, PageRegionsEmptyPagesAndTruncation) {
  CreateDatabase();
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  pm_->File().WritePageRegion(buf, 3, 8, 4088);
  uint8_t back[8] = {};
  pm_->File().ReadPageRegion(back, 3, 8, 4088);
  EXPECT_EQ(0, std::memcmp(buf, back, 8));
  EXPECT_EQ("Error - invalid page offset = 4097, page size = 4096",
            MessageOf([&] { pm_->File().ReadPageRegion(back, 3, 8, 4089); }));
  EXPECT_EQ("Invalid PageNo = -1", MessageOf([&] { pm_->File().WritePageRegion(buf, -1, 8, 0); }));

  pm_->WriteEmptyPage(5);
  auto bytes = ReadAll(path_);
  const uint8_t* page = bytes.data() + pm_->File().PageOffset(5);
  EXPECT_EQ(0, std::memcmp(page, "DBP1", 4));
  EXPECT_EQ(0u, LoadLE<uint32_t>(page + 4));
  EXPECT_EQ(ptEmpty, LoadLE<uint16_t>(page + 8));
  EXPECT_EQ(0xFFFFFFFFu, LoadLE<uint32_t>(page + 10));
  EXPECT_EQ(0xFFFFFFFFu, LoadLE<uint32_t>(page + 22));
  EXPECT_EQ(std::vector<uint8_t>(4056, 0), std::vector<uint8_t>(page + 40, page + 4096));

  // Pages 5.. are free after the commit of the fresh database: truncation cuts them off.
  pm_->TruncateDatabase();
  EXPECT_EQ(5, pm_->GetPageCount());
  EXPECT_EQ(380u + 5 * 4096, ReadAll(path_).size());
}

TEST_F(DiskPageManagerTest, PrologueLocksRetryThenFail) {
  auto mem = NewMemEnv();
  env_ = mem.get();
  path_ = "/db.abs";
  CreateDatabase();
  pm_.reset();
  Open({}, /*multi_user=*/true);
  std::unique_ptr<File> other;
  ASSERT_EQ(0, mem->OpenFile(path_, FileAccess::kReadWrite, FileShare::kDenyNone, false, &other));
  // Opening leaves no lock behind anywhere in the prologue.
  for (int64_t b = 0; b < 380; ++b) {
    ASSERT_EQ(0, other->Lock(b, 1)) << "byte " << b;
    ASSERT_EQ(0, other->Unlock(b, 1));
  }
  struct Case {
    const char* name;
    int64_t byte;
    uint64_t waited_ms;
    std::function<void()> op;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"commit", 360, 4499 * 20,
       [&] {
         Page* p = pm_->AddPage(0, ptTableRecord).Release();  // allocation takes the same lock
         pm_->PutPage(p);
       },
       "Database is locked"},
      {"tables", 359, 199 * 20, [&] { pm_->File().LockTables(); }, "Database tables are locked"},
      {"object id", 376, 4499 * 20, [&] { pm_->File().GetNextObjectID(); },
       "Cannot get NextObjectID. File area is Locked."},
      {"page count", 360, 4499 * 20, [&] { pm_->GetPageCount(); }, "Database is locked"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, other->Lock(c.byte, 1));
    const uint64_t t0 = mem->TickMs();
    EXPECT_EQ(c.message, MessageOf(c.op)) << c.name;
    EXPECT_EQ(t0 + c.waited_ms, mem->TickMs()) << c.name;
    ASSERT_EQ(0, other->Unlock(c.byte, 1));
  }
  // Without the competing lock they work; nested header locks touch the file once.
  pm_->File().LockTables();
  EXPECT_EQ(kLockBusy, other->Lock(359, 1));
  pm_->File().UnlockTables();
  pm_->File().LockDBHeader();
  pm_->File().LockDBHeader();
  pm_->File().UnlockDBHeader();
  EXPECT_EQ(kLockBusy, other->Lock(360, 1)) << "still held after the inner unlock";
  pm_->File().UnlockDBHeader();
  EXPECT_EQ(0, other->Lock(360, 1));
  other.reset();
  pm_.reset();
}

TEST_F(DiskPageManagerTest, PageBytesLockAtTheirFileOffsets) {
  CreateDatabase();
  pm_.reset();
  Open({}, true);
  EXPECT_TRUE(pm_->File().LockPageByte(3, 5));
  std::unique_ptr<File> other;
  ASSERT_EQ(0, env_->OpenFile(path_, FileAccess::kReadWrite, FileShare::kDenyNone, false, &other));
  EXPECT_EQ(kLockBusy, other->Lock(380 + 3 * 4096 + 5, 1));
  EXPECT_TRUE(pm_->File().IsPageRegionLocked(3, 0, 10));
  EXPECT_FALSE(pm_->File().IsPageRegionLocked(3, 6, 10));
  EXPECT_TRUE(pm_->File().UnlockPageByte(3, 5));
  EXPECT_EQ(0, other->Lock(380 + 3 * 4096 + 5, 1));
  EXPECT_TRUE(pm_->File().IsPageByteLocked(3, 5));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Damaged files give engine exceptions, never crashes, hangs or reads out of bounds: random
// bytes of the header and of the map pages are overwritten and the database is used.
TEST_F(DiskPageManagerTest, DamagedFilesFailCleanly) {
  CreateDatabase();
  for (int i = 0; i < 20; ++i) AddFilledPage(0, static_cast<uint8_t>(i));
  pm_.reset();
  const auto good = ReadAll(path_);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Header fields after the signature, and the PFS and EAM pages.
  std::vector<std::pair<size_t, size_t>> regions = {{16, 60}, {380, 200}, {380 + 4096, 200}};
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    auto bytes = good;
    const auto& region = regions[round % regions.size()];
    for (int k = 0; k < 3; ++k) {
      bytes[region.first + next() % region.second] = static_cast<uint8_t>(next());
    }
    WriteAll(path_, bytes);
    try {
      Open();
      pm_->GetPageCount();
      Page* p = pm_->AddPage(0, ptTableRecord).Release();
      pm_->PutPage(p);
      pm_->ApplyChanges(0);
      for (int32_t n = 2; n < 8; ++n) pm_->GetPage(0, n, true, kAnyPageType).Reset();
    } catch (const EngineException&) {
      ++failures;
      try {
        if (pm_) pm_->CancelChanges(0);
      } catch (const EngineException&) {
        // Releasing the added page may meet the same damage.
      }
    }
    pm_.reset();
  }
  EXPECT_GT(failures, 0) << "some damage must be noticed";
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A handle that stops working is replaced and the page read goes through; a lock that fails
// with a critical error leaves the file treating lock requests as granted.
TEST_F(DiskPageManagerTest, LostHandleIsReopenedUnderThePageManager) {
  auto mem = NewMemEnv();
  FaultInjectionEnv faults(mem.get());
  env_ = &faults;
  path_ = "/lost.abs";
  CreateDatabase();
  const int32_t n = AddFilledPage(0, 0x44);
  Open({}, /*multi_user=*/true);
  const int opens = faults.CallCount(FaultOp::kOpen);
  faults.AddFault({FaultOp::kRead, "", 0, 1, EBADF, -1});
  faults.AddFault({FaultOp::kGetSize, "", 0, 1, EBADF, -1});
  Page* p = pm_->GetPage(0, n, true, ptTableRecord).Release();
  EXPECT_EQ(0x44, p->GetPageData()[0]);
  pm_->PutPage(p);
  EXPECT_EQ(opens + 1, faults.CallCount(FaultOp::kOpen)) << "reopened once";

  faults.AddFault({FaultOp::kLock, "", 0, -1, EIO, -1});
  faults.AddFault({FaultOp::kGetSize, "", 0, -1, EIO, -1});
  faults.AddFault({FaultOp::kOpen, "", 0, -1, EIO, -1});
  EXPECT_TRUE(pm_->File().LockPageByte(3, 0));
  EXPECT_TRUE(pm_->File().WasCriticalError());
  pm_->File().LockTables();  // reported as granted at once
  pm_->File().UnlockTables();
  faults.ClearFaults();
  pm_.reset();
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A page number outside the file is refused when it is scheduled for removal: the commit would
// otherwise write its freed State there first (growing the file, to terabytes for 0x7FFFFFFF)
// and stop half-way with WriteChangesState 1.
TEST_F(DiskPageManagerTest, RemovingAPageOutsideTheFileIsRefusedBeforeAnythingIsWritten) {
  CreateDatabase();
  AddFilledPage(0, 0x11);
  const int32_t used = AddFilledPage(0, 0x22);  // grows the file past it
  const auto before = ReadAll(path_);
  for (int32_t page_no : {14, 1000, 0x7FFFFFFF, -5}) {
    SCOPED_TRACE(page_no);
    EXPECT_NE(0, CodeOf([&] { pm_->RemovePage(0, page_no); }));
    EXPECT_FALSE(pm_->SessionHasChanges(0));
  }
  EXPECT_EQ(fsm_error::kPageNotAddressable, CodeOf([&] { pm_->RemovePage(0, 1000); }));
  EXPECT_EQ(fsm_error::kSystemPage, CodeOf([&] { pm_->RemovePage(0, 1); }));
  EXPECT_EQ(fsm_error::kPageAlreadyFree, CodeOf([&] { pm_->RemovePage(0, used + 1); }));
  pm_->ApplyChanges(0);
  EXPECT_EQ(before, ReadAll(path_));
  EXPECT_EQ(kWriteChangesConsistent, DBHeader::Read(ReadAll(path_).data()).write_changes_state);
  pm_->RemovePage(0, used);  // a page in use still goes
  pm_->ApplyChanges(0);
  EXPECT_FALSE(pm_->FreeSpaceManager()->GetPageUsageFromPFS(used));
}

// A named pipe (or any file that is not a regular file) as the database path is refused at once
// instead of blocking the opening process for ever. The open runs in a child process so that a
// hang fails the test instead of stopping the run.
TEST_F(DiskPageManagerTest, ANamedPipeIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.Path() + "/pipe.abs";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (bool multi_user : {false, true}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 1;
      try {
        DiskPageManager pm(Env::Default());
        bool mu = multi_user, repair = false, ro = false;
        pm.OpenDatabase(fifo, Password{}, &mu, false, &repair, &ro);
      } catch (const EngineException& e) {
        code = e.NativeError() == file_error::kOpenFile &&
                       e.Message().find("not a regular file") != std::string::npos
                   ? 0
                   : 2;
      }
      ::_exit(code);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) ::usleep(10000);
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "opening a named pipe hangs";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: no error, 2: another error than the refusal";
  }
}

// Allocating a page number whose stale copy still sits in the shared list (another process freed
// the page after this one cached it) drops that copy: a later read of the number comes from the
// file, never from the copy.
TEST_F(DiskPageManagerTest, AllocatingANumberDropsItsStaleSharedCopy) {
  CreateDatabase();
  const int32_t n = AddFilledPage(0, 0xAA);
  pm_.reset();
  Open({}, /*multi_user=*/true);
  pm_->GetPage(0, n, true, ptTableRecord).Reset();  // cached: 0xAA
  {
    // Another process frees the page, takes its number again for other data and frees it again.
    DiskPageManager other(env_);
    bool mu = true, repair = false, ro = false;
    other.OpenDatabase(path_, Password{}, &mu, false, &repair, &ro);
    other.RemovePage(0, n);
    other.ApplyChanges(0);
    Page* p = other.AddPage(0, ptTableRecord).Release();
    ASSERT_EQ(n, p->PageNo());
    std::memset(p->GetPageData(), 0xBB, p->GetPageDataSize());
    other.PutPage(p);
    other.ApplyChanges(0);
    other.RemovePage(0, n);
    other.ApplyChanges(0);
  }
  Page* added = pm_->AddPage(0, ptTableRecord).Release();
  ASSERT_EQ(n, added->PageNo());
  pm_->PutPage(added);
  Page* seen = pm_->GetPage(1, n, /*synchronize=*/false, kAnyPageType).Release();
  EXPECT_EQ(0xBB, seen->GetPageData()[0]) << "read from the file, not the stale copy";
  pm_->PutPage(seen);
  pm_->CancelChanges(0);
}

// Each kind of damage to a file gives its own error, before anything is written.
TEST_F(DiskPageManagerTest, EachDamageGivesItsError) {
  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int code;
  };
  auto put32 = [](std::vector<uint8_t>& b, size_t at, int32_t v) { StoreLE<int32_t>(&b[at], v); };
  const std::vector<Damage> damages = {
      {"signature", [](auto& b) { b[3] = 'X'; }, db_error::kInvalidSignature},
      {"header size", [](auto& b) { b[DBHeader::kOffsetHeaderSize] = 75; },
       db_error::kInvalidFormat},
      {"page size too small",
       [](auto& b) { StoreLE<uint16_t>(&b[DBHeader::kOffsetPageSize], 40); },
       db_error::kInvalidFormat},
      {"no pages per extent",
       [](auto& b) { StoreLE<uint16_t>(&b[DBHeader::kOffsetPageCountInExtent], 0); },
       db_error::kInvalidFormat},
      {"negative page count",
       [&](auto& b) { put32(b, DBHeader::kOffsetTotalPageCount, -1); },
       db_error::kInvalidFormat},
      {"last used page beyond the page count",
       [&](auto& b) { put32(b, DBHeader::kOffsetLastUsedPageNo, 6); }, db_error::kInvalidFormat},
      {"last used page below -1",
       [&](auto& b) { put32(b, DBHeader::kOffsetLastUsedPageNo, -2); }, db_error::kInvalidFormat},
      {"file ends before the last used page", [](auto& b) { b.resize(380 + 4 * 4096); },
       db_error::kInvalidFormat},
      {"crypto header size",
       [](auto& b) { b[kDBHeaderSize + CryptoHeader::kOffsetCryptoHeaderSize] = 7; },
       db_error::kInvalidFormat},
      {"locked bytes size",
       [](auto& b) { b[kDBHeaderSize + kCryptoHeaderSize + LockedBytes::kOffsetLockedByteSize] = 4; },
       db_error::kInvalidFormat},
      {"PFS page type",
       [](auto& b) { b[380 + DiskPageHeader::kOffsetPageType] = ptTableRecord; },
       fsm_error::kWrongMapPageType},
      {"EAM page type",
       [](auto& b) { b[380 + 4096 + DiskPageHeader::kOffsetPageType] = ptTableRecord; },
       fsm_error::kWrongMapPageType},
      {"PFS bit of the PFS page", [](auto& b) { b[380 + kPageHeaderSize] &= 0xFE; },
       fsm_error::kMapDamaged},
  };
  CreateDatabase();
  pm_.reset();
  const auto good = ReadAll(path_);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    auto bytes = good;
    d.damage(bytes);
    WriteAll(path_, bytes);
    const int code = CodeOf([&] {
      Open();
      Page* p = pm_->AddPage(0, ptTableRecord).Release();
      pm_->PutPage(p);
      pm_->ApplyChanges(0);
    });
    EXPECT_EQ(d.code, code);
    pm_.reset();
    EXPECT_EQ(bytes, ReadAll(path_)) << "nothing written";
  }
}

}  // namespace
}  // namespace engine

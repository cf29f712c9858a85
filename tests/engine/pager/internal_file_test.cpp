/*
 * Tests for internal files stored as chains of pages, against an in-memory page manager. Each
 * chain page holds D = 60 data bytes after its 40-byte header, and the content is preceded by a
 * 10-byte file header, so content byte p sits on chain page (p + 10) / D. Transacted files keep
 * each session's writes private until ApplyChanges commits them, and they may be compressed.
 * Direct-access files have a fixed size, are read and written in place, and map content bytes to
 * file offsets for locking.
 */
#include "engine/pager/internal_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "support/memory_page_manager.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::MessageOf;

using ::testing::HasSubstr;
using testing::MemoryDirectAccess;
using testing::MemoryPageManager;

// The 40-byte page header leaves 60 data bytes per page, and every worked number below uses this.
constexpr uint16_t kPageSize = 100;  // data size D = 60
constexpr int32_t kD = kPageSize - kPageHeaderSize;

// Bytes step by 7 and wrap modulo 256, so different seeds give different content and misplaced
// bytes show up.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class TransactedFileTest : public ::testing::Test {
 protected:
  // Commits the creation so every session can open the file; returns the chain's first page.
  int32_t CreateCommitted() {
    const int32_t start = file_.CreateFile(0);
    pm_.ApplyChanges(0);
    return start;
  }
  MemoryPageManager pm_{kPageSize};
  InternalDBTransactedAccessFile file_{&pm_, ptTableMetaData};
};

TEST_F(TransactedFileTest, RoundTripsAcrossPageBoundaries) {
  CreateCommitted();
  // The sizes straddle page edges: with the 10-byte header, 49 bytes end page 0 exactly, 50 spill
  // one byte onto page 1, and 51 spill two.
  for (int32_t size : {0, 1, kD - 11, kD - 10, kD - 9, 2 * kD - 10, 3 * kD + 5, 1000}) {
    const std::vector<uint8_t> content = Pattern(size, static_cast<uint8_t>(size));
    file_.WriteFile(0, content);
    pm_.ApplyChanges(0);
    EXPECT_EQ(file_.ReadFile(0), content) << size;
    EXPECT_EQ(file_.ReadFile(1), content) << size;  // committed: every session sees it
    const InternalFileHeader h = file_.ReadHeader(0);
    EXPECT_EQ(h.header_size, 10);
    EXPECT_EQ(h.stored_size, size);
    EXPECT_EQ(h.uncompressed_size, size);
    EXPECT_EQ(h.compression_algorithm, 0);
  }
  // The chain only grew: 1000 bytes need ceil(1010 / 60) = 17 pages.
  EXPECT_EQ(file_.ChainPages(0).size(), 17u);
}

// Checks where each content byte is stored, using the formula from the overview.
TEST_F(TransactedFileTest, ContentPositionsFollowTheLayout) {
  const int32_t start = CreateCommitted();
  file_.WriteFile(0, Pattern(3 * kD));
  pm_.ApplyChanges(0);
  const std::vector<int32_t> chain = file_.ChainPages(0);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0], start);
  const std::vector<uint8_t> content = Pattern(3 * kD);
  // Byte p with p + 10 a multiple of D sits at data offset 0 of the next chain page.
  for (int32_t p : {0, kD - 11, kD - 10, 2 * kD - 10, 3 * kD - 1}) {
    // For example, p = 50 gives (50 + 10) / 60 = page 1 at data offset 0, while p = 49 is the last
    // byte of page 0.
    const int32_t page = (p + 10) / kD;
    const int32_t offset = (p + 10) % kD;
    EXPECT_EQ(pm_.StoredBytes(chain[page])[kPageHeaderSize + offset], content[p]) << p;
  }
  // The stored header, byte by byte.
  const std::vector<uint8_t>& first = pm_.StoredBytes(start);
  // The header starts right after the 40-byte page header: a size byte of 10, stored and
  // uncompressed sizes as little-endian int32 (0xB4 = 180 = 3 * kD), then the compression byte.
  const std::vector<uint8_t> header(first.begin() + 40, first.begin() + 50);
  EXPECT_EQ(header, (std::vector<uint8_t>{10, 0xB4, 0, 0, 0, 0xB4, 0, 0, 0, 0}));
}

TEST_F(TransactedFileTest, ChangesAreVisibleToOtherSessionsOnlyAfterCommit) {
  CreateCommitted();
  file_.WriteFile(0, Pattern(10));
  pm_.ApplyChanges(0);
  // Session 0's uncommitted write is seen only by session 0; session 1 still reads the committed
  // 10 bytes.
  file_.WriteFile(0, Pattern(200, 9));
  EXPECT_EQ(file_.ReadFile(1), Pattern(10));
  EXPECT_EQ(file_.ReadFile(0), Pattern(200, 9));
  pm_.ApplyChanges(0);
  EXPECT_EQ(file_.ReadFile(1), Pattern(200, 9));
}

// 300 bytes need ceil(310 / 60) = 6 pages; shrinking to 5 bytes keeps all of them linked.
TEST_F(TransactedFileTest, ShrinkingKeepsTheChainAndGrowingReusesIt) {
  CreateCommitted();
  file_.WriteFile(0, Pattern(300));
  pm_.ApplyChanges(0);
  const std::vector<int32_t> chain = file_.ChainPages(0);
  file_.WriteFile(0, Pattern(5));
  pm_.ApplyChanges(0);
  EXPECT_EQ(file_.ChainPages(0), chain);
  EXPECT_EQ(file_.ReadFile(0), Pattern(5));
  file_.WriteFile(0, Pattern(250, 3));
  // 250 bytes need ceil(260 / 60) = 5 pages, fewer than the chain already has, so no page is
  // allocated.
  EXPECT_TRUE(pm_.FindSessionInfo(0)->added_page_numbers.empty());
  pm_.ApplyChanges(0);
  EXPECT_EQ(file_.ChainPages(0), chain);
  EXPECT_EQ(file_.ReadFile(0), Pattern(250, 3));
}

TEST_F(TransactedFileTest, CompressedContentRoundTrips) {
  CreateCommitted();
  std::vector<uint8_t> content(5000, 'a');
  // Every 13th byte is 'b', which keeps the content repetitive and easy to compress below 1000
  // bytes.
  for (size_t i = 0; i < content.size(); i += 13) content[i] = 'b';
  for (CompressionAlgorithm algorithm : {acaZLIB, acaBZIP, acaPPM}) {
    file_.WriteFile(0, content, algorithm, 1);
    pm_.ApplyChanges(0);
    const InternalFileHeader h = file_.ReadHeader(0);
    EXPECT_EQ(h.compression_algorithm, algorithm);
    EXPECT_EQ(h.uncompressed_size, 5000);
    EXPECT_LT(h.stored_size, 1000);
    EXPECT_EQ(file_.ReadFile(0), content);
  }
}

// PPM content at every level: the stored bytes are the level's block (parameter word first) and
// read back after the pages are dropped from the cache.
TEST_F(TransactedFileTest, PpmContentRoundTripsAtEveryLevel) {
  CreateCommitted();
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> content = Pattern(2000, static_cast<uint8_t>(level));
    file_.WriteFile(0, content, acaPPM, level);
    pm_.ApplyChanges(0);
    // Drops cached pages so the read has to decode the stored bytes.
    pm_.FreeAllPages();
    const InternalFileHeader h = file_.ReadHeader(0);
    EXPECT_EQ(h.compression_algorithm, acaPPM);
    EXPECT_EQ(h.uncompressed_size, 2000);
    EXPECT_EQ(file_.ReadFile(0), content);
  }
}

TEST_F(TransactedFileTest, CorruptCompressedContentIsReported) {
  const int32_t start = CreateCommitted();
  file_.WriteFile(0, Pattern(500), acaZLIB, 6);
  pm_.ApplyChanges(0);
  pm_.FreeAllPages();
  // Offset 12 is past the 10-byte file header, so the flip hits the compressed stream, not the
  // sizes.
  pm_.MutableStoredBytes(start)[kPageHeaderSize + 12] ^= 0xFF;  // inside the deflate stream
  EXPECT_THAT(MessageOf([&] { file_.ReadFile(0); }),
              HasSubstr("Table file decompression error. Possible table corruption ("));
}

TEST_F(TransactedFileTest, ShortChainIsReported) {
  const int32_t start = CreateCommitted();
  file_.WriteFile(0, Pattern(100));
  pm_.ApplyChanges(0);
  pm_.FreeAllPages();
  // Claim more content than the two chain pages hold.
  StoreLE<int32_t>(pm_.MutableStoredBytes(start).data() + kPageHeaderSize + 1, 500);
  EXPECT_THAT(MessageOf([&] { file_.ReadFile(0); }),
              HasSubstr("Cannot read % bytes from internal file."));
}

TEST_F(TransactedFileTest, ChainLoopingBackIsReportedNotReadRoundAgain) {
  const int32_t start = CreateCommitted();
  file_.WriteFile(0, Pattern(100));
  pm_.ApplyChanges(0);
  pm_.FreeAllPages();
  // The second page links back to the first, and the header claims more than two pages hold.
  const int32_t second = LoadLE<int32_t>(pm_.MutableStoredBytes(start).data() + 10);
  StoreLE<int32_t>(pm_.MutableStoredBytes(second).data() + 10, start);
  // 10 * kD bytes would need 11 pages, so the reader must follow the link back to the first page
  // and detect it.
  StoreLE<int32_t>(pm_.MutableStoredBytes(start).data() + kPageHeaderSize + 1, 10 * kD);
  EXPECT_EQ(MessageOf([&] { file_.ReadFile(0); }),
            "Error getting 2-th table file page. Probably database is corrupted and needs "
            "repair.");
  EXPECT_EQ(MessageOf([&] { file_.WriteFile(0, Pattern(10 * kD)); }),
            "Error getting 2-th table file page. Probably database is corrupted and needs "
            "repair.")
      << "writing must not go round the loop either";
  // Discards whatever the refused write left pending in session 0.
  pm_.CancelChanges(0);
}

TEST_F(TransactedFileTest, ReinitializingTheHeaderRecoversADamagedFirstPage) {
  const int32_t start = CreateCommitted();
  file_.WriteFile(0, Pattern(100));
  pm_.ApplyChanges(0);
  pm_.FreeAllPages();
  std::vector<uint8_t>& first = pm_.MutableStoredBytes(start);
  // Corrupts both the page type and the stored-size field of the first page.
  first[DiskPageHeader::kOffsetPageType] = 0x77;  // damaged type and header
  first[kPageHeaderSize + 1] = 0xFF;
  EXPECT_THAT(MessageOf([&] { file_.ReadFile(0); }), HasSubstr("Invalid page type."));
  file_.ReinitializeHeader(0);
  // ReinitializeHeader may relax CRC checks while it works; they must be restored when it returns.
  EXPECT_FALSE(pm_.IgnoreCRCErrors());  // the checks are back on
  pm_.ApplyChanges(0);
  pm_.FreeAllPages();
  // After reinitialisation the file reads as empty, and later writes work as normal.
  EXPECT_TRUE(file_.ReadFile(0).empty());
  file_.WriteFile(0, Pattern(90, 4));
  pm_.ApplyChanges(0);
  EXPECT_EQ(file_.ReadFile(0), Pattern(90, 4));
}

TEST_F(TransactedFileTest, UseBeforeOpenAndDoubleCreateAreRefused) {
  EXPECT_EQ(MessageOf([&] { file_.ReadFile(0); }),
            "Cannot perform this operation (ReadFile) on closed internal file");
  EXPECT_EQ(MessageOf([&] { file_.WriteFile(0, {}); }),
            "Cannot perform this operation (WriteFile) on closed internal file");
  const int32_t start = CreateCommitted();
  EXPECT_EQ(
      MessageOf([&] { file_.CreateFile(0); }),
      "Cannot create internal file. File already exists. StartPageNo=" + std::to_string(start));
  // A second object opening an existing chain sees the committed, still empty, content.
  InternalDBTransactedAccessFile other(&pm_, ptTableMetaData);
  EXPECT_EQ(MessageOf([&] { other.OpenFile(-1); }), "Invalid PageNo = -1");
  other.OpenFile(start);
  EXPECT_TRUE(other.ReadFile(0).empty());
  // A file of another page type is not read as this one.
  InternalDBTransactedAccessFile wrong(&pm_, ptTableMostUpdated);
  wrong.OpenFile(start);
  // Without dropping the cache the page would come from memory and its type would not be checked.
  pm_.FreeAllPages();  // the type is checked when the page is read from storage
  EXPECT_THAT(MessageOf([&] { wrong.ReadFile(0); }), HasSubstr("Invalid page type."));
}

class DirectFileTest : public ::testing::Test {
 protected:
  MemoryPageManager pm_{kPageSize};
  MemoryDirectAccess access_{&pm_};
};

TEST_F(DirectFileTest, CreatesAllPagesUnencryptedAndReadsStraightFromTheFile) {
  InternalDBDirectAccessFile file(&pm_, ptActiveSessionList, &access_);
  // 150 bytes plus the 10-byte header is 160 bytes, which spans three pages.
  const int32_t start = file.CreateFile(kSystemSessionID, 150);  // ceil(160 / 60) = 3 pages
  ASSERT_EQ(file.Pages().size(), 3u);
  for (int32_t page_no : file.Pages()) {
    // The new pages wait among the system session's dirty pages until ApplyChanges.
    const Page* page = pm_.FindSessionInfo(kSystemSessionID)->dirty_pages.Find(page_no);
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->EncryptionEnabled());
    EXPECT_EQ(page->PageTypeCode(), ptActiveSessionList);
  }
  pm_.ApplyChanges(kSystemSessionID);

  InternalDBDirectAccessFile opened(&pm_, ptActiveSessionList, &access_);
  opened.OpenFile(start);
  EXPECT_EQ(opened.FileSize(), 150);
  EXPECT_EQ(opened.Pages(), file.Pages());
  // Filled with 0xEE so the check proves the read overwrote the buffer with the zeros of a new
  // file.
  std::vector<uint8_t> zeros(150, 0xEE);
  opened.Read(0, 150, zeros.data());
  EXPECT_EQ(zeros, std::vector<uint8_t>(150, 0));

  const std::vector<uint8_t> data = Pattern(70);
  // Content 45..114 occupies file positions 55..124: 5 bytes on page 0, 60 on page 1 and 5 on page
  // 2.
  opened.Write(45, 70, data.data());  // spans pages 0, 1 and 2
  std::vector<uint8_t> back(70);
  // Reading through the first object shows that the second object's write went straight to
  // storage.
  file.Read(45, 70, back.data());
  EXPECT_EQ(back, data);
  // Byte 50 (50 + 10 = D) is the first data byte of the second page.
  EXPECT_EQ(pm_.StoredBytes(file.Pages()[1])[kPageHeaderSize], data[5]);
}

TEST_F(DirectFileTest, RangeChecks) {
  InternalDBDirectAccessFile file(&pm_, ptTableLocks, &access_);
  file.CreateFile(0, 20);
  pm_.ApplyChanges(0);
  uint8_t buffer[32] = {};
  // Position 21 is past the 20-byte file; 10 + 11 = 21 and 15 + 6 = 21 also pass the end.
  EXPECT_EQ(MessageOf([&] { file.Read(21, 1, buffer); }),
            "Seek position bigger than file size. FileSize=20. Position=21");
  EXPECT_EQ(MessageOf([&] { file.Read(10, 11, buffer); }),
            "Cannot read internal file. FileSize=20. ReadSize=11");
  EXPECT_EQ(MessageOf([&] { file.Write(15, 6, buffer); }),
            "Cannot write after end of file. FileSize=20. Position=15, Count=6");
  file.Write(20, 0, buffer);  // an empty write at the end is fine
  file.CloseFile();
  EXPECT_EQ(MessageOf([&] { file.Read(0, 1, buffer); }),
            "Cannot perform this operation (Read) on closed internal file");
}

// Two content positions on one page would make two session slots or record locks share a lock
// byte.
TEST_F(DirectFileTest, OpeningAChainThatLoopsBackFails) {
  InternalDBDirectAccessFile file(&pm_, ptTableLocks, &access_);
  // ceil(210 / 60) = 4 pages.
  const int32_t start = file.CreateFile(0, 200);  // 4 pages
  pm_.ApplyChanges(0);
  // Links page 1 back to the start, so the walk comes round again at the third page.
  StoreLE<int32_t>(pm_.MutableStoredBytes(file.Pages()[1]).data() + 10, start);
  InternalDBDirectAccessFile opened(&pm_, ptTableLocks, &access_);
  EXPECT_EQ(MessageOf([&] { opened.OpenFile(start); }),
            "Error getting 2-th table file page. Probably database is corrupted and needs "
            "repair.");
}

TEST_F(DirectFileTest, OpeningAChainOfAnotherTypeFails) {
  InternalDBDirectAccessFile file(&pm_, ptTableLocks, &access_);
  const int32_t start = file.CreateFile(0, 200);
  pm_.ApplyChanges(0);
  // Changes the third page's type, so opening fails while the chain is walked, not later.
  pm_.MutableStoredBytes(file.Pages()[2])[DiskPageHeader::kOffsetPageType] = ptTableRecord;
  InternalDBDirectAccessFile opened(&pm_, ptTableLocks, &access_);
  EXPECT_EQ(MessageOf([&] { opened.OpenFile(start); }),
            "Invalid PageType found: 10 but expecting: 7");
}

TEST_F(DirectFileTest, LocksTargetTheFileOffsetsOfContentBytes) {
  InternalDBDirectAccessFile file(&pm_, ptTableLocks, &access_);
  file.CreateFile(0, 100);
  pm_.ApplyChanges(0);
  const std::vector<int32_t>& pages = file.Pages();
  // The whole-file lock is at offset 0 of the first page, apart from every content byte's lock.
  EXPECT_TRUE(file.LockFile());
  EXPECT_TRUE(file.LockByte(0));
  EXPECT_TRUE(file.LockByte(50));
  EXPECT_TRUE(file.LockByte(99));
  // A content byte that is already locked cannot be locked again, so LockByte returns false.
  EXPECT_FALSE(file.LockByte(50));  // already held
  using Lock = std::pair<int32_t, int32_t>;
  // Byte 0 is at data offset 10 of page 0; byte 50 at (60) gives page 1 offset 0; byte 99 at (109)
  // gives page 1 offset 49.
  EXPECT_EQ(access_.locks, (std::set<Lock>{{pages[0], 0},
                                           {pages[0], kPageHeaderSize + 10},
                                           {pages[1], kPageHeaderSize + 0},
                                           {pages[1], kPageHeaderSize + 49}}));
  EXPECT_TRUE(file.IsByteLocked(50));
  EXPECT_TRUE(file.UnlockByte(50));
  EXPECT_FALSE(file.IsByteLocked(50));
  EXPECT_TRUE(file.IsFileLocked());
  EXPECT_TRUE(file.UnlockFile());
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Direct access that records the region tests it is asked for.
class RegionRecordingAccess : public testing::MemoryDirectAccess {
 public:
  using MemoryDirectAccess::MemoryDirectAccess;
  // Records every query before passing it on, so a test can check how a range was split.
  bool IsPageRegionLocked(int32_t page_no, int32_t offset, int32_t count) override {
    regions.push_back({page_no, offset, count});
    return MemoryDirectAccess::IsPageRegionLocked(page_no, offset, count);
  }
  std::vector<std::array<int32_t, 3>> regions;
};

// A content range is tested in one piece per page it touches: the pages of a chain need not be
// neighbours in the file.
TEST_F(DirectFileTest, ARangeTestIsSplitAtPageBoundaries) {
  RegionRecordingAccess access(&pm_);
  InternalDBDirectAccessFile file(&pm_, ptTableLocks, &access);
  file.CreateFile(0, 200);
  pm_.ApplyChanges(0);
  const std::vector<int32_t>& pages = file.Pages();
  // Content byte 110 plus the 10-byte header is 120 = 2 * D, the first data byte of page 2.
  ASSERT_TRUE(file.LockByte(110));           // the first data byte of page 2
  EXPECT_TRUE(file.IsRegionLocked(45, 70));  // content 45..114: pages 0, 1 and 2
  using Region = std::array<int32_t, 3>;
  // Position 55 leaves 5 bytes on page 0, page 1 is tested whole, and the last 5 bytes fall on
  // page 2.
  EXPECT_EQ(access.regions, (std::vector<Region>{{pages[0], kPageHeaderSize + 55, 5},
                                                 {pages[1], kPageHeaderSize, 60},
                                                 {pages[2], kPageHeaderSize, 5}}));
  // Ranges that stop just before byte 110 or start just after it are not locked, and an empty
  // range at 110 counts as not locked.
  EXPECT_FALSE(file.IsRegionLocked(0, 110));
  EXPECT_FALSE(file.IsRegionLocked(111, 89));
  EXPECT_TRUE(file.IsRegionLocked(110, 1));
  EXPECT_FALSE(file.IsRegionLocked(110, 0));
  // 150 + 51 runs past the 200-byte file; the message names the start position.
  EXPECT_EQ(MessageOf([&] { file.IsRegionLocked(150, 51); }),
            "Seek position bigger than file size. FileSize=200. Position=150");
}

}  // namespace
}  // namespace engine

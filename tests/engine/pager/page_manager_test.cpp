/*
 * Tests of the page cache, driven through MemoryPageManager, an in-memory store that counts reads,
 * writes and released page numbers and can be told to fail reads or allocation. GetPage and
 * AddPage return a PinnedPage. Release() hands the raw pin to the test, which must balance it with
 * PutPage, while Reset() drops it at once. Changed pages stay in the changing session's dirty list
 * until ApplyChanges writes them and moves them into the shared cache, or CancelChanges throws
 * them away.
 */
#include "engine/pager/page_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "support/memory_page_manager.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::MessageOf;

using testing::MemoryPageManager;

class PageManagerTest : public ::testing::Test {
 protected:
  // 256-byte pages and room for 1000 cached pages, so eviction only happens in tests that lower
  // the capacity with SetCacheCapacity.
  MemoryPageManager pm_{256, 1000};
};

TEST_F(PageManagerTest, GetPageReadsOncePinsAndNests) {
  pm_.StorePage(5, ptTableRecord, 0x11);
  Page* p = pm_.GetPage(0, 5, false, ptTableRecord).Release();
  EXPECT_EQ(p->UseCount(), 1);
  EXPECT_EQ(p->GetPageData()[0], 0x11);
  EXPECT_TRUE(p->Reloaded());
  // A second request for a cached page returns the same object with one more pin and no new read,
  // even with synchronisation asked and any type accepted.
  EXPECT_EQ(pm_.GetPage(0, 5, true, kAnyPageType).Release(), p);
  EXPECT_EQ(p->UseCount(), 2);
  pm_.PutPage(p);
  pm_.PutPage(p);
  EXPECT_EQ(p->UseCount(), 0);
  // The Reloaded flag only marks the pin that did the read; it is cleared once the last pin goes.
  EXPECT_FALSE(p->Reloaded());
  EXPECT_EQ(pm_.GetPage(0, 5, false, ptTableRecord).Release(), p);
  pm_.PutPage(p);
  EXPECT_EQ(pm_.reads, 1);
}

TEST_F(PageManagerTest, InvalidSessionID) {
  pm_.StorePage(5, ptTableRecord, 0);
  EXPECT_EQ(MessageOf([&] { (void)pm_.GetPage(-1, 5, false, kAnyPageType); }),
            "Invalid Session ID");
  // Every entry point rejects -1, while kSystemSessionID passes.
  EXPECT_EQ(MessageOf([&] { (void)pm_.AddPage(-1, ptTableRecord); }), "Invalid Session ID");
  EXPECT_EQ(MessageOf([&] { pm_.ApplyChanges(-1); }), "Invalid Session ID");
  // The system session is a valid number.
  pm_.GetPage(kSystemSessionID, 5, false, kAnyPageType).Reset();
}

TEST_F(PageManagerTest, FailedReadRaisesAndLeavesNothingCached) {
  pm_.StorePage(8, ptTableBlob, 0);
  pm_.failing_reads.insert(8);
  EXPECT_EQ(MessageOf([&] { (void)pm_.GetPage(0, 8, false, ptTableBlob); }),
            "Error reading database file page. Page No: 8, type 11");
  // A failed read caches nothing, so the retry reads the store again and reads ends at 2.
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 0);
  pm_.failing_reads.clear();
  pm_.GetPage(0, 8, false, ptTableBlob).Reset();
  EXPECT_EQ(pm_.reads, 2);
}

TEST_F(PageManagerTest, PageTypeIsCheckedOnRead) {
  pm_.StorePage(3, ptTableIndex, 0);
  EXPECT_EQ(MessageOf([&] { (void)pm_.GetPage(0, 3, false, ptTableRecord); }),
            "Invalid page type. Possible data corruption. Expecting type 10, but found 12");
  // The wrongly typed copy was not kept: asking again checks again.
  EXPECT_EQ(MessageOf([&] { (void)pm_.GetPage(0, 3, false, ptTableRecord); }),
            "Invalid page type. Possible data corruption. Expecting type 10, but found 12");
  // kAnyPageType skips the type check. After FreeAllPages empties the cache,
  // SetIgnoreCRCErrors(true) lets the mismatched type through on a fresh read.
  pm_.GetPage(0, 3, false, kAnyPageType).Reset();
  pm_.FreeAllPages();
  pm_.SetIgnoreCRCErrors(true);
  pm_.GetPage(0, 3, false, ptTableRecord).Reset();
}

TEST_F(PageManagerTest, PageIsUsedByOtherSessionUntilReleased) {
  pm_.StorePage(4, ptTableRecord, 0);
  Page* p = pm_.GetPage(0, 4, false, ptTableRecord).Release();
  EXPECT_EQ(MessageOf([&] { (void)pm_.GetPage(1, 4, false, ptTableRecord); }),
            "Page is used by other session");
  EXPECT_EQ(p->UseCount(), 1);
  pm_.PutPage(p);
  // Once released, the same cached object is handed to session 1 and now belongs to it.
  Page* q = pm_.GetPage(1, 4, false, ptTableRecord).Release();
  EXPECT_EQ(q, p);
  EXPECT_EQ(q->SessionID(), 1);
  pm_.PutPage(q);
}

TEST_F(PageManagerTest, DirtyPageIsPrivateUntilCommit) {
  pm_.StorePage(6, ptTableRecord, 0xAA);
  Page* p = pm_.GetPage(0, 6, false, ptTableRecord).Release();
  p->GetPageData()[0] = 0xBB;
  p->SetIsDirty(true);
  pm_.PutPage(p);

  // Session 0's dirty page stays in its own list after PutPage, so session 1 gets a separate copy
  // read from the store.
  Page* other = pm_.GetPage(1, 6, false, ptTableRecord).Release();  // reads the stored copy
  EXPECT_NE(other, p);
  EXPECT_EQ(other->GetPageData()[0], 0xAA);
  pm_.PutPage(other);
  Page* own = pm_.GetPage(0, 6, false, ptTableRecord).Release();  // the session sees its own change
  EXPECT_EQ(own, p);
  EXPECT_EQ(own->GetPageData()[0], 0xBB);
  pm_.PutPage(own);

  pm_.ApplyChanges(0);
  // Byte 40 of the stored bytes holds data byte 0, so with a header the data starts 40 bytes into
  // the stored page.
  EXPECT_EQ(pm_.StoredBytes(6)[40], 0xBB);
  EXPECT_FALSE(p->IsDirty());
  // The stale shared copy was replaced by the committed page.
  Page* after = pm_.GetPage(1, 6, false, ptTableRecord).Release();
  EXPECT_EQ(after->GetPageData()[0], 0xBB);
  pm_.PutPage(after);
  // The committed page took the place of the stale shared copy rather than sitting beside it.
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 1);
}

TEST_F(PageManagerTest, AddPageGivesAPinnedDirtyTypedPage) {
  for (int i = 0; i < 50; ++i) {
    Page* p = pm_.AddPage(2, ptTableBlob).Release();
    // With an empty store, numbers are handed out from 0 upward.
    EXPECT_EQ(p->PageNo(), i);
    EXPECT_EQ(p->UseCount(), 1);
    EXPECT_TRUE(p->IsDirty());
    EXPECT_EQ(p->PageTypeCode(), ptTableBlob);
    EXPECT_GE(p->State(), 0);
    EXPECT_LE(p->State(), kMaxInitialPageState);
    pm_.PutPage(p);
  }
  const SessionPageInfo* info = pm_.FindSessionInfo(2);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->added_page_numbers.size(), 50u);
  EXPECT_EQ(info->dirty_pages.ItemCount(), 50);
  // Added pages live only in the session's dirty list and never enter the shared cache before
  // commit.
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 0);
  EXPECT_TRUE(pm_.SessionHasChanges(2));

  pm_.allocation_fails = true;
  // When allocation fails, AddPage raises instead of returning a page.
  EXPECT_EQ(MessageOf([&] { (void)pm_.AddPage(2, ptTableBlob); }), "Invalid page number");
}

TEST_F(PageManagerTest, CommitWritesDirtyPagesInOrderAndKeepsThemCached) {
  for (int i = 0; i < 3; ++i) pm_.AddPage(0, ptTableRecord).Reset();
  pm_.ApplyChanges(0);
  EXPECT_EQ(pm_.writes, 3);
  EXPECT_FALSE(pm_.SessionHasChanges(0));
  // Committed pages become clean members of the shared cache, which is why the later GetPage needs
  // no read.
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pm_.SharedPages().PageAt(i)->IsDirty());
  pm_.ApplyChanges(0);  // nothing left to write
  // Committing again, or for a session with no state at all, writes nothing.
  pm_.ApplyChanges(7);  // a session that never used the manager
  EXPECT_EQ(pm_.writes, 3);
  // Cached after commit: no read needed.
  pm_.GetPage(0, 1, false, ptTableRecord).Reset();
  EXPECT_EQ(pm_.reads, 0);
}

TEST_F(PageManagerTest, CommitWithAFullCacheFreesWrittenPages) {
  pm_.SetCacheCapacity(2);
  for (int i = 0; i < 4; ++i) pm_.AddPage(0, ptTableRecord).Reset();
  pm_.ApplyChanges(0);
  EXPECT_EQ(pm_.writes, 4);
  // All four pages are written, but only two stay cached because the capacity is 2.
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 2);
}

TEST_F(PageManagerTest, CommitRefusals) {
  pm_.StorePage(9, ptTableRecord, 0);
  Page* pinned = pm_.GetPage(0, 9, false, ptTableRecord).Release();
  // A page still pinned by the committing session blocks the whole commit.
  EXPECT_EQ(MessageOf([&] { pm_.ApplyChanges(0); }), "Some session pages not released");
  pm_.PutPage(pinned);

  Page* added = pm_.AddPage(0, ptTableRecord).Release();  // still pinned in the dirty list
  EXPECT_EQ(MessageOf([&] { pm_.ApplyChanges(0); }), "Cannot write used page");
  EXPECT_EQ(MessageOf([&] { pm_.CancelChanges(0); }), "Cannot remove used page");
  pm_.PutPage(added);

  // A page that sits in a dirty list but is no longer marked dirty.
  Page* again = pm_.GetPage(0, added->PageNo(), false, ptTableRecord).Release();
  again->SetIsDirty(false);
  pm_.PutPage(again);
  EXPECT_EQ(MessageOf([&] { pm_.ApplyChanges(0); }), "Invalid page");
  EXPECT_EQ(MessageOf([&] { pm_.CancelChanges(0); }), "Invalid index page");
  // The flag is restored so that CancelChanges can empty the list.
  again->SetIsDirty(true);
  pm_.CancelChanges(0);
}

TEST_F(PageManagerTest, RollbackReleasesAddedPagesAtOnceAndDropsChanges) {
  pm_.StorePage(20, ptTableRecord, 0x01);
  Page* p = pm_.GetPage(0, 20, false, ptTableRecord).Release();
  p->GetPageData()[0] = 0x02;
  p->SetIsDirty(true);
  pm_.PutPage(p);
  Page* a = pm_.AddPage(0, ptTableRecord).Release();
  const int32_t added_no = a->PageNo();
  pm_.PutPage(a);
  pm_.RemovePage(0, 20);

  pm_.CancelChanges(0);
  // Rollback hands the added page number back at once. The removal of page 20 is dropped rather
  // than carried out, and nothing is written.
  EXPECT_EQ(pm_.removed, (std::vector<int32_t>{added_no}));
  EXPECT_FALSE(pm_.IsAllocated(added_no));
  EXPECT_FALSE(pm_.SessionHasChanges(0));
  EXPECT_EQ(pm_.writes, 0);
  // The removed page is untouched and the change is gone.
  Page* again = pm_.GetPage(0, 20, false, ptTableRecord).Release();
  EXPECT_EQ(again->GetPageData()[0], 0x01);
  pm_.PutPage(again);
}

TEST_F(PageManagerTest, RemovedPageIsReleasedAtCommitOnly) {
  pm_.StorePage(30, ptTableRecord, 0);
  pm_.GetPage(0, 30, false, ptTableRecord).Reset();
  pm_.RemovePage(0, 30);
  // RemovePage only records the removal; the page stays cached until commit releases it.
  EXPECT_TRUE(pm_.removed.empty());
  EXPECT_NE(pm_.SharedPages().Find(30), nullptr);
  pm_.ApplyChanges(0);
  EXPECT_EQ(pm_.removed, (std::vector<int32_t>{30}));
  EXPECT_EQ(pm_.SharedPages().Find(30), nullptr);
}

TEST_F(PageManagerTest, CommittedRemovalLeavesAnotherSessionsPinAlone) {
  // Pages 0 to 31 are stored, so once 31 is released at commit it is the number AddPage hands out
  // next.
  for (int32_t n = 0; n <= 31; ++n) pm_.StorePage(n, ptTableRecord, 0x44);
  Page* reader = pm_.GetPage(1, 31, false, ptTableRecord).Release();
  pm_.RemovePage(0, 31);
  pm_.ApplyChanges(0);
  EXPECT_EQ(pm_.removed, (std::vector<int32_t>{31}));
  EXPECT_EQ(reader->GetPageData()[0], 0x44);  // still the reader's valid page
  EXPECT_EQ(pm_.SharedPages().Find(31), nullptr);
  // The number is handed out again while the old copy is still pinned.
  Page* reused = pm_.AddPage(0, ptTableBlob).Release();
  ASSERT_EQ(reused->PageNo(), 31);
  // The reused number gets a new object; the reader's detached copy is not touched.
  EXPECT_NE(reused, reader);
  reused->GetPageData()[0] = 0x55;
  pm_.PutPage(reused);
  EXPECT_EQ(reader->GetPageData()[0], 0x44);
  // The detached copy is dropped with its last pin, so session 1's next read gets the committed
  // 0x55 page.
  pm_.PutPage(reader);  // the detached copy goes with its last pin
  pm_.ApplyChanges(0);
  Page* fresh = pm_.GetPage(1, 31, false, ptTableBlob).Release();
  EXPECT_EQ(fresh->GetPageData()[0], 0x55);
  pm_.PutPage(fresh);
}

TEST_F(PageManagerTest, CommitDetachesAStaleCopyPinnedByAnotherSession) {
  pm_.StorePage(7, ptTableRecord, 0x01);
  Page* mine = pm_.GetPage(0, 7, false, ptTableRecord).Release();
  mine->GetPageData()[0] = 0x02;
  mine->SetIsDirty(true);
  pm_.PutPage(mine);
  Page* reader = pm_.GetPage(1, 7, false, ptTableRecord).Release();  // the old copy, pinned
  // Commit moves session 0's page into the shared cache and detaches the older copy that session 1
  // still pins.
  pm_.ApplyChanges(0);
  EXPECT_EQ(reader->GetPageData()[0], 0x01);  // the reader's copy was not changed under it
  pm_.PutPage(reader);
  Page* after = pm_.GetPage(1, 7, false, ptTableRecord).Release();
  // Once the reader lets go, session 1 is given the committed object itself.
  EXPECT_EQ(after, mine);
  EXPECT_EQ(after->GetPageData()[0], 0x02);
  pm_.PutPage(after);
}

TEST_F(PageManagerTest, ReleasingEvictsLeastRecentlyUsedUnpinnedPages) {
  pm_.SetCacheCapacity(3);
  for (int32_t n = 0; n < 6; ++n) pm_.StorePage(n, ptTableRecord, 0);
  Page* pinned = pm_.GetPage(0, 0, false, ptTableRecord).Release();  // oldest, but pinned
  for (int32_t n = 1; n <= 3; ++n) pm_.GetPage(0, n, false, ptTableRecord).Reset();
  pm_.GetPage(0, 1, false, ptTableRecord).Reset();  // 1 becomes the most recent
  pm_.GetPage(0, 4, false, ptTableRecord).Reset();
  // Five pages were cached; the two oldest unpinned (2, 3) went, the pinned 0 stayed.
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 3);
  EXPECT_NE(pm_.SharedPages().Find(0), nullptr);
  EXPECT_NE(pm_.SharedPages().Find(1), nullptr);
  EXPECT_NE(pm_.SharedPages().Find(4), nullptr);
  pm_.PutPage(pinned);  // releasing re-stamps 0: now 1 is the least recently used
  pm_.GetPage(0, 5, false, ptTableRecord).Reset();
  EXPECT_EQ(pm_.SharedPages().Find(1), nullptr);
  EXPECT_NE(pm_.SharedPages().Find(0), nullptr);
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 3);
}

TEST_F(PageManagerTest, FreeAllPagesRefusesUncommittedPages) {
  pm_.AddPage(0, ptTableRecord).Reset();
  // Pages added but not committed cannot be freed; after commit the cache empties.
  EXPECT_EQ(MessageOf([&] { pm_.FreeAllPages(); }), "Cannot free non-committed pages");
  pm_.ApplyChanges(0);
  pm_.FreeAllPages();
  EXPECT_EQ(pm_.SharedPages().ItemCount(), 0);
}

// Pages without a header (header size 0): adding, reading and committing never write a
// signature, type or State into the data, and a read checks no type, since none is stored.
TEST(HeaderlessPageManagerTest, PagesAreAllDataAndCarryNoType) {
  constexpr int32_t kSession = 0;
  testing::MemoryPageManager pm(256, 0, /*page_header_size=*/0);
  EXPECT_EQ(pm.PageDataSize(), 256);
  int32_t page_no;
  {
    PinnedPage page = pm.AddPage(kSession, ptTableIndex);
    page_no = page->PageNo();
    EXPECT_FALSE(page->HasHeader());
    // With no header, the data pointer is the buffer start and all 256 bytes are data.
    EXPECT_EQ(page->GetPageData(), page->PageBuffer());
    EXPECT_EQ(std::vector<uint8_t>(page->PageBuffer(), page->PageBuffer() + 256),
              std::vector<uint8_t>(256, 0));
    std::memset(page->GetPageData(), 0xC3, 256);
  }
  pm.ApplyChanges(kSession);
  EXPECT_EQ(pm.StoredBytes(page_no), std::vector<uint8_t>(256, 0xC3));
  // Capacity 0: each read below is a fresh one from the store.
  for (uint16_t type : {uint16_t{ptTableRecord}, uint16_t{ptTableIndex}, kAnyPageType}) {
    PinnedPage page = pm.GetPage(kSession, page_no, true, type);
    EXPECT_EQ(page->GetPageData()[255], 0xC3) << type;
    // With no stored type, the page reports ptUnknown whatever type was asked for, and no check
    // fails.
    EXPECT_EQ(page->PageTypeCode(), ptUnknown);
  }
  EXPECT_EQ(pm.reads, 3);
  pm.StorePage(5, ptTableBlob, 0x11);
  // Stored as a blob and read as an index page without error, because a headerless read checks no
  // type.
  EXPECT_EQ(pm.GetPage(kSession, 5, true, ptTableIndex)->GetPageData()[0], 0x11);
}

TEST(CacheCapacityTest, OnePagePer64KiBUpTo1000) {
  // The capacity is the byte count divided by 65536, held between 1 and 1000. For example, 655365
  // bytes gives 10, 0 gives 1, and 16 GiB gives 262144, which is cut to 1000.
  EXPECT_EQ(PageManager::CacheCapacityFor(0), 1);
  EXPECT_EQ(PageManager::CacheCapacityFor(65536 * 10 + 5), 10);
  EXPECT_EQ(PageManager::CacheCapacityFor(65536ull * 1000), 1000);
  EXPECT_EQ(PageManager::CacheCapacityFor(16ull << 30), 1000);
}

// A manager that reports pages stale unless marked, to see when synchronisation runs.
class CurrencyPageManager : public MemoryPageManager {
 public:
  // A page counts as current for a session only once that session has a table state on it.
  // MarkPageCurrentForSession sets that state to 1, and SynchronizePage just counts calls.
  bool IsPageCurrentForSession(int32_t session_id, Page* page) override {
    int32_t state = 0;
    return page->GetTableState(session_id, &state);
  }
  void MarkPageCurrentForSession(int32_t session_id, Page* page) override {
    page->SetTableState(session_id, 1);
  }
  void SynchronizePage(Page*) override { ++synchronized; }
  int synchronized = 0;
};

TEST(PageManagerCurrencyTest, SynchronisingGetPageAsksOnlyForPagesNotCurrent) {
  CurrencyPageManager pm;
  pm.StorePage(1, ptTableRecord, 0);
  // The first read is marked current for session 0, so its next synchronising get skips
  // SynchronizePage.
  pm.GetPage(0, 1, true, ptTableRecord).Reset();  // read and marked for session 0
  pm.GetPage(0, 1, true, ptTableRecord).Reset();
  EXPECT_EQ(pm.synchronized, 0);
  pm.GetPage(1, 1, false, ptTableRecord).Reset();  // not synchronising: no check
  EXPECT_EQ(pm.synchronized, 0);
  // Session 1 has no mark yet, so synchronisation runs once and then marks the page for it. Every
  // later request is served from the cache, which leaves reads at 1.
  pm.GetPage(1, 1, true, ptTableRecord).Reset();  // session 1 has not validated it
  EXPECT_EQ(pm.synchronized, 1);
  pm.GetPage(1, 1, true, ptTableRecord).Reset();  // now it has
  EXPECT_EQ(pm.synchronized, 1);
  EXPECT_EQ(pm.reads, 1);
}

TEST(PinnedPageTest, ReleasesThePinOnScopeExit) {
  MemoryPageManager pm;
  pm.StorePage(2, ptTableRecord, 0);
  Page* raw = nullptr;
  {
    PinnedPage pin = pm.GetPage(0, 2, false, ptTableRecord);
    raw = pin.get();
    EXPECT_EQ(raw->UseCount(), 1);
    // Moving a PinnedPage passes the pin on without changing the count and leaves the source
    // empty; only the target releases at scope exit.
    PinnedPage moved = std::move(pin);
    EXPECT_FALSE(pin);
    EXPECT_EQ(raw->UseCount(), 1);
  }
  EXPECT_EQ(raw->UseCount(), 0);
}

#ifndef NDEBUG
// Debug builds stop at the first broken pin count instead of carrying it into write-back.
TEST_F(PageManagerTest, ReleasingAPageMoreOftenThanPinnedStopsADebugBuild) {
  pm_.StorePage(5, ptTableRecord, 0x11);
  Page* p = pm_.GetPage(0, 5, false, ptTableRecord).Release();
  pm_.PutPage(p);
  // An extra PutPage trips the UseCount invariant, so this test exists only where NDEBUG is not
  // defined.
  EXPECT_DEATH(pm_.PutPage(p), "engine invariant violated: page->UseCount\\(\\) > 0");
}
#endif

}  // namespace
}  // namespace engine

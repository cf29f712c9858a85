// The in-memory page store: headerless pages, allocation order, buffers that stay put, the
// allocation check on read and write, and the stream form byte for byte, at every truncation and
// with each of its values out of range.
#include "engine/storage/memory_page_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;

constexpr int32_t kSession = 0;

int32_t AddFilled(MemoryPageManager& pm, uint8_t fill) {
  PinnedPage page = pm.AddPage(kSession, ptTableIndex);
  std::memset(page->GetPageData(), fill, page->GetPageDataSize());
  return page->PageNo();
}

uint8_t FirstByte(MemoryPageManager& pm, int32_t page_no, uint16_t type = ptTableIndex) {
  return pm.GetPage(kSession, page_no, true, type)->GetPageData()[0];
}

TEST(MemoryPageManagerTest, PagesAreAllDataWithoutAHeader) {
  MemoryPageManager pm;
  EXPECT_EQ(pm.PageSize(), 4096);
  EXPECT_EQ(pm.PageHeaderSize(), 0);
  EXPECT_EQ(pm.PageDataSize(), 4096);
  PinnedPage page = pm.AddPage(kSession, ptTableIndex);
  EXPECT_FALSE(page->HasHeader());
  EXPECT_FALSE(page->OwnBuffer());
  EXPECT_EQ(page->GetPageData(), page->PageBuffer());
  // A new page is zero throughout: no signature, type or State was written into its data.
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(std::memcmp(page->PageBuffer(), zeros.data(), 4096), 0);
  // The header setters leave the data alone.
  page->SetState(12345);
  page->SetPageTypeCode(ptTableRecord);
  page->SetNextPageNo(7);
  page->SetObjectID(9);
  page->InitHeader();
  EXPECT_EQ(std::memcmp(page->PageBuffer(), zeros.data(), 4096), 0);
  EXPECT_EQ(page->State(), 0);
  EXPECT_EQ(page->NextPageNo(), -1);
  EXPECT_EQ(page->ObjectID(), -1);
}

TEST(MemoryPageManagerTest, ReadsAcceptAnyRequestedTypeSinceNoneIsStored) {
  MemoryPageManager pm;
  pm.SetCacheCapacity(0);  // nothing stays cached: every read below is a fresh one
  const int32_t page_no = AddFilled(pm, 0x5A);
  pm.ApplyChanges(kSession);
  for (uint16_t type : {uint16_t{ptTableRecord}, uint16_t{ptTableIndex}, kAnyPageType}) {
    EXPECT_EQ(FirstByte(pm, page_no, type), 0x5A) << type;
  }
}

TEST(MemoryPageManagerTest, NewPagesTakeTheLowestFreeNumberElseTheNextOne) {
  MemoryPageManager pm;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AddFilled(pm, 1), i);
  pm.ApplyChanges(kSession);
  pm.RemovePage(kSession, 3);
  pm.RemovePage(kSession, 1);
  pm.ApplyChanges(kSession);
  EXPECT_EQ(pm.UsedPageCount(), 3);
  EXPECT_EQ(AddFilled(pm, 2), 1);
  EXPECT_EQ(AddFilled(pm, 2), 3);
  EXPECT_EQ(AddFilled(pm, 2), 5);
  EXPECT_EQ(pm.LastAllocatedPageNo(), 5);
  EXPECT_EQ(pm.GetPageCount(), 6);
  // A reused number starts zeroed, not with the data of the page it had before.
  EXPECT_EQ(pm.StoredBuffer(3)[100], 2);
}

TEST(MemoryPageManagerTest, BuffersComeFiftyAtATimeAndNeverMove) {
  MemoryPageManager pm;
  std::vector<uint8_t*> buffers;
  for (int i = 0; i < 50; ++i) {
    PinnedPage page = pm.AddPage(kSession, ptTableIndex);
    buffers.push_back(page->PageBuffer());
  }
  EXPECT_EQ(pm.AllocatedPageCount(), 50);
  {
    // The 51st page grows the store while page 0 is still pinned and borrows its buffer.
    PinnedPage first = pm.GetPage(kSession, 0, true, ptTableIndex);
    PinnedPage more = pm.AddPage(kSession, ptTableIndex);
    EXPECT_EQ(pm.AllocatedPageCount(), 100);
    EXPECT_EQ(first->PageBuffer(), buffers[0]);
    first->GetPageData()[0] = 0x77;
  }
  pm.ApplyChanges(kSession);
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(pm.StoredBuffer(i), buffers[static_cast<size_t>(i)]);
  EXPECT_EQ(pm.StoredBuffer(0)[0], 0x77);
}

TEST(MemoryPageManagerTest, AWriteCopiesOnlyAnOwnedBuffer) {
  MemoryPageManager pm;
  int32_t page_no;
  {
    PinnedPage page = pm.AddPage(kSession, ptTableIndex);
    page_no = page->PageNo();
    page->GetPageData()[0] = 1;
    EXPECT_EQ(pm.StoredBuffer(page_no)[0], 1);  // written straight into the store
    page->EnlargePageBuffer(8192);              // now the page owns a copy
    EXPECT_TRUE(page->OwnBuffer());
    page->GetPageData()[0] = 2;
    EXPECT_EQ(pm.StoredBuffer(page_no)[0], 1);
  }
  pm.ApplyChanges(kSession);
  EXPECT_EQ(pm.StoredBuffer(page_no)[0], 2);
}

TEST(MemoryPageManagerTest, PagesNotAllocatedCannotBeReadOrWritten) {
  MemoryPageManager pm;
  const int32_t page_no = AddFilled(pm, 3);
  pm.ApplyChanges(kSession);
  ExpectEngineException([&] { (void)pm.GetPage(kSession, 4, true, ptTableIndex); },
                        memory_error::kPageNotAllocated, "Page allocation not released");
  ExpectEngineException([&] { (void)pm.GetPage(kSession, -5, true, ptTableIndex); },
                        memory_error::kPageNotAllocated, "Page allocation not released");
  // Written while its number was released: the write is refused.
  {
    PinnedPage page = pm.GetPage(kSession, page_no, true, ptTableIndex);
    page->SetIsDirty(true);
    pm.ReleasePage(page_no);
  }
  EXPECT_EQ(CodeOf([&] { pm.ApplyChanges(kSession); }), memory_error::kPageNotAllocated);
}

TEST(MemoryPageManagerTest, RollbackReleasesAddedNumbers) {
  MemoryPageManager pm;
  AddFilled(pm, 1);
  pm.ApplyChanges(kSession);
  AddFilled(pm, 1);
  AddFilled(pm, 1);
  EXPECT_EQ(pm.UsedPageCount(), 3);
  pm.CancelChanges(kSession);
  EXPECT_EQ(pm.UsedPageCount(), 1);
  EXPECT_FALSE(pm.IsPageAllocated(1));
  EXPECT_EQ(AddFilled(pm, 1), 1);
}

// ---- stream form ----

std::vector<uint8_t> Saved(MemoryPageManager& pm) {
  MemoryStream stream;
  pm.SaveToStream(stream);
  return stream.Bytes();
}

TEST(MemoryPageManagerTest, SavesTheStoreInItsStreamOrder) {
  MemoryPageManager pm;
  for (uint8_t fill : {0x11, 0x22, 0x33}) AddFilled(pm, fill);
  pm.ApplyChanges(kSession);
  pm.RemovePage(kSession, 1);
  pm.ApplyChanges(kSession);
  const std::vector<uint8_t> bytes = Saved(pm);

  ASSERT_EQ(bytes.size(), 24u + 7u + 50u * 4096u);
  EXPECT_EQ(LoadLE<int32_t>(&bytes[0]), 50);      // allocated page count
  EXPECT_EQ(LoadLE<int32_t>(&bytes[4]), 2);       // last allocated page number
  EXPECT_EQ(LoadLE<int32_t>(&bytes[8]), 50);      // allocation step
  EXPECT_EQ(LoadLE<uint16_t>(&bytes[12]), 4096);  // page size
  EXPECT_EQ(LoadLE<uint16_t>(&bytes[14]), 0);     // page header size
  EXPECT_EQ(LoadLE<int32_t>(&bytes[16]), 3);      // page count
  EXPECT_EQ(LoadLE<int32_t>(&bytes[20]), 50);     // bits in the allocation map
  EXPECT_EQ(bytes[24], 0x05);                     // pages 0 and 2 in use
  for (size_t i = 25; i < 31; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[31], 0x11);
  EXPECT_EQ(bytes[31 + 2 * 4096], 0x33);
  EXPECT_EQ(bytes[31 + 3 * 4096], 0);
}

TEST(MemoryPageManagerTest, ALoadedStoreHasTheSamePagesAtTheSameNumbers) {
  MemoryPageManager source;
  for (int i = 0; i < 60; ++i) AddFilled(source, static_cast<uint8_t>(i + 1));
  source.ApplyChanges(kSession);
  for (int32_t page_no : {0, 7, 59}) source.RemovePage(kSession, page_no);
  source.ApplyChanges(kSession);
  MemoryStream stream;
  source.SaveToStream(stream);

  MemoryPageManager loaded;
  AddFilled(loaded, 0xEE);  // replaced by the load
  loaded.ApplyChanges(kSession);
  EXPECT_EQ(FirstByte(loaded, 0), 0xEE);  // cached now; the load must drop the copy
  stream.Seek(0);
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loaded.AllocatedPageCount(), 100);
  EXPECT_EQ(loaded.UsedPageCount(), 57);
  EXPECT_EQ(loaded.LastAllocatedPageNo(), 59);
  for (int32_t page_no = 0; page_no < 60; ++page_no) {
    const bool used = page_no != 0 && page_no != 7 && page_no != 59;
    ASSERT_EQ(loaded.IsPageAllocated(page_no), used) << page_no;
    if (used) {
      EXPECT_EQ(FirstByte(loaded, page_no), page_no + 1);
    }
  }
  EXPECT_EQ(AddFilled(loaded, 1), 0);
  EXPECT_EQ(AddFilled(loaded, 1), 7);
  EXPECT_EQ(AddFilled(loaded, 1), 59);
  EXPECT_EQ(AddFilled(loaded, 1), 60);
  loaded.ApplyChanges(kSession);
  EXPECT_EQ(Saved(source).size(), Saved(loaded).size());
}

TEST(MemoryPageManagerTest, AnEmptyStoreRoundTrips) {
  MemoryPageManager empty;
  MemoryStream stream;
  empty.SaveToStream(stream);
  EXPECT_EQ(stream.Size(), 24);
  MemoryPageManager loaded;
  AddFilled(loaded, 1);
  loaded.ApplyChanges(kSession);
  stream.Seek(0);
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loaded.UsedPageCount(), 0);
  EXPECT_EQ(loaded.GetPageCount(), 0);
  EXPECT_EQ(AddFilled(loaded, 1), 0);
}

// A store of two pages (0 and 1 in use) saved for the cases below.
std::vector<uint8_t> TwoPageStore() {
  MemoryPageManager pm;
  AddFilled(pm, 0x41);
  AddFilled(pm, 0x42);
  pm.ApplyChanges(kSession);
  return Saved(pm);
}

// The target store: one page holding 0x99, which a refused load must leave in place.
void ExpectUnchanged(MemoryPageManager& pm) {
  EXPECT_EQ(pm.UsedPageCount(), 1);
  EXPECT_EQ(pm.LastAllocatedPageNo(), 0);
  EXPECT_EQ(FirstByte(pm, 0), 0x99);
}

TEST(MemoryPageManagerTest, ATruncatedStreamIsRefusedAtEveryLength) {
  const std::vector<uint8_t> full = TwoPageStore();
  MemoryPageManager pm;
  AddFilled(pm, 0x99);
  pm.ApplyChanges(kSession);
  // Every cut inside the fixed part and the map, and a spread of cuts through the pages.
  std::set<size_t> cuts;
  for (size_t n = 0; n < 40; ++n) cuts.insert(n);
  for (size_t n = 40; n < full.size(); n += 997) cuts.insert(n);
  cuts.insert(full.size() - 1);
  for (size_t n : cuts) {
    MemoryStream stream(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
    EXPECT_EQ(CodeOf([&] { pm.LoadFromStream(stream); }), memory_error::kStoreStreamRead) << n;
  }
  ExpectUnchanged(pm);
}

TEST(MemoryPageManagerTest, ValuesThatDoNotFitTogetherAreRefused) {
  struct Case {
    const char* name;
    size_t offset;
    int width;  // 2 or 4 bytes
    int64_t value;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"page size", 12, 2, 8192, memory_error::kInvalidStore, "page size"},
      {"header size", 14, 2, 40, memory_error::kInvalidStore, "page header size"},
      {"allocation step 0", 8, 4, 0, memory_error::kInvalidStore, "allocation step"},
      {"allocation step huge", 8, 4, 1 << 30, memory_error::kInvalidStore, "allocation step"},
      {"negative count", 0, 4, -1, memory_error::kInvalidStore, "allocated page count"},
      {"last page beyond count", 4, 4, 50, memory_error::kInvalidStore, "last page number"},
      {"last page below -1", 4, 4, -2, memory_error::kInvalidStore, "last page number"},
      {"page count", 16, 4, 5, memory_error::kInvalidStore, "page count"},
      {"map size", 20, 4, 49, memory_error::kInvalidStore, "allocation map size"},
      // Counts that ask for more than the stream holds, found before anything is allocated.
      {"huge count", 0, 4, 0x7FFFFFFF, memory_error::kInvalidStore, "allocation map size"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = TwoPageStore();
    if (c.width == 2) {
      StoreLE<uint16_t>(&bytes[c.offset], static_cast<uint16_t>(c.value));
    } else {
      StoreLE<int32_t>(&bytes[c.offset], static_cast<int32_t>(c.value));
    }
    MemoryPageManager pm;
    AddFilled(pm, 0x99);
    pm.ApplyChanges(kSession);
    MemoryStream stream(bytes);
    ExpectEngineException([&] { pm.LoadFromStream(stream); }, c.code,
                          std::string("Invalid memory page store: ") + c.message);
    ExpectUnchanged(pm);
  }
}

TEST(MemoryPageManagerTest, CountsBeyondTheStreamAreRefusedBeforeAllocating) {
  std::vector<uint8_t> bytes = TwoPageStore();
  // A consistent header for two billion pages over a stream of a few pages.
  StoreLE<int32_t>(&bytes[0], 0x7FFFFFF0);
  StoreLE<int32_t>(&bytes[20], 0x7FFFFFF0);
  MemoryPageManager pm;
  MemoryStream stream(bytes);
  const std::string message = testing::MessageOf([&] { pm.LoadFromStream(stream); });
  EXPECT_EQ(message.rfind("Cannot read from stream. Position = 24, Stream size = ", 0), 0u)
      << message;
  EXPECT_EQ(pm.AllocatedPageCount(), 0);
}

TEST(MemoryPageManagerTest, MapBitsBeyondTheLastPageAreRefused) {
  for (int bit : {2, 49, 55}) {  // past the last page, the last map bit, a padding bit
    std::vector<uint8_t> bytes = TwoPageStore();
    bytes[24 + static_cast<size_t>(bit) / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    MemoryPageManager pm;
    MemoryStream stream(bytes);
    ExpectEngineException([&] { pm.LoadFromStream(stream); }, memory_error::kInvalidStore,
                          "Invalid memory page store: page in use beyond the last page number");
  }
}

TEST(MemoryPageManagerTest, LoadingIsRefusedWhilePagesArePinnedOrUncommitted) {
  const std::vector<uint8_t> bytes = TwoPageStore();
  MemoryPageManager pm;
  AddFilled(pm, 0x99);
  {
    MemoryStream stream(bytes);
    EXPECT_EQ(CodeOf([&] { pm.LoadFromStream(stream); }), kErrNonCommittedPages);
  }
  pm.ApplyChanges(kSession);
  PinnedPage pinned = pm.GetPage(kSession, 0, true, ptTableIndex);
  MemoryStream stream(bytes);
  EXPECT_EQ(CodeOf([&] { pm.LoadFromStream(stream); }), kErrSessionPagesNotReleased);
  EXPECT_EQ(pinned->GetPageData()[0], 0x99);
}

TEST(MemoryPageManagerTest, AShortWriteRaisesTheStreamWriteError) {
  MemoryPageManager pm;
  AddFilled(pm, 1);
  pm.ApplyChanges(kSession);
  for (int64_t max : {0, 10, 24, 30, 5000}) {
    MemoryStream stream;
    stream.SetMaxSize(max);
    const std::string message = testing::MessageOf([&] { pm.SaveToStream(stream); });
    EXPECT_EQ(message.rfind("Cannot write to stream. Position = ", 0), 0u) << message;
    EXPECT_EQ(CodeOf([&] { pm.SaveToStream(stream); }), memory_error::kStoreStreamWrite);
  }
}

}  // namespace
}  // namespace engine

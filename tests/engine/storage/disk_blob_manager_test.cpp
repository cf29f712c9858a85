// BLOB values stored by the BLOB manager in a table of a disk database: small entries and large
// page chains around their boundary, the codecs, the item-number rule, emptied and deleted values
// (which must leave no page in use), damaged chains, and the cache handles of memory records.
#include "engine/storage/disk_blob_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "support/blob_table.h"
#include "support/database_check.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::BlobCodec;
using testing::BlobTable;
using testing::CodeOf;
using testing::ExpectEngineException;
using testing::FindingsText;

// Short names for the fixture table's session and its two BLOB field numbers, which nearly every
// call below passes.
constexpr int32_t kS = BlobTable::kSession;
constexpr int kData = BlobTable::kData;
constexpr int kText = BlobTable::kText;

// Builds n pseudo-random bytes from a linear congruential sequence started from the scrambled
// seed, keeping each step's top byte. The same n and seed always give the same bytes, so a test
// can rebuild an expected value later, as the loop at 157 does with Bytes(100, j + 1).
std::vector<uint8_t> Bytes(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// Text that compresses well.
std::vector<uint8_t> Text(size_t n) {
  // sizeof counts the closing NUL, so the modulus is the phrase's 44 visible characters: i = 44
  // wraps back to 't', and no NUL byte ever enters the value.
  static const char kWords[] = "the quick brown fox jumps over the lazy dog ";
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
  return v;
}

// Runs the whole database check and prints its findings only when the report is not clean.
void ExpectClean(BlobTable& t) {
  const DatabaseCheckReport report = t.Check();
  EXPECT_TRUE(report.Clean()) << FindingsText(report);
}

// Each test gets a freshly created table. baseline is the page count right after creation, so a
// test that deletes everything it stored must come back to exactly that number.
class BlobStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table must exist before its page count and page data size can be read.
    t.Create();
    baseline = t.UsedPageCount();
    // With the default table the page data size is 984, as the message at 307 shows, so the small
    // limit below works out to 960.
    d = t.pm->PageDataSize();
  }
  // Builds a row with the given id and value in the data field, inserts it and commits. Later page
  // counts and reopens therefore see committed state. Returns the record's own ID, not the BLOB
  // reference.
  PageItemID InsertValue(const std::vector<uint8_t>& value, int32_t id = 1) {
    std::vector<uint8_t> row = t.NewRow();
    t.SetId(row, id);
    t.PostValue(row, kData, value);
    const PageItemID rid = t.Insert(row);
    t.Commit();
    return rid;
  }
  // Returns the BLOB reference stored in the record for the data field. An item number of
  // kLargeBlobItemNo marks a page chain; any other number is an entry on a shared small page.
  PageItemID ReferenceOf(const PageItemID& rid) {
    std::vector<uint8_t> row = t.Read(rid);
    return t.blobs->GetReference(row.data(), kData);
  }
  // The forced clear drops the cache entry that reading the value created. Tests can then expect
  // an empty cache list (211) and a released cache.
  std::vector<uint8_t> ValueOf(const PageItemID& rid, int field_no = kData) {
    std::vector<uint8_t> row = t.Read(rid);
    std::vector<uint8_t> value = t.ReadValue(row, field_no);
    t.blobs->ClearBlobInRecordBuffer(row.data(), field_no, true);
    return value;
  }

  // d is the usable bytes per page, the unit for every size at the small/large boundary.
  BlobTable t;  // no compression: the stored size is the value's size
  int32_t baseline = 0;
  int32_t d = 0;
};

// The data and text fields sit next to each other in the memory record, so the gap between their
// offsets is one field's memory slot.
TEST_F(BlobStorageTest, TheMemorySlotOfABlobFieldStaysTenBytes) {
  const FieldDefs& defs = t.fields->FieldDefs();
  EXPECT_EQ(defs.GetDef(2)->MemoryOffset() - defs.GetDef(1)->MemoryOffset(),
            kBlobMemoryReferenceSize);
  // Each of the two BLOB fields is wider in memory than on disk by the same amount, so the memory
  // buffer exceeds the disk buffer by twice that difference.
  EXPECT_EQ(t.fields->GetMemoryRecordBufferSize() - t.fields->GetDiskRecordBufferSize(),
            2 * (kBlobMemoryReferenceSize - kBlobReferenceSize));
}

// Values around the small/large boundary (S + 24 against D) and the list placements of large
// values: each is stored, read back after a reopen, checked clean, deleted and leaves nothing.
TEST_F(BlobStorageTest, ValuesAroundTheBoundaryAreStoredReadAndFreed) {
  // A large value's first page also holds its header and locator, so it carries fewer bytes than
  // the d carried by each later page.
  const int32_t first = d - kLargeBlobDataOffset;  // stored bytes on a large BLOB's first page
  const struct {
    const char* name;
    int64_t size;
    bool large;
    int64_t list_offset;  // where the list starts on its first page
    size_t extra_list_pages;  // list pages that are not data pages
  } kCases[] = {
      {"one byte", 1, false, 0, 0},
      {"S + 24 = D - 1", d - 25, false, 0, 0},
      {"S + 24 = D", d - 24, true, d - 24 - first, 0},
      {"last page exactly full: the list on a page of its own", first + d, true, 0, 1},
      {"two bytes left: no number fits after the bytes", first + d - 2, true, d - 2, 1},
      {"four bytes left: one number fits", first + d - 4, true, d - 4, 1},
      {"five pages", first + 3 * d + (d - 100), true, d - 100, 0},
  };
  // Every case inserts its own row, so each needs a distinct id.
  int32_t id = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t size = c.size;
    // Seeding with the size gives every case different content.
    const std::vector<uint8_t> value = Bytes(static_cast<size_t>(size), static_cast<uint32_t>(size));
    const PageItemID rid = InsertValue(value, ++id);
    // Reopening before the read makes the value come back through the stored pages after a fresh
    // open.
    t.Reopen();
    const PageItemID ref = ReferenceOf(rid);
    // Whether the value went small or large shows only in the reference's item number.
    EXPECT_EQ(ref.page_item_no == kLargeBlobItemNo, c.large) << ref.page_item_no;
    EXPECT_EQ(ValueOf(rid), value);
    if (c.large) {
      LargeBlobPages pages;
      std::string why;
      // Walks and validates the chain from its first page, giving the data pages, any list-only
      // pages and the locator the asserts compare.
      ASSERT_TRUE(ReadLargeBlobPages(t.pm, kS, ref.page_no, &pages, &why)) << why;
      EXPECT_EQ(pages.locator.page_count, LargeBlobDataPageCount(size, d));
      EXPECT_EQ(pages.list_pages.size(), c.extra_list_pages);
      EXPECT_EQ(pages.locator.list_offset, c.list_offset);
    }
    ExpectClean(t);
    // Deleting and committing must free every data and list page of the chain, which the count
    // against baseline proves.
    t.Delete(rid);
    t.Commit();
    EXPECT_EQ(t.UsedPageCount(), baseline);
    ExpectClean(t);
  }
}

TEST_F(BlobStorageTest, SmallValuesShareAPageAndItsLastEntryRemovesIt) {
  std::vector<PageItemID> rids;
  // Five 100-byte values are each far below the 960 limit, so they land as entries on one shared
  // page.
  for (int i = 0; i < 5; ++i) rids.push_back(InsertValue(Bytes(100, i + 1), i + 1));
  std::set<int32_t> pages;
  for (const PageItemID& rid : rids) pages.insert(ReferenceOf(rid).page_no);
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(t.UsedPageCount(), baseline + 2);  // the record page and the BLOB page
  ExpectClean(t);
  // After each delete the values still stored must read back unchanged, and the check must stay
  // clean.
  for (size_t i = 0; i < rids.size(); ++i) {
    t.Delete(rids[i]);
    t.Commit();
    ExpectClean(t);
    for (size_t j = i + 1; j < rids.size(); ++j) {
      EXPECT_EQ(ValueOf(rids[j]), Bytes(100, static_cast<uint32_t>(j + 1)));
    }
  }
  // Once the last entry goes, the shared page itself is freed.
  EXPECT_EQ(t.UsedPageCount(), baseline);
}

// A value emptied by an edit stores nothing: the old value's pages go, the reference becomes -1,
// the field NULL; deleting the row afterwards leaves no page in use.
TEST_F(BlobStorageTest, AValueDeletedAfterBeingEmptiedLeavesNoPageInUse) {
  // 300 bytes stays a small entry and 5000 becomes a chain, so both kinds of freeing are covered.
  for (const int64_t size : {int64_t{300}, int64_t{5000}}) {
    SCOPED_TRACE(size);
    const PageItemID rid = InsertValue(Bytes(static_cast<size_t>(size)));
    std::vector<uint8_t> row = t.Read(rid);
    // Posting an empty value marks the field NULL at once, before any update reaches the pages.
    t.PostValue(row, kData, {});
    EXPECT_TRUE(IsRecordFieldNull(row.data(), kData));
    t.Update(row, rid);
    t.Commit();
    EXPECT_EQ(ReferenceOf(rid).page_no, -1);
    EXPECT_TRUE(ValueOf(rid).empty());
    // Only the record page remains in use: the old entry or chain has already gone at this commit.
    EXPECT_EQ(t.UsedPageCount(), baseline + 1);  // the record page
    ExpectClean(t);
    t.Delete(rid);
    t.Commit();
    EXPECT_EQ(t.UsedPageCount(), baseline);
    ExpectClean(t);
  }
}

// A row whose NULL bit is set while its reference still names a stored value (as older writers
// left it) has that value deleted with the row: the reference decides, not the bit.
TEST_F(BlobStorageTest, AStoredReferenceIsDeletedEvenWhenTheFieldIsNull) {
  const PageItemID rid = InsertValue(Bytes(3000));
  std::vector<uint8_t> row = t.Read(rid);
  // The bit is set on the raw buffer and written with the record store directly, so the BLOB
  // reference is left exactly as it was stored.
  SetRecordFieldNull(row.data(), kData, true);
  ASSERT_TRUE(t.records->UpdateRecord(kS, row.data(), rid));
  t.Commit();
  t.Delete(rid);
  t.Commit();
  // Getting back to baseline shows the 3000-byte chain was freed even though the field reads as
  // NULL.
  EXPECT_EQ(t.UsedPageCount(), baseline);
  ExpectClean(t);
}

TEST_F(BlobStorageTest, ReplacingAValueFreesTheOldPagesAtCommit) {
  const PageItemID rid = InsertValue(Bytes(5000));
  const PageItemID old_ref = ReferenceOf(rid);
  std::vector<uint8_t> row = t.Read(rid);
  // Both fields change in one update: the data field shrinks from a chain to a small entry, and
  // the text field gains a value.
  t.PostValue(row, kData, Bytes(50, 9));
  t.PostValue(row, kText, Text(4000));
  t.Update(row, rid);
  // Before the commit another look at the file still sees the old chain's pages used.
  EXPECT_TRUE(t.pm->FreeSpaceManager()->GetPageUsageFromPFS(old_ref.page_no));
  t.Commit();
  EXPECT_EQ(ValueOf(rid), Bytes(50, 9));
  EXPECT_EQ(ValueOf(rid, kText), Text(4000));
  // No cache entry may outlive the update and the two reads.
  EXPECT_EQ(t.blobs->CacheList().Count(), 0u);
  ExpectClean(t);
}

TEST_F(BlobStorageTest, EmptyAndDeleteFreeEveryValue) {
  // Twelve values of 1, 401, up to 4401 bytes mix small entries and chains. Their ids run from 0
  // to 11.
  for (int i = 0; i < 12; ++i) InsertValue(Bytes(static_cast<size_t>(i * 400 + 1), i), i);
  ExpectClean(t);
  // The BLOB storage is emptied before the records that refer to it; after the commit no page
  // beyond the created table is in use.
  t.blobs->Empty(kS);
  t.records->Empty(kS);
  t.Commit();
  EXPECT_EQ(t.UsedPageCount(), baseline);
  ExpectClean(t);
  InsertValue(Bytes(4000));
  // Deleting the BLOB storage drops its page index, whose root then reads -1. The rollback undoes
  // that and the insert before it.
  t.blobs->Delete(kS);
  EXPECT_EQ(t.blobs->BlobPageIndex().RootPageNo(), -1);
  t.Rollback();
}

// The check finds what a lost reference leaves: an entry no row refers to, and a large value's
// pages that nothing reaches.
TEST_F(BlobStorageTest, TheCheckReportsValuesNoRowRefersTo) {
  // A 100-byte small entry and a 3000-byte chain, each orphaned in turn.
  for (const size_t size : {size_t{100}, size_t{3000}}) {
    SCOPED_TRACE(size);
    const PageItemID rid = InsertValue(Bytes(size));
    std::vector<uint8_t> row = t.Read(rid);
    // Overwriting the reference with page -1 and writing the record straight to the record store
    // leaves the stored value in place with nothing pointing at it.
    t.blobs->SetReference(row.data(), kData, PageItemID{-1, kLargeBlobItemNo});
    ASSERT_TRUE(t.records->UpdateRecord(kS, row.data(), rid));
    t.Commit();
    const DatabaseCheckReport report = t.Check();
    // An orphaned small entry shows up as a bad BLOB value, while an orphaned chain shows up as
    // used pages nothing reaches. 1000 simply lies between the two sizes.
    EXPECT_TRUE(report.Has(size < 1000 ? kCheckBlobValue : kCheckUnreachedUsedPage))
        << FindingsText(report);
    t.Delete(rid);
    t.Commit();
  }
}

TEST_F(BlobStorageTest, PagesThatCannotBeReadMakeOnlyTheFieldUnreadable) {
  const PageItemID rid = InsertValue(Bytes(3000, 12));
  // The row is read back after a reopen, before the fault is added, so only the BLOB's own page
  // reads meet the injected read error.
  t.Reopen();
  std::vector<uint8_t> row = t.Read(rid);
  t.faults.AddFault({FaultOp::kRead, "", 0, -1, EIO, -1});
  MemoryStream stream;
  BlobDescriptor descriptor;
  ExpectEngineException(
      [&] { t.blobs->CopyBlobFromRecordBufferToStream(kS, row.data(), stream, &descriptor, kData); },
      kErrCannotReadBlob, "Cannot read BLOB field value");
  t.faults.ClearFaults();
  // The failed copy leaves no cache handle in the row buffer.
  EXPECT_EQ(t.blobs->GetCacheHandle(row.data(), kData), 0u);
  // The row's other fields are still intact after the failure.
  EXPECT_EQ(t.GetId(row), 1);
  // Once the faults are cleared, the same value reads back in full.
  EXPECT_EQ(ValueOf(rid), Bytes(3000, 12));
}

// ---- the item-number rule ----

TEST(SmallBlobPageTest, ItemNumbersAreUniqueAndNever255) {
  // 8192-byte pages leave room for 300 two-byte entries with their headers.
  BlobTable t({}, 8192);
  t.Create();
  PinnedPage pin = t.pm->AddPage(kS, ptTableBlob);
  // The new page's entry count is set to zero by hand before it is used as a small BLOB page.
  StoreLE<uint16_t>(pin->GetPageData(), 0);
  SmallBlobPage page(pin.get());
  DiskBlobCache entry;
  entry.blob_data = {1, 2};
  std::set<uint16_t> items;
  for (int i = 0; i < 300; ++i) {
    PageItemID ref;
    page.AddBlob(entry, &ref);
    // Item number 255 is skipped because it is ambiguous with a large value's reference, as the
    // 255 tests below show.
    EXPECT_NE(ref.page_item_no, kAmbiguousBlobItemNo);
    EXPECT_TRUE(items.insert(ref.page_item_no).second);
  }
  EXPECT_EQ(page.BlobCount(), 300);
  // After deletes the next number is sought from the count up, past those in use.
  int32_t size = 0;
  page.DeleteBlob(PageItemID{pin->PageNo(), 5}, &size);
  // The freed size is the entry's header plus its two stored bytes.
  EXPECT_EQ(size, kBlobEntryHeaderSize + 2);
  PageItemID ref;
  page.AddBlob(entry, &ref);
  EXPECT_EQ(ref.page_item_no, 301);  // 299 is in use (300 entries were 0..254, 256..300)
  // Deleting the same item a second time finds nothing and throws.
  ExpectEngineException([&] { page.DeleteBlob(PageItemID{pin->PageNo(), 5}, &size); },
                        kErrBlobNotFound, "Cannot find blob field");
  // The pin is released before the session's changes are cancelled, so the test page is discarded.
  pin.Reset();
  t.pm->CancelChanges(kS);
}

TEST(SmallBlobPageTest, AnEntryThatDoesNotFitIsRefusedWithTheFigures) {
  BlobTable t;
  t.Create();
  PinnedPage pin = t.pm->AddPage(kS, ptTableBlob);
  StoreLE<uint16_t>(pin->GetPageData(), 0);
  SmallBlobPage page(pin.get());
  DiskBlobCache entry;
  // A 900-byte first entry leaves too little of the 984 usable bytes for the next one.
  entry.blob_data.assign(900, 7);
  PageItemID ref;
  page.AddBlob(entry, &ref);
  entry.blob_data.assign(100, 7);
  // The message lists the page's figures: 924 is where a new entry would start after the 900-byte
  // one, and the 922 passed as the third argument is echoed as SizeInBlobPageIndex.
  ExpectEngineException([&] { page.AddBlob(entry, &ref, 922); }, kErrBlobPageFull,
                        "Cannot add blob. Page is full: BlobCount=1, BlobOffset=924, "
                        "BlobSize=100, PageDataSize=984, SizeInBlobPageIndex=922");
  // The refused entry leaves the page's count unchanged.
  EXPECT_EQ(page.BlobCount(), 1);
  pin.Reset();
  t.pm->CancelChanges(kS);
}

// A page of entries written by hand, as an older writer left it.
int32_t AddHandMadeBlobPage(BlobTable& t, const std::vector<std::pair<int16_t, std::vector<uint8_t>>>& entries,
                            const std::function<void(uint8_t* data)>& patch = {}) {
  // Writes the entry count and then each header and its bytes back to back, with stored and
  // uncompressed sizes equal. The optional patch can then damage the page before it is unpinned.
  // Finally the bytes used, excluding the count, are registered in the BLOB page index so the
  // manager can find the page.
  PinnedPage pin = t.pm->AddPage(kS, ptTableBlob);
  uint8_t* data = pin->GetPageData();
  StoreLE<uint16_t>(data, static_cast<uint16_t>(entries.size()));
  int32_t offset = kBlobCountSize;
  int32_t used = 0;
  for (const auto& [item, bytes] : entries) {
    BlobEntryHeader h;
    h.item_no = item;
    h.stored_size = static_cast<int64_t>(bytes.size());
    h.uncompressed_size = h.stored_size;
    h.Write(data + offset);
    std::copy(bytes.begin(), bytes.end(), data + offset + kBlobEntryHeaderSize);
    offset += kBlobEntryHeaderSize + static_cast<int32_t>(bytes.size());
    used += kBlobEntryHeaderSize + static_cast<int32_t>(bytes.size());
  }
  if (patch) patch(data);
  const int32_t page_no = pin->PageNo();
  pin.Reset();
  t.blobs->BlobPageIndex().AddBlob(kS, used, page_no);
  return page_no;
}

TEST_F(BlobStorageTest, Item255OnAPageWithAnOrdinarySmallEntryReadsAsSmall) {
  // The hand-made page holds one ordinary 40-byte entry under item number 255.
  const int32_t page_no = AddHandMadeBlobPage(t, {{255, Bytes(40, 3)}});
  std::vector<uint8_t> row = t.NewRow();
  t.SetId(row, 1);
  // The row is built by hand so its reference names item 255 on that page directly, with the NULL
  // bit cleared to match.
  t.blobs->SetReference(row.data(), kData, PageItemID{page_no, 255});
  SetRecordFieldNull(row.data(), kData, false);
  const PageItemID rid = t.Insert(row);
  t.Commit();
  EXPECT_EQ(ValueOf(rid), Bytes(40, 3));
  ExpectClean(t);
  t.Delete(rid);
  t.Commit();
  // Deleting the row removes the entry, and with it the hand-made page.
  EXPECT_EQ(t.UsedPageCount(), baseline);
}

// The entry's bytes, read as a large BLOB's header and locator, pass the size guess of item 255
// but name pages far beyond the file: the chain's checks refuse it, so the value is read and
// deleted as the small entry it is and no other page is touched.
TEST_F(BlobStorageTest, Item255ThatOnlyLooksLargeIsNeverFreedAsAChain) {
  std::vector<uint8_t> bytes = Bytes(50, 4);
  // Places a plausible page count where a locator read from this entry would find it.
  StoreLE<int32_t>(bytes.data() + 4, 3331);  // PageCount as the locator would read it
  const int32_t page_no = AddHandMadeBlobPage(t, {{255, bytes}}, [](uint8_t* data) {
    StoreLE<int32_t>(data + 2 + 2, 0x00010000);  // NumBlocks: its upper half joins the size
  });
  {
    // Confirms that this entry, read as a large value's header and locator, really does pass the
    // size-for-page-count guess, so only the chain checks can reject it.
    PinnedPage pin = t.pm->GetPage(kS, page_no, false, ptTableBlob);
    const BlobEntryHeader as_large = BlobEntryHeader::Read(pin->GetPageData());
    const LargeBlobLocator locator =
        LargeBlobLocator::Read(pin->GetPageData() + kLargeBlobLocatorOffset);
    ASSERT_EQ(locator.page_count, 3331);
    ASSERT_GT(as_large.stored_size, int64_t{3329} * d);
    ASSERT_LT(as_large.stored_size, int64_t{3331} * d);
  }
  // A real chain elsewhere in the file, which a wrongly followed chain could free.
  const PageItemID other = InsertValue(Bytes(3000, 8), 2);  // a large value nearby
  std::vector<uint8_t> row = t.NewRow();
  t.SetId(row, 1);
  t.blobs->SetReference(row.data(), kData, PageItemID{page_no, 255});
  SetRecordFieldNull(row.data(), kData, false);
  const PageItemID rid = t.Insert(row);
  t.Commit();
  EXPECT_EQ(ValueOf(rid), bytes);
  t.Delete(rid);
  t.Commit();
  // The neighbouring chain survives the delete intact.
  EXPECT_EQ(ValueOf(other), Bytes(3000, 8));
  ExpectClean(t);
}

// Large values of older writers carry item number 255: read and deleted as large.
TEST_F(BlobStorageTest, ALargeValueReferencedWith255ReadsAndDeletesAsLarge) {
  const PageItemID rid = InsertValue(Bytes(2500, 6));
  std::vector<uint8_t> row = t.Read(rid);
  PageItemID ref = t.blobs->GetReference(row.data(), kData);
  // Rewriting the item number to 255 and storing the record directly gives the form older writers
  // produced.
  ref.page_item_no = 255;
  t.blobs->SetReference(row.data(), kData, ref);
  ASSERT_TRUE(t.records->UpdateRecord(kS, row.data(), rid));
  t.Commit();
  EXPECT_EQ(ValueOf(rid), Bytes(2500, 6));
  t.Delete(rid);
  t.Commit();
  // Every page of the 2500-byte chain is freed, so 255 was treated as large on delete as well.
  EXPECT_EQ(t.UsedPageCount(), baseline);
  ExpectClean(t);
}

// ---- damaged chains ----

struct ChainDamage {
  const char* name;
  // Changes the first page's data (header at 0, locator at 22) of a 3-page value.
  std::function<void(BlobTable& t, const LargeBlobPages& pages, int32_t record_page)> damage;
};

// Marks the page dirty so the patch is written at the next commit. The pin is released when the
// function returns.
void PatchPage(BlobTable& t, int32_t page_no, const std::function<void(uint8_t*)>& patch) {
  PinnedPage pin = t.pm->GetPage(kS, page_no, false, kAnyPageType);
  pin->SetIsDirty(true);
  patch(pin->GetPageData());
}

const ChainDamage kChainDamages[] = {
    {"page count one more",
     [](BlobTable& t, const LargeBlobPages& p, int32_t) {
       // Raises the locator's page count by one, so the count no longer matches the pages listed.
       PatchPage(t, p.data_pages[0], [](uint8_t* data) {
         StoreLE<int32_t>(data + kLargeBlobLocatorOffset + 6,
                          LoadLE<int32_t>(data + kLargeBlobLocatorOffset + 6) + 1);
       });
     }},
    {"a listed page is the table's record page",
     [](BlobTable& t, const LargeBlobPages& p, int32_t record_page) {
       // Points a list entry at the page holding the table's records, which a chain must never
       // claim.
       PatchPage(t, p.locator.first_list_page_no, [&](uint8_t* data) {
         StoreLE<int32_t>(data + p.locator.list_offset + 4, record_page);
       });
     }},
    {"a page listed twice",
     [](BlobTable& t, const LargeBlobPages& p, int32_t) {
       PatchPage(t, p.locator.first_list_page_no, [&](uint8_t* data) {
         // Makes the list name the same data page twice.
         StoreLE<int32_t>(data + p.locator.list_offset + 8, p.data_pages[1]);
       });
     }},
    {"a page beyond the file",
     [](BlobTable& t, const LargeBlobPages& p, int32_t) {
       PatchPage(t, p.locator.first_list_page_no, [&](uint8_t* data) {
         // Names a page number far past the end of the file.
         StoreLE<int32_t>(data + p.locator.list_offset + 4, 1 << 30);
       });
     }},
    {"stored size beyond the file",
     [](BlobTable& t, const LargeBlobPages& p, int32_t) {
       // A stored size of 2^40 bytes could never fit in the file.
       PatchPage(t, p.data_pages[0],
                 [](uint8_t* data) { StoreLE<int64_t>(data + 6, int64_t{1} << 40); });
     }},
    {"list offset elsewhere",
     [](BlobTable& t, const LargeBlobPages& p, int32_t) {
       PatchPage(t, p.data_pages[0], [](uint8_t* data) {
         // Moves the list offset to 2, where no list was written.
         StoreLE<uint16_t>(data + kLargeBlobLocatorOffset + 4, 2);
       });
     }},
};

// Reuses the ordinary fixture, with one damage case supplied per run.
class DamagedChainTest : public BlobStorageTest,
                         public ::testing::WithParamInterface<ChainDamage> {};

TEST_P(DamagedChainTest, IsNotReadNorFreedAndTheCheckReportsIt) {
  // 2500 bytes with the 984-byte pages gives a chain of exactly three data pages, as asserted
  // below.
  const PageItemID rid = InsertValue(Bytes(2500, 2));
  const PageItemID ref = ReferenceOf(rid);
  LargeBlobPages pages;
  std::string why;
  ASSERT_TRUE(ReadLargeBlobPages(t.pm, kS, ref.page_no, &pages, &why)) << why;
  ASSERT_EQ(pages.data_pages.size(), 3u);
  GetParam().damage(t, pages, rid.page_no);
  t.Commit();
  // After the damage the chain walk fails and gives a reason.
  EXPECT_FALSE(ReadLargeBlobPages(t.pm, kS, ref.page_no, &pages, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(t.Check().Has(kCheckBlobValue)) << FindingsText(t.Check());
  // Reading the value fails and says so (an empty value would pass for the real one); the row
  // itself stays readable.
  ExpectEngineException([&] { ValueOf(rid); }, kErrCannotReadBlob,
                        "Cannot read BLOB field value");
  // The record itself is still read at full size even though its BLOB field cannot be.
  EXPECT_EQ(t.Read(rid).size(), t.NewRow().size());
  const int32_t used = t.UsedPageCount();
  t.Delete(rid);
  t.Commit();
  // Only the record page goes on delete. The damaged chain's pages stay in use rather than risk
  // freeing a page the chain does not own.
  EXPECT_EQ(t.UsedPageCount(), used - 1);  // only the record page went: no listed page freed
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedChainTest, ::testing::ValuesIn(kChainDamages),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(BlobStorageTest, ASmallEntryWhoseSizeLeavesThePageIsRefused) {
  const PageItemID rid = InsertValue(Bytes(100, 5));
  const PageItemID ref = ReferenceOf(rid);
  // Sets the entry's stored size to 1 MiB, past the end of its page.
  PatchPage(t, ref.page_no, [](uint8_t* data) { StoreLE<int64_t>(data + 2 + 6, 1 << 20); });
  t.Commit();
  ExpectEngineException([&] { ValueOf(rid); }, kErrCannotReadBlob,
                        "Cannot read BLOB field value");
  EXPECT_TRUE(t.Check().Has(kCheckBlobValue));
  std::vector<uint8_t> row = t.Read(rid);
  // Deleting the row's BLOBs also refuses the entry. The rollback discards the failed transaction.
  ExpectEngineException([&] { t.blobs->DeleteBlobs(kS, row.data()); }, kErrBlobNotFound,
                        "Cannot find blob field");
  t.Rollback();
}

// ---- codecs ----

class BlobCodecTest : public ::testing::TestWithParam<BlobCodec> {};

TEST_P(BlobCodecTest, ValuesRoundTripThroughThePages) {
  // Runs the same table contents under each codec setting.
  BlobTable t(GetParam());
  t.Create();
  const int32_t baseline = t.UsedPageCount();
  std::vector<PageItemID> rids;
  // 4096 and 4097 straddle a 4096 block by one byte. The text values compress well and the random
  // ones do not.
  const std::vector<std::vector<uint8_t>> values = {Text(10), Text(5000), Bytes(3000),
                                                    Bytes(4096), Bytes(4097), Text(20000)};
  int32_t id = 0;
  for (const auto& v : values) {
    std::vector<uint8_t> row = t.NewRow();
    t.SetId(row, ++id);
    t.PostValue(row, kData, v);
    // The text field gets a second, related value, so two BLOBs per row pass through the codec.
    t.PostValue(row, kText, Text(v.size() / 2 + 1));
    rids.push_back(t.Insert(row));
  }
  t.Commit();
  t.Reopen();
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<uint8_t> row = t.Read(rids[i]);
    EXPECT_EQ(t.ReadValue(row, kData), values[i]);
    EXPECT_EQ(t.ReadValue(row, kText), Text(values[i].size() / 2 + 1));
    // Forced clears keep cache entries from piling up across the loop.
    t.blobs->ClearBlobInRecordBuffer(row.data(), kData, true);
    t.blobs->ClearBlobInRecordBuffer(row.data(), kText, true);
  }
  ExpectClean(t);
  for (const PageItemID& rid : rids) t.Delete(rid);
  t.Commit();
  // Every page the values used is freed, whatever the codec stored.
  EXPECT_EQ(t.UsedPageCount(), baseline);
  ExpectClean(t);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BlobCodecTest,
                         ::testing::Values(BlobCodec{acaNone, 0, 4096}, BlobCodec{acaZLIB, 6, 4096},
                                           BlobCodec{acaBZIP, 1, 4096}, BlobCodec{acaZLIB, 9, 1000},
                                           BlobCodec{acaPPM, 1, 4096}, BlobCodec{acaPPM, 5, 4096}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(BlobCodecTest, ACorruptedBlockChecksumFailsTheReadButNotTheRow) {
  BlobTable t({acaZLIB, 6, 4096});
  t.Create();
  std::vector<uint8_t> row = t.NewRow();
  t.SetId(row, 42);
  t.PostValue(row, kData, Text(3000));
  const PageItemID rid = t.Insert(row);
  t.Commit();
  row = t.Read(rid);
  const PageItemID ref = t.blobs->GetReference(row.data(), kData);
  // The compressed text must sit as a small entry for the patch's offsets to point into it.
  ASSERT_NE(ref.page_item_no, kLargeBlobItemNo);
  // The block header's Crc32 sits 8 bytes into the stored bytes of the page's only entry.
  PatchPage(t, ref.page_no, [](uint8_t* data) {
    uint8_t* crc = data + kBlobCountSize + kBlobEntryHeaderSize + 8;
    // Flipping one bit breaks the checksum without changing the entry's size.
    StoreLE<uint32_t>(crc, LoadLE<uint32_t>(crc) ^ 1u);
  });
  t.Commit();
  row = t.Read(rid);
  // The row reads normally; only decoding the value fails, and with the codec's own checksum code.
  EXPECT_EQ(t.GetId(row), 42);
  EXPECT_EQ(CodeOf([&] { t.ReadValue(row, kData); }), codec_error::kBlockChecksum);
  t.blobs->ClearBlobInRecordBuffer(row.data(), kData, true);
}

// ---- the cache ----

TEST(BlobCacheTest, AReleasedHandleFindsNothingAndHandlesAreNotReused) {
  BlobCacheList list;
  const uint32_t a = list.Create();
  // Handle 0 is never given out, so 0 can mean no cache entry.
  EXPECT_NE(a, 0u);
  list.Release(a);
  const uint32_t b = list.Create();
  EXPECT_NE(a, b);
  // A released handle stays dead even after a new one is created.
  EXPECT_EQ(list.Find(a), nullptr);
  EXPECT_NE(list.Find(b), nullptr);
  EXPECT_EQ(list.Find(0), nullptr);
  // An arbitrary handle that was never issued also finds nothing.
  EXPECT_EQ(list.Find(0xDEADBEEF), nullptr);
}

TEST_F(BlobStorageTest, CacheEntriesFollowTheRecordBuffer) {
  // 700 bytes is under the 960 limit, so the value is a small entry.
  const PageItemID rid = InsertValue(Bytes(700, 3));
  std::vector<uint8_t> row = t.Read(rid);
  // Reading a record does not fill the cache; only reading the BLOB does.
  EXPECT_EQ(t.blobs->GetCacheHandle(row.data(), kData), 0u);
  t.blobs->ReadBlob(kS, row.data(), kData);
  const uint32_t handle = t.blobs->GetCacheHandle(row.data(), kData);
  ASSERT_NE(t.blobs->LinkedEntry(row.data(), kData), nullptr);
  EXPECT_FALSE(t.blobs->LinkedEntry(row.data(), kData)->modified);
  // A copy of the buffer taken before the release holds a handle the list no longer has.
  std::vector<uint8_t> copy = row;
  // A non-forced clear releases an entry that was only read.
  t.blobs->ClearBlobInRecordBuffer(row.data(), kData, false);
  EXPECT_EQ(t.blobs->GetCacheHandle(row.data(), kData), 0u);
  EXPECT_EQ(t.blobs->GetCacheHandle(copy.data(), kData), handle);
  // The stale handle in the copy finds no entry, because released handles are not reused.
  EXPECT_EQ(t.blobs->LinkedEntry(copy.data(), kData), nullptr);
  // A modified entry survives a clear unless forced.
  t.PostValue(row, kData, Bytes(10));
  // This time the entry holds a posted, modified value, so the non-forced clear keeps it.
  t.blobs->ClearBlobInRecordBuffer(row.data(), kData, false);
  EXPECT_NE(t.blobs->LinkedEntry(row.data(), kData), nullptr);
  // The release check throws while that modified entry remains.
  EXPECT_EQ(CodeOf([&] { t.blobs->CheckBlobCacheReleased(); }), kErrBlobCacheNotReleased);
  t.blobs->ClearBlobInRecordBuffer(row.data(), kData, true);
  EXPECT_EQ(t.blobs->CacheList().Count(), 0u);
  t.blobs->CheckBlobCacheReleased();
}

TEST(BlobCacheTest, EntriesLeftAreReportedBeforeDestructionAndDroppedWithoutThrowing) {
  // An exception leaving a destructor during unique_ptr reset would end the program, so this must
  // hold at compile time.
  static_assert(std::is_nothrow_destructible_v<DiskBlobManager>,
                "a manager owned by a unique_ptr must not throw from its destructor");
  BlobTable t;
  t.Create();
  {
    // A second manager over the same table's pages, independent of the fixture's.
    DiskBlobManager manager(t.pm, &t, t.fields.get(), t.table_id);
    std::vector<uint8_t> row = t.NewRow();
    MemoryStream under;
    CompressedBlobStream value(&under, false, true, BlobDescriptor{});
    value.Write("abc", 3);
    // Copies the three-byte value into the row, which leaves a cache entry no clear ever releases.
    manager.CopyBlobFromStreamToRecordBuffer(row.data(), kData, under, value);
    ExpectEngineException([&] { manager.CheckBlobCacheReleased(); }, kErrBlobCacheNotReleased,
                          "Blob cache not released");
    // Destroyed through an owner whose reset cannot pass an exception on.
    std::unique_ptr<DiskBlobManager> owned = std::make_unique<DiskBlobManager>(
        t.pm, &t, t.fields.get(), t.table_id);
    std::vector<uint8_t> other = t.NewRow();
    owned->CopyBlobFromStreamToRecordBuffer(other.data(), kData, under, value);
    // Destroying a manager that still holds an entry must not throw. The first manager meets the
    // same case at the end of the block.
    owned.reset();
  }
}

TEST_F(BlobStorageTest, DirectExchangeCopiesTheStoredBytes) {
  const PageItemID rid = InsertValue(Bytes(1500, 11));
  std::vector<uint8_t> row = t.Read(rid);
  std::vector<uint8_t> stored;
  PartialTemporaryBlobDescriptor info;
  // Fetches the value's stored bytes and its sizes, so they can be copied without decoding.
  t.blobs->GetDirectBlobInfoFromRecordBuffer(kS, row.data(), &stored, &info, kData);
  EXPECT_EQ(info.uncompressed_size, 1500);
  // The compressed size given must equal the number of stored bytes handed back.
  EXPECT_EQ(info.compressed_size, static_cast<int64_t>(stored.size()));
  t.blobs->ClearBlobInRecordBuffer(row.data(), kData, true);
  std::vector<uint8_t> copy = t.NewRow();
  t.SetId(copy, 2);
  // The copied row gets the same stored bytes and sizes. Reading it back proves the copy is
  // complete.
  t.blobs->SetDirectBlobInfoFromRecordBuffer(copy.data(), stored, info, kData);
  const PageItemID copy_id = t.Insert(copy);
  t.Commit();
  EXPECT_EQ(ValueOf(copy_id), Bytes(1500, 11));
  // A compressed size one byte off from the bytes given is refused with an invalid size error.
  info.compressed_size += 1;
  ExpectEngineException(
      [&] { t.blobs->SetDirectBlobInfoFromRecordBuffer(copy.data(), stored, info, kData); },
      kErrInvalidBlobSize, "Invalid blob field size");
  ExpectClean(t);
}

TEST_F(BlobStorageTest, AFieldWithBlockSizeZeroCannotBeEdited) {
  // Sets the data field's BLOB block size to zero before any value is edited.
  t.fields->FieldDefs().GetDef(kData)->SetBLOBBlockSize(0);
  std::vector<uint8_t> row = t.NewRow();
  MemoryStream stream;
  BlobDescriptor descriptor;
  // Even an empty new row is refused before any stream is written.
  ExpectEngineException(
      [&] { t.blobs->CopyBlobFromRecordBufferToStream(kS, row.data(), stream, &descriptor, kData); },
      kErrStreamBlockSizeZero, "Stream block size = 0 is not allowed");
}

}  // namespace
}  // namespace engine

/*
 * Keeps the BLOB values of a disk table on pages of type ptTableBlob, either as entries packed on
 * shared small-BLOB pages or as a chain of pages of their own. StoreValue picks the form by size:
 * a small value goes on a page the BLOB page index says has room, and SmallBlobPage appends it
 * there; a large value is written as data pages, then its page list, and last its locator on the
 * first page. LoadValue and RemoveValue choose the form from the reference's item number, and
 * LooksLarge decides which form to try first for item 255. ReadLargeBlobPages checks a whole chain
 * before it is read or freed, and Empty walks the rows to delete each row's BLOBs before emptying
 * the index.
 */
#include "engine/storage/disk_blob_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "engine/metadata/meta_stream.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/base_record_manager.h"
#include "engine/types/field_types.h"
#include "engine/types/stream.h"

namespace engine {
namespace {

// LoadSmallBlob turns this error code into a false result, so every layout check in Entries raises
// through here to keep that mapping.
[[noreturn]] void InvalidBlobSize() {
  throw EngineException(kErrInvalidBlobSize, "Invalid blob field size");
}

}  // namespace

// ---- stored records ----

BlobEntryHeader BlobEntryHeader::Read(const uint8_t* buffer) {
  // Fixed offsets 0, 2, 6 and 14 cover 22 bytes, which is kBlobEntryHeaderSize. Write uses the
  // same offsets, so reading a written buffer gives back the same fields.
  BlobEntryHeader h;
  h.item_no = LoadLE<int16_t>(buffer + 0);
  h.num_blocks = LoadLE<int32_t>(buffer + 2);
  h.stored_size = LoadLE<int64_t>(buffer + 6);
  h.uncompressed_size = LoadLE<int64_t>(buffer + 14);
  return h;
}

void BlobEntryHeader::Write(uint8_t* buffer) const {
  StoreLE<int16_t>(buffer + 0, item_no);
  StoreLE<int32_t>(buffer + 2, num_blocks);
  StoreLE<int64_t>(buffer + 6, stored_size);
  StoreLE<int64_t>(buffer + 14, uncompressed_size);
}

// Ten bytes at offsets 0, 4 and 6. Callers pass the page data plus kLargeBlobLocatorOffset, so the
// locator ends at 22 + 10 = 32, where kLargeBlobDataOffset puts the first stored byte.
LargeBlobLocator LargeBlobLocator::Read(const uint8_t* buffer) {
  LargeBlobLocator l;
  l.first_list_page_no = LoadLE<int32_t>(buffer + 0);
  l.list_offset = LoadLE<uint16_t>(buffer + 4);
  l.page_count = LoadLE<int32_t>(buffer + 6);
  return l;
}

void LargeBlobLocator::Write(uint8_t* buffer) const {
  StoreLE<int32_t>(buffer + 0, first_list_page_no);
  StoreLE<uint16_t>(buffer + 4, list_offset);
  StoreLE<int32_t>(buffer + 6, page_count);
}

// ---- cache ----

// ---- small-BLOB pages ----

int32_t SmallBlobPage::BlobCount() const { return LoadLE<uint16_t>(PageData()); }

// Walks the entries from just after the count, each a header followed by its stored bytes, and
// checks every header and size before using it, so no offset leaves the page. Example: data size
// 100, count 2, first entry S=10 at offset 2; the second entry sits at 34, and an S above 100 - 34
// - 22 = 44 raises.
std::vector<SmallBlobPage::Entry> SmallBlobPage::Entries() const {
  const int64_t size = PageDataSize();
  const int32_t count = BlobCount();
  // Every entry takes at least its header: a count beyond that is damage.
  if (static_cast<int64_t>(count) * kBlobEntryHeaderSize > size - kBlobCountSize) {
    InvalidBlobSize();
  }
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  int64_t offset = kBlobCountSize;
  for (int32_t i = 0; i < count; ++i) {
    // The header itself must fit before it is read; the check at 70 bounds the count but not where
    // a run of earlier sizes has pushed the offset.
    if (size - offset < kBlobEntryHeaderSize) InvalidBlobSize();
    const BlobEntryHeader h = BlobEntryHeader::Read(PageData() + offset);
    // A negative size would move the offset backwards and let later entries overlap earlier ones.
    if (h.stored_size < 0 || h.stored_size > size - offset - kBlobEntryHeaderSize) {
      InvalidBlobSize();
    }
    entries.push_back({static_cast<int32_t>(offset), h});
    offset += kBlobEntryHeaderSize + h.stored_size;
  }
  return entries;
}

// Entries are packed with no gaps, so the end of the last entry is the first free byte; an empty
// page uses only the two count bytes.
int32_t SmallBlobPage::UsedSize() const {
  const std::vector<Entry> entries = Entries();
  if (entries.empty()) return kBlobCountSize;
  const Entry& last = entries.back();
  return last.offset + kBlobEntryHeaderSize + static_cast<int32_t>(last.header.stored_size);
}

void SmallBlobPage::AddBlob(const DiskBlobCache& entry, PageItemID* reference,
                            int32_t index_size) {
  const std::vector<Entry> entries = Entries();
  const int32_t count = static_cast<int32_t>(entries.size());
  // A new entry always goes right after the last one, the same end UsedSize computes.
  const int32_t offset =
      entries.empty() ? kBlobCountSize
                      : entries.back().offset + kBlobEntryHeaderSize +
                            static_cast<int32_t>(entries.back().header.stored_size);
  const int64_t stored = static_cast<int64_t>(entry.blob_data.size());
  // Keeping the count under 65535 leaves it room in its UInt16 after the increment at 137. The
  // error carries index_size so a mismatch between the page and what the index believed can be
  // seen.
  if (count >= 65535 || offset + kBlobEntryHeaderSize + stored > PageDataSize()) {
    throw EngineException(kErrBlobPageFull,
                          "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, "
                          "BlobSize=%d, PageDataSize=%d, SizeInBlobPageIndex=%d",
                          {count, offset, stored, static_cast<int64_t>(PageDataSize()),
                           index_size});
  }
  std::set<uint16_t> used;
  for (const Entry& e : entries) used.insert(static_cast<uint16_t>(e.header.item_no));
  // The first free number from BlobCount up, 0 following 65534. 255 is passed over: older files
  // mark large BLOBs with it, so a small entry 255 would be read by a guess.
  uint32_t candidate = static_cast<uint32_t>(count);
  bool found = false;
  // Example: count 3 with items {0, 1, 3} on the page; candidate 3 is taken, so 4 is chosen.
  // Numbers wrap from 65534 to 0 and 65535 is never tried, because that value marks a large BLOB
  // reference; 65535 tries visit each of 0..65534 once.
  for (uint32_t tries = 0; tries < 65535; ++tries, ++candidate) {
    if (candidate >= 65535) candidate = 0;
    if (candidate == kAmbiguousBlobItemNo || used.count(static_cast<uint16_t>(candidate)) != 0) {
      continue;
    }
    found = true;
    break;
  }
  if (!found) throw EngineException(kErrInvalidBlobID, "Invalid blob field ID");
  BlobEntryHeader h;
  h.item_no = static_cast<int16_t>(static_cast<uint16_t>(candidate));
  h.num_blocks = entry.num_blocks;
  h.stored_size = stored;
  h.uncompressed_size = entry.uncompressed_size;
  // Marked dirty before any byte changes, as the class promises.
  SetIsDirty(true);
  h.Write(PageData() + offset);
  if (stored > 0) {
    std::memcpy(PageData() + offset + kBlobEntryHeaderSize, entry.blob_data.data(),
                static_cast<size_t>(stored));
  }
  // The count is raised only after the header and bytes are in place.
  StoreLE<uint16_t>(PageData(), static_cast<uint16_t>(count + 1));
  *reference = PageItemID{PageNo(), static_cast<uint16_t>(candidate)};
}

// Closes the gap by moving every later entry down by the deleted entry's size, then zeroes the
// vacated tail. Example: entries at 2 (S=10, size 32) and 34 (S=5) end at 61; deleting the first
// moves 27 bytes from 34 to 2 and zeroes bytes 29 to 60. Item numbers are unique on the page, so
// the first match is the only one.
void SmallBlobPage::DeleteBlob(const PageItemID& reference, int32_t* entry_size) {
  const std::vector<Entry> entries = Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (static_cast<uint16_t>(entries[i].header.item_no) != reference.page_item_no) continue;
    const int32_t size = kBlobEntryHeaderSize + static_cast<int32_t>(entries[i].header.stored_size);
    const Entry& last = entries.back();
    const int32_t end =
        last.offset + kBlobEntryHeaderSize + static_cast<int32_t>(last.header.stored_size);
    const int32_t from = entries[i].offset + size;
    SetIsDirty(true);
    std::memmove(PageData() + entries[i].offset, PageData() + from,
                 static_cast<size_t>(end - from));
    std::memset(PageData() + end - size, 0, static_cast<size_t>(size));
    StoreLE<uint16_t>(PageData(), static_cast<uint16_t>(entries.size() - 1));
    *entry_size = size;
    return;
  }
  throw EngineException(kErrBlobNotFound, "Cannot find blob field");
}

// Linear scan that compares item numbers as UInt16 against the reference. Entries raises on a
// damaged page; callers that must not fail catch it.
bool SmallBlobPage::ReadBlob(DiskBlobCache* entry, const PageItemID& reference) const {
  for (const Entry& e : Entries()) {
    if (static_cast<uint16_t>(e.header.item_no) != reference.page_item_no) continue;
    entry->num_blocks = e.header.num_blocks;
    entry->uncompressed_size = e.header.uncompressed_size;
    const uint8_t* bytes = PageData() + e.offset + kBlobEntryHeaderSize;
    entry->blob_data.assign(bytes, bytes + e.header.stored_size);
    return true;
  }
  return false;
}

// ---- large BLOB chains ----

int64_t LargeBlobDataPageCount(int64_t stored_size, int32_t page_data_size) {
  // The first page holds d - 32 bytes and each further page holds d. Example d=4000, stored 10000:
  // 1 + ceil(6032 / 4000) = 3 pages.
  const int64_t first = page_data_size - kLargeBlobDataOffset;
  if (stored_size <= first) return 1;
  return 1 + (stored_size - first + page_data_size - 1) / page_data_size;
}

bool ReadLargeBlobPages(PageManager* page_manager, int32_t session_id, int32_t first_page_no,
                        LargeBlobPages* pages, std::string* why) {
  const int32_t d = page_manager->PageDataSize();
  const int32_t page_count = page_manager->GetPageCount();
  auto fail = [why](std::string reason) {
    *why = std::move(reason);
    return false;
  };
  // List pages met so far; a repeat means NextPageNo loops, and refusing it is what makes the read
  // loop end.
  std::set<int32_t> met;
  // Pins a page of the chain after checking its number; null with *why set when it fails.
  auto fetch = [&](int32_t page_no, const char* what) -> PinnedPage {
    // Page 0 is never a BLOB page, and the page count is an exclusive bound; PageInFile uses the
    // same range.
    if (page_no < 1 || page_no >= page_count) {
      *why = std::string(what) + " page " + std::to_string(page_no) + " is not in the file";
      return PinnedPage();
    }
    PinnedPage pin = page_manager->GetPage(session_id, page_no, true, kAnyPageType);
    if (pin->PageTypeCode() != ptTableBlob) {
      *why = std::string(what) + " page " + std::to_string(page_no) + " is not a BLOB page";
      return PinnedPage();
    }
    return pin;
  };
  pages->data_pages.clear();
  pages->list_pages.clear();
  {
    PinnedPage first = fetch(first_page_no, "first");
    if (!first) return false;
    pages->header = BlobEntryHeader::Read(first->GetPageData());
    pages->locator = LargeBlobLocator::Read(first->GetPageData() + kLargeBlobLocatorOffset);
  }
  const BlobEntryHeader& h = pages->header;
  const LargeBlobLocator& l = pages->locator;
  // Bounding the size by the file's bytes bounds both the page count check and the buffer
  // LoadLargeBlob later allocates.
  if (h.stored_size <= 0 || h.stored_size > static_cast<int64_t>(page_count) * d) {
    return fail("stored size " + std::to_string(h.stored_size) + " does not fit the file");
  }
  const int64_t expected = LargeBlobDataPageCount(h.stored_size, d);
  if (l.page_count != expected) {
    return fail("page count " + std::to_string(l.page_count) + " where the stored size needs " +
                std::to_string(expected));
  }
  // Where the stored bytes end, and so where the list must start.
  const int64_t end_in_last =
      expected == 1 ? kLargeBlobDataOffset + h.stored_size
                    : h.stored_size - (d - kLargeBlobDataOffset) - (expected - 2) * int64_t{d};
  const bool own_list_page = end_in_last == d;
  const int64_t list_start = own_list_page ? 0 : end_in_last;
  if (l.list_offset != list_start) {
    return fail("list offset " + std::to_string(l.list_offset) + " where the bytes end at " +
                std::to_string(list_start));
  }
  // Read the list, following NextPageNo; every list page is met once.
  int32_t list_page_no = l.first_list_page_no;
  int64_t offset = l.list_offset;
  bool first_list_page = true;
  // Each list page gives the whole 4-byte numbers that fit from the current offset, and later
  // pages start at 0. A page whose start lies too near its end gives none, and reading goes on to
  // the next page.
  while (static_cast<int64_t>(pages->data_pages.size()) < expected) {
    PinnedPage pin = fetch(list_page_no, "list");
    if (!pin) return false;
    if (!met.insert(list_page_no).second) {
      return fail("list page " + std::to_string(list_page_no) + " is met twice");
    }
    const uint8_t* data = pin->GetPageData();
    for (; offset + 4 <= d && static_cast<int64_t>(pages->data_pages.size()) < expected;
         offset += 4) {
      pages->data_pages.push_back(LoadLE<int32_t>(data + offset));
    }
    // When the list starts on the last data page, that page is recorded only as a data page, so
    // freeing removes it once.
    const bool last_data_page_holds_list = first_list_page && !own_list_page;
    if (!last_data_page_holds_list) pages->list_pages.push_back(list_page_no);
    first_list_page = false;
    list_page_no = pin->NextPageNo();
    offset = 0;
  }
  // The list must name the first page first and, when it shares a page, end with the page it
  // starts on; this ties the list back to the locator.
  if (pages->data_pages.front() != first_page_no) {
    return fail("the list does not start with the first page");
  }
  // The list begins on the last data page unless that page is full.
  if (!own_list_page && pages->data_pages.back() != l.first_list_page_no) {
    return fail("the list does not start on the last data page");
  }
  // Each data page may appear once. Every page but the first, which was already fetched, is
  // checked for range and type.
  std::set<int32_t> data_met;
  for (int32_t page_no : pages->data_pages) {
    if (!data_met.insert(page_no).second) {
      return fail("data page " + std::to_string(page_no) + " is listed twice");
    }
    if (page_no == first_page_no) continue;
    if (!fetch(page_no, "data")) return false;
  }
  // A list page of its own that is also a data page would be removed twice by RemoveLargeBlob.
  for (int32_t page_no : pages->list_pages) {
    if (data_met.count(page_no) != 0) {
      return fail("list page " + std::to_string(page_no) + " is also a data page");
    }
  }
  return true;
}

// ---- the manager ----

DiskBlobManager::DiskBlobManager(PageManager* page_manager, IndexTableRows* rows,
                                 BaseFieldManager* field_manager, int32_t table_id)
    : BlobStore(field_manager),
      page_manager_(page_manager),
      rows_(rows),
      table_id_(table_id),
      blob_page_index_(page_manager) {}

DiskBlobManager::~DiskBlobManager() = default;

// The stored Int32 is the root page number of the BLOB page index; SaveMetadata writes it back
// from RootPageNo.
void DiskBlobManager::LoadMetadata(Stream& stream) {
  blob_page_index_.OpenIndex(meta_stream::ReadInt32(stream, kErrBlobPageIndexRootLoad));
}

void DiskBlobManager::SaveMetadata(Stream& stream) const {
  meta_stream::WriteInt32(stream, blob_page_index_.RootPageNo(), kErrBlobPageIndexRootSave);
}

void DiskBlobManager::CreateBlobPageIndex(int32_t session_id) {
  blob_page_index_.CreateIndex(session_id);
}

bool DiskBlobManager::PageInFile(int32_t page_no) {
  return page_no >= 1 && page_no < page_manager_->GetPageCount();
}

// ---- storing ----

PageItemID DiskBlobManager::StoreValue(int32_t session_id, const DiskBlobCache& entry) {
  const int64_t stored = static_cast<int64_t>(entry.blob_data.size());
  // Small only when the entry plus the page's count fits an empty page with a byte to spare.
  // Example d=4000: stored 3975 gives 3999 < 4000 and is small; 3976 is large.
  if (stored + kBlobEntryHeaderSize + 2 < page_manager_->PageDataSize()) {
    return StoreSmallBlob(session_id, entry);
  }
  return StoreLargeBlob(session_id, entry);
}

PageItemID DiskBlobManager::StoreSmallBlob(int32_t session_id, const DiskBlobCache& entry) {
  const int32_t size = static_cast<int32_t>(entry.blob_data.size()) + kBlobEntryHeaderSize;
  int32_t page_no = -1;
  PinnedPage pin;
  int32_t index_size = 0;
  // The index picks an existing page with room for the entry and header. Without one, a fresh page
  // starts empty, and index_size stays 0 for AddBlob's error message.
  if (blob_page_index_.FindPageForNewBlob(session_id, size, &page_no)) {
    pin = page_manager_->GetPage(session_id, page_no, true, ptTableBlob);
    index_size = blob_page_index_.GetBlobPageAllocatedSpace(session_id, page_no);
  } else {
    pin = page_manager_->AddPage(session_id, ptTableBlob);
    pin->SetObjectID(table_id_);
    // The count is zeroed so Entries sees an empty page rather than leftover bytes.
    StoreLE<uint16_t>(pin->GetPageData(), 0);
  }
  PageItemID reference;
  SmallBlobPage(pin.get()).AddBlob(entry, &reference, index_size);
  // Charged to the index only after AddBlob returns, so an entry that did not fit leaves the index
  // unchanged.
  blob_page_index_.AddBlob(session_id, size, pin->PageNo());
  return reference;
}

// Writes the header on a new first page (item number left 0) with bytes from offset 32, then fills
// further pages, then writes the page list. The first page is pinned again at the end to write the
// locator, once the list's place is known.
PageItemID DiskBlobManager::StoreLargeBlob(int32_t session_id, const DiskBlobCache& entry) {
  const int32_t d = page_manager_->PageDataSize();
  const uint8_t* bytes = entry.blob_data.data();
  const int64_t stored = static_cast<int64_t>(entry.blob_data.size());
  std::vector<int32_t> data_pages;
  BlobEntryHeader h;
  h.num_blocks = entry.num_blocks;
  h.stored_size = stored;
  h.uncompressed_size = entry.uncompressed_size;
  int32_t first_page_no = -1;
  int64_t done = 0;
  int32_t end_offset = 0;  // where the bytes end on the last data page
  int32_t last_page_no = -1;
  {
    PinnedPage first = page_manager_->AddPage(session_id, ptTableBlob);
    first->SetObjectID(table_id_);
    first_page_no = first->PageNo();
    h.Write(first->GetPageData());
    const int64_t n = std::min<int64_t>(stored, d - kLargeBlobDataOffset);
    std::memcpy(first->GetPageData() + kLargeBlobDataOffset, bytes, static_cast<size_t>(n));
    done = n;
    end_offset = kLargeBlobDataOffset + static_cast<int32_t>(n);
    last_page_no = first_page_no;
  }
  data_pages.push_back(first_page_no);
  while (done < stored) {
    PinnedPage pin = page_manager_->AddPage(session_id, ptTableBlob);
    pin->SetObjectID(table_id_);
    const int64_t n = std::min<int64_t>(stored - done, d);
    std::memcpy(pin->GetPageData(), bytes + done, static_cast<size_t>(n));
    done += n;
    // Bytes on the last data page, counted from its data start; when it equals d the list gets a
    // page of its own.
    end_offset = static_cast<int32_t>(n);
    last_page_no = pin->PageNo();
    data_pages.push_back(last_page_no);
  }
  // The page list, after the last byte or on a page of its own when the last page is full.
  LargeBlobLocator locator;
  locator.page_count = static_cast<int32_t>(data_pages.size());
  size_t written = 0;
  PinnedPage list;
  int32_t offset = 0;
  // The list goes right after the last stored byte, the place ReadLargeBlobPages expects it.
  if (end_offset < d) {
    list = page_manager_->GetPage(session_id, last_page_no, false, ptTableBlob);
    offset = end_offset;
  } else {
    list = page_manager_->AddPage(session_id, ptTableBlob);
    list->SetObjectID(table_id_);
  }
  locator.first_list_page_no = list->PageNo();
  locator.list_offset = static_cast<uint16_t>(offset);
  // Fills the list page by page, adding and chaining a new page through SetNextPageNo only when
  // the current one has no room for another 4-byte number.
  for (;;) {
    list->SetIsDirty(true);
    for (; offset + 4 <= d && written < data_pages.size(); offset += 4, ++written) {
      StoreLE<int32_t>(list->GetPageData() + offset, data_pages[written]);
    }
    if (written == data_pages.size()) break;
    PinnedPage next = page_manager_->AddPage(session_id, ptTableBlob);
    next->SetObjectID(table_id_);
    list->SetNextPageNo(next->PageNo());
    list = std::move(next);
    offset = 0;
  }
  // Releases the last list pin before the first page is pinned again; with one data page the two
  // are the same page.
  list.Reset();
  PinnedPage first = page_manager_->GetPage(session_id, first_page_no, false, ptTableBlob);
  first->SetIsDirty(true);
  locator.Write(first->GetPageData() + kLargeBlobLocatorOffset);
  return PageItemID{first_page_no, kLargeBlobItemNo};
}

// ---- reading ----

bool DiskBlobManager::LoadSmallBlob(int32_t session_id, const PageItemID& reference,
                                    DiskBlobCache* entry) {
  // The range and type checks come before any parsing, and a damaged page reads as false so
  // LoadValue can try the large form for item 255. Other errors still propagate.
  if (!PageInFile(reference.page_no)) return false;
  PinnedPage pin = page_manager_->GetPage(session_id, reference.page_no, true, kAnyPageType);
  if (pin->PageTypeCode() != ptTableBlob) return false;
  try {
    return SmallBlobPage(pin.get()).ReadBlob(entry, reference);
  } catch (const EngineException& e) {
    if (e.NativeError() == kErrInvalidBlobSize) return false;
    throw;
  }
}

// The chain is checked first, so the buffer sized by the stored size is bounded by the file. The
// first page's bytes start at offset 32 and the rest at 0.
bool DiskBlobManager::LoadLargeBlob(int32_t session_id, int32_t page_no, DiskBlobCache* entry) {
  LargeBlobPages pages;
  std::string why;
  if (!ReadLargeBlobPages(page_manager_, session_id, page_no, &pages, &why)) return false;
  const int32_t d = page_manager_->PageDataSize();
  const int64_t stored = pages.header.stored_size;
  std::vector<uint8_t> data(static_cast<size_t>(stored));
  int64_t done = 0;
  for (size_t i = 0; i < pages.data_pages.size() && done < stored; ++i) {
    PinnedPage pin = page_manager_->GetPage(session_id, pages.data_pages[i], true, ptTableBlob);
    const int32_t from = i == 0 ? kLargeBlobDataOffset : 0;
    const int64_t n = std::min<int64_t>(stored - done, d - from);
    std::memcpy(data.data() + done, pin->GetPageData() + from, static_cast<size_t>(n));
    done += n;
  }
  entry->num_blocks = pages.header.num_blocks;
  entry->uncompressed_size = pages.header.uncompressed_size;
  entry->blob_data = std::move(data);
  return true;
}

// A cheap test that the stored size fits the page count: (PageCount - 2) * d < S < PageCount * d.
// Example d=4000, PageCount 3: 4000 < S < 12000. The full check is left to ReadLargeBlobPages.
bool DiskBlobManager::LooksLarge(int32_t session_id, int32_t page_no) {
  if (!PageInFile(page_no)) return false;
  PinnedPage pin = page_manager_->GetPage(session_id, page_no, true, kAnyPageType);
  if (pin->PageTypeCode() != ptTableBlob) return false;
  const BlobEntryHeader h = BlobEntryHeader::Read(pin->GetPageData());
  const LargeBlobLocator l = LargeBlobLocator::Read(pin->GetPageData() + kLargeBlobLocatorOffset);
  const int64_t d = page_manager_->PageDataSize();
  return (int64_t{l.page_count} - 2) * d < h.stored_size &&
         h.stored_size < int64_t{l.page_count} * d;
}

// 0xFFFF reads only the large form. For 255, the form LooksLarge favours is tried first and the
// other after it; any other number reads only the small form.
bool DiskBlobManager::LoadValue(int32_t session_id, const PageItemID& reference,
                               DiskBlobCache* entry) {
  if (!HasStoredValue(reference)) return false;
  if (reference.page_item_no == kLargeBlobItemNo) {
    return LoadLargeBlob(session_id, reference.page_no, entry);
  }
  if (reference.page_item_no == kAmbiguousBlobItemNo && LooksLarge(session_id, reference.page_no)) {
    return LoadLargeBlob(session_id, reference.page_no, entry) ||
           LoadSmallBlob(session_id, reference, entry);
  }
  return LoadSmallBlob(session_id, reference, entry) ||
         (reference.page_item_no == kAmbiguousBlobItemNo &&
          LoadLargeBlob(session_id, reference.page_no, entry));
}

// ---- deleting ----

bool DiskBlobManager::RemoveSmallBlob(int32_t session_id, const PageItemID& reference) {
  // Parses the page and probes for the item before deleting, so DeleteBlob cannot raise and a
  // damaged or foreign page yields false for the caller's next try.
  if (!PageInFile(reference.page_no)) return false;
  int32_t size = 0;
  bool empty = false;
  {
    PinnedPage pin = page_manager_->GetPage(session_id, reference.page_no, true, kAnyPageType);
    if (pin->PageTypeCode() != ptTableBlob) return false;
    SmallBlobPage page(pin.get());
    try {
      page.Entries();
    } catch (const EngineException&) {
      return false;  // a damaged page is not changed
    }
    DiskBlobCache probe;
    if (!page.ReadBlob(&probe, reference)) return false;
    page.DeleteBlob(reference, &size);
    empty = page.BlobCount() == 0;
  }
  // The index may not know the page (a file written without it): the entry goes all the same.
  if (blob_page_index_.RootPageNo() != -1 &&
      blob_page_index_.GetBlobPageAllocatedSpace(session_id, reference.page_no) >= size) {
    blob_page_index_.DeleteBlob(session_id, size, reference.page_no);
  }
  // Freed after the pin block ends, once its last entry is gone.
  if (empty) page_manager_->RemovePage(session_id, reference.page_no);
  return true;
}

// Pages are freed only after the whole chain passes its checks; the check found no page twice, so
// each is removed once.
bool DiskBlobManager::RemoveLargeBlob(int32_t session_id, int32_t page_no) {
  LargeBlobPages pages;
  std::string why;
  if (!ReadLargeBlobPages(page_manager_, session_id, page_no, &pages, &why)) return false;
  for (int32_t p : pages.data_pages) page_manager_->RemovePage(session_id, p);
  for (int32_t p : pages.list_pages) page_manager_->RemovePage(session_id, p);
  return true;
}

// Chooses the form the same way LoadValue does; for a small or 255 reference that neither form
// removes, it raises not found.
void DiskBlobManager::RemoveValue(int32_t session_id, const PageItemID& reference) {
  if (!HasStoredValue(reference)) return;
  if (reference.page_item_no == kLargeBlobItemNo) {
    // A chain that fails its checks is left alone: freeing what it names could free pages of
    // other values or tables. Its pages stay used until a repair finds them.
    RemoveLargeBlob(session_id, reference.page_no);
    return;
  }
  bool removed = false;
  if (reference.page_item_no == kAmbiguousBlobItemNo && LooksLarge(session_id, reference.page_no)) {
    removed = RemoveLargeBlob(session_id, reference.page_no) ||
              RemoveSmallBlob(session_id, reference);
  } else {
    removed = RemoveSmallBlob(session_id, reference) ||
              (reference.page_item_no == kAmbiguousBlobItemNo &&
               RemoveLargeBlob(session_id, reference.page_no));
  }
  if (!removed) throw EngineException(kErrBlobNotFound, "Cannot find blob field");
}

// ---- whole table ----

void DiskBlobManager::Empty(int32_t session_id) {
  // Tables without BLOB fields have no BLOB pages to walk.
  if (!field_manager_->BlobFieldsPresent()) return;
  std::vector<uint8_t> row;
  rows_->ForEachRow(session_id, [&](const PageItemID&, const uint8_t* record_buffer) {
    // A freshly read row links no entries; DeleteBlobs links none either.
    row.assign(record_buffer,
               record_buffer + static_cast<size_t>(field_manager_->GetMemoryRecordBufferSize()));
    // The row is copied because DeleteBlobs takes a writable buffer and the walk hands out a const
    // one.
    DeleteBlobs(session_id, row.data());
  });
  // The index is emptied only after every row's entries have been deleted.
  blob_page_index_.EmptyIndex(session_id);
}

// Empties first, so every value is freed before the index itself is dropped.
void DiskBlobManager::Delete(int32_t session_id) {
  if (!field_manager_->BlobFieldsPresent()) return;
  Empty(session_id);
  blob_page_index_.DropIndex(session_id);
}

}  // namespace engine

// BLOB storage of a disk table: the stored bytes of each BLOB value (its compressed stream, see
// engine/codecs/compressed_blob_stream.h) live either as an entry of a shared small-BLOB page or
// in a chain of pages of their own (a large BLOB). The record holds a 6-byte reference.
//
// Stored layouts (stored in files: do not change). D is the page data size; every BLOB page is a
// page of type ptTableBlob (11).
//
//   Reference in a record (the field's disk slot, 6 bytes): Int32 PageNo, UInt16 PageItemNo.
//     PageNo 0 or -1: no stored value. PageItemNo 0xFFFF: a large BLOB whose first page is
//     PageNo; any other value: the item number of a small BLOB entry on page PageNo.
//     In a memory record the reference is followed by a UInt32 handle of the field's BLOB cache
//     entry (0: none), 10 bytes in all.
//
//   Small-BLOB page: data offset 0 UInt16 BlobCount, then BlobCount entries back to back:
//     0 Int16 item number (unique on the page)   2 Int32 NumBlocks   6 Int64 stored size S
//     14 Int64 UncompressedSize                   22 the S stored bytes
//
//   Large BLOB: the first page holds the same 22-byte header (item number unused), at data
//     offset 22 the locator (Int32 FirstListPageNo, UInt16 ListOffset, Int32 PageCount) and the
//     stored bytes from data offset 32; the bytes continue from offset 0 of further pages. The
//     page list (PageCount Int32 numbers of the data pages in order, the first included) starts
//     at ListOffset of page FirstListPageNo: right after the last stored byte on the last data
//     page, or at offset 0 of a page of its own when the last data page is exactly full. Each
//     list page holds as many whole 4-byte numbers as fit from its start offset and names the
//     next list page in its header's NextPageNo.
//
// A value of stored size S is small when S + 24 < D, else large. Item number 255 is ambiguous in
// files from older writers (their large BLOBs carried it), so it is read by the rule of
// ReadBlob and never handed out to a new small entry here.
//
// Every count, size and offset read from a page is checked against the page and the file before
// anything is allocated or read. Before pages are removed, every page of a large BLOB's chain is
// checked (in the file, of type ptTableBlob, listed once, as many as the stored size needs); a
// chain that fails the check is never freed.
//
// Page changes belong to the calling session and are committed or cancelled with its other page
// changes; a replaced value's pages are freed when the session commits.
//
// The record-buffer side (cache entries, posting and writing values) is the BlobStore's.
//
// Ownership: the manager owns its BLOB page index and its BLOB cache; the page manager, the
// rows and the field manager belong to the table data and outlive it. Callers hold the
// table's critical section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/page_index.h"
#include "engine/btree/record_index.h"
#include "engine/codecs/compressed_blob_stream.h"
#include "engine/metadata/field_def.h"
#include "engine/pager/page.h"
#include "engine/pager/page_manager.h"
#include "engine/storage/blob_store.h"

namespace engine {

class BaseFieldManager;
class Stream;

inline constexpr int32_t kBlobEntryHeaderSize = 22;
inline constexpr int32_t kBlobCountSize = 2;
inline constexpr int32_t kLargeBlobLocatorOffset = 22;
inline constexpr int32_t kLargeBlobLocatorSize = 10;
inline constexpr int32_t kLargeBlobDataOffset = 32;
inline constexpr uint16_t kLargeBlobItemNo = 0xFFFF;
inline constexpr uint16_t kAmbiguousBlobItemNo = 255;

// The 22-byte header of a small entry or of a large BLOB's first page.
struct BlobEntryHeader {
  int16_t item_no = 0;
  int32_t num_blocks = 0;
  int64_t stored_size = 0;
  int64_t uncompressed_size = 0;

  static BlobEntryHeader Read(const uint8_t* buffer);
  void Write(uint8_t* buffer) const;
};

struct LargeBlobLocator {
  int32_t first_list_page_no = -1;
  uint16_t list_offset = 0;
  int32_t page_count = 0;

  static LargeBlobLocator Read(const uint8_t* buffer);
  void Write(uint8_t* buffer) const;
};

// The entries of one small-BLOB page. Does not own the page: the caller keeps it pinned. AddBlob
// and DeleteBlob mark the page dirty before they change it.
class SmallBlobPage : public PageController {
 public:
  explicit SmallBlobPage(Page* page) : PageController(page) {}

  // Where the entries stand on the page. Raises "Invalid blob field size" when the count or an
  // entry's size does not fit the page.
  struct Entry {
    int32_t offset;  // of the entry's header in the page data
    BlobEntryHeader header;
  };
  int32_t BlobCount() const;
  std::vector<Entry> Entries() const;
  // Bytes taken by the count and the entries: the offset of the first free byte.
  int32_t UsedSize() const;

  // Appends the entry with the first free item number (see the header), marks the page dirty.
  // Raises "Cannot add blob. Page is full: ..." when it does not fit (with `index_size`, what the
  // page index holds for the page) and "Invalid blob field ID" without a free item number.
  void AddBlob(const DiskBlobCache& entry, PageItemID* reference, int32_t index_size = 0);
  // Removes the entry, moving the following ones down; `*entry_size` is 22 + S. Raises "Cannot
  // find blob field" when the page holds no such item.
  void DeleteBlob(const PageItemID& reference, int32_t* entry_size);
  // Fills the entry from the page's item; false (the entry untouched) when there is none.
  bool ReadBlob(DiskBlobCache* entry, const PageItemID& reference) const;
};

// The pages of a large BLOB, read from its first page and checked (see CheckLargeBlobPages).
struct LargeBlobPages {
  BlobEntryHeader header;
  LargeBlobLocator locator;
  std::vector<int32_t> data_pages;  // in order, the first page included
  std::vector<int32_t> list_pages;  // pages holding the list that are not data pages
};

// Reads and checks the chain of the large BLOB whose first page is `first_page_no`: every page
// in the file (1 .. page count - 1) and of type ptTableBlob, no page met twice, PageCount equal to
// the number of data pages the stored size needs, the list where the stored bytes end and no
// longer than its pages can hold. Returns false with the reason in `*why` when the chain fails a
// check; raises only when a page cannot be read at all.
bool ReadLargeBlobPages(PageManager* page_manager, int32_t session_id, int32_t first_page_no,
                        LargeBlobPages* pages, std::string* why);

// The number of data pages a large BLOB of stored size `stored_size` takes on pages of
// `page_data_size` data bytes.
int64_t LargeBlobDataPageCount(int64_t stored_size, int32_t page_data_size);

class DiskBlobManager final : public BlobStore {
 public:
  // `table_id` becomes the ObjectID of the BLOB pages written. `rows` (the table's rows) is
  // walked by Empty and Delete only.
  DiskBlobManager(PageManager* page_manager, IndexTableRows* rows,
                  BaseFieldManager* field_manager, int32_t table_id = -1);
  ~DiskBlobManager() override;

  // ---- persisted state: the BLOB page index root (Int32) in the table's metadata stream ----
  void LoadMetadata(Stream& stream);
  void SaveMetadata(Stream& stream) const;
  void CreateBlobPageIndex(int32_t session_id);
  BTreeBlobPageIndex& BlobPageIndex() { return blob_page_index_; }

  // Every row's BLOBs are deleted (rows read in physical order), then the index is emptied;
  // Delete drops the index as well.
  void Empty(int32_t session_id);
  void Delete(int32_t session_id);

  // ---- the stored values (BlobStore) ----
  // Stores the entry's bytes as a small or large BLOB and returns its reference.
  PageItemID StoreValue(int32_t session_id, const DiskBlobCache& entry) override;
  // Reads a stored value by the rule of the header (item number 255 tried both ways).
  bool LoadValue(int32_t session_id, const PageItemID& reference, DiskBlobCache* entry) override;
  // Frees a stored value's pages (scheduled for the session's commit). Raises "Cannot find blob
  // field" when the reference names no value; a large BLOB whose chain fails its checks is left
  // alone.
  void RemoveValue(int32_t session_id, const PageItemID& reference) override;
  // Nothing: the pages of a failed row change stay in the session, whose changes the caller
  // cancels.
  void DiscardValue(int32_t, const PageItemID&) noexcept override {}
  PageItemID NoValue() const override { return PageItemID{-1, kLargeBlobItemNo}; }

 private:
  PageItemID StoreSmallBlob(int32_t session_id, const DiskBlobCache& entry);
  PageItemID StoreLargeBlob(int32_t session_id, const DiskBlobCache& entry);
  bool LoadSmallBlob(int32_t session_id, const PageItemID& reference, DiskBlobCache* entry);
  bool LoadLargeBlob(int32_t session_id, int32_t page_no, DiskBlobCache* entry);
  // True when the first page's header and locator look like a large BLOB's (item number 255).
  bool LooksLarge(int32_t session_id, int32_t page_no);
  bool RemoveSmallBlob(int32_t session_id, const PageItemID& reference);
  bool RemoveLargeBlob(int32_t session_id, int32_t page_no);
  bool PageInFile(int32_t page_no);

  PageManager* page_manager_;
  IndexTableRows* rows_;
  int32_t table_id_;
  BTreeBlobPageIndex blob_page_index_;
};

}  // namespace engine

// The page directories of a table: B+-trees keyed by page number (int32, ascending) whose
// 2-byte reference is a value kept for the page: the number of rows on a record page
// (BTreeRecordPageIndex) or the number of bytes used on a small-BLOB page (BTreeBlobPageIndex).
// A page's entry exists while its value is not 0.
//
// The owner (the table's record or BLOB manager) keeps the root page number in its metadata and
// hands it back to OpenIndex. The directory holds no page pinned between calls; the caller holds
// the table lock, and the session's page changes stay in that session until it commits.
#pragma once

#include <cstdint>

#include "engine/btree/btree.h"
#include "engine/btree/key_ref.h"
#include "engine/pager/page_manager.h"

namespace engine {

class BTreePageIndex {
 public:
  explicit BTreePageIndex(PageManager* page_manager) : page_manager_(page_manager) {}
  virtual ~BTreePageIndex() = default;
  BTreePageIndex(const BTreePageIndex&) = delete;
  BTreePageIndex& operator=(const BTreePageIndex&) = delete;

  // Allocates an empty leaf root in the session; RootPageNo() gives its number.
  void CreateIndex(int32_t session_id);
  // Frees every page of the directory, the root included.
  void DropIndex(int32_t session_id);
  // Frees every page but the root, which becomes empty.
  void EmptyIndex(int32_t session_id);
  // Attaches to an existing directory (nothing is read).
  void OpenIndex(int32_t root_page_no) {
    found_ = FoundEntry{};
    root_page_no_ = root_page_no;
  }
  int32_t RootPageNo() const { return root_page_no_; }
  // Raises the first fault found in the directory's tree (see BTree::CheckIntegrity).
  void CheckIntegrity(int32_t session_id);
  // The sum of all values.
  int64_t TotalValue(int32_t session_id);

 protected:
  BTree Tree();
  // The entry of `page_no`: its path and value; false when the page has none.
  bool FindPage(int32_t session_id, int32_t page_no, KeyPath* path, uint16_t* value);
  // The value of the entry a path stands on.
  uint16_t ValueAt(int32_t session_id, const KeyPath& path, int32_t* page_no);
  // Looks at the last leaf from its last entry backwards, then at the first leaf from its first
  // entry forwards, for a page whose value has room for `n`.
  bool FindPageWithRoom(int32_t session_id, int32_t n, int32_t* page_no);
  // Adds n to the page's value (a new entry when it has none); 20106 when there is no room.
  // Right after FindPageWithRoom found this page it goes to the entry found (checked on the
  // leaf) instead of searching the tree again.
  void AddToPage(int32_t session_id, int32_t page_no, int32_t n);
  // Sets the page's value; 0 removes the entry.
  void SetPageValue(int32_t session_id, const KeyPath& path, int32_t page_no, int32_t value);
  virtual bool HasRoom(int32_t value, int32_t n) const = 0;

  PageManager* page_manager_;
  PageKeyRef key_ref_;
  int32_t root_page_no_ = -1;

 private:
  // The leaf entry FindPageWithRoom returned, kept for the AddToPage that follows it; any other
  // change of the directory drops it, and AddToPage uses it once.
  struct FoundEntry {
    int32_t session_id = -1;
    int32_t page_no = -1;
    int32_t leaf_page_no = -1;
    int32_t entry_no = -1;
  };
  // The path of the found entry when it still holds `page_no` in the session.
  bool FoundPath(int32_t session_id, int32_t page_no, KeyPath* path, uint16_t* value);
  FoundEntry found_;
};

// Record page -> number of rows on it.
class BTreeRecordPageIndex : public BTreePageIndex {
 public:
  using BTreePageIndex::BTreePageIndex;

  // The number of row slots of a record page.
  void SetMaxRecordsOnPage(int32_t max_records) { max_records_on_page_ = max_records; }
  int32_t MaxRecordsOnPage() const { return max_records_on_page_; }

  // A page with a free slot for a new row; false when the caller must start a new page. Only the
  // last and the first leaf of the directory are examined.
  bool FindPageForNewRecord(int32_t session_id, int32_t* page_no);
  // The page gained add_count rows; 20106 "Cannot add data item to page. Page is full" when it
  // has no room.
  void AddRecord(int32_t session_id, int32_t page_no, int32_t add_count);
  // The page now holds new_item_count rows (0 removes it); 20111 "Invalid page number" for a page
  // the directory does not hold.
  void DeleteRecord(int32_t session_id, int32_t page_no, int32_t new_item_count);
  // First / last record page; false when the table has none.
  bool GetFirstRecordPage(int32_t session_id, int32_t* page_no);
  bool GetLastRecordPage(int32_t session_id, int32_t* page_no);
  // The record page after / before current_page_no; false at the end. 20104 / 20105 "Invalid
  // page number" for a page the directory does not hold.
  bool GetNextRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no);
  bool GetPriorRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no);
  // The first record page numbered above / the last numbered below `page_no`, which need not be
  // a record page of the directory; false when there is none.
  bool GetFirstRecordPageAfter(int32_t session_id, int32_t page_no, int32_t* found_page_no);
  bool GetLastRecordPageBefore(int32_t session_id, int32_t page_no, int32_t* found_page_no);
  // The page and the row's rank on it for a 0-based record number; 20113 "Cannot set RecNo
  // greater than RecordCount" past the end.
  void GetRecordByRecNo(int32_t session_id, int64_t rec_no, int32_t* page_no,
                        int32_t* rec_no_on_page);
  // The 0-based record number of the row of rank rec_no_on_page on page_no (the rows of all
  // earlier pages plus the rank); 20114 "Invalid page number" for an unknown page.
  void GetRecNoByRecord(int32_t session_id, int32_t page_no, int32_t rec_no_on_page,
                        int64_t* rec_no);
  // The rows of the directory must add up to stored_record_count, else 20292.
  void Validate(int32_t session_id, int64_t stored_record_count);
  // The rows on the page, 0 when the directory does not hold it.
  int32_t GetPageRecordCount(int32_t session_id, int32_t page_no);

 protected:
  bool HasRoom(int32_t value, int32_t n) const override {
    return value + n <= max_records_on_page_;
  }

 private:
  int32_t max_records_on_page_ = 0;
};

// Small-BLOB page -> bytes used on it.
class BTreeBlobPageIndex : public BTreePageIndex {
 public:
  using BTreePageIndex::BTreePageIndex;

  // A page with room for blob_size more bytes (bytes used + blob_size < page data size - 2).
  bool FindPageForNewBlob(int32_t session_id, int32_t blob_size, int32_t* page_no);
  // blob_size bytes were added to the page; 20106 when they do not fit.
  void AddBlob(int32_t session_id, int32_t blob_size, int32_t page_no);
  // blob_size bytes were freed on the page; 20112 "Index error: page is empty" when its value is
  // already 0, 20111 "Invalid page number" for an unknown page.
  void DeleteBlob(int32_t session_id, int32_t blob_size, int32_t page_no);
  // Bytes used on the page, or -1 when the directory does not hold it.
  int32_t GetBlobPageAllocatedSpace(int32_t session_id, int32_t page_no);

 protected:
  bool HasRoom(int32_t value, int32_t n) const override {
    return value + n < static_cast<int32_t>(page_manager_->PageDataSize()) - 2;
  }
};

}  // namespace engine

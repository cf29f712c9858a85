// The record page directory of a disk table: the record manager's view of the table's B+-tree
// over record pages (page number -> rows on the page).
#pragma once

#include <cstdint>

#include "engine/btree/page_index.h"
#include "engine/storage/record_page_directory.h"

namespace engine {

// Forwards every RecordPageDirectory call to one BTreeRecordPageIndex and keeps no state of its
// own. The tree's entries are keyed by page number and carry that page's row count, which is how
// the integrity check reads them.
class BTreeRecordPageDirectory final : public RecordPageDirectory {
 public:
  explicit BTreeRecordPageDirectory(PageManager* page_manager) : index_(page_manager) {}

  // The per-page row limit is handed on to the tree, which needs it to place new rows.
  void SetMaxRecordsOnPage(int32_t max_records_on_page) override {
    index_.SetMaxRecordsOnPage(max_records_on_page);
  }
  void CreateIndex(int32_t session_id) override { index_.CreateIndex(session_id); }
  void DropIndex(int32_t session_id) override { index_.DropIndex(session_id); }
  void EmptyIndex(int32_t session_id) override { index_.EmptyIndex(session_id); }
  void OpenIndex(int32_t root_page_no) override { index_.OpenIndex(root_page_no); }
  int32_t RootPageNo() const override { return index_.RootPageNo(); }

  // Returns false when the tree names no page with room, and the caller then needs a new page.
  bool FindPageForNewRecord(int32_t session_id, int32_t* page_no) override {
    return index_.FindPageForNewRecord(session_id, page_no);
  }
  void AddRecord(int32_t session_id, int32_t page_no, int32_t add_count) override {
    index_.AddRecord(session_id, page_no, add_count);
  }
  void DeleteRecord(int32_t session_id, int32_t page_no, int32_t new_item_count) override {
    index_.DeleteRecord(session_id, page_no, new_item_count);
  }
  // Removing a page is the same DeleteRecord call that a falling row count uses, with a new item
  // count of 0.
  void RemovePage(int32_t session_id, int32_t page_no) override {
    index_.DeleteRecord(session_id, page_no, 0);
  }

  bool GetFirstRecordPage(int32_t session_id, int32_t* page_no) override {
    return index_.GetFirstRecordPage(session_id, page_no);
  }
  bool GetLastRecordPage(int32_t session_id, int32_t* page_no) override {
    return index_.GetLastRecordPage(session_id, page_no);
  }
  bool GetNextRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no) override {
    return index_.GetNextRecordPage(session_id, current_page_no, page_no);
  }
  bool GetPriorRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no) override {
    return index_.GetPriorRecordPage(session_id, current_page_no, page_no);
  }
  bool GetFirstRecordPageAfter(int32_t session_id, int32_t page_no,
                               int32_t* found_page_no) override {
    return index_.GetFirstRecordPageAfter(session_id, page_no, found_page_no);
  }
  bool GetLastRecordPageBefore(int32_t session_id, int32_t page_no,
                               int32_t* found_page_no) override {
    return index_.GetLastRecordPageBefore(session_id, page_no, found_page_no);
  }

  // Maps a table-wide record number to a page and a slot on that page by walking the tree's
  // counts.
  void GetRecordByRecNo(int32_t session_id, int64_t rec_no, int32_t* page_no,
                        int32_t* rec_no_on_page) override {
    index_.GetRecordByRecNo(session_id, rec_no, page_no, rec_no_on_page);
  }
  // The record number of a page's first row is asked for as slot 0 of that page. rec_no starts at
  // 0 and is returned as the index leaves it.
  int64_t GetFirstRecNoOfPage(int32_t session_id, int32_t page_no) override {
    int64_t rec_no = 0;
    index_.GetRecNoByRecord(session_id, page_no, 0, &rec_no);
    return rec_no;
  }
  void Validate(int32_t session_id, int64_t stored_record_count) override {
    index_.Validate(session_id, stored_record_count);
  }

  // The tree itself, for the integrity check.
  BTreeRecordPageIndex& Index() { return index_; }

 private:
  // The tree that every call goes to. It is built on the page manager passed to the constructor.
  BTreeRecordPageIndex index_;
};

}  // namespace engine

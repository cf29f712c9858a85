// A test double of the record page directory: the same answers as the table's B+-tree over
// record pages, kept as a sorted list of (page number, row count) entries in an internal file of
// the page cache. Because its content lives in the session's pages, a cancelled session takes
// its changes back and a reopened database finds it again by its root page, as with the real
// directory. It differs from the B+-tree in how it searches for a page with room: it looks at
// every entry, from the last one backwards.
//
// Stored in the double's internal file: Int32 entry count, then per entry Int32 page number and
// UInt16 row count, in page-number order.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/pager/internal_file.h"
#include "engine/storage/record_page_directory.h"

namespace engine::testing {

class RecordPageDirectoryDouble : public RecordPageDirectory {
 public:
  explicit RecordPageDirectoryDouble(PageManager* page_manager) : page_manager_(page_manager) {}

  void SetMaxRecordsOnPage(int32_t max_records_on_page) override {
    max_records_ = max_records_on_page;
  }
  void CreateIndex(int32_t session_id) override;
  void DropIndex(int32_t session_id) override;
  void EmptyIndex(int32_t session_id) override { Write(session_id, {}); }
  void OpenIndex(int32_t root_page_no) override;
  int32_t RootPageNo() const override { return file_ ? file_->StartPageNo() : -1; }

  bool FindPageForNewRecord(int32_t session_id, int32_t* page_no) override;
  void AddRecord(int32_t session_id, int32_t page_no, int32_t add_count) override;
  void DeleteRecord(int32_t session_id, int32_t page_no, int32_t new_item_count) override;
  void RemovePage(int32_t session_id, int32_t page_no) override;

  bool GetFirstRecordPage(int32_t session_id, int32_t* page_no) override;
  bool GetLastRecordPage(int32_t session_id, int32_t* page_no) override;
  bool GetNextRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no) override;
  bool GetPriorRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no) override;
  bool GetFirstRecordPageAfter(int32_t session_id, int32_t page_no,
                               int32_t* found_page_no) override;
  bool GetLastRecordPageBefore(int32_t session_id, int32_t page_no,
                               int32_t* found_page_no) override;

  void GetRecordByRecNo(int32_t session_id, int64_t rec_no, int32_t* page_no,
                        int32_t* rec_no_on_page) override;
  int64_t GetFirstRecNoOfPage(int32_t session_id, int32_t page_no) override;
  void Validate(int32_t session_id, int64_t stored_record_count) override;

  // Failure injection: the next AddRecord / DeleteRecord / RemovePage raises after the entries
  // were read and before anything was written.
  bool fail_changes = false;

  // The entries as the session sees them.
  using Entries = std::vector<std::pair<int32_t, int32_t>>;
  Entries Read(int32_t session_id);

 private:
  void Write(int32_t session_id, const Entries& entries);
  // Position of the page's entry; raises "Invalid page number" when it has none.
  static size_t Find(const Entries& entries, int32_t page_no);

  PageManager* page_manager_;
  std::unique_ptr<InternalDBTransactedAccessFile> file_;
  int32_t max_records_ = 0;
};

}  // namespace engine::testing

// RecordPageDirectory: what the record manager needs of the directory of a table's record pages.
//
// The directory keeps one entry per record page of a table, ordered by page number, holding the
// number of rows on that page. The record manager asks it for a page with a free slot, tells it
// when a page gained or lost rows, walks the pages in page-number order and converts between
// record numbers and (page, rank on page). The table's B+-tree over record pages (engine/btree)
// implements it; its pages live in the database's page cache, so its changes belong to the
// calling session and are committed or cancelled with the session's other page changes.
//
// Record numbers here are 0-based; the rank of a row on its page is the number of used slots
// before it.
//
// Ownership: the record manager owns its directory. Callers hold the table's critical section
// (and, between processes, the table locks) for every call; the directory takes no lock.
// Every operation may raise EngineException; an operation that fails part-way leaves the pages
// it changed in the session's dirty list, and the caller cancels the session's changes.
#pragma once

#include <cstdint>

namespace engine {

class RecordPageDirectory {
 public:
  virtual ~RecordPageDirectory() = default;

  // ---- lifetime ----
  // Slots per record page: a page has room for a new row while its count is below this.
  // Set once the record layout is known, before any other call.
  virtual void SetMaxRecordsOnPage(int32_t max_records_on_page) = 0;
  // Creates a new, empty directory in the session; RootPageNo() then names it.
  virtual void CreateIndex(int32_t session_id) = 0;
  // Releases every page of the directory in the session; RootPageNo() becomes -1.
  virtual void DropIndex(int32_t session_id) = 0;
  // Removes every entry (the directory stays, empty).
  virtual void EmptyIndex(int32_t session_id) = 0;
  // Attaches to an existing directory whose root page is `root_page_no` (reads nothing).
  virtual void OpenIndex(int32_t root_page_no) = 0;
  // The root page number, stored in the table's metadata stream; -1 when there is none.
  virtual int32_t RootPageNo() const = 0;

  // ---- changes ----
  // A page with room for one more row, if the directory knows one: true and `*page_no`.
  // False makes the caller start a new record page.
  virtual bool FindPageForNewRecord(int32_t session_id, int32_t* page_no) = 0;
  // The page gained `add_count` rows; a page without an entry gets one with that count.
  virtual void AddRecord(int32_t session_id, int32_t page_no, int32_t add_count) = 0;
  // The page lost rows and now holds `new_item_count` (0 removes its entry, as RemovePage).
  virtual void DeleteRecord(int32_t session_id, int32_t page_no, int32_t new_item_count) = 0;
  // Removes the page's entry.
  virtual void RemovePage(int32_t session_id, int32_t page_no) = 0;

  // ---- walking the pages, in page-number order ----
  // Each returns false at the end of the directory. `current_page_no` must have an entry.
  virtual bool GetFirstRecordPage(int32_t session_id, int32_t* page_no) = 0;
  virtual bool GetLastRecordPage(int32_t session_id, int32_t* page_no) = 0;
  virtual bool GetNextRecordPage(int32_t session_id, int32_t current_page_no, int32_t* page_no) = 0;
  virtual bool GetPriorRecordPage(int32_t session_id, int32_t current_page_no,
                                  int32_t* page_no) = 0;
  // The first page numbered above / the last page numbered below `page_no`, which need not have
  // an entry (a row's page that has since been emptied and removed); false when there is none.
  virtual bool GetFirstRecordPageAfter(int32_t session_id, int32_t page_no,
                                       int32_t* found_page_no) = 0;
  virtual bool GetLastRecordPageBefore(int32_t session_id, int32_t page_no,
                                       int32_t* found_page_no) = 0;

  // ---- record numbers ----
  // The page holding the row with 0-based record number `rec_no`, and the row's rank on that
  // page. Raises when `rec_no` is not below the directory's row count.
  virtual void GetRecordByRecNo(int32_t session_id, int64_t rec_no, int32_t* page_no,
                                int32_t* rec_no_on_page) = 0;
  // The 0-based record number of the first row of the page (the rows of all pages before it).
  virtual int64_t GetFirstRecNoOfPage(int32_t session_id, int32_t page_no) = 0;
  // Raises unless the rows of all pages add up to `stored_record_count`.
  virtual void Validate(int32_t session_id, int64_t stored_record_count) = 0;
};

}  // namespace engine

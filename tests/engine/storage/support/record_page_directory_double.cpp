/*
 * Implements the record page directory double over one internal file. Every query reads and
 * decodes the whole entry list from the session's pages. Every change reads the list, edits it in
 * memory and writes all of it back. CreateIndex or OpenIndex must come first: before that, and
 * after DropIndex, Read and Write raise the no-root error. Lookups by page number go through Find,
 * which relies on the entries staying sorted by page number; AddRecord keeps that order by
 * inserting at the lower-bound position.
 */
#include "support/record_page_directory_double.h"

#include <algorithm>

#include "engine/pager/page.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"

namespace engine::testing {
namespace {

// The codes the B+-tree directory raises for the same situations.
constexpr int kInvalidPageNumberCode = 20111;
// These are the codes raised for a full page, a record number past the end, a failed Validate, a
// missing file and an injected failure.
constexpr int kPageFullCode = 20106;
constexpr int kRecNoTooLargeCode = 20113;
constexpr int kValidateCode = 20292;
constexpr int kNoRootCode = 20293;
constexpr int kInjectedCode = 99999;

}  // namespace

// file_ is replaced only once CreateFile has returned. The empty list written at once gives the
// file a count of 0 from the start.
void RecordPageDirectoryDouble::CreateIndex(int32_t session_id) {
  auto file = std::make_unique<InternalDBTransactedAccessFile>(page_manager_, ptTableIndex);
  file->CreateFile(session_id);
  file_ = std::move(file);
  Write(session_id, {});
}

// Without a file this does nothing. Each page of the file's chain is removed from the page manager
// before the file is dropped; afterwards RootPageNo gives -1.
void RecordPageDirectoryDouble::DropIndex(int32_t session_id) {
  if (!file_) return;
  for (int32_t page_no : file_->ChainPages(session_id))
    page_manager_->RemovePage(session_id, page_no);
  file_.reset();
}

// Only points the double at an existing file by its root page; nothing is read until the first
// Read.
void RecordPageDirectoryDouble::OpenIndex(int32_t root_page_no) {
  auto file = std::make_unique<InternalDBTransactedAccessFile>(page_manager_, ptTableIndex);
  file->OpenFile(root_page_no);
  file_ = std::move(file);
}

RecordPageDirectoryDouble::Entries RecordPageDirectoryDouble::Read(int32_t session_id) {
  if (!file_) throw EngineException(kNoRootCode, "Invalid page number");
  const std::vector<uint8_t> bytes = file_->ReadFile(session_id);
  Entries entries;
  // Bytes shorter than the count field read as an empty directory.
  if (bytes.size() < 4) return entries;
  const int32_t count = LoadLE<int32_t>(bytes.data());
  for (int32_t i = 0; i < count; ++i) {
    // Entry i starts at 4 + 6*i. For example, entry 2 holds its page number at bytes 16..19 and
    // its row count at bytes 20..21.
    const uint8_t* p = bytes.data() + 4 + 6 * i;
    entries.emplace_back(LoadLE<int32_t>(p), LoadLE<uint16_t>(p + 4));
  }
  return entries;
}

void RecordPageDirectoryDouble::Write(int32_t session_id, const Entries& entries) {
  if (!file_) throw EngineException(kNoRootCode, "Invalid page number");
  std::vector<uint8_t> bytes(4 + 6 * entries.size());
  // Row counts are written as 16 bits, so only counts up to 65535 come back unchanged from Read.
  StoreLE<int32_t>(bytes.data(), static_cast<int32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    StoreLE<int32_t>(bytes.data() + 4 + 6 * i, entries[i].first);
    StoreLE<uint16_t>(bytes.data() + 8 + 6 * i, static_cast<uint16_t>(entries[i].second));
  }
  file_->WriteFile(session_id, bytes);
}

size_t RecordPageDirectoryDouble::Find(const Entries& entries, int32_t page_no) {
  // Pairing page_no with INT32_MIN makes lower_bound land on the first entry whose page number is
  // at least page_no, whatever its row count.
  auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(page_no, INT32_MIN));
  if (it == entries.end() || it->first != page_no) {
    throw EngineException(kInvalidPageNumberCode, "Invalid page number");
  }
  return static_cast<size_t>(it - entries.begin());
}

// Scans from the highest page number down and takes the first page holding fewer than max_records_
// rows. While max_records_ is still 0, no page qualifies and the result is false.
bool RecordPageDirectoryDouble::FindPageForNewRecord(int32_t session_id, int32_t* page_no) {
  const Entries entries = Read(session_id);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->second < max_records_) {
      *page_no = it->first;
      return true;
    }
  }
  return false;
}

void RecordPageDirectoryDouble::AddRecord(int32_t session_id, int32_t page_no, int32_t add_count) {
  Entries entries = Read(session_id);
  // Raised after Read and before Write, so the stored list stays as it was; the flag stays set
  // until a test clears it.
  if (fail_changes) throw EngineException(kInjectedCode, "Injected directory failure");
  auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(page_no, INT32_MIN));
  // A page with no entry is inserted at its sorted place with add_count rows. An existing page
  // grows only while its total stays at or below max_records_: with a maximum of 10 and 8 rows,
  // adding 2 gives 10, but adding 3 raises the page-full error.
  if (it == entries.end() || it->first != page_no) {
    entries.insert(it, {page_no, add_count});
  } else if (it->second + add_count <= max_records_) {
    it->second += add_count;
  } else {
    throw EngineException(kPageFullCode, "Cannot add data item to page. Page is full");
  }
  Write(session_id, entries);
}

void RecordPageDirectoryDouble::DeleteRecord(int32_t session_id, int32_t page_no,
                                             int32_t new_item_count) {
  Entries entries = Read(session_id);
  if (fail_changes) throw EngineException(kInjectedCode, "Injected directory failure");
  // Find raises the invalid page number error when the page has no entry, before anything is
  // written.
  const size_t i = Find(entries, page_no);
  // A new count of 0 drops the entry altogether, so navigation no longer visits the page;
  // RemovePage relies on this.
  if (new_item_count == 0) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    entries[i].second = new_item_count;
  }
  Write(session_id, entries);
}

// Goes through DeleteRecord, so fail_changes and the missing-entry error apply here too.
void RecordPageDirectoryDouble::RemovePage(int32_t session_id, int32_t page_no) {
  DeleteRecord(session_id, page_no, 0);
}

bool RecordPageDirectoryDouble::GetFirstRecordPage(int32_t session_id, int32_t* page_no) {
  const Entries entries = Read(session_id);
  if (entries.empty()) return false;
  *page_no = entries.front().first;
  return true;
}

bool RecordPageDirectoryDouble::GetLastRecordPage(int32_t session_id, int32_t* page_no) {
  const Entries entries = Read(session_id);
  if (entries.empty()) return false;
  *page_no = entries.back().first;
  return true;
}

bool RecordPageDirectoryDouble::GetNextRecordPage(int32_t session_id, int32_t current_page_no,
                                                  int32_t* page_no) {
  const Entries entries = Read(session_id);
  const size_t i = Find(entries, current_page_no);
  // Find has already raised if current_page_no has no entry; the last entry has no next page.
  if (i + 1 >= entries.size()) return false;
  *page_no = entries[i + 1].first;
  return true;
}

bool RecordPageDirectoryDouble::GetPriorRecordPage(int32_t session_id, int32_t current_page_no,
                                                   int32_t* page_no) {
  const Entries entries = Read(session_id);
  const size_t i = Find(entries, current_page_no);
  if (i == 0) return false;
  *page_no = entries[i - 1].first;
  return true;
}

// Unlike GetNextRecordPage, page_no need not be listed: the first listed page above it is
// returned.
bool RecordPageDirectoryDouble::GetFirstRecordPageAfter(int32_t session_id, int32_t page_no,
                                                        int32_t* found_page_no) {
  for (const auto& entry : Read(session_id)) {
    if (entry.first > page_no) {
      *found_page_no = entry.first;
      return true;
    }
  }
  return false;
}

// page_no need not be listed; the last listed page below it is returned.
bool RecordPageDirectoryDouble::GetLastRecordPageBefore(int32_t session_id, int32_t page_no,
                                                        int32_t* found_page_no) {
  const Entries entries = Read(session_id);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first < page_no) {
      *found_page_no = it->first;
      return true;
    }
  }
  return false;
}

// Record numbers are zero-based and counted across pages in page order. With entries (5,3),(9,2),
// rec_no 4 passes page 5 (before becomes 3) and lands on page 9 as its record 1. A rec_no of 5 or
// a negative one raises.
void RecordPageDirectoryDouble::GetRecordByRecNo(int32_t session_id, int64_t rec_no,
                                                 int32_t* page_no, int32_t* rec_no_on_page) {
  int64_t before = 0;
  for (const auto& [page, rows] : Read(session_id)) {
    if (rec_no >= 0 && rec_no < before + rows) {
      *page_no = page;
      *rec_no_on_page = static_cast<int32_t>(rec_no - before);
      return;
    }
    before += rows;
  }
  throw EngineException(kRecNoTooLargeCode, "Cannot set RecNo greater than RecordCount");
}

// Sums the rows on every page listed before it: with (5,3),(9,2), page 9 starts at record number
// 3.
int64_t RecordPageDirectoryDouble::GetFirstRecNoOfPage(int32_t session_id, int32_t page_no) {
  const Entries entries = Read(session_id);
  const size_t i = Find(entries, page_no);
  int64_t before = 0;
  for (size_t k = 0; k < i; ++k) before += entries[k].second;
  return before;
}

// Compares the sum of all row counts with the stored count. For example, entries totalling 5
// against a stored 4 raise the validate error, which carries both numbers.
void RecordPageDirectoryDouble::Validate(int32_t session_id, int64_t stored_record_count) {
  int64_t total = 0;
  for (const auto& entry : Read(session_id)) total += entry.second;
  if (total != stored_record_count) {
    throw EngineException(kValidateCode,
                          "Invalid table RecordPageIndex or MostUpdated. "
                          "RecordPageIndex.RecordCount=%d, MostUpdated.RecordCount=%d",
                          {total, stored_record_count});
  }
}

}  // namespace engine::testing

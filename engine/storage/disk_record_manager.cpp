/*
 * Stores a disk table's rows in fixed-slot record pages and keeps the record page directory, the
 * row count and TableState in step with them. A row change goes to the page first, then to the
 * directory, then to the counters. When the directory step throws, a FailureGuard restores the
 * slot, so the counters move only after both steps succeed. Navigation finds pages through the
 * directory and reads the found row into the one scratch stored-record buffer, which
 * GetRecordBuffer then converts into the caller's in-memory record. Init must run before any row
 * call, because CheckInitialised rejects a zero slot count.
 */
#include "engine/storage/disk_record_manager.h"

#include <cstring>
#include <exception>

#include "engine/metadata/meta_stream.h"
#include "engine/pager/db_header.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"
#include "engine/types/stream.h"

namespace engine {
namespace {

constexpr size_t kMostUpdatedPartSize = 8;  // TableState, row count

// Marked noreturn so that callers can use it as the whole body of an if, with nothing after it.
[[noreturn]] void InvalidHeaderData() {
  throw EngineException(kErrInvalidTableHeaderData, "Invalid table header data");
}

}  // namespace

DiskRecordManager::DiskRecordManager(DiskPageManager* page_manager, int32_t table_id,
                                     InternalDBTransactedAccessFile* most_updated_file,
                                     BaseFieldManager* field_manager,
                                     std::unique_ptr<RecordPageDirectory> record_page_index)
    : page_manager_(page_manager),
      table_id_(table_id),
      most_updated_file_(most_updated_file),
      field_manager_(field_manager),
      record_page_index_(std::move(record_page_index)) {}

void DiskRecordManager::Init(int32_t record_buffer_size, int32_t disk_record_buffer_size) {
  // MaxRecordsOnPage gives 0 when not even one stored record of this size fits in a page's data
  // area; that 0 is the case rejected below.
  const int32_t n =
      engine::MaxRecordsOnPage(page_manager_->PageDataSize(), disk_record_buffer_size);
  if (n == 0) {
    throw EngineException(kErrRecordTooLarge,
                          "Cannot create table. Record is too large to fit in current database "
                          "page. Please increase page size of database file or decrease record "
                          "size");
  }
  // The directory gets the same slot count that the bit numbers and page walks below use.
  record_page_index_->SetMaxRecordsOnPage(n);
  record_buffer_size_ = record_buffer_size;
  disk_record_buffer_size_ = disk_record_buffer_size;
  disk_buffer_.assign(static_cast<size_t>(disk_record_buffer_size), 0);
  undo_buffer_.assign(static_cast<size_t>(disk_record_buffer_size), 0);
  // Stored after both buffers have their size, so on a first call CheckInitialised cannot pass
  // while the buffers are still empty.
  max_records_on_page_ = n;
  record_count_ = 0;
  table_state_ = 0;
}

void DiskRecordManager::CheckInitialised() const {
  if (max_records_on_page_ == 0) {
    throw EngineException(kErrRecordManagerNotInitialised, "Record manager is not initialised");
  }
}

// ---- persisted state ----

void DiskRecordManager::LoadMostUpdated(const uint8_t* buffer, size_t size, size_t* offset) {
  // The offset is tested first so that size - *offset cannot wrap around; an offset of 10 in a
  // 6-byte buffer fails at once.
  if (*offset > size || size - *offset < kMostUpdatedPartSize) InvalidHeaderData();
  table_state_ = LoadLE<int32_t>(buffer + *offset);
  record_count_ = static_cast<int64_t>(LoadLE<uint32_t>(buffer + *offset + 4));
  *offset += kMostUpdatedPartSize;
}

void DiskRecordManager::SaveMostUpdated(std::vector<uint8_t>* buffer) const {
  const size_t pos = buffer->size();
  buffer->resize(pos + kMostUpdatedPartSize);
  StoreLE<int32_t>(buffer->data() + pos, table_state_);
  StoreLE<uint32_t>(buffer->data() + pos + 4, static_cast<uint32_t>(record_count_));
}

void DiskRecordManager::ReadMostUpdatedFile(int32_t session_id) {
  const std::vector<uint8_t> content = most_updated_file_->ReadFile(session_id);
  // Both parts are checked before either is taken, so a short file changes nothing.
  if (content.size() < 4) InvalidHeaderData();
  const int32_t count = LoadLE<int32_t>(content.data());
  // The size test reads the first four bytes as a count of eight-byte entries ahead of this
  // manager's 8 bytes: a count of 3 needs at least 4 + 24 + 8 = 36 bytes. The count is widened to
  // 64 bits first, so 8 * count cannot overflow.
  if (count < 0 || content.size() < 4 + 8 * static_cast<uint64_t>(count) + kMostUpdatedPartSize) {
    InvalidHeaderData();
  }
  size_t offset = 0;
  // The field manager takes its part and moves offset past it, so this manager's part is read from
  // where the field manager's part ends.
  field_manager_->LoadMostUpdated(content.data(), content.size(), &offset);
  LoadMostUpdated(content.data(), content.size(), &offset);
}

// The write order here (field manager first, then this manager) must match the read order in
// ReadMostUpdatedFile.
void DiskRecordManager::WriteMostUpdatedFile(int32_t session_id) {
  std::vector<uint8_t> content;
  field_manager_->SaveMostUpdated(&content);
  SaveMostUpdated(&content);
  most_updated_file_->WriteFile(session_id, content);
}

void DiskRecordManager::LoadMetadata(Stream& stream) {
  // The metadata holds only the directory's root page number, and it reopens the existing
  // directory.
  record_page_index_->OpenIndex(meta_stream::ReadInt32(stream, kErrRecordPageIndexRootLoad));
}

void DiskRecordManager::SaveMetadata(Stream& stream) const {
  meta_stream::WriteInt32(stream, record_page_index_->RootPageNo(), kErrRecordPageIndexRootSave);
}

// ---- the directory ----

void DiskRecordManager::CreateRecordPageIndex(int32_t session_id) {
  record_page_index_->CreateIndex(session_id);
}

void DiskRecordManager::Delete(int32_t session_id) {
  // Empty runs first because it walks the directory to find the record pages it frees; after
  // DropIndex there would be nothing left to walk.
  Empty(session_id);
  record_page_index_->DropIndex(session_id);
}

void DiskRecordManager::ValidateRecordPageIndex(int32_t session_id) {
  record_page_index_->Validate(session_id, record_count_);
}

void DiskRecordManager::RebuildRecordPageIndex(int32_t session_id) {
  CheckInitialised();
  record_page_index_->CreateIndex(session_id);
  DatabaseFreeSpaceManager* maps = page_manager_->FreeSpaceManager();
  const int32_t page_count = page_manager_->GetPageCount();
  int64_t total = 0;
  // Page numbers start at 1, and system pages are passed over before any read is tried.
  for (int32_t page_no = 1; page_no < page_count; ++page_no) {
    if (maps->IsSystemPage(page_no)) continue;
    int32_t rows = 0;
    // A page that cannot be read or is not a record page of this table is passed over: the scan
    // is the way back from a damaged file. It counts only pages of type ptTableRecord, whatever
    // the header-error suppression says, so that no other page's bytes are taken for rows.
    try {
      // This lookup sits inside the try, so a failing free-space map lookup passes over the page
      // just like a page that cannot be read.
      if (!maps->GetPageUsageFromPFS(page_no)) continue;
      PinnedPage page = page_manager_->GetPage(session_id, page_no, true, kAnyPageType);
      if (page->ObjectID() != table_id_ || page->PageTypeCode() != ptTableRecord ||
          !IsPageValid(page.get())) {
        continue;
      }
      rows = SmallRecordPage(page.get(), max_records_on_page_, disk_record_buffer_size_)
                 .GetRecordCount();
    } catch (const EngineException&) {
      continue;
    }
    // An empty page would stand in the directory as a page with rows it does not have.
    if (rows == 0) continue;
    // A failure of the directory itself is not passed over: the rows of the page would be lost.
    record_page_index_->AddRecord(session_id, page_no, rows);
    total += rows;
  }
  // The count comes from the scan alone; any row count that was loaded earlier is replaced.
  record_count_ = total;
}

// ---- record numbers ----

void DiskRecordManager::SetRecNo(int32_t session_id, PageItemID* record_id, int64_t rec_no) {
  CheckInitialised();
  int32_t page_no = -1, rank = 0;
  // The directory counts ranks from 0, so record number 13 asks for rank 12.
  record_page_index_->GetRecordByRecNo(session_id, rec_no - 1, &page_no, &rank);
  PinnedPage page = FetchRecordPage(session_id, page_no);
  PageItemID found;
  // An untrusted page and a rank with no row on the page both give the same "Record not found".
  if (!IsPageValid(page.get()) ||
      !SmallRecordPage(page.get(), max_records_on_page_, disk_record_buffer_size_)
           .GetRecordID(rank, &found)) {
    throw EngineException(kErrRecNoRecordNotFound, "Record not found");
  }
  *record_id = found;
}

int64_t DiskRecordManager::GetRecNo(int32_t session_id, const PageItemID& record_id) {
  CheckInitialised();
  int32_t rank = 0;
  {
    // The block lets the page's pin go before the directory lookup below.
    PinnedPage page = FetchRecordPage(session_id, record_id.page_no);
    rank = SmallRecordPage(page.get(), max_records_on_page_, disk_record_buffer_size_)
               .GetRecNoOnPage(record_id.page_item_no);
  }
  // Worked example: if the directory says the page's first record number is 10 and the slot is
  // third on the page (rank 2), the result is 10 + 2 + 1 = 13, the inverse of SetRecNo.
  return record_page_index_->GetFirstRecNoOfPage(session_id, record_id.page_no) + rank + 1;
}

// ---- row operations ----

bool DiskRecordManager::IsPageValid(const Page* page) const {
  if (page_manager_->FreeSpaceManager()->SuppressDBHeaderErrors()) return true;
  if (page_manager_->GetDBHeader().version < kMinCurrentVersion) return true;
  // Only with a current-format header and error checks on does a page have to pass all three
  // tests: State, type and owner.
  return page->State() <= kPageStateWrapLimit && page->PageTypeCode() == ptTableRecord &&
         page->ObjectID() == table_id_;
}

PinnedPage DiskRecordManager::FetchRecordPage(int32_t session_id, int32_t page_no) {
  // Any type: the validity check decides what a page holds for this table.
  return page_manager_->GetPage(session_id, page_no, true, kAnyPageType);
}

void DiskRecordManager::Empty(int32_t session_id) {
  CheckInitialised();
  // All page numbers are gathered before any page is removed, so the directory walk finishes
  // before the pages change. EmptyIndex then clears the directory's entries.
  std::vector<int32_t> pages;
  int32_t page_no = -1;
  for (bool more = record_page_index_->GetFirstRecordPage(session_id, &page_no); more;
       more = record_page_index_->GetNextRecordPage(session_id, page_no, &page_no)) {
    pages.push_back(page_no);
  }
  for (int32_t p : pages) page_manager_->RemovePage(session_id, p);
  record_page_index_->EmptyIndex(session_id);
  record_count_ = 0;
  table_state_ = 0;
}

bool DiskRecordManager::AddRecord(int32_t session_id, const uint8_t* record_buffer,
                                  PageItemID* record_id) {
  try {
    CheckInitialised();
    PinnedPage page;
    int32_t page_no = -1;
    // The directory may offer a page that has a free slot; otherwise a new record page is taken
    // and stamped with this table's id.
    if (record_page_index_->FindPageForNewRecord(session_id, &page_no)) {
      page = page_manager_->GetPage(session_id, page_no, true, ptTableRecord);
      // A directory that offers another table's page must not have a row written into it.
      if (!IsPageValid(page.get())) return false;
    } else {
      page = page_manager_->AddPage(session_id, ptTableRecord);
      page->SetObjectID(table_id_);
      page_no = page->PageNo();
    }
    field_manager_->MemRecordBufferToDiskRecordBuffer(record_buffer, disk_buffer_.data());
    SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
    // The bytes of the slot that AddRecord will fill are saved first, so the guard below can
    // restore them.
    const int32_t slot = record_page.FindFreeSlot();
    if (slot >= 0)
      std::memcpy(undo_buffer_.data(), record_page.SlotData(slot), undo_buffer_.size());
    PageItemID new_id;
    // new_id is given to the caller only after the directory step succeeds.
    record_page.AddRecord(disk_buffer_.data(), &new_id);
    {
      // The page keeps its pin until the directory knows of the row, so that a failure can put
      // the slot back as it was.
      FailureGuard undo([&] {
        std::memcpy(record_page.SlotData(slot), undo_buffer_.data(), undo_buffer_.size());
        record_page.SetSlotUsed(slot, false);
      });
      // The directory is told of one more row on this page; if this throws, the guard restores the
      // slot bytes and marks the slot free.
      record_page_index_->AddRecord(session_id, page_no, 1);
    }
    record_count_ += 1;
    // The counters change only here, after the page and the directory agree.
    table_state_ = NextTableState(table_state_);
    *record_id = new_id;
    return true;
  } catch (const std::exception&) {
    // The caller reports the failed insert and cancels the session's pages; the counters were
    // not touched.
    return false;
  }
}

bool DiskRecordManager::UpdateRecord(int32_t session_id, const uint8_t* record_buffer,
                                     const PageItemID& record_id) {
  CheckInitialised();
  PinnedPage page = page_manager_->GetPage(session_id, record_id.page_no, true, ptTableRecord);
  if (!IsPageValid(page.get())) return false;
  SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
  // An unused slot means the row is gone, so false is returned and no bytes are written.
  if (!record_page.IsSlotUsed(record_id.page_item_no)) return false;
  field_manager_->MemRecordBufferToDiskRecordBuffer(record_buffer, disk_buffer_.data());
  // The row count on the page does not change, so the directory is not called; unlike AddRecord,
  // exceptions here pass on to the caller.
  record_page.UpdateRecord(record_id.page_item_no, disk_buffer_.data());
  table_state_ = NextTableState(table_state_);
  return true;
}

bool DiskRecordManager::DeleteRecord(int32_t session_id, const PageItemID& record_id) {
  CheckInitialised();
  PinnedPage page = page_manager_->GetPage(session_id, record_id.page_no, true, ptTableRecord);
  if (!IsPageValid(page.get())) return false;
  SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
  const int32_t slot = record_id.page_item_no;
  // False when the slot held no row; in that case nothing has changed yet.
  if (!record_page.DeleteRecord(slot)) return false;
  {
    // If a directory or page-manager step below throws, the slot is marked used again and the row
    // comes back.
    FailureGuard undo([&] { record_page.SetSlotUsed(slot, true); });
    const int32_t remaining = record_page.GetRecordCount();
    // A page whose last row goes is dropped from the directory and then freed, so no page without
    // rows stays listed. Otherwise the directory gets the page's new count.
    if (remaining == 0) {
      record_page_index_->RemovePage(session_id, record_id.page_no);
      page_manager_->RemovePage(session_id, record_id.page_no);
    } else {
      record_page_index_->DeleteRecord(session_id, record_id.page_no, remaining);
    }
  }
  record_count_ -= 1;
  table_state_ = NextTableState(table_state_);
  return true;
}

int DiskRecordManager::CompareRecordID(const PageItemID& id1, const PageItemID& id2) const {
  // Rows are ordered by page, then by slot, the same order as their bit numbers: (2,40) comes
  // before (3,0).
  if (id1.page_no != id2.page_no) return id1.page_no < id2.page_no ? -1 : 1;
  if (id1.page_item_no != id2.page_item_no) return id1.page_item_no < id2.page_item_no ? -1 : 1;
  return 0;
}

int64_t DiskRecordManager::GetApproximateRecNo(int32_t, const PageItemID&) {
  return record_count_ / 2;
}

// ---- reading ----

void DiskRecordManager::ReadSlot(const SmallRecordPage& page, int32_t slot) {
  // Fills the scratch buffer that GetRecordBuffer converts afterwards; a slot without a row
  // raises.
  if (!page.GetRecordBuffer(slot, disk_buffer_.data())) {
    throw EngineException(kErrRecordNotFound, "Record not found");
  }
}

bool DiskRecordManager::FirstRowFrom(int32_t session_id, int32_t page_no, PageItemID* found) {
  // The first pass uses page_no as given; each continue or return step then asks the directory for
  // the following page, until it reports none.
  for (bool more = true; more;
       more = record_page_index_->GetNextRecordPage(session_id, page_no, &page_no)) {
    PinnedPage page = FetchRecordPage(session_id, page_no);
    if (!IsPageValid(page.get())) continue;
    SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
    // The directory lists only pages that hold rows, so a trusted page with no first row is
    // raised, not passed over.
    if (!record_page.GetFirstRecordID(found)) {
      throw EngineException(kErrFirstRecordNotFound,
                            "Record not found. PageNo=%d, PageRecordCount=%d",
                            {page_no, record_page.GetRecordCount()});
    }
    ReadSlot(record_page, found->page_item_no);
    return true;
  }
  return false;
}

bool DiskRecordManager::LastRowFrom(int32_t session_id, int32_t page_no, PageItemID* found) {
  // The mirror of FirstRowFrom, stepping to the prior directory page each time.
  for (bool more = true; more;
       more = record_page_index_->GetPriorRecordPage(session_id, page_no, &page_no)) {
    PinnedPage page = FetchRecordPage(session_id, page_no);
    if (!IsPageValid(page.get())) continue;
    SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
    if (!record_page.GetLastRecordID(found)) {
      throw EngineException(kErrLastRecordNotFound, "Record not found");
    }
    ReadSlot(record_page, found->page_item_no);
    return true;
  }
  return false;
}

bool DiskRecordManager::FirstRow(int32_t session_id, PageItemID* found) {
  int32_t page_no = -1;
  if (!record_page_index_->GetFirstRecordPage(session_id, &page_no)) return false;
  return FirstRowFrom(session_id, page_no, found);
}

bool DiskRecordManager::LastRow(int32_t session_id, PageItemID* found) {
  int32_t page_no = -1;
  if (!record_page_index_->GetLastRecordPage(session_id, &page_no)) return false;
  return LastRowFrom(session_id, page_no, found);
}

bool DiskRecordManager::NextRow(int32_t session_id, const PageItemID& current, PageItemID* found) {
  {
    // The block lets the current page's pin go before the directory walk below.
    PinnedPage page = FetchRecordPage(session_id, current.page_no);
    if (IsPageValid(page.get())) {
      SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
      if (record_page.GetNextRecordID(current.page_item_no, found)) {
        ReadSlot(record_page, found->page_item_no);
        return true;
      }
    }
  }
  // The current row's page may have lost its last row (and its directory entry) since the row
  // was read: the walk goes on at the next page the directory lists.
  int32_t page_no = -1;
  // The directory is asked for the first page after the current page number, so this works even
  // when the current page is no longer listed.
  if (!record_page_index_->GetFirstRecordPageAfter(session_id, current.page_no, &page_no)) {
    return false;
  }
  return FirstRowFrom(session_id, page_no, found);
}

bool DiskRecordManager::PriorRow(int32_t session_id, const PageItemID& current, PageItemID* found) {
  {
    PinnedPage page = FetchRecordPage(session_id, current.page_no);
    // A current page that is no longer this table's: the prior row is the table's last one.
    if (!IsPageValid(page.get())) {
      // The pin is let go before LastRow fetches pages.
      page.Reset();
      return LastRow(session_id, found);
    }
    SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
    if (record_page.GetPriorRecordID(current.page_item_no, found)) {
      ReadSlot(record_page, found->page_item_no);
      return true;
    }
  }
  int32_t page_no = -1;
  // Same as NextRow, in reverse: the last listed page before the current page number.
  if (!record_page_index_->GetLastRecordPageBefore(session_id, current.page_no, &page_no)) {
    return false;
  }
  return LastRowFrom(session_id, page_no, found);
}

bool DiskRecordManager::CurrentRow(int32_t session_id, const PageItemID& current) {
  PinnedPage page = FetchRecordPage(session_id, current.page_no);
  if (!IsPageValid(page.get())) return false;
  SmallRecordPage record_page(page.get(), max_records_on_page_, disk_record_buffer_size_);
  if (!record_page.IsSlotUsed(current.page_item_no)) return false;
  ReadSlot(record_page, current.page_item_no);
  return true;
}

void DiskRecordManager::GetRecordBuffer(int32_t session_id, NavigationInfo* info) {
  CheckInitialised();
  // An empty table gives EOF for every mode and position, before any page is read.
  if (record_count_ == 0) {
    info->get_record_result = grrEOF;
    return;
  }
  PageItemID found = info->record_id;
  GetRecordResult result = grrError;
  const GetRecordMode mode = info->get_record_mode;
  // Before-first position: Next gives the first row, Prior gives BOF, and any other mode is an
  // error. After-last is the mirror: Prior gives the last row and Next gives EOF.
  if (info->first_position) {
    if (mode == grmNext) {
      result = FirstRow(session_id, &found) ? grrOK : grrEOF;
    } else {
      result = mode == grmPrior ? grrBOF : grrError;
    }
  } else if (info->last_position) {
    if (mode == grmPrior) {
      result = LastRow(session_id, &found) ? grrOK : grrBOF;
    } else {
      result = mode == grmNext ? grrEOF : grrError;
    }
  } else if (mode == grmNext) {
    result = NextRow(session_id, info->record_id, &found) ? grrOK : grrEOF;
  } else if (mode == grmPrior) {
    result = PriorRow(session_id, info->record_id, &found) ? grrOK : grrBOF;
  } else {
    // Any mode other than Next or Prior rereads the current row, which fails when its slot is now
    // empty or its page is untrusted.
    result = CurrentRow(session_id, info->record_id) ? grrOK : grrError;
  }
  // Only on grrOK do the identifier and the position flags change; on EOF, BOF or an error the
  // caller's position stays as it was.
  if (result == grrOK) {
    if (info->record_buffer != nullptr) {
      field_manager_->DiskRecordBufferToMemRecordBuffer(disk_buffer_.data(), info->record_buffer);
    }
    info->record_id = found;
    info->first_position = false;
    info->last_position = false;
  }
  info->get_record_result = result;
}

// ---- record bits ----

int64_t DiskRecordManager::RecordIDToBitNo(const PageItemID& record_id) const {
  // Worked example: with 50 slots per page, page 3 slot 7 becomes bit 157, and
  // BitNoToRecordID(157) gives back page 3 slot 7.
  return static_cast<int64_t>(record_id.page_no) * max_records_on_page_ + record_id.page_item_no;
}

PageItemID DiskRecordManager::BitNoToRecordID(int64_t bit_no) const {
  return PageItemID{static_cast<int32_t>(bit_no / max_records_on_page_),
                    static_cast<uint16_t>(bit_no % max_records_on_page_)};
}

int64_t DiskRecordManager::GetRecordBitCount(int32_t session_id) {
  CheckInitialised();
  int32_t last_page = -1;
  if (!record_page_index_->GetLastRecordPage(session_id, &last_page)) return 0;
  // With 50 slots per page and 9 as the last record page, the result is 500 bits, enough for bit
  // 499 (page 9, slot 49).
  return (static_cast<int64_t>(last_page) + 1) * max_records_on_page_;
}

}  // namespace engine

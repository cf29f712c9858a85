// The session allocations file: where each connection slot records the pages its sessions have
// allocated and not yet committed, so that whoever finds the slot's process dead can give them
// back to the free-space maps.
//
// In a file shared by several processes an allocation reaches the free-space maps at once (other
// processes must not take the same page), long before the transaction that asked for it
// commits. A process that dies in between would leave those pages marked used with nothing
// referring to them. Two things record them instead:
//   - the owner mark, 8 bytes in the Reserved field of the allocated page's own header on disk
//     (offset 32): Int32 slot, UInt32 incarnation (never 0). Written before the page's PFS bit
//     is set; a commit writes the page with the field zeroed again (committed pages never carry
//     a mark). Written early (a large transaction's spilled pages), a page keeps its mark.
//   - the slot's record in this file, 12 bytes per connection slot (stored in files: do not
//     change): UInt32 incarnation (0 = no record), Int32 lowest and Int32 highest page number
//     the incarnation marked. The record is widened before a mark outside it is written.
// A page is an uncommitted allocation of slot s exactly when its PFS bit is set and its header
// carries (s, incarnation of s's record) with the page inside the record's range. Because the
// mark lives in the page itself, a page freed and allocated again by someone else carries the
// new owner's mark: a record never makes anyone free a page it does not own.
//
// The file is a direct internal file of page type ActiveSessionList (the sessions file's
// bookkeeping), listed in the system directory as dbftSessionAllocations. A database file
// without it (made before it existed) opens and works as before, without this guarantee.
// The rules for marking, committing and recovering are numbered in journal.h (rules A1-A6).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pager/internal_file.h"

namespace engine {

// Bytes per slot record (stored in files: do not change).
inline constexpr int32_t kSessionAllocationRecordSize = 12;
// The owner mark's place in the page header (the Reserved field) and its size.
inline constexpr int32_t kOwnerMarkOffset = 32;
inline constexpr int32_t kOwnerMarkSize = 8;

struct SessionAllocationRecord {
  uint32_t incarnation = 0;  // 0: no record
  int32_t first_page = -1;
  int32_t last_page = -1;

  bool Empty() const { return incarnation == 0; }
  bool Covers(int64_t page_no) const {
    return !Empty() && page_no >= first_page && page_no <= last_page;
  }
};

// The 8 bytes of an owner mark.
struct OwnerMark {
  int32_t slot = -1;
  uint32_t incarnation = 0;

  void Write(uint8_t* out) const;
  static OwnerMark Read(const uint8_t* in);
  bool Matches(int32_t record_slot, const SessionAllocationRecord& record) const {
    return incarnation != 0 && slot == record_slot && incarnation == record.incarnation;
  }
};

class SessionAllocationsFile {
 public:
  SessionAllocationsFile(PageManager* page_manager, DirectPageAccess* direct_access)
      : file_(page_manager, ptActiveSessionList, direct_access) {}

  // Creates the file with one empty record per slot in the session; returns its start page.
  int32_t CreateFile(int32_t session_id, int32_t slot_count);
  void OpenFile(int32_t start_page_no);
  void CloseFile() { file_.CloseFile(); }
  bool IsOpened() const { return file_.IsOpened(); }
  int32_t SlotCount() const { return file_.FileSize() / kSessionAllocationRecordSize; }
  int32_t StartPageNo() const { return file_.StartPageNo(); }

  // Straight from and to the file (the caller holds the database-header lock).
  SessionAllocationRecord ReadRecord(int32_t slot);
  std::vector<SessionAllocationRecord> ReadAll();
  void WriteRecord(int32_t slot, const SessionAllocationRecord& record);

  InternalDBDirectAccessFile& File() { return file_; }

 private:
  InternalDBDirectAccessFile file_;
};

}  // namespace engine

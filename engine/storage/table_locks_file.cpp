/*
 * Turns lock operations on one table's lock file into byte offsets and single attempts on the
 * internal file: row L of table bytes starts at L x N, the record bytes use row ltU, and the
 * record identifiers start at 6 x N. Each public call first checks the session number against
 * session_count_, computes the offset, and then locks, unlocks, tests a region, or reads and
 * writes the identifier slot. session_count_ is set by CreateFile and OpenFile and cleared by
 * CloseFile, so while the file is closed CheckSession refuses every session.
 */
#include "engine/storage/table_locks_file.h"

#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

// Any value outside the listed enumerators yields "?".
const char* LockTypeName(LockType type) {
  switch (type) {
    case ltIS:
      return "ltIS";
    case ltS:
      return "ltS";
    case ltSIRW:
      return "ltSIRW";
    case ltXIRW:
      return "ltXIRW";
    case ltRW:
      return "ltRW";
    case ltU:
      return "ltU";
    case ltX:
      return "ltX";
  }
  return "?";
}

int32_t TableLocksFile::CreateFile(int32_t session_id, int32_t max_session_count) {
  // With N = 10 the file is 120 bytes: table bytes 0..49, record bytes 50..59, identifiers
  // 60..119.
  const int32_t start =
      file_.CreateFile(session_id, kTableLocksBytesPerSession * max_session_count);
  session_count_ = max_session_count;
  return start;
}

void TableLocksFile::OpenFile(int32_t start_page_no) {
  file_.OpenFile(start_page_no);
  // N comes from the size alone. A file made for 10 sessions stays at 10 even if the database now
  // allows more, and CheckSession refuses the higher numbers.
  session_count_ = file_.FileSize() / kTableLocksBytesPerSession;
}

void TableLocksFile::CloseFile() {
  file_.CloseFile();
  // A zero count makes CheckSession refuse every session until the file is opened again.
  session_count_ = 0;
}

void TableLocksFile::DeleteFile(int32_t session_id) {
  if (!file_.IsOpened()) {
    throw EngineException(kErrClosedInternalFile,
                          "Cannot perform this operation (%s) on closed internal file",
                          {"DeleteFile"});
  }
  // The loop walks a local copy of the page list rather than the file's own list.
  const std::vector<int32_t> pages = file_.Pages();
  for (int32_t page_no : pages) file_.page_manager()->RemovePage(session_id, page_no);
  CloseFile();
}

void TableLocksFile::CheckSession(int32_t session_id) const {
  // This check comes before any offset is computed; otherwise a session number of N or more would
  // land in the next row's bytes.
  if (session_id < 0 || session_id >= session_count_) {
    throw EngineException(lock_error::kSessionBeyondLockFile,
                          "Cannot set table lock. Try to repair the database or increase number "
                          "of allowed connections");
  }
}

void TableLocksFile::CheckByteType(LockType type) {
  // A type whose value reaches kTableLockByteTypes has no table byte in this layout and is
  // refused.
  if (static_cast<int>(type) >= kTableLockByteTypes) {
    throw EngineException(lock_error::kInvalidLockType, "Invalid lock type: %d",
                          {static_cast<int>(type)});
  }
}

bool TableLocksFile::LockTable(int32_t session_id, LockType type) {
  CheckSession(session_id);
  CheckByteType(type);
  // For example, type 2 and session 3 with N = 10 give byte 2 x 10 + 3 = 23.
  return file_.LockByte(type * session_count_ + session_id);
}

bool TableLocksFile::UnlockTable(int32_t session_id, LockType type) {
  CheckSession(session_id);
  CheckByteType(type);
  return file_.UnlockByte(type * session_count_ + session_id);
}

bool TableLocksFile::IsRowLockedByOthers(int32_t row, int32_t session_id) {
  // Tests two ranges that skip the caller's own byte. With N = 10, session 3 and row 1, these are
  // bytes 10..12 (length 3) and 14..19 (length 6).
  const int32_t base = row * session_count_;
  return file_.IsRegionLocked(base, session_id) ||
         file_.IsRegionLocked(base + session_id + 1, session_count_ - session_id - 1);
}

bool TableLocksFile::IsTableLockedByAnyOtherSession(int32_t session_id, LockType type) {
  CheckSession(session_id);
  // Returns false without testing, because ltX has no row of bytes in this file.
  if (type == ltX) return false;
  return IsRowLockedByOthers(type, session_id);
}

bool TableLocksFile::IsTableLockAllowed(int32_t session_id, LockType type,
                                        bool allow_xirw_after_sirw) {
  CheckSession(session_id);
  // Only the rows of held types that are incompatible with the request are tested, and the first
  // one found locked by another session refuses the request.
  for (int held = 0; held <= ltU; ++held) {
    if (IsLockAllowedBeside(static_cast<LockType>(held), type, allow_xirw_after_sirw)) continue;
    if (IsRowLockedByOthers(held, session_id)) return false;
  }
  return true;
}

bool TableLocksFile::LockRecord(int32_t session_id, const PageItemID& record_id) {
  CheckSession(session_id);
  uint8_t buffer[kRecordIDSize];
  StoreLE<int32_t>(buffer, record_id.page_no);
  StoreLE<uint16_t>(buffer + 4, record_id.page_item_no);
  // The slot of session s is at 6N + 6s (N = 10, s = 3 gives bytes 78..83). It is written before
  // the byte is locked, so a locked byte never sits over an old identifier.
  file_.Write(6 * session_count_ + kRecordIDSize * session_id, kRecordIDSize, buffer);
  return file_.LockByte(ltU * session_count_ + session_id);
}

bool TableLocksFile::UnlockRecord(int32_t session_id) {
  CheckSession(session_id);
  return file_.UnlockByte(ltU * session_count_ + session_id);
}

PageItemID TableLocksFile::SavedRecordID(int32_t session_id) {
  CheckSession(session_id);
  uint8_t buffer[kRecordIDSize];
  // Nothing checks the record byte here; the result is whatever was last written to the slot.
  file_.Read(6 * session_count_ + kRecordIDSize * session_id, kRecordIDSize, buffer);
  PageItemID id;
  id.page_no = LoadLE<int32_t>(buffer);
  id.page_item_no = LoadLE<uint16_t>(buffer + 4);
  return id;
}

bool TableLocksFile::IsRecordLockedByAnyOtherSession(int32_t session_id,
                                                     const PageItemID& record_id) {
  CheckSession(session_id);
  std::vector<uint8_t> ids(static_cast<size_t>(kRecordIDSize) * session_count_);
  // All N slots are read at once, and the record bytes are tested only for sessions whose slot
  // matches.
  file_.Read(6 * session_count_, static_cast<int32_t>(ids.size()), ids.data());
  for (int32_t s = 0; s < session_count_; ++s) {
    if (s == session_id) continue;
    const uint8_t* p = ids.data() + static_cast<size_t>(kRecordIDSize) * s;
    if (LoadLE<int32_t>(p) != record_id.page_no ||
        LoadLE<uint16_t>(p + 4) != record_id.page_item_no) {
      continue;
    }
    if (file_.IsByteLocked(ltU * session_count_ + s)) return true;
  }
  return false;
}

}  // namespace engine

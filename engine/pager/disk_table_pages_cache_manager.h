// Per-session, per-table bookkeeping that lets a multi-user disk database trust cached pages
// without asking the file.
//
// While a session holds a shared or read-write lock on a table and has loaded the table's state
// from its most-updated file, pages of that table it has already validated under that state are
// current: no other process can commit changes to the table while the lock is held. The lock
// layer reports lock changes (TableIs*Locked/Unlocked), the table layer brackets each table
// operation with BeginWorkWithTable/EndWorkWithTable and reports the loaded state with
// SetIsMostUpdatedLoaded, and the disk page manager asks GetWorkTableState.
//
// Session numbers run from -2 (system session) up; callers hold the owning database's critical
// section.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

struct DTPCTableInfo {
  int32_t table_id = -1;
  int32_t table_s_lock_count = 0;
  int32_t table_rw_lock_count = 0;
  bool is_most_updated_loaded = false;
  int32_t table_state = -1;  // -1: not yet loaded

  void Reset() {
    is_most_updated_loaded = false;
    table_state = -1;
  }
};

struct DTPCSessionInfo {
  std::vector<DTPCTableInfo> table_info;  // one per table identifier, created on demand
  std::vector<int32_t> work_table_ids;    // stack: the last one is the current table

  DTPCTableInfo& GetTableInfo(int32_t table_id);
  const DTPCTableInfo* FindTableInfo(int32_t table_id) const;
};

class DiskTablePagesCacheManager {
 public:
  DiskTablePagesCacheManager() = default;
  DiskTablePagesCacheManager(const DiskTablePagesCacheManager&) = delete;
  DiskTablePagesCacheManager& operator=(const DiskTablePagesCacheManager&) = delete;

  // Lock notifications. A count rising from zero or falling back to zero resets the table's
  // loaded state.
  void TableIsSLocked(int32_t session_id, int32_t table_id);
  void TableIsSUnlocked(int32_t session_id, int32_t table_id);
  void TableIsRWLocked(int32_t session_id, int32_t table_id);
  void TableIsRWUnlocked(int32_t session_id, int32_t table_id);

  // Whether the table's state was loaded since the last reset; *table_state gets the state.
  bool GetIsMostUpdatedLoaded(int32_t session_id, int32_t table_id, int32_t* table_state);
  // Records the loaded table state, only the first time after a reset.
  void SetIsMostUpdatedLoaded(int32_t session_id, int32_t table_id, int32_t table_state);

  void BeginWorkWithTable(int32_t session_id, int32_t table_id);
  // Pops the current table; the identifier must match the top of the stack (a mismatch removes
  // the last occurrence of that identifier instead, so an unbalanced caller cannot leave a
  // foreign table current).
  void EndWorkWithTable(int32_t session_id, int32_t table_id);

  // The state of the session's current table, valid only while the session holds a shared or
  // read-write lock on it and its state was loaded. False otherwise.
  bool GetWorkTableState(int32_t session_id, int32_t* work_table_state);

 private:
  DTPCSessionInfo& GetSessionInfo(int32_t session_id);
  static void ChangeCount(int32_t* count, int delta, DTPCTableInfo* info);

  std::vector<std::unique_ptr<DTPCSessionInfo>> sessions_;  // indexed by SessionSlot()
};

}  // namespace engine

/*
 * Keeps, for each session and table, the counts of shared and read-write locks, whether the
 * table's state was loaded, and a stack of the tables being worked on. Lock notifications change
 * the counts, and each count's move to or from zero clears the loaded state. GetWorkTableState
 * reads only the top of the stack, and only while that table is locked and loaded.
 */
#include "engine/pager/disk_table_pages_cache_manager.h"

#include <algorithm>

#include "engine/pager/page_manager.h"
#include "engine/platform/engine_exception.h"

namespace engine {

// Searches linearly and appends a fresh, unloaded entry when the table is absent; an append may
// move the vector, so references returned earlier must not be held across a later call.
DTPCTableInfo& DTPCSessionInfo::GetTableInfo(int32_t table_id) {
  for (DTPCTableInfo& info : table_info) {
    if (info.table_id == table_id) return info;
  }
  table_info.push_back(DTPCTableInfo{});
  table_info.back().table_id = table_id;
  return table_info.back();
}

// Unlike GetTableInfo, this never creates an entry and returns null for an unknown table.
const DTPCTableInfo* DTPCSessionInfo::FindTableInfo(int32_t table_id) const {
  for (const DTPCTableInfo& info : table_info) {
    if (info.table_id == table_id) return &info;
  }
  return nullptr;
}

// Session records are created on first use and held by pointer, so growing sessions_ leaves
// references to existing records valid.
DTPCSessionInfo& DiskTablePagesCacheManager::GetSessionInfo(int32_t session_id) {
  if (session_id < kSystemSessionID || session_id == kInvalidSessionID) {
    throw EngineException(kErrInvalidSessionID, "Invalid Session ID");
  }
  const size_t index = SessionSlot(session_id);
  if (index >= sessions_.size()) sessions_.resize(index + 1);
  if (!sessions_[index]) sessions_[index] = std::make_unique<DTPCSessionInfo>();
  return *sessions_[index];
}

// The count is clamped at zero. Before 0 with -1 stays 0 and nothing resets; 0 with +1 becomes 1
// and resets. The shared and read-write counts are separate, so taking a shared lock while holding
// a read-write lock also resets.
void DiskTablePagesCacheManager::ChangeCount(int32_t* count, int delta, DTPCTableInfo* info) {
  const int32_t before = *count;
  *count = std::max(0, before + delta);
  // Gaining the first lock or losing the last one: what was loaded before cannot be trusted.
  if ((before == 0) != (*count == 0)) info->Reset();
}

void DiskTablePagesCacheManager::TableIsSLocked(int32_t session_id, int32_t table_id) {
  DTPCTableInfo& info = GetSessionInfo(session_id).GetTableInfo(table_id);
  ChangeCount(&info.table_s_lock_count, +1, &info);
}

void DiskTablePagesCacheManager::TableIsSUnlocked(int32_t session_id, int32_t table_id) {
  DTPCTableInfo& info = GetSessionInfo(session_id).GetTableInfo(table_id);
  ChangeCount(&info.table_s_lock_count, -1, &info);
}

void DiskTablePagesCacheManager::TableIsRWLocked(int32_t session_id, int32_t table_id) {
  DTPCTableInfo& info = GetSessionInfo(session_id).GetTableInfo(table_id);
  ChangeCount(&info.table_rw_lock_count, +1, &info);
}

void DiskTablePagesCacheManager::TableIsRWUnlocked(int32_t session_id, int32_t table_id) {
  DTPCTableInfo& info = GetSessionInfo(session_id).GetTableInfo(table_id);
  ChangeCount(&info.table_rw_lock_count, -1, &info);
}

bool DiskTablePagesCacheManager::GetIsMostUpdatedLoaded(int32_t session_id, int32_t table_id,
                                                        int32_t* table_state) {
  const DTPCTableInfo& info = GetSessionInfo(session_id).GetTableInfo(table_id);
  if (table_state != nullptr) *table_state = info.table_state;
  return info.is_most_updated_loaded;
}

void DiskTablePagesCacheManager::SetIsMostUpdatedLoaded(int32_t session_id, int32_t table_id,
                                                        int32_t table_state) {
  DTPCTableInfo& info = GetSessionInfo(session_id).GetTableInfo(table_id);
  // A later call before a reset keeps the first recorded state.
  if (info.is_most_updated_loaded) return;
  info.is_most_updated_loaded = true;
  info.table_state = table_state;
}

void DiskTablePagesCacheManager::BeginWorkWithTable(int32_t session_id, int32_t table_id) {
  GetSessionInfo(session_id).work_table_ids.push_back(table_id);
}

void DiskTablePagesCacheManager::EndWorkWithTable(int32_t session_id, int32_t table_id) {
  std::vector<int32_t>& stack = GetSessionInfo(session_id).work_table_ids;
  // The search starts from the top of the stack; std::next(it).base() turns the reverse iterator
  // into the element's forward position. An absent identifier leaves the stack unchanged.
  auto it = std::find(stack.rbegin(), stack.rend(), table_id);
  if (it != stack.rend()) stack.erase(std::next(it).base());
}

bool DiskTablePagesCacheManager::GetWorkTableState(int32_t session_id, int32_t* work_table_state) {
  DTPCSessionInfo& session = GetSessionInfo(session_id);
  if (session.work_table_ids.empty()) return false;
  const DTPCTableInfo* info = session.FindTableInfo(session.work_table_ids.back());
  // Either kind of lock is enough; a table with no entry counts as unlocked.
  if (info == nullptr || info->table_s_lock_count + info->table_rw_lock_count <= 0 ||
      !info->is_most_updated_loaded) {
    return false;
  }
  *work_table_state = info->table_state;
  return true;
}

}  // namespace engine

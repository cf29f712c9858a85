/*
 * Provides the session, table-list, object-id and commit operations of the local (memory and
 * temporary) databases over table_data_list_. Each of those operations takes the database lock
 * through DatabaseLockGuard. Every session gets id 0. StartLocalDatabases registers one memory and
 * one temporary database in the process-wide list, tolerating a concurrent start. MemoryDatabase
 * and TemporaryDatabase look them up.
 */
#include "engine/storage/local_database_data.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"
#include "engine/storage/table_data.h"

namespace engine {

LocalDatabaseData::~LocalDatabaseData() {
  // Tables go before the database they use as their critical section.
  table_data_list_.clear();
}

int32_t LocalDatabaseData::ConnectSession(bool /*multi_user*/, bool /*exclusive*/) {
  DatabaseLockGuard lock(this);
  // Every connection gets id 0 and adds one list entry. DisconnectSession removes only the first
  // matching entry, so the other connections' entries remain.
  session_list_.push_back(0);
  return 0;
}

void LocalDatabaseData::DisconnectSession(int32_t session_id) {
  DatabaseLockGuard lock(this);
  auto it = std::find(session_list_.begin(), session_list_.end(), session_id);
  if (it != session_list_.end()) session_list_.erase(it);
}

std::vector<std::string> LocalDatabaseData::GetTablesList() {
  DatabaseLockGuard lock(this);
  std::vector<std::string> names;
  for (auto& [key, table] : table_data_list_) {
    // Inactive tables stay in table_data_list_ but are hidden here and in TableExists.
    if (table->Active()) names.push_back(table->TableName());
  }
  return names;
}

int32_t LocalDatabaseData::GetNewObjectId() {
  DatabaseLockGuard lock(this);
  // The first id handed out is last_object_id_ + 1.
  return ++last_object_id_;
}

void LocalDatabaseData::Commit(int32_t session_id, bool /*do_flush_buffers*/) {
  DatabaseLockGuard lock(this);
  // Commit applies changes to active tables only. Rollback below reaches every table in the list.
  for (auto& [key, table] : table_data_list_) {
    if (table->Active()) table->ApplyChanges(session_id, false);
  }
}

void LocalDatabaseData::Rollback(int32_t session_id) {
  DatabaseLockGuard lock(this);
  for (auto& [key, table] : table_data_list_) table->Rollback(session_id);
}

bool LocalDatabaseData::TableExists(const std::string& table_name) {
  DatabaseLockGuard lock(this);
  TableData* table = FindTableData(table_name);
  return table != nullptr && table->Active();
}

void StartLocalDatabases(Env* env) {
  DatabaseDataList& list = DatabaseDataList::Instance();
  // Two threads starting the engine at once: the second Add finds the name taken.
  if (list.Find(kMemoryDatabaseName) == nullptr) {
    try {
      list.Add(std::make_unique<MemoryDatabaseData>(env));
    } catch (const EngineException&) {
      // The failure is rethrown only when the name is still absent, meaning it was not caused by
      // another thread registering the database first.
      if (list.Find(kMemoryDatabaseName) == nullptr) throw;
    }
  }
  if (list.Find(kTemporaryDatabaseName) == nullptr) {
    try {
      list.Add(std::make_unique<TemporaryDatabaseData>(env));
    } catch (const EngineException&) {
      if (list.Find(kTemporaryDatabaseName) == nullptr) throw;
    }
  }
}

MemoryDatabaseData* MemoryDatabase() {
  // dynamic_cast yields null when the name is missing or registered with another type.
  return dynamic_cast<MemoryDatabaseData*>(DatabaseDataList::Instance().Find(kMemoryDatabaseName));
}

TemporaryDatabaseData* TemporaryDatabase() {
  return dynamic_cast<TemporaryDatabaseData*>(
      DatabaseDataList::Instance().Find(kTemporaryDatabaseName));
}

}  // namespace engine

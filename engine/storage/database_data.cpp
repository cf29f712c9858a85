#include "engine/storage/database_data.h"

#include <algorithm>

#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/database_table_lock_manager.h"
#include "engine/storage/table_data.h"

namespace engine {

// ---- DatabaseData ----

DatabaseData::DatabaseData(std::string database_name) : database_name_(std::move(database_name)) {}

DatabaseData::~DatabaseData() = default;

bool DatabaseData::FreeIfNoSessionsConnected() {
  DatabaseLockGuard lock(this);
  return session_list_.empty();
}

std::string DatabaseData::TableKey(const std::string& table_name) {
  return UpperCaseName(table_name);
}

TableData* DatabaseData::FindTableData(const std::string& table_name) {
  DatabaseLockGuard lock(this);
  const std::string key = TableKey(table_name);
  for (auto& [name, table] : table_data_list_) {
    if (name == key) return table.get();
  }
  return nullptr;
}

TableData* DatabaseData::FindOrCreateTableData(const std::string& table_name) {
  DatabaseLockGuard lock(this);
  if (TableData* found = FindTableData(table_name)) return found;
  table_data_list_.emplace_back(TableKey(table_name), CreateTableData(table_name));
  return table_data_list_.back().second.get();
}

bool DatabaseData::FreeTableData(const std::string& table_name) {
  DatabaseLockGuard lock(this);
  const std::string key = TableKey(table_name);
  for (auto it = table_data_list_.begin(); it != table_data_list_.end(); ++it) {
    if (it->first != key) continue;
    if (!it->second->CursorList().empty()) return false;
    table_data_list_.erase(it);
    return true;
  }
  return true;
}

void DatabaseData::RenameTableData(const std::string& table_name,
                                   const std::string& new_table_name) {
  DatabaseLockGuard lock(this);
  const std::string key = TableKey(table_name);
  const std::string new_key = TableKey(new_table_name);
  // An object of that name without cursors (left from an earlier table) gives way.
  for (auto it = table_data_list_.begin(); it != table_data_list_.end(); ++it) {
    if (it->first == new_key && new_key != key && it->second->CursorList().empty()) {
      table_data_list_.erase(it);
      break;
    }
  }
  for (auto& [name, table] : table_data_list_) {
    if (name == key) {
      name = new_key;
      table->SetTableName(new_table_name);
      return;
    }
  }
}

// ---- DiskDatabase ----

DiskDatabase::DiskDatabase(std::string file_name, Env* env)
    : DatabaseData(file_name),
      env_(env),
      file_(std::make_unique<DiskDatabaseData>(file_name, env)) {}

DiskDatabase::~DiskDatabase() {
  // Tables go first: they hand their lock files back to the lock manager. Then the file side,
  // which calls the manager while open, and the manager last.
  table_data_list_.clear();
  file_.reset();
  lock_manager_.reset();
}

void DiskDatabase::FreeLockManagerIfClosed() {
  if (file_->PageManager() == nullptr) lock_manager_.reset();
}

int32_t DiskDatabase::ConnectSession(bool multi_user, bool exclusive) {
  DatabaseLockGuard lock(this);
  const int32_t session_id = file_->ConnectSession(multi_user, exclusive);
  if (lock_manager_ == nullptr) {
    // The first connection has opened the file: the manager's slot count, currency tracker and
    // sharing come from that open.
    try {
      lock_manager_ = std::make_unique<DatabaseTableLockManager>(
          file_->MaxSessionCount(), file_->PageManager(), file_->env(), file_->Exclusive());
      file_->AttachTableLockHooks(lock_manager_.get());
    } catch (...) {
      try {
        file_->DisconnectSession(session_id);
      } catch (const EngineException&) {
        // The manager's failure is the one reported; the file closes with the object.
      }
      FreeLockManagerIfClosed();
      throw;
    }
  }
  session_list_.push_back(session_id);
  read_only_ = file_->ReadOnly();
  multi_user_ = multi_user && !lock_manager_->Exclusive();
  return session_id;
}

void DiskDatabase::DisconnectSession(int32_t session_id) {
  DatabaseLockGuard lock(this);
  auto it = std::find(session_list_.begin(), session_list_.end(), session_id);
  const bool last = it != session_list_.end() && session_list_.size() == 1;
  if (last) {
    // The file closes with the last session: no table may keep managers over it.
    for (auto& [name, table] : table_data_list_) {
      if (!table->CursorList().empty()) {
        throw EngineException(table_error::kTableNotOpen,
                              "Cannot disconnect: table '%s' is still open", {table->TableName()});
      }
    }
  }
  if (last) {
    // The table objects own the lock files that the session's table locks are released through,
    // and hand them back to the lock manager when they go; the manager goes with the file
    // side's last session. So: release the locks while the files exist, free the tables while
    // the manager exists, then close. (Freed in the other order, a table left holding locks by
    // a failed operation called into the destroyed manager.)
    if (multi_user_ && lock_manager_ != nullptr) lock_manager_->ReleaseSessionLocks(session_id);
    table_data_list_.clear();
  }
  // The file closes with its last session, whether or not the disconnection fails after that,
  // and the session is gone from the object either way (the file side has let it go).
  ScopeGuard forget([&] {
    if (it != session_list_.end()) session_list_.erase(it);
    FreeLockManagerIfClosed();
  });
  file_->DisconnectSession(session_id);
}

void DiskDatabase::Commit(int32_t session_id, bool do_flush_buffers) {
  DatabaseLockGuard lock(this);
  file_->Commit(session_id, do_flush_buffers);
  // The pages are written: each open table applies only its temporary store's changes.
  for (auto& [name, table] : table_data_list_) {
    if (table->Active()) table->ApplyChanges(session_id, /*in_transaction=*/true);
  }
}

void DiskDatabase::Rollback(int32_t session_id) {
  DatabaseLockGuard lock(this);
  file_->Rollback(session_id);
  for (auto& [name, table] : table_data_list_) table->Rollback(session_id);
}

// ---- DatabaseDataList ----

DatabaseDataList& DatabaseDataList::Instance() {
  static DatabaseDataList* list = new DatabaseDataList();  // never freed: used until exit
  return *list;
}

DatabaseData* DatabaseDataList::Add(std::unique_ptr<DatabaseData> database) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : list_) {
    if (d->DatabaseName() == database->DatabaseName() &&
        d->SessionName() == database->SessionName()) {
      throw EngineException(db_error::kInUse, "Error - database file %s is in use.",
                            {database->DatabaseName()});
    }
  }
  list_.push_back(std::move(database));
  return list_.back().get();
}

DatabaseData* DatabaseDataList::Find(const std::string& database_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : list_) {
    if (d->DatabaseName() == database_name) return d.get();
  }
  return nullptr;
}

DatabaseData* DatabaseDataList::Find(const std::string& database_name,
                                     const std::string& session_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : list_) {
    if (d->DatabaseName() == database_name && d->SessionName() == session_name) return d.get();
  }
  return nullptr;
}

bool DatabaseDataList::FreeIfNoSessionsConnected(DatabaseData* database) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->get() != database) continue;
    if (!database->FreeIfNoSessionsConnected()) return false;
    list_.erase(it);
    return true;
  }
  return false;
}

size_t DatabaseDataList::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.size();
}

}  // namespace engine

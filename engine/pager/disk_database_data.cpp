#include "engine/pager/disk_database_data.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"
#include "engine/platform/scope_guard.h"

namespace engine {

namespace {

// Holds the database's tables lock for a scope (counted: an operation of the table layer that
// already holds it may call the table-list operations below).
class TablesLockGuard {
 public:
  explicit TablesLockGuard(DiskDatabaseData* data) : data_(data) { data_->LockTables(); }
  ~TablesLockGuard() {
    try {
      data_->UnlockTables();
    } catch (const EngineException&) {
      // A stuck lock byte is released by the system when the file is closed; the change itself
      // is complete (or already failing) either way.
    }
  }
  TablesLockGuard(const TablesLockGuard&) = delete;
  TablesLockGuard& operator=(const TablesLockGuard&) = delete;

 private:
  DiskDatabaseData* data_;
};

// Cancels a session's uncommitted page changes when the scope is left without Commit().
class UncommittedChangesGuard {
 public:
  UncommittedChangesGuard(PageManager* page_manager, int32_t session_id)
      : page_manager_(page_manager), session_id_(session_id) {}
  ~UncommittedChangesGuard() {
    if (committed_) return;
    try {
      page_manager_->CancelChanges(session_id_);
    } catch (const EngineException&) {
      // Only reached while the operation's own failure propagates.
    }
  }
  UncommittedChangesGuard(const UncommittedChangesGuard&) = delete;
  UncommittedChangesGuard& operator=(const UncommittedChangesGuard&) = delete;
  void Commit() { committed_ = true; }

 private:
  PageManager* page_manager_;
  int32_t session_id_;
  bool committed_ = false;
};

}  // namespace

DiskDatabaseData::DiskDatabaseData(std::string file_name, Env* env)
    : file_name_(std::move(file_name)), env_(env) {}

DiskDatabaseData::~DiskDatabaseData() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (page_manager_ == nullptr) return;
  try {
    for (int32_t session_id : sessions_) page_manager_->CancelChanges(session_id);
  } catch (const EngineException&) {
    // Freeing the object discards what is left; the file stays consistent on disk.
  }
  CloseAll();
}

void DiskDatabaseData::CheckConnected() const {
  if (page_manager_ == nullptr || !page_manager_->GetIsOpened()) {
    throw EngineException(db_error::kNotOpened, "Error - database file is not opened.");
  }
}

void DiskDatabaseData::CreateDatabase() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (page_manager_ != nullptr) {
    throw EngineException(db_error::kInUse, "Error - database file %s is in use.", {file_name_});
  }
  auto page_manager = std::make_unique<DiskPageManager>(env_);
  page_manager->SetSynchronousWrites(synchronous_writes_);
  page_manager->CreateAndOpenDatabase(file_name_, password_, page_count_in_extent_, page_size_);
  PageFile* access = &page_manager->File();
  try {
    SystemDirectory directory(page_manager.get(), access);
    directory.CreateDirectory(kSystemSessionID);
    ActiveSessionsFile sessions(page_manager.get(), access);
    directory.CreateFile(dbftActiveSessionsList,
                         sessions.CreateFile(kSystemSessionID, max_session_count_));
    TableListFile tables(page_manager.get(), access);
    directory.CreateFile(dbftTablesList, tables.CreateFile(kSystemSessionID));
    SessionAllocationsFile allocations(page_manager.get(), access);
    directory.CreateFile(dbftSessionAllocations,
                         allocations.CreateFile(kSystemSessionID, max_session_count_));
    tables.Save(kSystemSessionID);
    directory.SaveDirectory(kSystemSessionID);
    page_manager->ApplyChanges(kSystemSessionID);
  } catch (...) {
    try {
      page_manager->CancelChanges(kSystemSessionID);
    } catch (const EngineException&) {
      // The half-created file is useless either way; the original error is what matters.
    }
    page_manager->CloseDatabase();
    throw;
  }
  page_manager->CloseDatabase();
}

void DiskDatabaseData::OpenFirst(bool exclusive, bool force_read_only) {
  open_multi_user_ = multi_user_;
  read_only_ = requested_read_only_ || force_read_only;
  page_manager_ = std::make_unique<DiskPageManager>(env_);
  page_manager_->SetSynchronousWrites(synchronous_writes_);
  try {
    page_manager_->OpenDatabase(file_name_, password_, &open_multi_user_, exclusive,
                                &repair_needed_, &read_only_);
    page_size_ = page_manager_->PageSize();
    page_count_in_extent_ = page_manager_->GetDBHeader().page_count_in_extent;
    PageFile* access = &page_manager_->File();
    directory_ = std::make_unique<SystemDirectory>(page_manager_.get(), access);
    directory_->LoadDirectory(kSystemSessionID);
    sessions_file_ = std::make_unique<ActiveSessionsFile>(page_manager_.get(), access);
    sessions_file_->SetLockRetry(env_, sessions_lock_retry_);
    sessions_file_->OpenFile(directory_->GetFileFirstPageNo(dbftActiveSessionsList));
    max_session_count_ = sessions_file_->MaxSessionCount();
    table_list_ = std::make_unique<TableListFile>(page_manager_.get(), access);
    table_list_->OpenFile(directory_->GetFileFirstPageNo(dbftTablesList));
    table_list_->Load(kSystemSessionID);
    const int32_t allocations_start = directory_->GetFileFirstPageNo(dbftSessionAllocations);
    if (allocations_start >= 0 && !read_only_) {
      allocations_ = std::make_unique<SessionAllocationsFile>(page_manager_.get(), access);
      allocations_->OpenFile(allocations_start);
      page_manager_->AttachSessionAllocations(allocations_.get(), [this](int32_t slot) {
        return slot < sessions_file_->MaxSessionCount() &&
               sessions_file_->File().IsByteLocked(slot);
      });
    }
  } catch (...) {
    CloseAll();
    throw;
  }
}

bool DiskDatabaseData::Exclusive() const {
  return page_manager_ != nullptr && page_manager_->File().ExclusiveAccess();
}

void DiskDatabaseData::AttachTableLockHooks(TableLockHooks* hooks) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (hooks != nullptr) CheckConnected();
  lock_manager_ = hooks;
}

void DiskDatabaseData::CloseAll() {
  lock_manager_ = nullptr;
  if (page_manager_ != nullptr) page_manager_->DetachSessionAllocations();
  allocations_.reset();
  table_list_.reset();
  sessions_file_.reset();
  directory_.reset();
  if (page_manager_ != nullptr) {
    try {
      page_manager_->CloseDatabase();
    } catch (const EngineException&) {
      // A close error only marks the file closed.
    }
  }
  page_manager_.reset();
  tables_lock_count_ = 0;
  sessions_.clear();
  single_user_connected_ = false;
}

int32_t DiskDatabaseData::ConnectSession(bool session_multi_user, bool exclusive) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (session_multi_user != multi_user_) {
    throw EngineException(kErrMixedUserModes,
                          "Cannot open database in multi-user and signle-user mode at the same "
                          "time");
  }
  const bool first = page_manager_ == nullptr;
  if (first) OpenFirst(exclusive, /*force_read_only=*/false);

  int32_t session_id = 0;
  try {
    if (open_multi_user_) {
      session_id = sessions_file_->MultiUserConnect();
      try {
        TakeSlots({session_id}, session_id);
      } catch (...) {
        try {
          sessions_file_->MultiUserDisconnect(session_id);
        } catch (const EngineException&) {
          // The connection's own failure is the one reported; the slot goes with the handle.
        }
        throw;
      }
    } else if (first && !read_only_) {
      // A single-user process holds every slot; when another process holds one, this process
      // may only read.
      single_user_connected_ = sessions_file_->SingleUserConnect();
      if (!single_user_connected_) {
        CloseAll();
        OpenFirst(exclusive, /*force_read_only=*/true);
        page_manager_->File().SetReadOnlyReason(
            "another process is connected to it, so a single-user open may only read");
      } else {
        std::vector<int32_t> all(static_cast<size_t>(sessions_file_->MaxSessionCount()));
        for (int32_t slot = 0; slot < static_cast<int32_t>(all.size()); ++slot) {
          all[static_cast<size_t>(slot)] = slot;
        }
        TakeSlots(all, 0);
      }
    }
    if (!open_multi_user_) {
      // Single-user sessions of the process each get a number of their own, the lowest one no
      // connected session uses: their page changes are kept apart, so that one session's commit
      // or disconnection never writes or cancels another's. The process holds every slot, so
      // each number is also the slot that records the session's allocations.
      while (std::find(sessions_.begin(), sessions_.end(), session_id) != sessions_.end()) {
        ++session_id;
      }
      if (session_id >= max_session_count_) {
        throw EngineException(kErrMaxConnections,
                              "Cannot connect session. Maximum connections quantity exceeded or "
                              "database is open in single-user mode");
      }
      if (!first && single_user_connected_ && session_id != 0) {
        page_manager_->HoldSlot(session_id);
      }
    }
  } catch (...) {
    if (first) CloseAll();
    throw;
  }
  sessions_.push_back(session_id);
  return session_id;
}

void DiskDatabaseData::DisconnectSession(int32_t session_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = std::find(sessions_.begin(), sessions_.end(), session_id);
  if (it == sessions_.end()) {
    throw EngineException(kErrSessionNotConnected, "Session %d is not connected", {session_id});
  }
  const bool last = sessions_.size() == 1;
  sessions_.erase(it);
  // The file closes with its last session whether or not a step below fails: what a failed step
  // left (a slot's record of allocations) is found by the next writer, as a dead session's.
  ScopeGuard close_last([&] {
    if (last) CloseAll();
  });
  if (open_multi_user_) {
    page_manager_->CancelChanges(session_id);
    // The system session's allocations are recorded under one of the process's slots: they go
    // with it (the system session holds changes between calls only after a failed commit).
    if (allocations_ != nullptr && page_manager_->SystemSessionSlot() == session_id) {
      page_manager_->CancelChanges(kSystemSessionID);
      page_manager_->SetSystemSessionSlot(sessions_.empty() ? -1 : sessions_.front());
    }
    page_manager_->ReleaseSlot(session_id);
    // The session's lock bytes belong to this process's handle, which stays open for the
    // other sessions: left locked they would block every other session, and the next session
    // given this number, for as long as the process runs.
    if (lock_manager_ != nullptr) lock_manager_->ReleaseSessionLocks(session_id);
    sessions_file_->MultiUserDisconnect(session_id);
  } else {
    // Every session's open changes go with it, not only the last one's.
    page_manager_->CancelChanges(session_id);
    if (single_user_connected_ && session_id != 0) page_manager_->ReleaseSlot(session_id);
  }
  if (last) {
    if (single_user_connected_ && allocations_ != nullptr) {
      page_manager_->CancelChanges(kSystemSessionID);
      page_manager_->ReleaseSlot(0);
    }
    if (single_user_connected_) sessions_file_->SingleUserDisconnect();
  }
}

void DiskDatabaseData::TakeSlots(const std::vector<int32_t>& slots, int32_t recording_slot) {
  if (allocations_ == nullptr) return;
  page_manager_->RecoverAbandonedAllocations(slots);
  page_manager_->HoldSlot(recording_slot);
  if (sessions_.empty()) page_manager_->SetSystemSessionSlot(recording_slot);
}

bool DiskDatabaseData::FreeIfNoSessionsConnected() const {
  std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(mutex_));
  return sessions_.empty();
}

int32_t DiskDatabaseData::ConnectedSessionCount() const {
  std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(mutex_));
  return static_cast<int32_t>(sessions_.size());
}

std::vector<std::string> DiskDatabaseData::GetTablesList() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  TablesLockGuard tables(this);
  return table_list_->GetTablesList(kSystemSessionID);
}

void DiskDatabaseData::TruncateDatabase() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  page_manager_->TruncateDatabase();
}

int32_t DiskDatabaseData::GetDBFileConnectionsCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  return sessions_file_->GetDBFileConnectionsCount();
}

int32_t DiskDatabaseData::OtherConnectionsCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  if (single_user_connected_) return 0;  // every slot is this process's
  int32_t own = 0;
  if (open_multi_user_) {
    std::vector<int32_t> distinct(sessions_);
    std::sort(distinct.begin(), distinct.end());
    own = static_cast<int32_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  }
  return sessions_file_->GetDBFileConnectionsCount() - own;
}

void DiskDatabaseData::LockTables() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  // The byte is one lock of this process's handle: taking it again would wait for ourselves, and
  // an inner release would drop the outer holder's lock. Only the outermost holder touches it.
  if (tables_lock_count_ == 0) page_manager_->File().LockTables();
  ++tables_lock_count_;
}

void DiskDatabaseData::UnlockTables() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  if (tables_lock_count_ <= 0) {
    throw EngineException(db_error::kTablesUnlock, "Cannot unlock database tables");
  }
  if (--tables_lock_count_ == 0) page_manager_->File().UnlockTables();
}

void DiskDatabaseData::Commit(int32_t session_id, bool do_flush_buffers) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  const bool convert_locks = open_multi_user_ && lock_manager_ != nullptr;
  // Holding ltRW on every table the transaction changed keeps that table's readers out until
  // the new state is on disk.
  if (convert_locks && !lock_manager_->AddRWLocksBeforeCommit(session_id)) {
    throw EngineException(lock_error::kCommitLocksFailed,
                          "Cannot commit changes. Locks of modified tables failed");
  }
  page_manager_->ApplyChanges(session_id);
  // A synchronous write-back has already flushed the file.
  if (do_flush_buffers && !page_manager_->SynchronousWrites()) page_manager_->File().Flush();
  if (convert_locks) lock_manager_->ClearTransactionLocks(session_id);
}

void DiskDatabaseData::Rollback(int32_t session_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  if (open_multi_user_ && lock_manager_ != nullptr) {
    lock_manager_->ClearTransactionLocks(session_id);
  }
  page_manager_->CancelChanges(session_id);
}

void DiskDatabaseData::FlushBuffers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  page_manager_->File().Flush();
}

int32_t DiskDatabaseData::GetNewObjectId() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  return page_manager_->File().GetNextObjectID();
}

bool DiskDatabaseData::GetEncrypted() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  return page_manager_->GetEncrypted();
}

void DiskDatabaseData::SetSuppressDBHeaderErrors(bool suppress) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  page_manager_->FreeSpaceManager()->SetSuppressDBHeaderErrors(suppress);
}

template <typename Change>
void DiskDatabaseData::ChangeTableList(Change change) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  TablesLockGuard tables(this);
  UncommittedChangesGuard uncommitted(page_manager_.get(), kSystemSessionID);
  table_list_->Load(kSystemSessionID);
  change(*table_list_);
  table_list_->Save(kSystemSessionID);
  // The session's pages now hold the whole new list. A commit that fails before writing any of
  // them leaves the file as it was, and the pages are cancelled. One that fails after writing
  // some has put part of the new list on disk: the rest stays in the session, so that what this
  // process reads is the whole new list and the system session's next commit completes it on
  // disk (cancelling would leave the torn list there).
  const SessionPageInfo* info = page_manager_->FindSessionInfo(kSystemSessionID);
  const size_t dirty = info != nullptr ? static_cast<size_t>(info->dirty_pages.ItemCount()) : 0;
  const size_t removed = info != nullptr ? info->removed_page_numbers.size() : 0;
  try {
    page_manager_->ApplyChanges(kSystemSessionID);
  } catch (...) {
    info = page_manager_->FindSessionInfo(kSystemSessionID);
    const bool wrote_pages =
        info != nullptr && (static_cast<size_t>(info->dirty_pages.ItemCount()) != dirty ||
                            info->removed_page_numbers.size() != removed);
    if (wrote_pages) uncommitted.Commit();
    throw;
  }
  uncommitted.Commit();
}

void DiskDatabaseData::AddTable(int32_t table_id, const std::string& table_name,
                                int32_t locks_file_page_no, int32_t most_updated_file_page_no,
                                int32_t metadata_file_page_no) {
  ChangeTableList([&](TableListFile& list) {
    list.AddTable(table_id, table_name, locks_file_page_no, most_updated_file_page_no,
                  metadata_file_page_no);
  });
}

void DiskDatabaseData::CommitTableInSession(int32_t session_id, bool do_flush_buffers,
                                            int32_t table_id, const std::string& table_name,
                                            int32_t locks_file_page_no,
                                            int32_t most_updated_file_page_no,
                                            int32_t metadata_file_page_no) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  // Held until the commit is through: no other process lists the name in between.
  TablesLockGuard tables(this);
  table_list_->Load(session_id);
  table_list_->AddTable(table_id, table_name, locks_file_page_no, most_updated_file_page_no,
                        metadata_file_page_no);
  table_list_->Save(session_id);
  Commit(session_id, do_flush_buffers);
}

TableListItem DiskDatabaseData::OpenTable(const std::string& table_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  TablesLockGuard tables(this);
  table_list_->Load(kSystemSessionID);
  return table_list_->OpenTable(table_name);
}

void DiskDatabaseData::RemoveTable(const std::string& table_name) {
  ChangeTableList([&](TableListFile& list) { list.RemoveTable(table_name); });
}

void DiskDatabaseData::RenameTable(const std::string& table_name,
                                   const std::string& new_table_name) {
  ChangeTableList([&](TableListFile& list) { list.RenameTable(table_name, new_table_name); });
}

bool DiskDatabaseData::TableExists(const std::string& table_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CheckConnected();
  TablesLockGuard tables(this);
  table_list_->Load(kSystemSessionID);
  return table_list_->TableExists(table_name);
}

}  // namespace engine

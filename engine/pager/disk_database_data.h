// DiskDatabaseData: one open disk database, shared by every session of the process connected to
// the same file.
//
// It creates database files (prologue, system directory on page 2, active sessions file, empty
// table list), opens the file when the first session connects (system directory, sessions file,
// table list) and closes it when the last one disconnects, hands out session numbers (connection
// slots), commits and rolls back sessions' page changes and wraps every change of the table list
// in the tables lock, saving the list after it.
//
// Ownership: owns the DiskPageManager and the database-level internal files while connected. The
// table lock hooks belong to the storage layer's database object (DiskDatabase), which attaches
// them after its first session has connected and frees them after the last has disconnected;
// closing the file detaches them.
// Concurrency: every public operation takes the object's own critical section (Lock/Unlock are
// offered for callers that need several operations to be atomic); between processes the file's
// byte-range locks apply.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/pager/active_sessions_file.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/pager/internal_file.h"
#include "engine/pager/session_allocations.h"
#include "engine/pager/system_directory.h"
#include "engine/pager/table_list_file.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"

namespace engine {

inline constexpr uint16_t kDefaultPageSize = 4096;
inline constexpr uint16_t kDefaultPageCountInExtent = 8;
inline constexpr int32_t kDefaultMaxSessionCount = 100;

// What the database object asks of the table lock manager, which lives in the storage layer
// above (DatabaseTableLockManager, owned by DiskDatabase): converting a transaction's table
// locks around a commit, clearing them at its end, and dropping what a disconnecting session
// still holds (its bytes belong to the process's file handle, which outlives the session).
class TableLockHooks {
 public:
  virtual ~TableLockHooks() = default;
  // False when a lock needed for the commit could not be had (nothing is written then).
  virtual bool AddRWLocksBeforeCommit(int32_t session_id) = 0;
  virtual void ClearTransactionLocks(int32_t session_id) = 0;
  virtual void ReleaseSessionLocks(int32_t session_id) = 0;
};

class DiskDatabaseData {
 public:
  // The Env must outlive the object.
  explicit DiskDatabaseData(std::string file_name, Env* env = Env::Default());
  // Rolls back and disconnects whatever is still connected, closing the file.
  ~DiskDatabaseData();
  DiskDatabaseData(const DiskDatabaseData&) = delete;
  DiskDatabaseData& operator=(const DiskDatabaseData&) = delete;

  // ---- settings (before creating or connecting) ----
  void SetPassword(const Password& password) { password_ = password; }
  void SetPageSize(uint16_t page_size) { page_size_ = page_size; }
  void SetPageCountInExtent(uint16_t count) { page_count_in_extent_ = count; }
  void SetMaxSessionCount(int32_t count) { max_session_count_ = count; }
  void SetMultiUser(bool multi_user) { multi_user_ = multi_user; }
  void SetReadOnly(bool read_only) { requested_read_only_ = read_only_ = read_only; }
  // Open option: whether a commit returns only once its data is on the disk (true, the
  // default: the rollback journal and the file are flushed with fdatasync at each step of the
  // write-back). False is for bulk loads and tests: commits are much faster, a crash of the
  // process is still rolled back from the journal, but a crash of the machine or a power loss
  // may lose commits that returned and may leave the file damaged.
  void SetSynchronousWrites(bool sync) { synchronous_writes_ = sync; }
  bool SynchronousWrites() const { return synchronous_writes_; }
  // Retry policy of the sessions file's own lock (tests shorten it).
  void SetSessionsFileLockRetry(const LockRetryPolicy& policy) { sessions_lock_retry_ = policy; }

  // Creates the database file (replacing any file of that name) and closes it again.
  void CreateDatabase();

  // Connects a session and returns its session number. The first connection opens the file.
  // Multi-user sessions get their connection slot; single-user sessions of the process get
  // distinct numbers from 0 up (each its own page changes).
  // `session_multi_user` must match the database's multi-user setting ("Cannot open database in
  // multi-user and signle-user mode at the same time").
  int32_t ConnectSession(bool session_multi_user, bool exclusive);
  // Disconnects; the session's open changes are rolled back, and the last session closes the
  // file.
  void DisconnectSession(int32_t session_id);
  // True when no session is connected (the owner may then free the object).
  bool FreeIfNoSessionsConnected() const;
  int32_t ConnectedSessionCount() const;

  std::vector<std::string> GetTablesList();
  void TruncateDatabase();
  int32_t GetDBFileConnectionsCount();
  // Connections of other processes: the slots locked now that this process does not hold.
  int32_t OtherConnectionsCount();
  // The tables lock, counted within the process: nested holders (a drop that removes its table
  // from the list) share one lock of the byte, which the outermost release gives back.
  void LockTables();
  void UnlockTables();
  int32_t TablesLockCount() const { return tables_lock_count_; }
  // Commits the session's page changes. In multi-user mode the transaction's table locks are
  // first converted ("Cannot commit changes. Locks of modified tables failed", with nothing
  // written, when that fails) and cleared after the write-back.
  void Commit(int32_t session_id, bool do_flush_buffers);
  // Clears the transaction's table locks and cancels the session's page changes.
  void Rollback(int32_t session_id);
  void FlushBuffers();
  int32_t GetNewObjectId();
  const Password& GetPassword() const { return password_; }
  bool GetEncrypted();
  void SetSuppressDBHeaderErrors(bool suppress);

  // ---- table list, each change under the tables lock and saved ----
  void AddTable(int32_t table_id, const std::string& table_name, int32_t locks_file_page_no,
                int32_t most_updated_file_page_no, int32_t metadata_file_page_no);
  // Adds the table's row to the list in `session_id`'s pages and commits that session with it,
  // under the tables lock, so that a table built in the session's transaction reaches the file
  // with its row in one commit (or not at all). "Cannot create table. Table '%s' already exists"
  // when another creation took the name first (nothing written). A failed commit leaves the
  // session's changes to the caller, who cancels them (Rollback); the list is read again from
  // the file by the next change.
  void CommitTableInSession(int32_t session_id, bool do_flush_buffers, int32_t table_id,
                            const std::string& table_name, int32_t locks_file_page_no,
                            int32_t most_updated_file_page_no, int32_t metadata_file_page_no);
  TableListItem OpenTable(const std::string& table_name);
  void RemoveTable(const std::string& table_name);
  void RenameTable(const std::string& table_name, const std::string& new_table_name);
  bool TableExists(const std::string& table_name);

  // ---- state ----
  const std::string& FileName() const { return file_name_; }
  bool MultiUser() const { return multi_user_; }
  bool ReadOnly() const { return read_only_; }
  bool RepairNeeded() const { return repair_needed_; }
  int32_t MaxSessionCount() const { return max_session_count_; }
  uint16_t PageSize() const { return page_size_; }
  uint16_t PageCountInExtent() const { return page_count_in_extent_; }
  bool SingleUserConnected() const { return single_user_connected_; }
  // Valid while a session is connected.
  DiskPageManager* PageManager() const { return page_manager_.get(); }
  SystemDirectory* Directory() const { return directory_.get(); }
  ActiveSessionsFile* SessionsFile() const { return sessions_file_.get(); }
  // The session allocations file of a writable open (nullptr for a file made before it existed,
  // or a read-only open).
  SessionAllocationsFile* SessionAllocations() const { return allocations_.get(); }
  TableListFile* TableList() const { return table_list_.get(); }
  // Attaches the table lock manager's hooks for commits, rollbacks and disconnections (REQUIRES:
  // a session is connected; the hooks outlive the open file or are detached with nullptr first).
  // Closing the file detaches them. Without hooks commits convert no locks.
  void AttachTableLockHooks(TableLockHooks* hooks);
  // True when the file is open with no sharing (every lock request is then granted at once).
  bool Exclusive() const;
  Env* env() const { return env_; }

  // The object's critical section.
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  void OpenFirst(bool exclusive, bool force_read_only);
  // Loads the table list, applies `change` to it, saves it and commits the system session, all
  // under the tables lock. A failure before the commit has written anything cancels the system
  // session's pages, so the next operation reads the list from the file again; a commit that
  // failed part-way keeps the unwritten rest of the new list for the next commit to complete.
  template <typename Change>
  void ChangeTableList(Change change);
  void CloseAll();
  // A connection slot was taken: a predecessor's uncommitted allocations there (and any dead
  // session's) go back to the maps, then the slot's sessions record their own.
  void TakeSlots(const std::vector<int32_t>& slots, int32_t recording_slot);
  void CheckConnected() const;

  std::string file_name_;
  Env* env_;
  std::recursive_mutex mutex_;

  Password password_;
  uint16_t page_size_ = kDefaultPageSize;
  uint16_t page_count_in_extent_ = kDefaultPageCountInExtent;
  int32_t max_session_count_ = kDefaultMaxSessionCount;
  bool multi_user_ = false;           // as configured by the database component
  bool open_multi_user_ = false;      // as the open decided (read-only or exclusive turn it off)
  bool requested_read_only_ = false;  // as configured
  bool read_only_ = false;            // as the open decided
  bool repair_needed_ = false;
  bool single_user_connected_ = false;
  LockRetryPolicy sessions_lock_retry_;

  std::unique_ptr<DiskPageManager> page_manager_;
  bool synchronous_writes_ = true;
  std::unique_ptr<SystemDirectory> directory_;
  std::unique_ptr<ActiveSessionsFile> sessions_file_;
  std::unique_ptr<TableListFile> table_list_;
  std::unique_ptr<SessionAllocationsFile> allocations_;
  TableLockHooks* lock_manager_ = nullptr;  // not owned; see AttachTableLockHooks
  int32_t tables_lock_count_ = 0;  // nesting of LockTables in this process
  std::vector<int32_t> sessions_;  // session numbers of connected sessions (0 may repeat)
};

}  // namespace engine

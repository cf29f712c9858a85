// DatabaseData: one database as every session of the process shares it, and the process-wide
// list of them.
//
// A database-data object holds the database's critical section (which every table of the
// database uses as its own: Lock/Unlock of a table enter and leave it), its connected sessions
// and its table-data objects, found by table name compared upper-cased. A table-data object is
// made by FindOrCreateTableData the first time any cursor of the process names the table and
// stays in the list until the database object goes (or FreeTableData frees one without cursors).
//
// DiskDatabase is the disk kind: it owns the file side (DiskDatabaseData of the page layer) and
// the table lock manager (DatabaseTableLockManager) and adds the table-data objects of disk
// tables. The lock manager exists while a session is connected: made after the first connection
// has opened the file, and freed after the table objects (whose lock files it refers to) and
// after the file has closed with the last session.
//
// Each database kind makes its own table-data objects (CreateTableData); those factories are
// defined with the table kinds they make (disk_table_data.cpp, memory_table_data.cpp,
// temporary_table_data.cpp), so that the database objects do not depend on every table kind.
//
// The process keeps every database-data object in one list (DatabaseDataList), found by database
// name (the file name for disk databases). Lock order: the list's lock, then a database's critical
// section, then the lock manager's.
//
// Ownership: the list owns the database objects it holds; a database object owns its table-data
// objects, which must have no cursors when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/pager/page_manager.h"

namespace engine {

class DatabaseTableLockManager;
class DiskTableData;
class TableData;

// Retry settings of the database object (FTryCount, FDelayMS).
inline constexpr int kDatabaseTryCount = 20;
inline constexpr uint32_t kDatabaseDelayMS = 50;

class DatabaseData {
 public:
  explicit DatabaseData(std::string database_name);
  virtual ~DatabaseData();
  DatabaseData(const DatabaseData&) = delete;
  DatabaseData& operator=(const DatabaseData&) = delete;

  // ---- virtual operations ----
  virtual int32_t ConnectSession(bool multi_user, bool exclusive) = 0;
  virtual void DisconnectSession(int32_t session_id) = 0;
  // True when no session is connected (the list may then free the object).
  virtual bool FreeIfNoSessionsConnected();
  virtual std::vector<std::string> GetTablesList() = 0;
  virtual void CreateDatabase() = 0;
  // A new, empty table-data object of the database's kind.
  virtual std::unique_ptr<TableData> CreateTableData(const std::string& table_name) = 0;
  TableData* FindTableData(const std::string& table_name);
  TableData* FindOrCreateTableData(const std::string& table_name);
  virtual int32_t GetNewObjectId() = 0;
  virtual void Commit(int32_t session_id, bool do_flush_buffers) = 0;
  virtual void Rollback(int32_t session_id) = 0;
  virtual void FlushBuffers() {}
  virtual bool TableExists(const std::string& table_name) = 0;
  virtual PageManager* GetPageManager() const = 0;
  virtual Env* GetEnv() const = 0;

  // Frees a table-data object that no cursor has open; false when it has cursors.
  bool FreeTableData(const std::string& table_name);
  // The list key of a table (upper-cased name).
  static std::string TableKey(const std::string& table_name);
  // A table-data object changes its key after a rename.
  void RenameTableData(const std::string& table_name, const std::string& new_table_name);

  // The critical section of the database and every table of it.
  void Lock() { cs_.lock(); }
  void Unlock() { cs_.unlock(); }

  const std::string& DatabaseName() const { return database_name_; }
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string name) { session_name_ = std::move(name); }
  bool ReadOnly() const { return read_only_; }
  bool MultiUser() const { return multi_user_; }
  int TryCount() const { return try_count_; }
  uint32_t DelayMS() const { return delay_ms_; }
  const std::vector<int32_t>& SessionList() const { return session_list_; }
  size_t TableDataCount() const { return table_data_list_.size(); }

 protected:
  std::recursive_mutex cs_;
  std::vector<int32_t> session_list_;
  // (upper-cased name, object), in creation order.
  std::vector<std::pair<std::string, std::unique_ptr<TableData>>> table_data_list_;
  std::string database_name_;
  std::string session_name_;
  bool read_only_ = false;
  int try_count_ = kDatabaseTryCount;
  uint32_t delay_ms_ = kDatabaseDelayMS;
  bool multi_user_ = false;
};

// Holds a database's (or a table's) critical section for a scope.
class DatabaseLockGuard {
 public:
  explicit DatabaseLockGuard(DatabaseData* database) : database_(database) { database_->Lock(); }
  ~DatabaseLockGuard() { database_->Unlock(); }
  DatabaseLockGuard(const DatabaseLockGuard&) = delete;
  DatabaseLockGuard& operator=(const DatabaseLockGuard&) = delete;

 private:
  DatabaseData* database_;
};

class DiskDatabase final : public DatabaseData {
 public:
  // The Env must outlive the object.
  explicit DiskDatabase(std::string file_name, Env* env = Env::Default());
  ~DiskDatabase() override;

  // The file side, for its settings (page size, password, multi-user, ...) before the first
  // connection and for the table data.
  DiskDatabaseData& File() { return *file_; }
  // The table lock manager: valid while a session is connected, null otherwise.
  DatabaseTableLockManager* TableLockManager() const { return lock_manager_.get(); }

  int32_t ConnectSession(bool multi_user, bool exclusive) override;
  void DisconnectSession(int32_t session_id) override;
  std::vector<std::string> GetTablesList() override { return file_->GetTablesList(); }
  void CreateDatabase() override { file_->CreateDatabase(); }
  // A DiskTableData (defined with it, in disk_table_data.cpp).
  std::unique_ptr<TableData> CreateTableData(const std::string& table_name) override;
  // FindOrCreateTableData as the disk table every table object of this database is (defined
  // with the factory, in disk_table_data.cpp).
  DiskTableData* FindOrCreateDiskTableData(const std::string& table_name);
  int32_t GetNewObjectId() override { return file_->GetNewObjectId(); }
  // Converts the transaction's table locks (multi-user), writes the session's pages back and
  // applies every table's temporary page changes for the session.
  void Commit(int32_t session_id, bool do_flush_buffers) override;
  // Clears the transaction's locks, cancels the session's pages and rolls back every table.
  void Rollback(int32_t session_id) override;
  void FlushBuffers() override { file_->FlushBuffers(); }
  bool TableExists(const std::string& table_name) override {
    return file_->TableExists(table_name);
  }
  PageManager* GetPageManager() const override { return file_->PageManager(); }
  DiskPageManager* GetDiskPageManager() const { return file_->PageManager(); }
  Env* GetEnv() const override { return env_; }

 private:
  // Frees the lock manager once the file side has closed (after its last session went).
  void FreeLockManagerIfClosed();

  Env* env_;
  // Declared before the file side, which refers to it while open, so that it goes last.
  std::unique_ptr<DatabaseTableLockManager> lock_manager_;
  std::unique_ptr<DiskDatabaseData> file_;
};

// The process-wide list of database objects.
class DatabaseDataList {
 public:
  static DatabaseDataList& Instance();

  // Adds an object (no object of the same database name and session name may be listed yet)
  // and returns it.
  DatabaseData* Add(std::unique_ptr<DatabaseData> database);
  // The first object of that database name, whatever its session name.
  DatabaseData* Find(const std::string& database_name);
  // The object of that database name and session name (both compared exactly).
  DatabaseData* Find(const std::string& database_name, const std::string& session_name);
  // Frees the object if no session is connected to it; true when freed.
  bool FreeIfNoSessionsConnected(DatabaseData* database);
  size_t Count();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<DatabaseData>> list_;
};

}  // namespace engine

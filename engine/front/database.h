// Database: the component an application binds to a database: an alias (DatabaseName) that
// datasets name, a file (DatabaseFileName), the session it belongs to (SessionName), and the
// settings of the connection. Connected opens it: an engine session (LocalSession, the handle)
// is made with the component's settings and connected to the process's database-data object of
// the file (see base_session.h).
//
// Opening (Open):
//   1. The alias must not be empty (temporary databases excepted); the session named by
//      SessionName is looked up (20002 when unknown) and activated.
//   2. With HandleShared, a handle of another database of the session with the same alias and
//      owner is shared (both own it; closing either leaves the other connected).
//   3. Unless temporary, the file must exist: "Database file '%s' does not exist" (full path).
//   4./5. The handle is made and connected. A failure frees it and is raised, except 30445 (wrong
//      password): OnPassword is asked, or the password dialog unless SilentMode; a new password
//      retries, else the error is raised. The file is left as it was.
//   6. A file that needs repair (not closed correctly): OnNeedRepair, or the repair question
//      unless SilentMode or no dialogs are installed (default: no repair, the file opens with
//      its request). Yes: the handle goes, RepairDatabase runs, its log is shown as a warning,
//      and the file is opened again. A failed repair raises 20238. A file of a format version
//      below 2.99 is not converted: this engine has no converter, so the repair and the open
//      fail with 20238.
//   7. ReadOnly, the password, page size, pages per extent and MaxConnections are copied back
//      from the file (its values win); the session is told (dbOpen).
// After a failed Open the component is disconnected and holds no handle.
//
// Effective multi-user mode: MultiUser says what the component asks for; the handle's MultiUser()
// says what the connection works in (single-user when the file is opened read-only or
// exclusively). A writable single-user component meeting a multi-user connection of another
// process on the file fails with 20235, as does the reverse (a multi-user connection into a file
// held single-user fails with the sessions file's message).
//
// Maintenance operations need a closed database ("Cannot perform this operation on an open
// database"): CreateDatabase, DeleteDatabase, RenameDatabase, RepairDatabase. Compact, truncate,
// password and settings change are not built.
//
// Ownership: the application owns the component; the component owns (or shares) its handle.
// The session named by SessionName must outlive the component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/front/base_session.h"

namespace engine {

class Session;

// The engine version the component reports (CurrentVersion): 7.92 with two decimals and a blank.
inline constexpr char kCurrentVersionText[] = "7.92 ";
inline constexpr int32_t kDefaultMaxConnections = 500;

// What an open dataset of the database offers it (the datasets implement it).
class DatabaseDataSet {
 public:
  virtual ~DatabaseDataSet() = default;
  virtual bool IsQuery() const = 0;
  // Closes the dataset (it detaches itself from the database).
  virtual void CloseDataSet() = 0;
};

class Database {
 public:
  // `owner_name`: the owner component's name (HandleShared shares only within one owner).
  explicit Database(std::string owner_name = {});
  // Closes the database and leaves its session.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- properties ----
  bool Connected() const { return handle_ != nullptr; }
  void SetConnected(bool connected);
  std::string CurrentVersion() const { return kCurrentVersionText; }
  const std::string& DatabaseFileName() const { return database_file_name_; }
  // A different name first disconnects.
  void SetDatabaseFileName(const std::string& file_name);
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  const std::string& GetPassword() const { return password_; }
  void SetPassword(const std::string& password) { password_ = password; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value) { read_only_ = value; }
  bool HandleShared() const { return handle_shared_; }
  void SetHandleShared(bool value) { handle_shared_ = value; }
  bool KeepConnection() const { return keep_connection_; }
  void SetKeepConnection(bool value) { keep_connection_ = value; }
  int32_t MaxConnections() const { return max_connections_; }
  void SetMaxConnections(int32_t value) { max_connections_ = value; }
  bool MultiUser() const { return multi_user_; }
  void SetMultiUser(bool value) { multi_user_ = value; }
  // The name of the session the component belongs to (empty: the default session).
  std::string SessionName() const;
  void SetSessionName(const std::string& name);
  bool SilentMode() const { return silent_mode_; }
  void SetSilentMode(bool value) { silent_mode_ = value; }
  bool DisableTempFiles() const { return disable_temp_files_; }
  void SetDisableTempFiles(bool value) { disable_temp_files_ = value; }
  CryptoAlgorithm GetCryptoAlgorithm() const { return crypto_algorithm_; }
  void SetCryptoAlgorithm(CryptoAlgorithm value) { crypto_algorithm_ = value; }
  uint16_t PageSize() const { return page_size_; }
  void SetPageSize(uint16_t value) { page_size_ = value; }
  uint16_t PageCountInExtent() const { return page_count_in_extent_; }
  void SetPageCountInExtent(uint16_t value) { page_count_in_extent_ = value; }
  bool NoRequestAutoRepair() const { return no_request_auto_repair_; }
  void SetNoRequestAutoRepair(bool value) { no_request_auto_repair_ = value; }
  // Whether commits wait for the disk (on by default; off for bulk loads and tests).
  bool SynchronousWrites() const { return synchronous_writes_; }
  void SetSynchronousWrites(bool value) { synchronous_writes_ = value; }
  // The file layer (the process's default unless a test or tool gives another; it must outlive
  // the component's connections).
  void SetEnv(Env* env) { env_ = env; }
  Env* GetEnv() const { return env_; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  int RefCount() const { return ref_count_; }
  void SetRefCount(int count) { ref_count_ = count; }
  // The engine session while connected (shared with other components when taken over).
  BaseSession* Handle() const { return handle_.get(); }
  LocalSession* LocalHandle() const { return handle_.get(); }
  bool AcquiredHandle() const { return acquired_handle_; }
  const std::string& OwnerName() const { return owner_name_; }

  // Asked when the password is wrong: set `retry` (and Password) to try again.
  std::function<void(Database*, bool* retry)> on_password;
  // Asked when the file needs repair: set `repair`.
  std::function<void(Database*, bool* repair)> on_need_repair;
  std::function<void(Database*)> before_repair;
  std::function<void(Database*, double percent)> on_repair_progress;
  std::function<void(Database*, const std::string& log)> after_repair;

  // ---- operations ----
  void Open();
  void Close();
  // Closes the attached datasets: queries first, then the others from the last to the first.
  void CloseDataSets();
  // Connects for the call when needed and disconnects again; any error yields what the list
  // holds (never raises).
  std::vector<std::string> GetTablesList();
  // Connects if needed and stays connected.
  bool TableExists(const std::string& table_name);
  void StartTransaction();
  void Commit(bool do_flush_buffers = true);
  void Rollback();
  bool InTransaction() const;
  void FlushBuffers();
  void CreateDatabase();
  void DeleteDatabase();
  void RenameDatabase(const std::string& new_file_name);
  // Repairs the closed file (see repair_database.h) and returns the log.
  std::string RepairDatabase();
  int32_t GetDBFileConnectionsCount();
  DatabaseDataSet* GetDataSet(int index) const;
  int DataSetCount() const { return static_cast<int>(data_sets_.size()); }
  void AttachDataSet(DatabaseDataSet* data_set);
  void DetachDataSet(DatabaseDataSet* data_set);
  // The session the component belongs to is going: the component forgets it.
  void SessionGone() { session_ = nullptr; }
  // Raises "Duplicate database name '%s'" when another database of the session has the alias
  // (unless both share handles; a temporary one without users gives way and is freed).
  void ValidateName(const std::string& name);

 private:
  Session* OwningSession() const;
  // Enters the component into the list of the session its SessionName names (when that session
  // exists), leaving the list it was in.
  void AttachToSession(Session* session);
  void CheckClosed() const;
  LocalSessionSettings HandleSettings() const;
  // Makes and connects a handle, asking for the password again on 30445 as long as the user
  // gives a new one.
  std::shared_ptr<LocalSession> ConnectHandle();
  bool AskPasswordAgain();
  bool AskRepair(const LocalSession& handle);

  std::string owner_name_;
  std::string database_file_name_;
  std::string database_name_;
  std::string session_name_;
  std::string password_;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool handle_shared_ = false;
  bool keep_connection_ = true;
  int32_t max_connections_ = kDefaultMaxConnections;
  bool multi_user_ = false;
  bool silent_mode_ = false;
  bool disable_temp_files_ = false;
  uint16_t page_size_ = kDefaultPageSize;
  uint16_t page_count_in_extent_ = kDefaultPageCountInExtent;
  CryptoAlgorithm crypto_algorithm_ = craRijndael_128;
  bool no_request_auto_repair_ = false;
  bool temporary_ = false;
  bool synchronous_writes_ = true;
  Env* env_ = Env::Default();
  int ref_count_ = 0;
  std::shared_ptr<LocalSession> handle_;
  bool acquired_handle_ = false;
  Session* session_ = nullptr;  // the session whose list holds this component
  std::vector<DatabaseDataSet*> data_sets_;
};

}  // namespace engine

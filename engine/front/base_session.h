// BaseSession: the engine-side session through which datasets and the SQL processor reach one
// database, and LocalSession, its implementation over the process's database-data objects.
//
// A LocalSession is made by a Database component with the component's settings, then connected:
// under the process-wide registry lock it finds the database-data object of its file (compared as
// the canonical path, symbolic links resolved, case kept) and session name (multi-user sessions
// only; single-user objects have none), or creates and registers one, and connects to it. The
// aliases "MEMORY" and "TEMP" reach the process's in-memory and temporary databases. A failed
// connection leaves nothing registered that it created (a retry with another password builds a
// new object). Disconnecting rolls back the session's open transaction and cancels its page
// changes, then frees the object when it was the object's last session.
//
// Named objects: a session keeps a sorted list of named objects (it owns them), among them the
// last values of sequences (auto-increment fields) that this session generated.
//
// Ownership: the Database component (or several sharing one handle) owns a LocalSession through
// a shared pointer; the session disconnects when the last owner lets go. The registry owns the
// database-data objects. Concurrency: connecting and disconnecting hold the registry lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/platform/env.h"
#include "engine/storage/session_sequence_values.h"
#include "engine/storage/storage.h"

namespace engine {

// The aliases of the process's two databases that have no file.
inline constexpr char kMemoryAlias[] = "MEMORY";
inline constexpr char kTemporaryAlias[] = "TEMP";

class SessionNamedObject {
 public:
  SessionNamedObject(std::string name, int32_t object_id)
      : name_(std::move(name)), object_id_(object_id) {}
  virtual ~SessionNamedObject() = default;
  const std::string& Name() const { return name_; }
  int32_t ObjectID() const { return object_id_; }

 private:
  std::string name_;
  int32_t object_id_;
};

// A value kept per session under a name (the session's last value of a sequence).
class SessionNamedObjectSequenceValue final : public SessionNamedObject {
 public:
  SessionNamedObjectSequenceValue(std::string name, int32_t object_id, int64_t value)
      : SessionNamedObject(std::move(name), object_id), value_(value) {}
  int64_t Value() const { return value_; }

 private:
  int64_t value_;
};

class BaseSession : public SessionSequenceValues {
 public:
  BaseSession() = default;
  ~BaseSession() override = default;
  BaseSession(const BaseSession&) = delete;
  BaseSession& operator=(const BaseSession&) = delete;

  // ---- virtual operations ----
  virtual bool Connected() const = 0;
  virtual void SetConnected(bool connected) = 0;
  virtual bool SuppressHeaderErrors() const = 0;
  virtual void SetSuppressHeaderErrors(bool suppress) = 0;
  virtual void CreateDatabase() = 0;
  virtual void DeleteDatabase() = 0;
  virtual void RenameDatabase(const std::string& new_file_name) = 0;
  virtual std::vector<std::string> GetTablesList() = 0;
  virtual bool TableExists(const std::string& table_name) = 0;
  // Replaces the object of the same id (for id -1: of the same name, compared upper-cased) and
  // adds `object`, keeping the list sorted by name.
  void SetObject(std::unique_ptr<SessionNamedObject> object);
  // Null when absent; the name compared upper-cased.
  SessionNamedObject* GetObjectByName(const std::string& name) const;
  SessionNamedObject* GetObjectByID(int32_t object_id) const;
  // False when there was no such object.
  bool DeleteObject(const std::string& name);
  virtual void StartTransaction() = 0;
  virtual void Commit(bool do_flush_buffers = true) = 0;
  virtual void Rollback() = 0;
  virtual void FlushBuffers() = 0;

  // ---- SessionSequenceValues ----
  void SetSequenceLastValue(int32_t object_id, const std::string& name, int64_t value) override;
  bool GetSequenceLastValue(int32_t object_id, const std::string& name,
                            int64_t* value) const override;

  const std::string& DatabaseName() const { return database_name_; }
  const std::string& DatabaseFileName() const { return database_file_name_; }
  const std::string& SessionName() const { return session_name_; }
  int32_t SessionID() const { return session_id_; }
  bool InTransaction() const { return in_transaction_; }
  bool ReadOnly() const { return read_only_; }
  bool Exclusive() const { return exclusive_; }
  bool InMemory() const { return in_memory_; }
  bool RepairNeeded() const { return repair_needed_; }
  // The mode the connection works in: multi-user only when asked for and when the file was
  // opened shared and writable.
  bool MultiUser() const { return multi_user_; }
  int32_t MaxSessionCount() const { return max_session_count_; }
  size_t NamedObjectCount() const { return named_objects_.size(); }

 protected:
  std::string database_name_;
  std::string database_file_name_;
  int32_t session_id_ = -1;
  bool in_transaction_ = false;
  bool read_only_ = false;
  bool exclusive_ = false;
  bool in_memory_ = false;
  bool repair_needed_ = false;
  int32_t max_session_count_ = 0;
  bool multi_user_ = false;
  std::string session_name_;

 private:
  std::vector<std::unique_ptr<SessionNamedObject>> named_objects_;  // sorted by upper-cased name
};

// What a Database component hands its handle.
struct LocalSessionSettings {
  std::string database_name;
  std::string database_file_name;
  Password password;
  uint16_t page_size = kDefaultPageSize;
  uint16_t page_count_in_extent = kDefaultPageCountInExtent;
  int32_t max_session_count = kDefaultMaxSessionCount;
  bool read_only = false;
  bool exclusive = false;
  bool multi_user = false;
  // Multi-user sessions only: each session name gets its own database-data object.
  std::string session_name;
  // Whether commits wait for the disk (DiskDatabaseData::SetSynchronousWrites).
  bool synchronous_writes = true;
  Env* env = Env::Default();
};

class LocalSession final : public BaseSession {
 public:
  explicit LocalSession(LocalSessionSettings settings);
  // Disconnects (rolling back an open transaction); errors are not raised from here.
  ~LocalSession() override;

  bool Connected() const override { return database_data_ != nullptr; }
  void SetConnected(bool connected) override;
  bool SuppressHeaderErrors() const override { return suppress_header_errors_; }
  void SetSuppressHeaderErrors(bool suppress) override;
  // Creates the file (the handle must not be connected, and no object of the process may have
  // it open: 20092 "Cannot create database. Database is already open").
  void CreateDatabase() override;
  void DeleteDatabase() override;
  void RenameDatabase(const std::string& new_file_name) override;
  std::vector<std::string> GetTablesList() override;
  bool TableExists(const std::string& table_name) override;
  void StartTransaction() override;
  // 20229 "Database is not within a transaction. Cannot perform operation" outside one.
  void Commit(bool do_flush_buffers = true) override;
  void Rollback() override;
  void FlushBuffers() override;

  // The database-data object while connected (null otherwise).
  DatabaseData* Data() const { return database_data_; }
  // The disk database while connected to one (null otherwise).
  DiskDatabase* Disk() const { return disk_; }
  const Password& GetPassword() const { return settings_.password; }
  uint16_t PageSize() const { return settings_.page_size; }
  uint16_t PageCountInExtent() const { return settings_.page_count_in_extent; }
  // The canonical form of a file name the registry compares: absolute, symbolic links resolved
  // as far as the path exists, case kept.
  static std::string CanonicalFileName(const std::string& file_name);

 private:
  // The canonical name of the session's file, refused with `code` and `message` while this
  // session or another object of the process has the file open.
  std::string ClosedFileName(int code, const char* message) const;
  void Connect();
  void Disconnect();
  bool IsLocalAlias(DatabaseData** data) const;

  LocalSessionSettings settings_;
  DatabaseData* database_data_ = nullptr;  // registered in the process-wide list
  DiskDatabase* disk_ = nullptr;           // the same object when it is a disk database
  bool suppress_header_errors_ = false;
};

// The process-wide registry lock (held while finding, creating, connecting and disconnecting
// database-data objects). Taken after the session lock, before a database object's own lock.
std::recursive_mutex& RegistryLock();

}  // namespace engine

/*
 * Implements the session's named-object list and the local session that ties one handle to a
 * database-data object shared across the process. Named objects sit in a vector kept sorted by
 * upper-cased name: SetObject removes any match before inserting, lookups scan the whole list, and
 * sequence last values are stored as one kind of named object. LocalSession copies its settings
 * when built. Connect then finds or creates the registered object under the registry lock,
 * connects, checks mode and password, and only then records the connection in its fields.
 * Disconnect clears those fields first, rolls back an open transaction, disconnects, and hands the
 * object back to the registry to free when no sessions remain.
 */
#include "engine/front/base_session.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

// ---- BaseSession: named objects ----

void BaseSession::SetObject(std::unique_ptr<SessionNamedObject> object) {
  // The key is taken before `object` is moved into the list. Upper-casing makes "seq1" and "SEQ1"
  // the same key.
  const std::string key = UpperCaseName(object->Name());
  const int32_t id = object->ObjectID();
  // Removing matches before inserting keeps at most one entry per id, or per name for id -1.
  // Example: a new object with id 7 replaces the stored id-7 entry even if its name changed; with
  // id -1, any entry with the same upper-cased name goes, whatever its id.
  named_objects_.erase(std::remove_if(named_objects_.begin(), named_objects_.end(),
                                      [&](const std::unique_ptr<SessionNamedObject>& o) {
                                        return id == -1 ? UpperCaseName(o->Name()) == key
                                                        : o->ObjectID() == id;
                                      }),
                       named_objects_.end());
  // upper_bound places the new object after entries with an equal key, so the vector stays sorted.
  // The comparator upper-cases each stored name on every probe.
  auto at =
      std::upper_bound(named_objects_.begin(), named_objects_.end(), key,
                       [](const std::string& k, const std::unique_ptr<SessionNamedObject>& o) {
                         return k < UpperCaseName(o->Name());
                       });
  named_objects_.insert(at, std::move(object));
}

// Scans the whole list rather than searching the sort order, and returns the first upper-cased
// match. The list keeps ownership, so the pointer is valid only until that entry is replaced or
// deleted.
SessionNamedObject* BaseSession::GetObjectByName(const std::string& name) const {
  const std::string key = UpperCaseName(name);
  for (const auto& o : named_objects_) {
    if (UpperCaseName(o->Name()) == key) return o.get();
  }
  return nullptr;
}

// Ids are not part of the sort key, so this is a linear scan. An id of -1 matches the first object
// stored with id -1.
SessionNamedObject* BaseSession::GetObjectByID(int32_t object_id) const {
  for (const auto& o : named_objects_) {
    if (o->ObjectID() == object_id) return o.get();
  }
  return nullptr;
}

// Only the first entry with a matching name is removed. Erasing keeps the order of the rest, so
// the list stays sorted.
bool BaseSession::DeleteObject(const std::string& name) {
  const std::string key = UpperCaseName(name);
  for (auto it = named_objects_.begin(); it != named_objects_.end(); ++it) {
    if (UpperCaseName((*it)->Name()) == key) {
      named_objects_.erase(it);
      return true;
    }
  }
  return false;
}

// Goes through SetObject, so a newer value for the same id (or, for id -1, the same name) replaces
// the older one instead of adding a second entry.
void BaseSession::SetSequenceLastValue(int32_t object_id, const std::string& name, int64_t value) {
  SetObject(std::make_unique<SessionNamedObjectSequenceValue>(name, object_id, value));
}

// The id is tried first, and the name only when no object has that id. An entry found either way
// that is not a sequence value counts as absent, and *value is left untouched.
bool BaseSession::GetSequenceLastValue(int32_t object_id, const std::string& name,
                                       int64_t* value) const {
  SessionNamedObject* found = GetObjectByID(object_id);
  if (found == nullptr) found = GetObjectByName(name);
  auto* sequence = dynamic_cast<SessionNamedObjectSequenceValue*>(found);
  if (sequence == nullptr) return false;
  *value = sequence->Value();
  return true;
}

// ---- LocalSession ----

std::recursive_mutex& RegistryLock() {
  // The mutex is never deleted, so code that disconnects while the program exits can still lock
  // it.
  static std::recursive_mutex* lock = new std::recursive_mutex();  // used until exit
  return *lock;
}

// Each step falls back instead of throwing. An empty name stays empty, and a name that cannot be
// made absolute is returned unchanged. When weakly_canonical fails, the absolute path is only
// normalized lexically, so "a/../b.db" becomes the current directory plus "b.db" with no links
// resolved.
std::string LocalSession::CanonicalFileName(const std::string& file_name) {
  if (file_name.empty()) return file_name;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file_name, ec);
  if (ec) return file_name;
  std::filesystem::path path = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) path = absolute.lexically_normal();
  return path.string();
}

// Copies the settings into the base-class fields so callers see them before connecting; Connect
// overwrites them with the file's own values. The session name is kept only in multi-user mode, so
// single-user sessions all look up their object under an empty name.
LocalSession::LocalSession(LocalSessionSettings settings) : settings_(std::move(settings)) {
  database_name_ = settings_.database_name;
  database_file_name_ = settings_.database_file_name;
  read_only_ = settings_.read_only;
  exclusive_ = settings_.exclusive;
  multi_user_ = settings_.multi_user;
  max_session_count_ = settings_.max_session_count;
  session_name_ = settings_.multi_user ? settings_.session_name : std::string();
  DatabaseData* local = nullptr;
  // IsLocalAlias starts the process's local databases as a side effect whenever the name is an
  // alias.
  in_memory_ = IsLocalAlias(&local) && local == MemoryDatabase();
}

LocalSession::~LocalSession() {
  // Nothing to do for a handle that never connected or is already disconnected. Disconnect clears
  // the connection fields before any step that can throw, so a swallowed error still leaves the
  // session released.
  if (!Connected()) return;
  try {
    Disconnect();
  } catch (const EngineException&) {
    // Freeing a handle cannot report; the object has let the session go (its changes cancelled,
    // the file closed with the last session) whatever failed on the way.
  }
}

bool LocalSession::IsLocalAlias(DatabaseData** data) const {
  // The comparison uses the upper-cased name, so "memory" and "Temp" also match. The local
  // databases are started on demand; for any other name, *data is left unchanged and false is
  // returned.
  const std::string alias = UpperCaseName(settings_.database_name);
  if (alias == kMemoryAlias) {
    StartLocalDatabases(settings_.env);
    *data = MemoryDatabase();
    return true;
  }
  if (alias == kTemporaryAlias) {
    StartLocalDatabases(settings_.env);
    *data = TemporaryDatabase();
    return true;
  }
  return false;
}

void LocalSession::SetConnected(bool connected) {
  // No-op when the session is already in the requested state, so connecting twice never takes a
  // second slot.
  if (connected == Connected()) return;
  if (connected) {
    Connect();
  } else {
    Disconnect();
  }
}

void LocalSession::Connect() {
  // The lock spans lookup, creation, connection and the checks, so two sessions of the process
  // cannot both create an object for the same file and session name.
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  DatabaseDataList& list = DatabaseDataList::Instance();
  DatabaseData* data = nullptr;
  // Alias databases skip the file, mode and password checks. Their sessions always report
  // single-user, writable and not needing repair.
  if (IsLocalAlias(&data)) {
    session_id_ = data->ConnectSession(false, false);
    database_data_ = data;
    in_memory_ = data == MemoryDatabase();
    multi_user_ = false;
    repair_needed_ = false;
    read_only_ = false;
    return;
  }
  const std::string key = CanonicalFileName(settings_.database_file_name);
  DiskDatabase* disk = list.FindDisk(key, session_name_);
  bool created = false;
  // The key is registered for this session name, but not as a disk database. The call refuses
  // instead of opening the same file a second time.
  if (disk == nullptr && list.Find(key, session_name_) != nullptr) {
    throw EngineException(db_error::kInUse, "Error - database file %s is in use.", {key});
  }
  // A new object takes every setting from this session. An object found in the registry keeps the
  // settings it was made with, which is why the session reads them back at the end.
  if (disk == nullptr) {
    auto made = std::make_unique<DiskDatabase>(key, settings_.env);
    DiskDatabaseData& file = made->File();
    file.SetPassword(settings_.password);
    file.SetPageSize(settings_.page_size);
    file.SetPageCountInExtent(settings_.page_count_in_extent);
    file.SetMaxSessionCount(settings_.max_session_count);
    file.SetMultiUser(settings_.multi_user);
    file.SetReadOnly(settings_.read_only);
    file.SetSynchronousWrites(settings_.synchronous_writes);
    made->SetSessionName(session_name_);
    disk = list.AddDisk(std::move(made));
    created = true;
  }
  data = disk;
  // Whatever this connection registered goes again when it fails: a retry (with another
  // password, say) then builds its object anew instead of meeting this one's settings.
  ScopeGuard unregister([&] {
    if (created) list.FreeIfNoSessionsConnected(data);
  });
  const int32_t session_id = data->ConnectSession(settings_.multi_user, settings_.exclusive);
  // Guards run in reverse order, so on failure the session disconnects before unregister runs, and
  // FreeIfNoSessionsConnected then sees no session of this call left.
  ScopeGuard disconnect([&] {
    try {
      data->DisconnectSession(session_id);
    } catch (const EngineException&) {
      // The connection's own failure is the one reported.
    }
  });
  DiskDatabaseData& file = disk->File();
  if (!settings_.multi_user && !settings_.read_only && file.ReadOnly() &&
      !file.SingleUserConnected()) {
    // Asked for single-user writing and opened read-only: when other processes hold some of the
    // connection slots (multi-user connections; a single-user process holds them all), the two
    // modes cannot share the file, and reading only would be a silent downgrade.
    const int32_t held = file.GetDBFileConnectionsCount();
    // Example: with a max session count of 10, three held slots means other processes are
    // multi-user, so the call is refused. Zero held, or all ten held by a single-user process,
    // does not raise here.
    if (held > 0 && held < file.MaxSessionCount()) {
      throw EngineException(kErrMixedUserModes,
                            "Cannot open database in multi-user and signle-user mode at the "
                            "same time");
    }
  }
  const Password& stored = file.GetPassword();
  // The password is compared only for an object found in the registry, because a newly created one
  // took this session's password. An encrypted file with an empty stored password is not compared
  // here.
  if (!created && file.GetEncrypted() && !stored.password.empty() &&
      stored.password != settings_.password.password) {
    throw EngineException(front_error::kPasswordInvalid, "Database password is invalid.");
  }
  // Dismissing both guards makes the connection final. The session's fields are set only after
  // this point, so any throw above leaves the session disconnected.
  disconnect.Dismiss();
  unregister.Dismiss();
  database_data_ = data;
  disk_ = disk;
  session_id_ = session_id;
  read_only_ = data->ReadOnly();
  multi_user_ = data->MultiUser();
  repair_needed_ = file.RepairNeeded();
  in_memory_ = false;
  // The settings take the file's stored password and layout, so GetPassword, PageSize and
  // PageCountInExtent report what the file uses rather than what was asked for.
  settings_.password = stored;
  settings_.page_size = file.PageSize();
  settings_.page_count_in_extent = file.PageCountInExtent();
  settings_.max_session_count = file.MaxSessionCount();
  max_session_count_ = file.MaxSessionCount();
}

void LocalSession::Disconnect() {
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  DatabaseData* data = database_data_;
  const int32_t session_id = session_id_;
  DiskDatabase* const disk = disk_;
  // The fields are cleared before anything can fail, so the session reads as disconnected even if
  // the rollback or disconnection throws.
  database_data_ = nullptr;
  disk_ = nullptr;
  session_id_ = -1;
  const bool was_in_transaction = in_transaction_;
  in_transaction_ = false;
  // The object goes with its last session, whether or not the disconnection failed on the way.
  ScopeGuard free_object([&] {
    // Only disk databases are handed back to the registry; the alias databases stay registered for
    // the process.
    if (disk != nullptr) DatabaseDataList::Instance().FreeIfNoSessionsConnected(data);
  });
  if (was_in_transaction) {
    // This session's open transaction ends with it, and only this session's: the tables' own
    // temporary changes are rolled back too, not only its pages.
    try {
      // If the rollback fails, the session still disconnects before the error is rethrown, so its
      // slot is released, and then free_object runs.
      data->Rollback(session_id);
    } catch (const EngineException&) {
      data->DisconnectSession(session_id);
      throw;
    }
  }
  data->DisconnectSession(session_id);
}

void LocalSession::SetSuppressHeaderErrors(bool suppress) {
  suppress_header_errors_ = suppress;
  // The flag is stored even while disconnected. A connected disk database also receives it at
  // once.
  if (DiskDatabase* disk = Disk()) disk->File().SetSuppressDBHeaderErrors(suppress);
}

std::string LocalSession::ClosedFileName(int code, const char* message) const {
  // The canonical key lets a differently spelled path to the same file count as open.
  const std::string key = CanonicalFileName(settings_.database_file_name);
  if (Connected() || DatabaseDataList::Instance().Find(key) != nullptr) {
    throw EngineException(code, message);
  }
  return key;
}

void LocalSession::CreateDatabase() {
  DatabaseData* local = nullptr;
  // Alias databases have no file, so create, delete and rename return without doing anything for
  // them.
  if (IsLocalAlias(&local)) return;
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  const std::string key = ClosedFileName(front_error::kCreateOpenDatabase,
                                         "Cannot create database. Database is already open");
  // A stand-alone DiskDatabaseData, not registered, writes the file. The registry lock stops
  // another session of the process from opening it meanwhile.
  DiskDatabaseData file(key, settings_.env);
  file.SetPassword(settings_.password);
  file.SetPageSize(settings_.page_size);
  file.SetPageCountInExtent(settings_.page_count_in_extent);
  file.SetMaxSessionCount(settings_.max_session_count);
  file.SetSynchronousWrites(settings_.synchronous_writes);
  file.CreateDatabase();
}

void LocalSession::DeleteDatabase() {
  DatabaseData* local = nullptr;
  if (IsLocalAlias(&local)) return;
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  const std::string key = ClosedFileName(front_error::kDatabaseIsOpen,
                                         "Cannot perform this operation on an open database");
  // Env reports failure as a nonzero code, and its text goes into the message.
  if (int err = settings_.env->DeleteFile(key)) {
    throw EngineException(file_error::kDeleteFile,
                          "Cannot delete file: '%s' Error code: %d. ErrorMessage: %s",
                          {key, err, settings_.env->ErrorText(err)});
  }
}

void LocalSession::RenameDatabase(const std::string& new_file_name) {
  DatabaseData* local = nullptr;
  if (IsLocalAlias(&local)) return;
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  const std::string key = ClosedFileName(front_error::kDatabaseIsOpen,
                                         "Cannot perform this operation on an open database");
  if (int err = settings_.env->RenameFile(key, new_file_name)) {
    throw EngineException(file_error::kRenameFile,
                          "Cannot rename file: '%s' Error code: %d. ErrorMessage: %s",
                          {key, err, settings_.env->ErrorText(err)});
  }
  // Both names change only after the rename succeeded.
  settings_.database_file_name = new_file_name;
  database_file_name_ = new_file_name;
}

std::vector<std::string> LocalSession::GetTablesList() {
  if (!Connected()) {
    throw EngineException(front_error::kDatabaseIsClosed,
                          "Cannot perform this operation on a closed database");
  }
  return database_data_->GetTablesList();
}

bool LocalSession::TableExists(const std::string& table_name) {
  if (!Connected()) {
    throw EngineException(front_error::kDatabaseIsClosed,
                          "Cannot perform this operation on a closed database");
  }
  return database_data_->TableExists(table_name);
}

void LocalSession::StartTransaction() {
  if (!Connected()) {
    throw EngineException(front_error::kDatabaseIsClosed,
                          "Cannot perform this operation on a closed database");
  }
  // Only a flag is set; the data object hears of the transaction at Commit or Rollback, which pass
  // the session id.
  in_transaction_ = true;
}

void LocalSession::Commit(bool do_flush_buffers) {
  if (!in_transaction_ || !Connected()) {
    throw EngineException(front_error::kNotInTransaction,
                          "Database is not within a transaction. Cannot perform operation");
  }
  database_data_->Commit(session_id_, do_flush_buffers);
  // The flag clears only after Commit returns, so a failed commit leaves the session in its
  // transaction, where it can retry or roll back.
  in_transaction_ = false;
}

void LocalSession::Rollback() {
  if (!in_transaction_ || !Connected()) {
    throw EngineException(front_error::kNotInTransaction,
                          "Database is not within a transaction. Cannot perform operation");
  }
  // The flag clears before the call, so even a failed rollback ends the transaction for this
  // session.
  in_transaction_ = false;
  database_data_->Rollback(session_id_);
}

void LocalSession::FlushBuffers() {
  if (!Connected()) {
    throw EngineException(front_error::kDatabaseIsClosed,
                          "Cannot perform this operation on a closed database");
  }
  database_data_->FlushBuffers();
}

}  // namespace engine

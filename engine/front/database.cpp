/*
 * Implements the Database component. It holds settings, joins a named Session, and opens by
 * connecting its own LocalSession handle or by borrowing one from another component with the same
 * owner and name. Open can loop on a wrong password through a password callback or dialog, and can
 * repair the file and reconnect when the handle reports that repair is needed. Close notifies the
 * session, closes attached datasets (queries first), and disconnects the handle only when this
 * component held its last reference. File operations run on a throwaway LocalSession built from
 * the current settings.
 */
#include "engine/front/database.h"

#include <algorithm>

#include "engine/front/front_dialogs.h"
#include "engine/front/repair_database.h"
#include "engine/front/session.h"
#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

namespace {

// A pointer that stays null until SetFrontDialogs installs one. It is not owned here, so the
// caller keeps the dialogs alive while they are installed; without them, the password and repair
// questions answer no.
FrontDialogs*& Dialogs() {
  static FrontDialogs* dialogs = nullptr;
  return dialogs;
}

constexpr char kRepairQuestion[] =
    "Database file was not correctly closed last time. Do you want to repair it?";
constexpr char kOldFormatNotice[] =
    "Database file you are opening is of old format. It will be converted to the current database "
    "format now. It is recommended to make a backup of the database before continuing.";
constexpr char kRepairingText[] = "Repairing Database...";

[[noreturn]] void RaiseOpenDatabase() {
  throw EngineException(front_error::kDatabaseIsOpen,
                        "Cannot perform this operation on an open database");
}

[[noreturn]] void RaiseClosedDatabase() {
  throw EngineException(front_error::kDatabaseIsClosed,
                        "Cannot perform this operation on a closed database");
}

}  // namespace

// Returns the previous dialogs so the caller can restore them later.
FrontDialogs* SetFrontDialogs(FrontDialogs* dialogs) {
  FrontDialogs* before = Dialogs();
  Dialogs() = dialogs;
  return before;
}

FrontDialogs* InstalledFrontDialogs() { return Dialogs(); }

Database::Database(std::string owner_name) : owner_name_(std::move(owner_name)) {
  // DefaultSession is called only for its effect; its result is discarded.
  DefaultSession();
}

Database::~Database() {
  try {
    Close();
  } catch (const EngineException&) {
    // The handle is released in any case; a destructor cannot report.
  }
  // After closing, the component leaves its session so the session keeps no pointer to it.
  if (session_ != nullptr) session_->RemoveDatabase(this);
}

Session* Database::OwningSession() const { return Sessions().GetSessionByName(session_name_); }

std::string Database::SessionName() const {
  // An empty session name stands for the default session's name.
  if (!session_name_.empty()) return session_name_;
  return DefaultSession().SessionName();
}

void Database::CheckClosed() const {
  if (Connected()) RaiseOpenDatabase();
}

void Database::SetConnected(bool connected) {
  if (connected == Connected()) return;
  if (connected) {
    Open();
  } else {
    Close();
  }
}

void Database::SetDatabaseFileName(const std::string& file_name) {
  // The same name keeps an open connection; a different one closes it first.
  if (file_name == database_file_name_) return;
  Close();
  database_file_name_ = file_name;
}

void Database::SetDatabaseName(const std::string& name) {
  if (name == database_name_) return;
  CheckClosed();
  // A non-empty name is checked against the session's other databases. An empty name leaves the
  // component attached to whatever session it had.
  if (!name.empty()) ValidateName(name);
  database_name_ = name;
  // Declared: datasets of the session find it by its alias.
  if (!name.empty()) AttachToSession(Sessions().FindSession(session_name_));
}

void Database::SetSessionName(const std::string& name) {
  if (name == session_name_) return;
  CheckClosed();
  session_name_ = name;
  // Only named databases are attached, so clearing the name and then changing the session detaches
  // the component.
  AttachToSession(database_name_.empty() ? nullptr : Sessions().FindSession(session_name_));
}

void Database::AttachToSession(Session* session) {
  if (session == session_) return;
  // Removing before adding keeps the component registered in at most one session.
  if (session_ != nullptr) session_->RemoveDatabase(this);
  session_ = session;
  if (session_ != nullptr) session_->AddDatabase(this);
}

void Database::ValidateName(const std::string& name) {
  Session* session = Sessions().FindSession(session_name_);
  if (session == nullptr) return;
  Database* other = session->FindDatabase(name);
  // The name is accepted when there is no such session or no other database with it, or when both
  // components share handles. A temporary other that has no datasets and no references is dropped
  // to make room; any other clash is a duplicate.
  if (other == nullptr || other == this) return;
  if (other->HandleShared() && handle_shared_) return;
  if (other->Temporary() && other->DataSetCount() == 0 && other->RefCount() == 0) {
    session->RemoveDatabase(other);
    session->FreeTemporaryDatabase(other);
    return;
  }
  throw EngineException(front_error::kDuplicateDatabaseName, "Duplicate database name '%s'",
                        {name});
}

LocalSessionSettings Database::HandleSettings() const {
  LocalSessionSettings settings;
  settings.database_name = database_name_;
  settings.database_file_name = database_file_name_;
  settings.password.password = password_;
  settings.password.crypto_algorithm = crypto_algorithm_;
  settings.page_size = page_size_;
  settings.page_count_in_extent = page_count_in_extent_;
  settings.max_session_count = max_connections_;
  settings.read_only = read_only_;
  settings.exclusive = exclusive_;
  settings.multi_user = multi_user_;
  // The session name goes only to multi-user handles, matching LocalSession, which keeps it only
  // in that mode.
  if (multi_user_) settings.session_name = SessionName();
  settings.synchronous_writes = synchronous_writes_;
  settings.env = env_;
  return settings;
}

bool Database::AskPasswordAgain() {
  bool retry = false;
  // A password callback decides alone. Otherwise silent mode, missing dialogs or a cancelled
  // dialog mean no retry, and a typed password replaces password_ for the next attempt.
  if (on_password) {
    on_password(this, &retry);
    return retry;
  }
  FrontDialogs* dialogs = InstalledFrontDialogs();
  if (silent_mode_ || dialogs == nullptr) return false;
  std::string typed;
  if (!dialogs->AskPassword(database_name_, &typed)) return false;
  password_ = typed;
  return true;
}

std::shared_ptr<LocalSession> Database::ConnectHandle() {
  // Each attempt builds a fresh handle from the current settings, so a password changed by
  // AskPasswordAgain is used. Only the incorrect-password error is retried; every other error
  // propagates.
  for (;;) {
    std::shared_ptr<LocalSession> handle;
    try {
      handle = std::make_shared<LocalSession>(HandleSettings());
    } catch (const std::bad_alloc&) {
      throw EngineException(front_error::kDatabaseOpenError, "Database open error");
    }
    try {
      handle->SetConnected(true);
      return handle;
    } catch (const EngineException& e) {
      // The handle is freed with the failure (it registered nothing that stays).
      if (e.NativeError() != db_error::kIncorrectPassword || !AskPasswordAgain()) throw;
    }
  }
}

bool Database::AskRepair(const LocalSession& handle) {
  DiskDatabase* disk = handle.Disk();
  // An old-format file answers yes, ahead of no_request_auto_repair_ and the callback, because
  // opening it requires conversion.
  if (disk != nullptr && disk->GetDiskPageManager() != nullptr &&
      disk->GetDiskPageManager()->GetDBHeader().version < kMinCurrentVersion) {
    // An old-format file: the notice, and conversion is agreed.
    if (FrontDialogs* dialogs = InstalledFrontDialogs()) dialogs->ShowInformation(kOldFormatNotice);
    return true;
  }
  if (no_request_auto_repair_) return false;
  bool repair = false;
  if (on_need_repair) {
    on_need_repair(this, &repair);
    return repair;
  }
  FrontDialogs* dialogs = InstalledFrontDialogs();
  return dialogs != nullptr && dialogs->AskYesNo(kRepairQuestion);
}

void Database::Open() {
  if (Connected()) return;
  if (database_name_.empty() && !temporary_) {
    throw EngineException(front_error::kDatabaseNameMissing, "Database name missing");
  }
  Session* session = OwningSession();
  // The lock is held for the whole open, including the dialogs and a repair.
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  session->SetActive(true);
  AttachToSession(session);
  // A shared handle is borrowed from another open component with the same owner and upper-cased
  // name. Only read_only_ is taken from it, and the page and crypto settings are not read back.
  if (handle_shared_) {
    for (int i = 0; i < session->DatabaseCount(); ++i) {
      Database* other = session->GetDatabase(i);
      if (other != this && other->handle_ != nullptr && other->owner_name_ == owner_name_ &&
          UpperCaseName(other->database_name_) == UpperCaseName(database_name_)) {
        handle_ = other->handle_;
        acquired_handle_ = true;
        read_only_ = handle_->ReadOnly();
        session->DBNotification(dbOpen, this);
        return;
      }
    }
  }
  const bool local_alias = UpperCaseName(database_name_) == kMemoryAlias ||
                           UpperCaseName(database_name_) == kTemporaryAlias;
  // Open never creates a file, and the message shows the canonical name. Temporary and alias
  // databases have no file to check.
  if (!temporary_ && !local_alias && !env_->FileExists(database_file_name_)) {
    throw EngineException(front_error::kDatabaseFileMissing, "Database file '%s' does not exist",
                          {LocalSession::CanonicalFileName(database_file_name_)});
  }
  std::shared_ptr<LocalSession> handle = ConnectHandle();
  if (handle->RepairNeeded() && !silent_mode_ && AskRepair(*handle)) {
    // Dropping the only reference makes the handle's destructor disconnect, which releases the
    // file before the repair runs.
    handle.reset();
    if (before_repair) before_repair(this);
    FrontDialogs* dialogs = InstalledFrontDialogs();
    if (dialogs != nullptr) dialogs->BeginWait(kRepairingText);
    std::string log;
    // Any repair error is reported as a conversion failure with the original message appended.
    // end_wait closes the wait dialog on success or failure.
    try {
      ScopeGuard end_wait([&] {
        if (dialogs != nullptr) dialogs->EndWait();
      });
      Password password;
      password.password = password_;
      password.crypto_algorithm = crypto_algorithm_;
      log = engine::RepairDatabase(database_file_name_, password, env_);
    } catch (const EngineException& e) {
      throw EngineException(front_error::kCannotConvert, "%s (%s)",
                            {std::string(kCannotConvertMessage), e.Message()});
    }
    if (after_repair) after_repair(this, log);
    if (!log.empty() && dialogs != nullptr) dialogs->ShowWarning(log);
    // Reconnecting may ask for the password again.
    handle = ConnectHandle();
  }
  handle_ = std::move(handle);
  acquired_handle_ = false;
  // The file's own settings win over the component's.
  read_only_ = handle_->ReadOnly();
  // Alias databases keep the component's settings because their handles carry none from a file.
  if (!local_alias) {
    crypto_algorithm_ = handle_->GetPassword().crypto_algorithm;
    page_size_ = handle_->PageSize();
    page_count_in_extent_ = handle_->PageCountInExtent();
    max_connections_ = handle_->MaxSessionCount();
  }
  session->DBNotification(dbOpen, this);
}

void Database::Close() {
  if (!Connected()) return;
  if (session_ != nullptr) session_->DBNotification(dbClose, this);
  CloseDataSets();
  // An own handle is shared with whoever took it over: the connection ends when the last
  // component lets go of it.
  std::shared_ptr<LocalSession> handle = std::move(handle_);
  handle_ = nullptr;
  acquired_handle_ = false;
  ref_count_ = 0;
  // When another component borrowed the handle, the count is above 1 and the connection stays
  // open. Example: with two sharers, the first to close sees 2, and the second sees 1 and
  // disconnects.
  if (handle.use_count() == 1 && handle->Connected()) handle->SetConnected(false);
}

void Database::CloseDataSets() {
  // Queries are closed first. Each entry is removed from the list before its dataset is closed,
  // and the remaining datasets are then closed last-attached first.
  for (auto it = data_sets_.begin(); it != data_sets_.end();) {
    if ((*it)->IsQuery()) {
      DatabaseDataSet* query = *it;
      it = data_sets_.erase(it);
      query->CloseDataSet();
    } else {
      ++it;
    }
  }
  while (!data_sets_.empty()) {
    DatabaseDataSet* last = data_sets_.back();
    data_sets_.pop_back();
    last->CloseDataSet();
  }
}

std::vector<std::string> Database::GetTablesList() {
  std::vector<std::string> list;
  // Opens temporarily when closed and closes again afterwards. Open or listing errors are
  // swallowed, so failure gives an empty or partial list.
  const bool was_connected = Connected();
  try {
    Open();
    list = handle_->GetTablesList();
  } catch (const EngineException&) {
    // Whatever the list holds is the answer.
  }
  if (!was_connected) {
    try {
      Close();
    } catch (const EngineException&) {
      // Nothing was changed through this connection.
    }
  }
  return list;
}

bool Database::TableExists(const std::string& table_name) {
  // Unlike GetTablesList, this leaves the database open and lets errors propagate.
  Open();
  return handle_->TableExists(table_name);
}

void Database::StartTransaction() {
  if (!Connected()) RaiseClosedDatabase();
  handle_->StartTransaction();
}

void Database::Commit(bool do_flush_buffers) {
  if (!Connected()) RaiseClosedDatabase();
  handle_->Commit(do_flush_buffers);
}

void Database::Rollback() {
  if (!Connected()) RaiseClosedDatabase();
  handle_->Rollback();
}

// Reports false when closed instead of raising.
bool Database::InTransaction() const { return Connected() && handle_->InTransaction(); }

void Database::FlushBuffers() {
  if (!Connected()) RaiseClosedDatabase();
  handle_->FlushBuffers();
}

void Database::CreateDatabase() {
  if (Connected()) {
    throw EngineException(front_error::kCreateOpenDatabase,
                          "Cannot create database. Database is already open");
  }
  // The throwaway handle never connects, so its destructor has nothing to release.
  LocalSession(HandleSettings()).CreateDatabase();
}

void Database::DeleteDatabase() {
  CheckClosed();
  LocalSession(HandleSettings()).DeleteDatabase();
}

void Database::RenameDatabase(const std::string& new_file_name) {
  CheckClosed();
  LocalSession(HandleSettings()).RenameDatabase(new_file_name);
  // The component's file name follows only after the rename succeeded.
  database_file_name_ = new_file_name;
}

std::string Database::RepairDatabase() {
  // Runs on a closed database only, with the callbacks around the repair; the log is returned as
  // well as passed to after_repair.
  CheckClosed();
  Password password;
  password.password = password_;
  password.crypto_algorithm = crypto_algorithm_;
  if (before_repair) before_repair(this);
  std::string log = engine::RepairDatabase(database_file_name_, password, env_);
  if (after_repair) after_repair(this, log);
  return log;
}

int32_t Database::GetDBFileConnectionsCount() {
  if (!Connected()) RaiseClosedDatabase();
  DiskDatabase* disk = handle_->Disk();
  // Alias databases have no file and count as one connection.
  if (disk == nullptr) return 1;
  return disk->File().GetDBFileConnectionsCount();
}

DatabaseDataSet* Database::GetDataSet(int index) const {
  if (index < 0 || index >= DataSetCount()) {
    throw EngineException(front_error::kIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  return data_sets_[static_cast<size_t>(index)];
}

void Database::AttachDataSet(DatabaseDataSet* data_set) {
  // Attaching the same dataset twice keeps a single entry.
  if (std::find(data_sets_.begin(), data_sets_.end(), data_set) == data_sets_.end()) {
    data_sets_.push_back(data_set);
  }
}

void Database::DetachDataSet(DatabaseDataSet* data_set) {
  // Removes every occurrence; a dataset not in the list is ignored.
  data_sets_.erase(std::remove(data_sets_.begin(), data_sets_.end(), data_set), data_sets_.end());
}

}  // namespace engine

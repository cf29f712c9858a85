/*
 * Manages engine sessions and the process's list of them. The default session is made lazily as
 * the first session and carries the default flag. Activating a session builds a
 * SessionComponentManager: the process-wide one for the default session, or the session's own one
 * for any other, which first activates the default. The session activated or locked last becomes
 * the current manager. A session tracks the Database components that name it and owns the
 * temporary databases it makes for unknown aliases. OpenDatabase and CloseDatabase keep a
 * per-database reference count. SessionList guards its own members with its mutex and hands out
 * the numbers used for automatic session names.
 */
#include "engine/front/session.h"

#include <algorithm>

#include "engine/front/database.h"
#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/storage.h"

namespace engine {

namespace {

constexpr char kDefaultSessionName[] = "Default";

// The process-wide manager of the default session, present while it is active.
std::unique_ptr<SessionComponentManager>& ProcessManager() {
  static auto* manager = new std::unique_ptr<SessionComponentManager>();  // used until exit
  return *manager;
}

// The manager of the session activated or locked last; it is reset when that session deactivates.
SessionComponentManager*& CurrentManager() {
  static SessionComponentManager* current = nullptr;
  return current;
}

// Set only while the default session is being built, so that its constructor does not call
// DefaultSession again.
bool making_default_session = false;

// Names are compared case-insensitively, so "default" matches "Default".
bool SameName(const std::string& a, const std::string& b) {
  return UpperCaseName(a) == UpperCaseName(b);
}

}  // namespace

std::recursive_mutex& EngineSessionLock() {
  static auto* lock = new std::recursive_mutex();  // used until exit
  return *lock;
}

SessionList& Sessions() {
  static auto* list = new SessionList();  // used until exit
  return *list;
}

// Built once on first use; StartLocalDatabases runs before any session exists. The default flag
// itself comes from SessionList::Add.
Session& DefaultSession() {
  static Session* session = [] {
    StartLocalDatabases();
    // Made while the list is empty, so it is the first session and carries the default flag.
    making_default_session = true;
    auto* s = new Session();  // used until exit
    making_default_session = false;
    s->SetSessionName(kDefaultSessionName);
    return s;
  }();
  return *session;
}

SessionComponentManager* CurrentSessionManager() {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  // Both the default session's manager and a current manager must exist.
  if (ProcessManager() == nullptr || CurrentManager() == nullptr) {
    throw EngineException(front_error::kEngineNotInitialized, "Database Engine is not initialized");
  }
  return CurrentManager();
}

// ---- Session ----

Session::Session(std::string owner_name) : owner_name_(std::move(owner_name)) {
  // The default session is always the first one.
  if (!making_default_session) DefaultSession();
  Sessions().Add(this);
}

// Deactivate closes the databases, and its errors are swallowed. Freeing the temporaries and
// telling each remaining component that the session is gone leaves no component holding a dangling
// session pointer.
Session::~Session() {
  try {
    Deactivate();
  } catch (const EngineException&) {
    // Closing databases of a session that goes: their handles are freed in any case.
  }
  temporary_databases_.clear();
  // Components still naming this session lose it.
  for (Database* database : databases_) database->SessionGone();
  databases_.clear();
  if (auto_session_number_ >= 0) Sessions().ReleaseNumber(auto_session_number_);
  Sessions().Remove(this);
}

void Session::SetActive(bool active) {
  // An unchanged state is a no-op, so a repeated SetActive(true) does not replace the manager.
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void Session::Activate() {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  // on_startup runs before the name check, so a handler can still supply the session name.
  if (on_startup) on_startup(this);
  if (session_name_.empty()) {
    throw EngineException(front_error::kSessionNameMissing, "Session name missing");
  }
  if (default_) {
    ProcessManager() = std::make_unique<SessionComponentManager>(this);
    manager_ = ProcessManager().get();
  } else {
    // The default session is activated first; without its manager CurrentSessionManager would
    // raise.
    DefaultSession().SetActive(true);
    own_manager_ = std::make_unique<SessionComponentManager>(this);
    manager_ = own_manager_.get();
  }
  CurrentManager() = manager_;
}

void Session::Deactivate() {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  if (manager_ == nullptr) return;
  temporary_databases_.clear();
  // A copy is walked, so changes to databases_ made while a database closes do not disturb the
  // loop.
  for (Database* database : std::vector<Database*>(databases_)) database->Close();
  if (CurrentManager() == manager_) CurrentManager() = nullptr;
  manager_ = nullptr;
  own_manager_.reset();
  // Once the default session is deactivated, CurrentSessionManager raises even while other
  // sessions stay active.
  if (default_) ProcessManager().reset();
}

void Session::SetAutoSessionName(bool value) {
  if (value == auto_session_name_) return;
  if (value) {
    for (int i = 0; i < Sessions().Count(); ++i) {
      Session* other = Sessions().GetSession(i);
      // Only one session per owner may use automatic naming.
      if (other != this && other->auto_session_name_ && other->owner_name_ == owner_name_) {
        throw EngineException(front_error::kAutoSessionNameTwice,
                              "Cannot enable AutoSessionName property with more than one session "
                              "on a form or data-module");
      }
    }
    // Takes the lowest free number. Owner "Form1" with number 0 gets "Form1_1"; the name is set
    // directly, without SetSessionName's checks.
    auto_session_number_ = Sessions().TakeNumber();
    auto_session_name_ = true;
    // The databases of the session follow its new name.
    session_name_ = owner_name_ + "_" + std::to_string(auto_session_number_ + 1);
  } else {
    auto_session_name_ = false;
    Sessions().ReleaseNumber(auto_session_number_);
    auto_session_number_ = -1;
  }
}

// Checks run in this order: auto-naming, an equal name (no-op), an active session, then a
// case-insensitive duplicate. An empty name never counts as a duplicate.
void Session::SetSessionName(const std::string& name) {
  if (auto_session_name_) {
    throw EngineException(front_error::kAutoSessionNameSet,
                          "Cannot modify SessionName while AutoSessionName is enabled");
  }
  if (name == session_name_) return;
  if (Active()) {
    throw EngineException(front_error::kDatabaseIsOpen,
                          "Cannot perform this operation on an open database");
  }
  for (int i = 0; i < Sessions().Count(); ++i) {
    Session* other = Sessions().GetSession(i);
    if (other != this && !name.empty() && SameName(other->session_name_, name)) {
      throw EngineException(front_error::kDuplicateSessionName, "Duplicate session name '%s'",
                            {name});
    }
  }
  session_name_ = name;
}

Database* Session::FindDatabase(const std::string& database_name) const {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  for (Database* d : databases_) {
    // Returns the first component whose alias matches case-insensitively.
    if (SameName(d->DatabaseName(), database_name)) return d;
  }
  return nullptr;
}

Database* Session::GetDatabase(int index) const {
  if (index < 0 || index >= DatabaseCount()) {
    throw EngineException(front_error::kIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  return databases_[static_cast<size_t>(index)];
}

std::vector<std::string> Session::GetDatabaseNames() const {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  std::vector<std::string> names;
  for (Database* d : databases_) names.push_back(d->DatabaseName());
  std::sort(names.begin(), names.end());
  return names;
}

Database* Session::OpenDatabase(const std::string& database_name) {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  SetActive(true);
  Database* database = FindDatabase(database_name);
  // The temporary database is owned by the session, uses the session's keep_connections_, and
  // never shows dialogs. A failed open frees it again.
  if (database == nullptr) {
    // An alias no component declares: a temporary database of that name, silent.
    auto temporary = std::make_unique<Database>(owner_name_);
    temporary->SetSessionName(session_name_);
    temporary->SetDatabaseName(database_name);
    // Outside "MEMORY" and "TEMP" the alias names the file.
    temporary->SetDatabaseFileName(database_name);
    temporary->SetKeepConnection(keep_connections_);
    temporary->SetTemporary(true);
    temporary->SetSilentMode(true);
    database = temporary.get();
    temporary_databases_.push_back(std::move(temporary));
    try {
      database->Open();
    } catch (...) {
      FreeTemporaryDatabase(database);
      throw;
    }
  } else if (!database->Connected()) {
    database->Open();
  }
  // Every successful call raises RefCount by one and must be balanced by CloseDatabase.
  database->SetRefCount(database->RefCount() + 1);
  return database;
}

void Session::CloseDatabase(Database* database) {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  // The count never drops below zero. A database is closed, or freed when temporary, only at zero
  // and without KeepConnection.
  if (database->RefCount() > 0) database->SetRefCount(database->RefCount() - 1);
  if (database->RefCount() > 0 || database->KeepConnection()) return;
  if (database->Temporary()) {
    FreeTemporaryDatabase(database);
  } else {
    database->Close();
  }
}

bool Session::FreeTemporaryDatabase(Database* database) {
  for (auto it = temporary_databases_.begin(); it != temporary_databases_.end(); ++it) {
    if (it->get() == database) {
      // The pointer is moved out first, so the database's destructor runs after it has left the
      // list.
      std::unique_ptr<Database> freed = std::move(*it);
      temporary_databases_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Session::GetTableNames(const std::string& database_name) {
  Database* database = OpenDatabase(database_name);
  // Release pairs the OpenDatabase above with CloseDatabase, even when GetTablesList throws.
  struct Release {
    Session* session;
    Database* database;
    ~Release() { session->CloseDatabase(database); }
  } release{this, database};
  return database->Handle()->GetTablesList();
}

void Session::DropConnections() {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  // Temporary databases with no attached datasets are freed; non-temporary ones with none are
  // closed.
  for (auto it = temporary_databases_.begin(); it != temporary_databases_.end();) {
    if ((*it)->DataSetCount() == 0) {
      it = temporary_databases_.erase(it);
    } else {
      ++it;
    }
  }
  for (Database* d : std::vector<Database*>(databases_)) {
    if (d->DataSetCount() == 0 && !d->Temporary()) d->Close();
  }
}

// Takes the recursive engine lock until UnlockSession and makes this session's manager current;
// calls must be paired on the same thread.
void Session::LockSession() {
  EngineSessionLock().lock();
  if (manager_ != nullptr) CurrentManager() = manager_;
}

void Session::UnlockSession() { EngineSessionLock().unlock(); }

void Session::AddDatabase(Database* database) {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  // A database already listed is ignored, and dbAdd is sent only for a real addition.
  if (std::find(databases_.begin(), databases_.end(), database) != databases_.end()) return;
  databases_.push_back(database);
  DBNotification(dbAdd, database);
}

void Session::RemoveDatabase(Database* database) {
  std::lock_guard<std::recursive_mutex> lock(EngineSessionLock());
  auto it = std::find(databases_.begin(), databases_.end(), database);
  if (it == databases_.end()) return;
  databases_.erase(it);
  DBNotification(dbRemove, database);
}

void Session::DBNotification(DBNotifyEvent event, Database* database) {
  if (on_db_notify) on_db_notify(event, database);
}

// ---- SessionList ----

void SessionList::Add(Session* session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The first session ever added is the default one.
  static bool first = true;
  if (first) {
    session->default_ = true;
    first = false;
  }
  sessions_.push_back(session);
}

void SessionList::Remove(Session* session) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

int SessionList::Count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int>(sessions_.size());
}

Session* SessionList::GetSession(int index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= static_cast<int>(sessions_.size())) {
    throw EngineException(front_error::kIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  return sessions_[static_cast<size_t>(index)];
}

Session* SessionList::FindSession(const std::string& name) const {
  // An empty name means the default session, and the lock is not taken.
  if (name.empty()) return &DefaultSession();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (Session* s : sessions_) {
    if (SameName(s->SessionName(), name)) return s;
  }
  return nullptr;
}

Session* SessionList::GetSessionByName(const std::string& name) const {
  Session* session = FindSession(name);
  if (session == nullptr) {
    throw EngineException(front_error::kInvalidSessionName, "Invalid session name '%s'", {name});
  }
  return session;
}

std::vector<std::string> SessionList::GetSessionNames() const {
  // Ensures the default session exists, so it is always among the names.
  DefaultSession();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> names;
  for (Session* s : sessions_) names.push_back(s->SessionName());
  return names;
}

Session* SessionList::OpenSession(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Session* session = FindSession(name);
  if (session == nullptr) {
    DefaultSession();
    // The unknown name gets a new session owned by the list; DefaultSession was called first, so
    // the new one is never the default.
    opened_sessions_.push_back(std::make_unique<Session>());
    session = opened_sessions_.back().get();
    session->SetSessionName(name);
  }
  session->SetActive(true);
  return session;
}

int SessionList::TakeNumber() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t n = 0;
  while (n < session_numbers_.size() && session_numbers_[n]) ++n;
  if (n == session_numbers_.size()) session_numbers_.push_back(false);
  session_numbers_[n] = true;
  return static_cast<int>(n);
}

void SessionList::ReleaseNumber(int number) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Out-of-range numbers, such as -1, are ignored.
  if (number >= 0 && static_cast<size_t>(number) < session_numbers_.size()) {
    session_numbers_[static_cast<size_t>(number)] = false;
  }
}

}  // namespace engine

// Session: a named group of database components, the list of sessions of the process, the
// default session and the session manager.
//
// The process has one SessionList (Sessions()) and one default session, "Default", the first
// session ever created (DefaultSession()). A session is inactive until activated (SetActive or
// Open): activation runs OnStartup, needs a name ("Session name missing"), activates the default
// session first and gives the session its manager; the default session's manager is the one
// process-wide manager, which exists only while the default session is active. The current
// manager is that of the session last activated or locked (LockSession).
//
// A session knows the Database components that name it (they add and remove themselves) and owns
// the temporary databases it creates for aliases no component declares (OpenDatabase).
//
// Ownership: the application owns its sessions and database components; the list only refers to
// the sessions. A session must outlive the database components that name it.
// Concurrency: the engine's session lock (LockSession/UnlockSession, a recursive critical
// section) is held while a database is opened and while a session's database list is searched or
// changed; it comes before the registry lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

class Database;
class Session;

// What a session is active with; the default session's is the process-wide one.
class SessionComponentManager {
 public:
  explicit SessionComponentManager(Session* session) : session_(session) {}
  Session* GetSession() const { return session_; }

 private:
  Session* session_;
};

// The notification events of a session, in the order of their codes 0 to 3.
enum DBNotifyEvent : uint8_t { dbOpen = 0, dbClose = 1, dbAdd = 2, dbRemove = 3 };

class Session {
 public:
  // `owner_name` names the owner component (forms and data modules); AutoSessionName builds
  // session names from it, and sessions of one owner may not both use it.
  explicit Session(std::string owner_name = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- properties ----
  bool Active() const { return manager_ != nullptr; }
  void SetActive(bool active);
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool value);
  bool KeepConnections() const { return keep_connections_; }
  void SetKeepConnections(bool value) { keep_connections_ = value; }
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& name);
  const std::string& OwnerName() const { return owner_name_; }
  bool IsDefault() const { return default_; }
  SessionComponentManager* Manager() const { return manager_; }
  std::function<void(Session*)> on_startup;
  std::function<void(DBNotifyEvent, Database*)> on_db_notify;

  // ---- operations ----
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // The database of that alias (see Database): a component of the session with the alias, else
  // a new temporary database (owned by the session); opened, its reference count incremented.
  Database* OpenDatabase(const std::string& database_name);
  // Decrements the count; at zero a database without KeepConnection is closed (a temporary one
  // freed).
  void CloseDatabase(Database* database);
  // The database of that alias (case-insensitive), null when none.
  Database* FindDatabase(const std::string& database_name) const;
  Database* GetDatabase(int index) const;
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  // The aliases of the session's databases, sorted.
  std::vector<std::string> GetDatabaseNames() const;
  std::vector<std::string> GetTableNames(const std::string& database_name);
  // Closes every database of the session that no dataset uses, and frees its temporary ones.
  void DropConnections();
  void LockSession();
  void UnlockSession();

  // ---- used by Database ----
  void AddDatabase(Database* database);
  void RemoveDatabase(Database* database);
  void DBNotification(DBNotifyEvent event, Database* database);
  // A temporary database the session made has been closed: free it (nothing else refers to it).
  bool FreeTemporaryDatabase(Database* database);

 private:
  friend class SessionList;
  void Activate();
  void Deactivate();

  std::string owner_name_;
  std::string session_name_;
  bool auto_session_name_ = false;
  bool keep_connections_ = true;
  bool default_ = false;
  int auto_session_number_ = -1;
  SessionComponentManager* manager_ = nullptr;
  std::unique_ptr<SessionComponentManager> own_manager_;  // sessions other than the default
  std::vector<Database*> databases_;                      // not owned
  std::vector<std::unique_ptr<Database>> temporary_databases_;
};

class SessionList {
 public:
  Session* GetSession(int index) const;
  int Count() const;
  // An empty name gives the default session; an unknown name raises 20002.
  Session* GetSessionByName(const std::string& name) const;
  // Case-insensitive; null when absent; an empty name gives the default session.
  Session* FindSession(const std::string& name) const;
  std::vector<std::string> GetSessionNames() const;
  // Finds or creates (owned by the list) the session of that name, then activates it.
  Session* OpenSession(const std::string& name);

  // ---- used by Session ----
  void Add(Session* session);
  void Remove(Session* session);
  // The lowest number free for automatic names (taken until ReleaseNumber).
  int TakeNumber();
  void ReleaseNumber(int number);

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<Session*> sessions_;
  std::vector<bool> session_numbers_;
  std::vector<std::unique_ptr<Session>> opened_sessions_;
};

// The process's session list and its default session "Default" (made on first use, with the
// in-memory and temporary databases of the registry).
SessionList& Sessions();
Session& DefaultSession();
// The manager of the session last activated or locked; 20007 "Database Engine is not
// initialized" when the default session is not active.
SessionComponentManager* CurrentSessionManager();
// The engine's session lock (LockSession/UnlockSession).
std::recursive_mutex& EngineSessionLock();

}  // namespace engine

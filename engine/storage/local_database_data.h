// The process's two databases that never touch a database file: the in-memory database (tables a
// program creates as in-memory tables, MemoryTableData) and the temporary database (work tables
// of the query engine, TemporaryTableData). StartLocalDatabases makes one of each when the engine
// starts and enters them into the process-wide database list; they live until the process ends.
//
// Each keeps FLastObjectID (starting at 0): GetNewObjectId increments it under the database's
// critical section. Sessions connect to them like to any database and all get session number 0.
// They are never visible to other processes, so no file locks are involved; a table exists from
// its creation until it is dropped (its table-data object is Active meanwhile).
//
// Commit applies every table's page changes for the session. Their stores cannot roll back a
// change that was made (see MemoryPageManager): Rollback keeps the rows as they are and only
// brings the tables' temporary indexes up to date.
//
// Ownership: the database list owns both objects; each owns its table-data objects. The Env must
// outlive them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/env.h"
#include "engine/storage/database_data.h"

namespace engine {

class MemoryTableData;

// Names of the two databases in the process-wide list (no file name takes this form).
inline constexpr char kMemoryDatabaseName[] = "<memory>";
inline constexpr char kTemporaryDatabaseName[] = "<temporary>";

class LocalDatabaseData : public DatabaseData {
 public:
  LocalDatabaseData(std::string database_name, Env* env)
      : DatabaseData(std::move(database_name)), env_(env) {}
  ~LocalDatabaseData() override;

  // Always session number 0.
  int32_t ConnectSession(bool multi_user, bool exclusive) override;
  void DisconnectSession(int32_t session_id) override;
  // The tables that exist, in creation order.
  std::vector<std::string> GetTablesList() override;
  void CreateDatabase() override {}
  int32_t GetNewObjectId() override;
  void Commit(int32_t session_id, bool do_flush_buffers) override;
  void Rollback(int32_t session_id) override;
  bool TableExists(const std::string& table_name) override;
  // Every table has its own page store.
  PageManager* GetPageManager() const override { return nullptr; }
  Env* GetEnv() const override { return env_; }

  int32_t LastObjectID() {
    DatabaseLockGuard lock(this);
    return last_object_id_;
  }

 private:
  Env* env_;
  int32_t last_object_id_ = 0;
};

class MemoryDatabaseData final : public LocalDatabaseData {
 public:
  explicit MemoryDatabaseData(Env* env = Env::Default(),
                              std::string database_name = kMemoryDatabaseName)
      : LocalDatabaseData(std::move(database_name), env) {}
  // A MemoryTableData (defined with it, in memory_table_data.cpp).
  std::unique_ptr<TableData> CreateTableData(const std::string& table_name) override;
  // FindOrCreateTableData with the kind this database makes (for saving and loading the table).
  MemoryTableData* FindOrCreateMemoryTableData(const std::string& table_name);
};

class TemporaryDatabaseData final : public LocalDatabaseData {
 public:
  explicit TemporaryDatabaseData(Env* env = Env::Default(),
                                 std::string database_name = kTemporaryDatabaseName)
      : LocalDatabaseData(std::move(database_name), env) {}
  // A TemporaryTableData (defined with it, in temporary_table_data.cpp).
  std::unique_ptr<TableData> CreateTableData(const std::string& table_name) override;
};

// Makes the in-memory and the temporary database and enters them into the process-wide list,
// unless they are listed already. Idempotent; called when the engine starts.
void StartLocalDatabases(Env* env = Env::Default());
// The two listed databases (StartLocalDatabases first).
MemoryDatabaseData* MemoryDatabase();
TemporaryDatabaseData* TemporaryDatabase();

}  // namespace engine

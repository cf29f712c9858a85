// A disk database of the table-data tests on an in-memory file system (or a real file) behind a
// fault injector, with helpers to define tables, build rows and read a database's state back.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/metadata/constraint_def.h"
#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/platform/env.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/database_data.h"
#include "engine/storage/disk_table_data.h"
#include "engine/storage/table_cursor.h"

namespace engine::testing {

// Definitions of a table: Id (auto-increment), Value (integer), Name (string 40), and with
// `with_memo` a Notes memo field; an index on Value named "ByValue" (unique when asked).
struct TableDefinition {
  FieldDefs fields;
  IndexDefs indexes;
  ConstraintDefs constraints;
};
void DefineItems(TableDefinition* def, bool with_memo = false, bool unique_value = false);
// An index definition on one field.
void DefineIndex(IndexDef* def, const std::string& name, const std::string& field, bool unique,
                 bool primary);

// What a session sees of a database: the table list, each table's fields, indexes and row count
// (one line per table), and the pages the free-space maps hold as used.
struct DatabaseState {
  std::vector<std::string> tables;
  std::vector<std::string> contents;
  std::vector<int32_t> used_pages;
  bool operator==(const DatabaseState&) const = default;
};

class TableDataEnv {
 public:
  explicit TableDataEnv(int32_t max_sessions = 8, uint16_t page_size = 1024);
  // On the real file `file` (the system's file layer behind the fault injector), for tests with
  // several processes.
  explicit TableDataEnv(const std::string& file, int32_t max_sessions = 8,
                        uint16_t page_size = 1024);
  ~TableDataEnv();

  // A new database object on the file, connected with one session (multi-user when asked).
  void Connect(bool multi_user = false);
  void Disconnect();
  void Reconnect() {
    const bool mu = multi_user_;
    Disconnect();
    Connect(mu);
  }

  DiskTableData* Table(const std::string& name) { return db->FindOrCreateDiskTableData(name); }
  // Creates a table with the definitions (as the session's cursor).
  void Create(const std::string& name, const TableDefinition& def);
  std::unique_ptr<TableCursor> OpenCursor(const std::string& name, bool exclusive = false,
                                          int32_t session = -1);

  // A memory record of the open table with every field NULL.
  static std::vector<uint8_t> NewRow(DiskTableData* table);
  static void SetInt32(DiskTableData* table, std::vector<uint8_t>& row, int field_no, int32_t v);
  static int32_t GetInt32(DiskTableData* table, const std::vector<uint8_t>& row, int field_no);
  static void SetString(DiskTableData* table, std::vector<uint8_t>& row, int field_no,
                        const std::string& v);
  // Inserts a row with Value = value through the cursor (auto-increments applied first).
  static void Insert(DiskTableData* table, TableCursor* cursor, int32_t value);
  // Every Value of the table in physical order, read through the cursor.
  static std::vector<int32_t> Values(DiskTableData* table, TableCursor* cursor);
  // Every Value in the order of the index (brought up to date first when temporary).
  static std::vector<int32_t> IndexValues(DiskTableData* table, int32_t session, int32_t index_id);

  DatabaseState State();
  // True when the database check of the committed state is clean; findings go to `text`.
  bool CheckClean(std::string* text);

  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults;
  const std::string path;
  std::unique_ptr<DiskDatabase> db;
  int32_t session = -1;

 private:
  int32_t max_sessions_;
  bool multi_user_ = false;
};

}  // namespace engine::testing

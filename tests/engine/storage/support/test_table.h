// A table of a disk database on an in-memory file behind a fault injector, for the record
// storage tests: a page manager, the field manager with the definitions the test gives, the
// record manager over the B+-tree record page directory (or a RecordPageDirectoryDouble) and the table's most-updated file. It keeps
// the table's part of the metadata stream (field definitions, then the directory's root) the way
// the table data would, so that Reopen() builds everything again from the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/pager/internal_file.h"
#include "engine/platform/env.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/btree_record_page_directory.h"
#include "engine/storage/disk_record_manager.h"
#include "support/record_page_directory_double.h"

namespace engine::testing {

// Adds a field to `defs` (object ID = position + 1).
FieldDef* AddField(FieldDefs& defs, const std::string& name, AdvancedFieldType type,
                   int32_t size = 0);

class TestTable {
 public:
  static constexpr int32_t kTableID = 77;
  static constexpr int32_t kSession = 0;

  // Which record page directory the record manager gets: the table's B+-tree, as in the product,
  // or the test double that can be told to fail and read back directly.
  enum class Directory { kBTree, kDouble };

  TestTable(std::function<void(FieldDefs&)> define, uint16_t page_size = 4096,
            Directory directory_kind = Directory::kBTree);
  ~TestTable();

  // Creates the database and the table (directory, most-updated file) and commits.
  void Create();
  // Closes the file and opens it again with new managers built from the stored state;
  // `repair_needed` tells what the open reported.
  // `while_closed` runs between the close and the open (to change the file).
  void Reopen(const std::function<void()>& while_closed = {});
  void Commit() { pm->ApplyChanges(kSession); }
  // What the table data does after a failed row change: the session's pages are dropped and the
  // counters read again.
  void Rollback();
  // The metadata stream as the table data writes it after a change of the directory's root.
  void SaveMetadata();

  // A memory record with every field NULL.
  std::vector<uint8_t> NewRow() const;
  void SetInt32(std::vector<uint8_t>& row, int field_no, int32_t value) const;
  int32_t GetInt32(const std::vector<uint8_t>& row, int field_no) const;
  // Inserts a row with auto-increments applied; raises when the add fails.
  PageItemID Insert(std::vector<uint8_t> row);
  PageItemID InsertValue(int32_t value, int value_field = 1);

  // Every row in physical order (reading forward from the first position): (identifier, row).
  std::vector<std::pair<PageItemID, std::vector<uint8_t>>> Scan();
  // Every row reading backward from the last position.
  std::vector<std::pair<PageItemID, std::vector<uint8_t>>> ScanBackward();

  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults{mem.get()};
  const std::string path = "/records.abs";
  uint16_t page_size;
  std::function<void(FieldDefs&)> define;

  std::unique_ptr<DiskPageManager> pm;
  std::unique_ptr<InternalDBTransactedAccessFile> most_updated;
  std::unique_ptr<BaseFieldManager> fields;
  std::unique_ptr<DiskRecordManager> records;
  Directory directory_kind;
  RecordPageDirectory* directory = nullptr;
  RecordPageDirectoryDouble* directory_double = nullptr;  // set with Directory::kDouble
  int32_t most_updated_start = -1;
  std::vector<uint8_t> metadata;
  bool repair_needed = false;

 private:
  void BuildManagers();
  // Every row from the first position forward, or from the last position backward.
  std::vector<std::pair<PageItemID, std::vector<uint8_t>>> ScanAll(bool backward);
};

}  // namespace engine::testing

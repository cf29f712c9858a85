// The table list: every table of the database with its identifier and the start pages of its
// metadata file (transacted, page type 8), most-updated file (transacted, page type 9) and lock
// file (direct, page type 7). A transacted internal file of page type 6 holding 272-byte items in
// insertion order (stored in files: do not change):
//   0 TableName (short string: length byte, then up to 255 characters, 256 bytes in all)
//   256 TableID Int32  260 MetaDataFilePageNo  264 MostUpdatedFilePageNo  268 LocksFilePageNo
// Names compare without regard to the case of the letters a-z. The file is rewritten whole
// (uncompressed) by Save; the database object locks the tables byte around each change and saves
// after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/pager/internal_file.h"
#include "engine/platform/error_codes.h"

namespace engine {

inline constexpr int32_t kTableListItemSize = 272;
inline constexpr size_t kMaxTableNameLength = 255;


struct TableListItem {
  // Field offsets within a stored 272-byte item.
  static constexpr size_t kOffsetTableName = 0;  // length byte, then the characters
  static constexpr size_t kOffsetTableID = 256;
  static constexpr size_t kOffsetMetaDataFilePageNo = 260;
  static constexpr size_t kOffsetMostUpdatedFilePageNo = 264;
  static constexpr size_t kOffsetLocksFilePageNo = 268;

  std::string table_name;
  int32_t table_id = -1;
  int32_t metadata_file_page_no = -1;
  int32_t most_updated_file_page_no = -1;
  int32_t locks_file_page_no = -1;
};

// Equality of stored names, ignoring the case of a-z only.
bool TableNamesEqual(const std::string& a, const std::string& b);
// Refuses a name no table may have: empty, only blanks, holding a control character (a tab in a
// name breaks every tab-separated listing of tables), or longer than kMaxTableNameLength. Called
// before anything of a create or rename is done, so a refused name changes nothing.
void CheckTableName(const std::string& name);

class TableListFile {
 public:
  TableListFile(PageManager* page_manager, DirectPageAccess* direct_access = nullptr)
      : file_(page_manager, ptTableList, direct_access) {}

  // Creates the (empty) file in the session and returns its start page.
  int32_t CreateFile(int32_t session_id = kSystemSessionID);
  // A second open fails with "Table list file already opened.".
  void OpenFile(int32_t start_page_no);
  void CloseFile();
  bool IsOpened() const { return file_.IsOpened(); }

  void Load(int32_t session_id = kSystemSessionID);
  void Save(int32_t session_id = kSystemSessionID);

  // "Cannot create table. Table '%s' already exists" when the name is taken.
  void AddTable(int32_t table_id, const std::string& table_name, int32_t locks_file_page_no,
                int32_t most_updated_file_page_no, int32_t metadata_file_page_no);
  // "Table '%s' does not exist." when absent.
  TableListItem OpenTable(const std::string& table_name) const;
  void RemoveTable(const std::string& table_name);
  // Renaming onto another existing table's name fails like AddTable.
  void RenameTable(const std::string& table_name, const std::string& new_table_name);
  bool TableExists(const std::string& table_name) const;
  // Reloads, then lists the names in file order.
  std::vector<std::string> GetTablesList(int32_t session_id = kSystemSessionID);

  const std::vector<TableListItem>& Items() const { return items_; }
  InternalDBTransactedAccessFile& File() { return file_; }

 private:
  int FindIndex(const std::string& table_name) const;

  InternalDBTransactedAccessFile file_;
  std::vector<TableListItem> items_;
};

}  // namespace engine

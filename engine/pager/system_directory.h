// The system directory: the database's list of its database-level internal files (the table
// list and the active sessions file) with their start pages. A transacted internal file of page
// type 4 whose first page is always page 2. Content: an array of 5-byte items (stored in files:
// do not change): UInt8 DBFileType, Int32 first page number.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/pager/internal_file.h"
#include "engine/platform/error_codes.h"

namespace engine {

// Kinds of database-level internal files. Stored in files: do not change.
enum DBFileType : uint8_t {
  dbftUnknown = 0,
  dbftTablesList = 1,
  dbftActiveSessionsList = 2,
  // The uncommitted allocations of each connection slot (session_allocations.h). Files made
  // before it existed lack it.
  dbftSessionAllocations = 3,
};

inline constexpr int32_t kSystemDirectoryPageNo = 2;
inline constexpr int32_t kSystemDirectoryItemSize = 5;


struct SystemDirectoryListItem {
  // Field offsets within a stored 5-byte item.
  static constexpr size_t kOffsetFileID = 0;
  static constexpr size_t kOffsetFirstPageNo = 1;

  uint8_t file_id = dbftUnknown;
  int32_t first_page_no = -1;
};

class SystemDirectory {
 public:
  SystemDirectory(PageManager* page_manager, DirectPageAccess* direct_access = nullptr)
      : file_(page_manager, ptFileSystemDirectory, direct_access) {}

  // Creates the directory file in the session; it must land on page 2, else
  // "Error creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d.".
  void CreateDirectory(int32_t session_id = kSystemSessionID);
  // Reads the directory from page 2.
  void LoadDirectory(int32_t session_id = kSystemSessionID);
  // Writes the items (uncompressed).
  void SaveDirectory(int32_t session_id = kSystemSessionID);
  // Appends an item (in memory; SaveDirectory stores it).
  void CreateFile(DBFileType file_type, int32_t first_page_no);
  // The first item's start page for that type, or -1.
  int32_t GetFileFirstPageNo(DBFileType file_type) const;

  const std::vector<SystemDirectoryListItem>& Items() const { return items_; }
  InternalDBTransactedAccessFile& File() { return file_; }

 private:
  InternalDBTransactedAccessFile file_;
  std::vector<SystemDirectoryListItem> items_;
};

}  // namespace engine

/*
 * Keeps the system directory's items in memory and moves them to and from the transacted file that
 * starts on page 2, five bytes per item: the type byte, then the little-endian start page. Items
 * change only in memory through CreateFile. They reach the file when SaveDirectory rewrites it
 * whole.
 */
#include "engine/pager/system_directory.h"

#include "engine/platform/engine_exception.h"

namespace engine {

void SystemDirectory::CreateDirectory(int32_t session_id) {
  const int32_t page_no = file_.CreateFile(session_id);
  // LoadDirectory opens the directory by this fixed number alone, so landing on any other page is
  // an error.
  if (page_no != kSystemDirectoryPageNo) {
    throw EngineException(kErrSystemDirectoryPage,
                          "Error creating SystemDirectory. SystemDirectoryPageNo=%d. Real "
                          "PageNo=%d.",
                          {kSystemDirectoryPageNo, page_no});
  }
  items_.clear();
}

void SystemDirectory::LoadDirectory(int32_t session_id) {
  file_.CloseFile();
  file_.OpenFile(kSystemDirectoryPageNo);
  const std::vector<uint8_t> content = file_.ReadFile(session_id);
  items_.clear();
  // A trailing partial item is dropped: 12 bytes of content give two items.
  const size_t count = content.size() / kSystemDirectoryItemSize;
  items_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = content.data() + i * kSystemDirectoryItemSize;
    items_.push_back(SystemDirectoryListItem{p[SystemDirectoryListItem::kOffsetFileID],
                                             LoadLE<int32_t>(p + SystemDirectoryListItem::kOffsetFirstPageNo)});
  }
}

void SystemDirectory::SaveDirectory(int32_t session_id) {
  std::vector<uint8_t> content(items_.size() * kSystemDirectoryItemSize);
  for (size_t i = 0; i < items_.size(); ++i) {
    uint8_t* p = content.data() + i * kSystemDirectoryItemSize;
    p[SystemDirectoryListItem::kOffsetFileID] = items_[i].file_id;
    StoreLE<int32_t>(p + SystemDirectoryListItem::kOffsetFirstPageNo, items_[i].first_page_no);
  }
  file_.WriteFile(session_id, content);
}

void SystemDirectory::CreateFile(DBFileType file_type, int32_t first_page_no) {
  // There is no duplicate check: a type added twice keeps both items, and GetFileFirstPageNo
  // returns the earlier one.
  items_.push_back(SystemDirectoryListItem{file_type, first_page_no});
}

int32_t SystemDirectory::GetFileFirstPageNo(DBFileType file_type) const {
  for (const SystemDirectoryListItem& item : items_) {
    if (item.file_id == file_type) return item.first_page_no;
  }
  return -1;
}

}  // namespace engine

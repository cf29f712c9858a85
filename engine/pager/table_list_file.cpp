/*
 * Validates table names, compares them case-insensitively, and keeps the table list as a vector of
 * items mirrored from a transacted internal file in 272-byte records. Load replaces the vector
 * with the file's decoded contents, and Save rewrites the file whole from it. AddTable,
 * RemoveTable and RenameTable change only the vector, so a change persists only when Save follows
 * it. Lookups are linear scans by name, and the first case-insensitive match wins. Creating,
 * opening or closing the file empties the vector until Load runs.
 */
#include "engine/pager/table_list_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/platform/engine_exception.h"

namespace engine {

namespace {

// Only A-Z move, by 32, to their lower-case forms; every other byte, including any above 127,
// compares as it stands.
char FoldAsciiCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The name with its control characters written \t, \n, \r, \xHH, for a message on one line.
std::string Printable(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      // Four characters plus the terminator: byte 1 becomes \x01.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void RaiseInvalid(const std::string& name, const std::string& why) {
  throw EngineException(kErrInvalidTableName, "Invalid table name '%s': %s",
                        {Printable(name), why});
}

}  // namespace

void CheckTableName(const std::string& name) {
  if (name.empty()) RaiseInvalid(name, "a table name must not be empty");
  // The length test comes before the character scan, so an overlong name is reported as too long
  // even when it also holds control characters. The limit also keeps the length within Save's
  // single length byte.
  if (name.size() > kMaxTableNameLength) {
    throw EngineException(kErrTableNameTooLong, "Table name '%s' is too long", {name});
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u == 0x7F) {
      // The position is 1-based: "a\tb" reports character 9 at position 2.
      RaiseInvalid(name, "a table name must not hold control characters (character " +
                             std::to_string(u) + " at position " + std::to_string(i + 1) + ")");
    }
  }
  // This check runs last, so a name of spaces and a tab is refused for the control character; only
  // the space counts as blank here.
  if (name.find_first_not_of(' ') == std::string::npos) {
    RaiseInvalid(name, "a table name must not be blank");
  }
}

namespace {

[[noreturn]] void RaiseDoesNotExist(const std::string& name) {
  throw EngineException(kErrTableDoesNotExist, "Table '%s' does not exist.", {name});
}

[[noreturn]] void RaiseExists(const std::string& name) {
  throw EngineException(kErrTableExists, "Cannot create table. Table '%s' already exists", {name});
}

}  // namespace

bool TableNamesEqual(const std::string& a, const std::string& b) {
  // Different lengths can never match, since folding maps one byte to one byte.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
  }
  return true;
}

int32_t TableListFile::CreateFile(int32_t session_id) {
  const int32_t start = file_.CreateFile(session_id);
  items_.clear();
  return start;
}

void TableListFile::OpenFile(int32_t start_page_no) {
  if (file_.IsOpened()) {
    throw EngineException(kErrTableListOpened, "Table list file already opened.");
  }
  file_.OpenFile(start_page_no);
  items_.clear();
}

void TableListFile::CloseFile() {
  file_.CloseFile();
  items_.clear();
}

void TableListFile::Load(int32_t session_id) {
  const std::vector<uint8_t> content = file_.ReadFile(session_id);
  // A size that is not a whole number of items means the content is not a table list, and the
  // items are left unchanged.
  if (content.size() % kTableListItemSize != 0) {
    throw EngineException(kErrTableListFormat, "Invalid database format");
  }
  std::vector<TableListItem> items;
  items.reserve(content.size() / kTableListItemSize);
  for (size_t offset = 0; offset < content.size(); offset += kTableListItemSize) {
    const uint8_t* p = content.data() + offset;
    TableListItem item;
    // The first byte gives the length, at most 255, and the characters follow it; the bytes after
    // them are ignored.
    item.table_name.assign(reinterpret_cast<const char*>(p + TableListItem::kOffsetTableName + 1),
                           p[TableListItem::kOffsetTableName]);
    item.table_id = LoadLE<int32_t>(p + TableListItem::kOffsetTableID);
    item.metadata_file_page_no = LoadLE<int32_t>(p + TableListItem::kOffsetMetaDataFilePageNo);
    item.most_updated_file_page_no = LoadLE<int32_t>(p + TableListItem::kOffsetMostUpdatedFilePageNo);
    item.locks_file_page_no = LoadLE<int32_t>(p + TableListItem::kOffsetLocksFilePageNo);
    items.push_back(std::move(item));
  }
  items_ = std::move(items);
}

void TableListFile::Save(int32_t session_id) {
  // The buffer is zero-filled, so the name bytes past each name's length are stored as zeros.
  std::vector<uint8_t> content(items_.size() * kTableListItemSize, 0);
  for (size_t i = 0; i < items_.size(); ++i) {
    uint8_t* p = content.data() + i * kTableListItemSize;
    const TableListItem& item = items_[i];
    p[TableListItem::kOffsetTableName] = static_cast<uint8_t>(item.table_name.size());
    std::memcpy(p + TableListItem::kOffsetTableName + 1, item.table_name.data(), item.table_name.size());
    StoreLE<int32_t>(p + TableListItem::kOffsetTableID, item.table_id);
    StoreLE<int32_t>(p + TableListItem::kOffsetMetaDataFilePageNo, item.metadata_file_page_no);
    StoreLE<int32_t>(p + TableListItem::kOffsetMostUpdatedFilePageNo, item.most_updated_file_page_no);
    StoreLE<int32_t>(p + TableListItem::kOffsetLocksFilePageNo, item.locks_file_page_no);
  }
  file_.WriteFile(session_id, content);
}

int TableListFile::FindIndex(const std::string& table_name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (TableNamesEqual(items_[i].table_name, table_name)) return static_cast<int>(i);
  }
  return -1;
}

void TableListFile::AddTable(int32_t table_id, const std::string& table_name,
                             int32_t locks_file_page_no, int32_t most_updated_file_page_no,
                             int32_t metadata_file_page_no) {
  CheckTableName(table_name);
  // Nothing is appended unless both checks pass.
  if (FindIndex(table_name) >= 0) RaiseExists(table_name);
  items_.push_back(TableListItem{table_name, table_id, metadata_file_page_no,
                                 most_updated_file_page_no, locks_file_page_no});
}

TableListItem TableListFile::OpenTable(const std::string& table_name) const {
  const int index = FindIndex(table_name);
  if (index < 0) RaiseDoesNotExist(table_name);
  return items_[index];
}

void TableListFile::RemoveTable(const std::string& table_name) {
  const int index = FindIndex(table_name);
  if (index < 0) RaiseDoesNotExist(table_name);
  items_.erase(items_.begin() + index);
}

void TableListFile::RenameTable(const std::string& table_name, const std::string& new_table_name) {
  const int index = FindIndex(table_name);
  if (index < 0) RaiseDoesNotExist(table_name);
  CheckTableName(new_table_name);
  const int clash = FindIndex(new_table_name);
  // The clash may be the table itself, so a rename that changes only case, such as Orders to
  // ORDERS, is allowed.
  if (clash >= 0 && clash != index) RaiseExists(new_table_name);
  items_[index].table_name = new_table_name;
}

bool TableListFile::TableExists(const std::string& table_name) const {
  return FindIndex(table_name) >= 0;
}

std::vector<std::string> TableListFile::GetTablesList(int32_t session_id) {
  // Reloading first discards any unsaved in-memory changes, so the names listed are the file's own
  // content.
  Load(session_id);
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const TableListItem& item : items_) names.push_back(item.table_name);
  return names;
}

}  // namespace engine

/*
 * Checks a disk database file for damage and reports each fault as a finding with a kind, a page
 * number and a message. Checker walks the system directory, the session allocations, sessions and
 * table list files, then each listed table's lock, most-updated and metadata files, record page
 * directory, BLOB pages and indexes, and records in owners_ the structure that reaches each page.
 * CheckFreeSpaceMaps then compares that map with the free-space maps page by page, so it has to
 * run after every walk. CheckDatabase runs the checker under the file's header lock on freshly
 * read pages. ReturnLeakedPages and ClearRepairNeeded refuse a report that holds findings of other
 * kinds.
 */
#include "engine/storage/database_check.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/key_ref.h"
#include "engine/btree/page_index.h"
#include "engine/btree/record_index.h"
#include "engine/metadata/constraint_def.h"
#include "engine/metadata/index_def.h"
#include "engine/metadata/meta_stream.h"
#include "engine/pager/internal_file.h"
#include "engine/pager/session_allocations.h"
#include "engine/pager/system_directory.h"
#include "engine/pager/table_list_file.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/scope_guard.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/disk_blob_manager.h"
#include "engine/storage/small_record_page.h"
#include "engine/types/stream.h"

namespace engine {

// Linear scan: true as soon as one finding has the kind.
bool DatabaseCheckReport::Has(int kind) const {
  for (const CheckFinding& f : findings) {
    if (f.kind == kind) return true;
  }
  return false;
}

// The text of a finding kind for messages. Any value not listed gives "unknown".
const char* CheckKindName(int kind) {
  switch (kind) {
    case kCheckUnreadablePage:
      return "unreadable page";
    case kCheckWrongPageType:
      return "wrong page type";
    case kCheckBrokenChain:
      return "broken chain";
    case kCheckPageReachedTwice:
      return "page reached twice";
    case kCheckUnreachedUsedPage:
      return "unreached used page";
    case kCheckReachedFreePage:
      return "reached free page";
    case kCheckTreeKeyOrder:
      return "tree key order";
    case kCheckTreeLinks:
      return "tree links";
    case kCheckTreeEntryCount:
      return "tree entry count";
    case kCheckRecordPageCount:
      return "record page count";
    case kCheckRecordPageNotIndexed:
      return "record page not indexed";
    case kCheckRowCount:
      return "row count";
    case kCheckIndexEntries:
      return "index entries";
    case kCheckTableFile:
      return "table file";
    case kCheckBlobValue:
      return "BLOB value";
    case kCheckRepairNeeded:
      return "repair needed";
    case kCheckDuplicateKey:
      return "duplicate key";
    default:
      return "unknown";
  }
}

namespace {

using L = IndexPageLayout;

// Formats up to three integers into a 256-byte buffer, and snprintf cuts a longer result short.
// Each argument is passed as long long so that %lld specifiers match it, and arguments the format
// does not name are ignored.
std::string Format(const char* format, long long a = 0, long long b = 0, long long c = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

// The kind of a fault BTree::CheckIntegrity raised.
int KindOfTreeFault(int code) {
  // Sorts the integrity error codes a tree check raises into finding kinds. Any code not listed
  // counts as an unreadable page.
  switch (code) {
    case btree_error::kIntegrityLeafOrder:
    case btree_error::kIntegrityNodeOrder:
    case btree_error::kIntegrityLowerBound:
    case btree_error::kIntegrityUpperBound:
    case btree_error::kIntegrityNodeBound:
      return kCheckTreeKeyOrder;
    case btree_error::kIntegrityCircularLinks:
    case btree_error::kIntegrityLeftLink:
    case btree_error::kIntegrityRightLink:
    case btree_error::kIntegrityLevel:
      return kCheckTreeLinks;
    case btree_error::kIntegrityPageType:
      return kCheckWrongPageType;
    case btree_error::kIntegrityPageHeader:
    case btree_error::kIntegrityEmptyPage:
      return kCheckTreeEntryCount;
    default:
      return kCheckUnreadablePage;
  }
}

// Reads rows of one table straight from its record pages, for the full-key comparisons of an
// index check.
class RecordPageRows : public IndexRecordSource {
 public:
  RecordPageRows(PageManager* pm, const BaseFieldManager* fields, int32_t max_records)
      : pm_(pm), fields_(fields), max_records_(max_records) {}
  // Returns false instead of throwing for anything that is not a row: a page number outside the
  // file, a table with no slot layout (max_records not positive), a page that is not a record
  // page, an unused slot, or an engine error while reading. On success the buffer is resized to
  // the memory record size, zeroed, and filled from the disk layout.
  bool ReadRecordForIndex(int32_t session_id, const PageItemID& id,
                          std::vector<uint8_t>* record_buffer) override {
    if (id.page_no < 0 || id.page_no >= pm_->GetPageCount() || max_records_ <= 0) return false;
    try {
      PinnedPage pin = pm_->GetPage(session_id, id.page_no, false, kAnyPageType);
      if (pin->PageTypeCode() != ptTableRecord) return false;
      SmallRecordPage page(pin.get(), max_records_, fields_->GetDiskRecordBufferSize());
      if (!page.IsSlotUsed(id.page_item_no)) return false;
      record_buffer->assign(static_cast<size_t>(fields_->GetMemoryRecordBufferSize()), 0);
      fields_->DiskRecordBufferToMemRecordBuffer(page.SlotData(id.page_item_no),
                                                 record_buffer->data());
      return true;
    } catch (const EngineException&) {
      return false;
    }
  }

 private:
  PageManager* pm_;
  const BaseFieldManager* fields_;
  int32_t max_records_;
};

class Checker {
 public:
  // page_count_ bounds every walk in the checker. It starts as the header's total page count and
  // may be lowered to what the file holds.
  Checker(DiskPageManager* pm, int32_t session, const std::function<bool(int32_t)>& slot_locked)
      : pm_(pm), session_(session), slot_locked_(slot_locked) {
    page_count_ = pm_->GetDBHeader().total_page_count;
    report_.page_count = page_count_;
    // Pages the header counts but the file is too short to hold are not walked: a damaged count
    // must not make the check run through billions of page numbers.
    const int64_t page_size = pm_->File().PageSize();
    // Whole pages after the first page's offset. Example: page size 4096, page 0 at offset 1024,
    // and a file of 1024 + 10*4096 + 100 bytes give 10. If the header claims 12, a finding is
    // added at page 10 and only pages 0 to 9 are walked.
    const int64_t in_file =
        page_size > 0 ? (pm_->File().FileSize() - pm_->File().PageOffset(0)) / page_size : 0;
    if (in_file < page_count_) {
      Add(kCheckUnreadablePage, static_cast<int32_t>(std::max<int64_t>(in_file, 0)),
          Format("the header counts %lld pages, the file holds %lld", page_count_, in_file));
      page_count_ = static_cast<int32_t>(std::max<int64_t>(in_file, 0));
    }
  }

  // The order matters. The system files fill owners_ and record_pages_, and the free-space pass
  // reads both. report_ is moved out, so Run is called once.
  DatabaseCheckReport Run() {
    // A header not marked consistent is reported, but the rest of the file is still checked.
    if (pm_->GetDBHeader().write_changes_state != kWriteChangesConsistent) {
      Add(kCheckRepairNeeded, -1,
          Format("the header is marked repair needed (write-changes state %lld): a write-back "
                 "was interrupted and no journal was left to roll it back",
                 pm_->GetDBHeader().write_changes_state));
    }
    CheckSystemFiles();
    CheckFreeSpaceMaps();
    return std::move(report_);
  }

 private:
  void Add(int kind, int32_t page_no, std::string message) {
    report_.findings.push_back(CheckFinding{kind, page_no, std::move(message)});
  }

  // The same range and map-page tests as UsablePageNo, but silent, for places where a finding was
  // already added.
  bool InFile(int32_t page_no) const {
    return page_no >= 0 && page_no < page_count_ && !pm_->FreeSpaceManager()->IsSystemPage(page_no);
  }

  // A page number that may hold a structure's page: inside the file and not a map page.
  bool UsablePageNo(int32_t page_no, const std::string& what) {
    if (page_no < 0 || page_no >= page_count_) {
      Add(kCheckUnreadablePage, page_no,
          what + Format(" refers to page %lld beyond the file (%lld pages)", page_no, page_count_));
      return false;
    }
    if (pm_->FreeSpaceManager()->IsSystemPage(page_no)) {
      Add(kCheckUnreadablePage, page_no,
          what + Format(" refers to page %lld, a free-space map page", page_no));
      return false;
    }
    return true;
  }

  // Records that `what` reaches the page; false when another structure reached it first.
  bool Reach(int32_t page_no, const std::string& what) {
    // owners_ keeps the first structure that reached each page. A second structure adds a finding
    // that names both, and the owner stays the first. CheckFreeSpaceMaps later treats every key of
    // owners_ as a reached page.
    auto [it, inserted] = owners_.emplace(page_no, what);
    if (!inserted) {
      Add(kCheckPageReachedTwice, page_no,
          Format("page %lld is reached from ", page_no) + it->second + " and from " + what);
      return false;
    }
    return true;
  }

  bool ReadHeader(int32_t page_no, DiskPageHeader* header, const std::string& what) {
    // Only the header region is read, straight from the file rather than through GetPage. A page
    // of any type or with a damaged body can still give its type and next link.
    uint8_t buffer[kPageHeaderSize];
    try {
      pm_->File().ReadPageRegion(buffer, page_no, kPageHeaderSize, 0);
    } catch (const EngineException& e) {
      Add(kCheckUnreadablePage, page_no,
          what + Format(": page %lld cannot be read: ", page_no) + e.what());
      return false;
    }
    *header = DiskPageHeader::Read(buffer);
    return true;
  }

  // Walks an internal file's chain from its start page; false when it is broken.
  bool WalkChain(int32_t start, uint16_t page_type, const std::string& what) {
    // met holds this chain's pages so that a loop is caught. The chain ends at a next page number
    // of -1.
    std::set<int32_t> met;
    int32_t page_no = start;
    int32_t previous = -1;
    while (page_no != -1) {
      // Example: a chain 5 -> 9 -> 40000 in a 1000-page file adds an unreadable-page finding for
      // 40000 named after "chain page 9", then a broken-chain finding at page 9. A bad start page
      // adds only the first finding.
      if (!UsablePageNo(page_no, what + (previous == -1 ? std::string(" start")
                                                        : Format(" chain page %lld", previous)))) {
        if (previous != -1) {
          Add(kCheckBrokenChain, previous,
              what + Format(": chain leaves the file after page %lld", previous));
        }
        return false;
      }
      if (!met.insert(page_no).second || static_cast<int32_t>(met.size()) > page_count_) {
        Add(kCheckBrokenChain, previous,
            what + Format(": chain loops back from page %lld to page %lld", previous, page_no));
        return false;
      }
      // A page another structure already reached stops the walk, and the chain counts as broken,
      // so the other structure's links are not followed.
      if (!Reach(page_no, what)) return false;
      DiskPageHeader header;
      if (!ReadHeader(page_no, &header, what)) return false;
      if (header.page_type != page_type) {
        Add(kCheckWrongPageType, page_no,
            what + Format(": page %lld has type %lld, expected %lld", page_no, header.page_type,
                          page_type));
        return false;
      }
      previous = page_no;
      page_no = header.next_page_no;
    }
    return true;
  }

  // The content of a transacted internal file whose chain was walked whole.
  bool ReadTransactedFile(int32_t start, uint16_t page_type, const std::string& what,
                          std::vector<uint8_t>* content) {
    // Any engine error while opening or reading becomes a table-file finding at the start page.
    // CheckTable also calls this for a metadata file whose chain walk failed.
    try {
      InternalDBTransactedAccessFile file(pm_, page_type);
      file.OpenFile(start);
      *content = file.ReadFile(session_);
      return true;
    } catch (const EngineException& e) {
      Add(kCheckTableFile, start, what + ": " + e.what());
      return false;
    }
  }

  // Marks every page of a tree reached, bounded by the pages met and the deepest tree.
  void WalkTreePages(int32_t root, const std::string& what) {
    // Depth-first through an explicit stack of (page, depth from root). Only inner index nodes are
    // opened further. Each entry there is key_size bytes of key followed by a node reference, and
    // the child page number is read at the first 4 bytes after the key.
    std::vector<std::pair<int32_t, int>> pending{{root, 0}};
    std::set<int32_t> met;
    while (!pending.empty()) {
      auto [page_no, depth] = pending.back();
      pending.pop_back();
      if (!UsablePageNo(page_no, what)) continue;
      // A page listed twice within one tree is walked once and is not reported as reached twice
      // here. The depth cap stops descent at kMaxKeyPathLevels.
      if (!met.insert(page_no).second || depth >= kMaxKeyPathLevels) continue;
      if (!Reach(page_no, what)) continue;
      try {
        PinnedPage pin = pm_->GetPage(session_, page_no, false, kAnyPageType);
        // A page of another type still counts as reached. Its type fault comes from the tree's own
        // check.
        if (pin->PageTypeCode() != ptTableIndex) continue;  // CheckIntegrity reports it
        const uint8_t* data = pin->GetPageData();
        const uint32_t data_size = pin->GetPageDataSize();
        if (data[L::kIsLeaf] != 0) continue;
        const uint32_t key_size = LoadLE<uint16_t>(data + L::kKeyPrefixSize);
        const uint32_t count = LoadLE<uint16_t>(data + L::kEntryCount);
        const uint32_t prefix = LoadLE<uint16_t>(data + L::kPagePrefixSize);
        const uint32_t entry_size = key_size + L::kNodeReferenceSize;
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t at = L::kEntriesOffset + prefix + i * entry_size;
          // An entry count that would run past the page data stops the loop rather than read
          // beyond the page.
          if (at + entry_size > data_size) break;
          pending.emplace_back(LoadLE<int32_t>(data + at + key_size), depth + 1);
        }
      } catch (const EngineException& e) {
        Add(kCheckUnreadablePage, page_no,
            what + Format(": page %lld cannot be read: ", page_no) + e.what());
      }
    }
  }

  // Runs the tree's own check; false when it found a fault.
  bool CheckTree(const std::function<void()>& check, const std::string& what) {
    // The raised error carries no page number, so the finding's page is -1, and its kind comes
    // from KindOfTreeFault.
    try {
      check();
      return true;
    } catch (const EngineException& e) {
      Add(KindOfTreeFault(e.NativeError()), -1, what + ": " + e.what());
      return false;
    }
  }

  // The directory is read only when its whole chain walks. Its entries are 5 bytes each: a type
  // byte, then the little-endian first page. The first entry of each type wins, and a tail shorter
  // than 5 bytes is ignored.
  void CheckSystemFiles() {
    std::vector<uint8_t> directory;
    if (!WalkChain(kSystemDirectoryPageNo, ptFileSystemDirectory, "system directory") ||
        !ReadTransactedFile(kSystemDirectoryPageNo, ptFileSystemDirectory, "system directory",
                            &directory)) {
      return;
    }
    int32_t sessions_start = -1, tables_start = -1, allocations_start = -1;
    for (size_t at = 0; at + 5 <= directory.size(); at += 5) {
      const int32_t first = LoadLE<int32_t>(directory.data() + at + 1);
      if (directory[at] == dbftActiveSessionsList && sessions_start == -1) sessions_start = first;
      if (directory[at] == dbftTablesList && tables_start == -1) tables_start = first;
      if (directory[at] == dbftSessionAllocations && allocations_start == -1) {
        allocations_start = first;
      }
    }
    // Files made before it existed have no session allocations file.
    if (allocations_start != -1 &&
        WalkChain(allocations_start, ptActiveSessionList, "session allocations file")) {
      // allocation_records_ stays empty when the file is absent or unreadable, and then
      // UncommittedOwner never names a slot.
      try {
        SessionAllocationsFile file(pm_, &pm_->File());
        file.OpenFile(allocations_start);
        allocation_records_ = file.ReadAll();
      } catch (const EngineException& e) {
        Add(kCheckTableFile, allocations_start,
            std::string("session allocations file cannot be read: ") + e.what());
      }
    }
    // The sessions file is only walked, so that its pages count as reached. Its content is never
    // read.
    if (sessions_start == -1 || tables_start == -1) {
      Add(kCheckTableFile, kSystemDirectoryPageNo,
          "system directory: the sessions file or the table list is missing");
    }
    if (sessions_start != -1) {
      WalkChain(sessions_start, ptActiveSessionList, "active sessions file");
    }
    std::vector<uint8_t> list;
    if (tables_start == -1 || !WalkChain(tables_start, ptTableList, "table list") ||
        !ReadTransactedFile(tables_start, ptTableList, "table list", &list)) {
      return;
    }
    // Table list items have a fixed size. The name is stored as a length byte followed by its
    // bytes. Every item counts in table_count, whether or not its check succeeds.
    for (size_t at = 0; at + kTableListItemSize <= list.size(); at += kTableListItemSize) {
      const uint8_t* p = list.data() + at;
      TableListItem item;
      item.table_name.assign(reinterpret_cast<const char*>(p + TableListItem::kOffsetTableName + 1),
                             p[TableListItem::kOffsetTableName]);
      item.table_id = LoadLE<int32_t>(p + TableListItem::kOffsetTableID);
      item.metadata_file_page_no = LoadLE<int32_t>(p + TableListItem::kOffsetMetaDataFilePageNo);
      item.most_updated_file_page_no =
          LoadLE<int32_t>(p + TableListItem::kOffsetMostUpdatedFilePageNo);
      item.locks_file_page_no = LoadLE<int32_t>(p + TableListItem::kOffsetLocksFilePageNo);
      ++report_.table_count;
      CheckTable(item);
    }
  }

  void CheckTable(const TableListItem& item) {
    const std::string table = "table '" + item.table_name + "'";
    // The lock file is only walked for page reach. Its failures are findings but do not stop the
    // table's check.
    WalkChain(item.locks_file_page_no, ptTableLocks, table + " lock file");
    std::vector<uint8_t> most_updated;
    const bool most_updated_ok =
        WalkChain(item.most_updated_file_page_no, ptTableMostUpdated,
                  table + " most-updated file") &&
        ReadTransactedFile(item.most_updated_file_page_no, ptTableMostUpdated,
                           table + " most-updated file", &most_updated);
    // A broken chain may still hold the whole content in its intact part: the definitions are
    // read all the same, so that the rest of the table is still checked.
    std::vector<uint8_t> metadata;
    // The walk reports a broken metadata chain, and the read is still tried when the start page
    // lies in the file.
    WalkChain(item.metadata_file_page_no, ptTableMetaData, table + " metadata file");
    if (!InFile(item.metadata_file_page_no) ||
        !ReadTransactedFile(item.metadata_file_page_no, ptTableMetaData, table + " metadata file",
                            &metadata)) {
      return;
    }

    // The definitions stream: fields, indexes, constraints, then the page directories' roots.
    BaseFieldManager fields;
    IndexDefs indexes;
    ConstraintDefs constraints;
    int32_t record_root = -1, blob_root = -1;
    bool has_blobs = false;
    // The reads follow the stream's layout. The BLOB directory root is present only when the
    // fields include a BLOB field. Any error ends this table's check, since nothing past the
    // metadata can be decoded without it.
    try {
      MemoryStream stream(metadata);
      fields.LoadMetadata(stream);
      indexes.LoadFromStream(stream);
      constraints.LoadFromStream(stream);
      record_root = meta_stream::ReadInt32(stream, kErrRecordPageIndexRootLoad);
      has_blobs = fields.BlobFieldsPresent();
      if (has_blobs) blob_root = meta_stream::ReadInt32(stream, kErrRecordPageIndexRootLoad);
    } catch (const EngineException& e) {
      Add(kCheckTableFile, item.metadata_file_page_no,
          table + " metadata cannot be read: " + e.what());
      return;
    }

    // -1 means the row count is unknown, and the row-count comparison is then skipped.
    int64_t stored_rows = -1;
    if (most_updated_ok) {
      try {
        size_t offset = 0;
        fields.LoadMostUpdated(most_updated.data(), most_updated.size(), &offset);
        if (offset + 8 > most_updated.size()) {
          throw EngineException(kErrInvalidTableHeaderData, "Invalid table header data");
        }
        // After the fields' most-updated data come 8 bytes, and the row count is the second 4. It
        // is read as unsigned, so bytes FF FF FF FF give 4294967295 rather than -1.
        stored_rows = static_cast<uint32_t>(LoadLE<int32_t>(most_updated.data() + offset + 4));
      } catch (const EngineException& e) {
        Add(kCheckTableFile, item.most_updated_file_page_no,
            table + " most-updated file: " + e.what());
      }
    }

    // The slot count per record page comes from the page data size and the disk record size. When
    // it cannot be computed, no record page can be decoded and the table's check ends.
    int32_t max_records = 0;
    try {
      max_records = MaxRecordsOnPage(pm_->PageDataSize(), fields.GetDiskRecordBufferSize());
    } catch (const EngineException& e) {
      Add(kCheckTableFile, item.metadata_file_page_no, table + " fields: " + e.what());
      return;
    }

    // Record pages and their directory.
    std::set<std::pair<int32_t, uint16_t>> rows;  // every used slot of a listed page
    const std::string directory = table + " record page directory";
    // The directory's pages are marked reached first. Its entries are walked only when the tree's
    // integrity check passes, because a tree with bad links could mislead the walk.
    if (UsablePageNo(record_root, directory)) {
      WalkTreePages(record_root, directory);
      BTreeRecordPageIndex index(pm_);
      index.OpenIndex(record_root);
      index.SetMaxRecordsOnPage(max_records);
      if (CheckTree([&] { index.CheckIntegrity(session_); }, directory)) {
        int64_t listed_rows = 0;
        PageKeyRef key_ref;
        BTree tree(pm_, &key_ref, record_root);
        CheckTree(
            [&] {
              tree.ForEachEntry(session_, [&](const uint8_t* key, const uint8_t* ref) {
                // Each entry's key is a record page number and its reference begins with the row
                // count the directory holds for that page. These counts are summed for the
                // row-count check.
                const int32_t page_no = LoadLE<int32_t>(key);
                const uint16_t count = LoadLE<uint16_t>(ref);
                listed_rows += count;
                CheckRecordPage(item, table, page_no, count, max_records, fields, &rows);
                return true;
              });
            },
            directory);
        // Example: entries of 3 and 5 rows list 8. A stored count of 7 then adds a row-count
        // finding at the directory root.
        if (stored_rows >= 0 && listed_rows != stored_rows) {
          Add(kCheckRowCount, record_root,
              table + Format(": the record page directory lists %lld rows, the table stores %lld",
                             listed_rows, stored_rows));
        }
      }
    }
    // operator[] inserts an empty set for the table id. A lost record page of this table is then
    // reported as not indexed rather than as an unreached page, even when no record page is
    // listed.
    record_pages_[item.table_id];  // the table is known even without record pages

    // BLOBs are checked after rows is complete, because each row's BLOB references are read from
    // it.
    if (has_blobs) CheckBlobs(table, blob_root, fields, max_records, rows);

    // Table indexes: tree shape, then one entry per row.
    RecordPageRows source(pm_, &fields, max_records);
    for (int i = 0; i < indexes.Count(); ++i) {
      const IndexDef* def = indexes.GetIndexDef(i);
      // Temporary indexes are skipped.
      if (def->Temporary()) continue;
      const std::string what = table + " index '" + def->Name() + "'";
      if (!UsablePageNo(def->RootPageNo(), what)) continue;
      WalkTreePages(def->RootPageNo(), what);
      BTreeRecordIndex index(pm_, &source);
      try {
        index.OpenIndex(def, &fields.FieldDefs());
      } catch (const EngineException& e) {
        Add(kCheckTableFile, item.metadata_file_page_no, what + ": " + e.what());
        continue;
      }
      if (!CheckTree([&] { index.CheckIntegrity(session_); }, what)) continue;
      int64_t entries = 0;
      int64_t dangling = 0;
      // A unique index holds each key once: equal keys are neighbours in its order (full values
      // compared where cut keys tie).
      const bool unique = def->Unique() || def->Primary();
      int64_t duplicates = 0;
      PageItemID first_duplicate;
      std::vector<uint8_t> previous_key, previous_ref;
      BTree tree(pm_, &index.KeyRef(), def->RootPageNo());
      CheckTree(
          [&] {
            tree.ForEachEntry(session_, [&](const uint8_t* key, const uint8_t* ref) {
              ++entries;
              const PageItemID id = LoadRecordReference(ref);
              // An entry whose reference names no used slot counts as dangling and is left out of
              // the uniqueness test without becoming the previous key. Example: with entries A,
              // then B dangling, then C equal to A, C is still compared with A and counted as a
              // duplicate.
              if (rows.count({id.page_no, id.page_item_no}) == 0) {
                ++dangling;
              } else if (unique) {
                if (!previous_key.empty() &&
                    index.KeyRef().CompareShortKeys(previous_key.data(), key, true, session_,
                                                    previous_ref.data(), ref) == 0) {
                  if (duplicates++ == 0) first_duplicate = id;
                }
                previous_key.assign(key, key + index.KeyRef().ShortKeySize());
                // previous_ref keeps the first 6 bytes of the reference, which the next comparison
                // passes back as the earlier entry's reference.
                previous_ref.assign(ref, ref + 6);
              }
              return true;
            });
          },
          what);
      if (dangling > 0) {
        Add(kCheckIndexEntries, def->RootPageNo(),
            what + Format(": %lld entries refer to no row", dangling));
      }
      if (duplicates > 0) {
        Add(kCheckDuplicateKey, first_duplicate.page_no,
            what + Format(": %lld rows repeat the key of the row before them in a unique index "
                          "(first: page %lld, slot %lld)",
                          duplicates, first_duplicate.page_no, first_duplicate.page_item_no));
      }
      // The totals are compared as well as the dangling count. Example: 10 rows with 9 good
      // entries and 1 dangling entry give equal totals, so only the dangling finding is added. 10
      // rows with 9 entries add this finding.
      if (entries != static_cast<int64_t>(rows.size())) {
        Add(kCheckIndexEntries, def->RootPageNo(),
            what + Format(": %lld entries for %lld rows", entries,
                          static_cast<long long>(rows.size())));
      }
    }
  }

  // The BLOB page directory and its small-BLOB pages, then every BLOB value the rows reference:
  // a small entry must be on a listed page, a large value's chain must pass its checks and its
  // pages are reached; every entry of a listed page must be referenced by a row.
  void CheckBlobs(const std::string& table, int32_t blob_root, const BaseFieldManager& fields,
                  int32_t max_records, const std::set<std::pair<int32_t, uint16_t>>& rows) {
    // small_pages maps each listed small-BLOB page to the bytes the directory counts for it and
    // its item numbers. Row references remove items from it, so what is left at the end belongs to
    // no row.
    const std::string blobs = table + " BLOB page directory";
    // Listed small-BLOB page -> (bytes the directory counts, its entries' item numbers).
    std::map<int32_t, std::pair<int32_t, std::set<uint16_t>>> small_pages;
    if (UsablePageNo(blob_root, blobs)) {
      WalkTreePages(blob_root, blobs);
      BTreeBlobPageIndex index(pm_);
      index.OpenIndex(blob_root);
      if (CheckTree([&] { index.CheckIntegrity(session_); }, blobs)) {
        PageKeyRef key_ref;
        BTree tree(pm_, &key_ref, blob_root);
        CheckTree(
            [&] {
              tree.ForEachEntry(session_, [&](const uint8_t* key, const uint8_t* ref) {
                const int32_t page_no = LoadLE<int32_t>(key);
                const std::string what = table + Format(" BLOB page %lld", page_no);
                // A listed page must be usable and reached first by this entry. A page already
                // reached elsewhere is not opened.
                if (UsablePageNo(page_no, blobs) && Reach(page_no, what)) {
                  CheckSmallBlobPage(page_no, LoadLE<uint16_t>(ref), what, &small_pages);
                }
                return true;
              });
            },
            blobs);
      }
    }
    RecordPageRows source(pm_, &fields, max_records);
    std::vector<uint8_t> record;
    // Rows are read again from their pages. Each BLOB field's reference is the memory slot's
    // 4-byte page and 2-byte item. References 0 and -1 hold no value and are skipped.
    for (const auto& [page_no, slot] : rows) {
      if (!source.ReadRecordForIndex(session_, PageItemID{page_no, slot}, &record)) continue;
      for (int i = 0; i < fields.FieldCount(); ++i) {
        const FieldDef* def = fields.FieldDefs().GetDef(i);
        if (!IsBlobDataType(def->BaseFieldType())) continue;
        const uint8_t* p = record.data() + def->MemoryOffset();
        const PageItemID reference{LoadLE<int32_t>(p), LoadLE<uint16_t>(p + 4)};
        if (!DiskBlobManager::HasStoredValue(reference)) continue;
        const std::string what =
            table + " BLOB field '" + def->Name() + "'" +
            Format(" of row (%lld, %lld)", page_no, slot);
        CheckBlobValue(reference, what, &small_pages);
      }
    }
    // Every item not removed by a row reference is reported on its own.
    for (const auto& [page_no, info] : small_pages) {
      for (uint16_t item : info.second) {
        Add(kCheckBlobValue, page_no,
            table + Format(": entry %lld of BLOB page %lld belongs to no row", item, page_no));
      }
    }
  }

  // A page of the wrong type is not added to the map, so references to it are reported as held by
  // no listed page. A page whose byte count disagrees is still added, so that its entries can
  // still be matched.
  void CheckSmallBlobPage(int32_t page_no, uint16_t counted, const std::string& what,
                          std::map<int32_t, std::pair<int32_t, std::set<uint16_t>>>* pages) {
    try {
      PinnedPage pin = pm_->GetPage(session_, page_no, false, kAnyPageType);
      if (pin->PageTypeCode() != ptTableBlob) {
        Add(kCheckWrongPageType, page_no,
            what + Format(" has type %lld, expected %lld", pin->PageTypeCode(), ptTableBlob));
        return;
      }
      SmallBlobPage page(pin.get());
      std::set<uint16_t> items;
      for (const SmallBlobPage::Entry& e : page.Entries()) {
        if (!items.insert(static_cast<uint16_t>(e.header.item_no)).second) {
          Add(kCheckBlobValue, page_no, what + Format(" holds item %lld twice", e.header.item_no));
        }
      }
      // The directory's count is compared with the page's used size minus kBlobCountSize.
      const int32_t used = page.UsedSize() - kBlobCountSize;
      if (used != counted) {
        Add(kCheckBlobValue, page_no,
            what + Format(": the directory counts %lld bytes, the entries take %lld", counted,
                          used));
      }
      if (items.empty()) Add(kCheckBlobValue, page_no, what + " holds no entry");
      (*pages)[page_no] = {counted, std::move(items)};
    } catch (const EngineException& e) {
      Add(kCheckBlobValue, page_no, what + " cannot be read: " + e.what());
    }
  }

  void CheckBlobValue(const PageItemID& reference, const std::string& what,
                      std::map<int32_t, std::pair<int32_t, std::set<uint16_t>>>* small_pages) {
    // A small reference is satisfied by removing its item from a listed page. Each entry can
    // satisfy only one reference, and a second reference to the same entry is reported. The
    // ambiguous item number goes on to be read as a large value when no listed page holds it.
    if (reference.page_item_no != kLargeBlobItemNo) {
      const auto it = small_pages->find(reference.page_no);
      if (it != small_pages->end() && it->second.second.erase(reference.page_item_no) != 0) {
        return;  // a small entry of a listed page
      }
      if (reference.page_item_no != kAmbiguousBlobItemNo) {
        Add(kCheckBlobValue, reference.page_no,
            what + Format(" refers to item %lld of page %lld, which no listed BLOB page holds",
                          reference.page_item_no, reference.page_no));
        return;
      }
    }
    if (!UsablePageNo(reference.page_no, what)) return;
    LargeBlobPages pages;
    std::string why;
    try {
      // A false return carries the reason in why. The data pages and list pages of a readable
      // chain are then marked reached, and a page already reached elsewhere adds a reached-twice
      // finding.
      if (!ReadLargeBlobPages(pm_, session_, reference.page_no, &pages, &why)) {
        Add(kCheckBlobValue, reference.page_no, what + ": damaged page chain: " + why);
        return;
      }
    } catch (const EngineException& e) {
      Add(kCheckBlobValue, reference.page_no, what + " cannot be read: " + e.what());
      return;
    }
    for (int32_t p : pages.data_pages) {
      if (UsablePageNo(p, what)) Reach(p, what);
    }
    for (int32_t p : pages.list_pages) {
      if (UsablePageNo(p, what)) Reach(p, what);
    }
  }

  void CheckRecordPage(const TableListItem& item, const std::string& table, int32_t page_no,
                       uint16_t count, int32_t max_records, const BaseFieldManager& fields,
                       std::set<std::pair<int32_t, uint16_t>>* rows) {
    const std::string what = table + Format(" record page %lld", page_no);
    // The page must be usable and reached first by this directory entry. A page listed twice in
    // the directory is checked once.
    if (!UsablePageNo(page_no, table + " record page directory") || !Reach(page_no, what)) return;
    try {
      PinnedPage pin = pm_->GetPage(session_, page_no, false, kAnyPageType);
      if (pin->PageTypeCode() != ptTableRecord) {
        Add(kCheckWrongPageType, page_no,
            what + Format(" has type %lld, expected %lld", pin->PageTypeCode(), ptTableRecord));
        return;
      }
      // The page must carry this table's id as its object id, or none of its slots are counted as
      // rows.
      if (pin->ObjectID() != item.table_id) {
        Add(kCheckWrongPageType, page_no,
            what + Format(" belongs to object %lld", pin->ObjectID()));
        return;
      }
      // With no slot layout the page counts as reached but gives no rows and is not entered in
      // record_pages_.
      if (max_records <= 0) return;
      SmallRecordPage page(pin.get(), max_records, fields.GetDiskRecordBufferSize());
      const int32_t used = page.GetRecordCount();
      if (used != count) {
        Add(kCheckRecordPageCount, page_no,
            what + Format(": the directory counts %lld rows, the page holds %lld", count, used));
      }
      // Every used slot counts as a row, even when it disagrees with the directory's count. The
      // index and BLOB checks run over this set.
      for (int32_t slot = 0; slot < max_records; ++slot) {
        if (page.IsSlotUsed(slot)) rows->insert({page_no, static_cast<uint16_t>(slot)});
      }
      record_pages_[item.table_id].insert(page_no);
    } catch (const EngineException& e) {
      Add(kCheckUnreadablePage, page_no, what + " cannot be read: " + e.what());
    }
  }

  // Every page below page_count_ other than map pages is compared with owners_. A free page that
  // something reaches is reported. A used page that nothing reaches is counted as an uncommitted
  // or abandoned allocation, or reported as a lost record page or as an unreached page.
  void CheckFreeSpaceMaps() {
    DatabaseFreeSpaceManager* maps = pm_->FreeSpaceManager();
    for (int32_t page_no = 0; page_no < page_count_; ++page_no) {
      if (maps->IsSystemPage(page_no)) continue;
      bool used = false;
      try {
        used = maps->GetPageUsageFromPFS(page_no);
      } catch (const EngineException& e) {
        Add(kCheckUnreadablePage, page_no,
            Format("the free-space map of page %lld cannot be read: ", page_no) + e.what());
        continue;
      }
      const auto owner = owners_.find(page_no);
      if (!used && owner != owners_.end()) {
        Add(kCheckReachedFreePage, page_no,
            Format("page %lld is marked free but reached from ", page_no) + owner->second);
      } else if (used && owner == owners_.end()) {
        DiskPageHeader header;
        // The buffer starts zeroed, so when the read fails UncommittedOwner still reads defined
        // bytes and record_page stays false.
        uint8_t buffer[kPageHeaderSize] = {};
        bool record_page = false;
        try {
          pm_->File().ReadPageRegion(buffer, page_no, kPageHeaderSize, 0);
          header = DiskPageHeader::Read(buffer);
          // A page freed once carries the freed State until a commit writes it again: one a
          // writer took and never wrote (it died before its commit) is a leaked page whatever
          // it held before, not a record page its directory lost.
          record_page = header.page_type == ptTableRecord && header.state != kFreedPageState &&
                        record_pages_.count(header.object_id) != 0;
        } catch (const EngineException&) {
        }
        // Uncommitted allocations are tested first, so a record page a session has not committed
        // is counted rather than reported.
        const int slot = UncommittedOwner(page_no, buffer);
        if (slot >= 0) {
          // Allocated by a session and not committed: no part of what is committed.
          const bool live = !slot_locked_ || slot_locked_(slot);
          ++(live ? report_.uncommitted_pages : report_.abandoned_pages);
        } else if (record_page) {
          Add(kCheckRecordPageNotIndexed, page_no,
              Format("record page %lld of table %lld is missing from its record page directory",
                     page_no, header.object_id));
        } else {
          Add(kCheckUnreachedUsedPage, page_no,
              Format("page %lld is marked used but nothing reaches it", page_no));
        }
      }
    }
  }

  // The slot whose uncommitted allocation the page is (its header carries the slot's mark and
  // the slot's record covers it), or -1.
  int UncommittedOwner(int32_t page_no, const uint8_t* header) const {
    // The mark's slot must index allocation_records_, the record must match the mark, and the
    // record must cover the page.
    const OwnerMark mark = OwnerMark::Read(header + kOwnerMarkOffset);
    if (mark.slot < 0 || mark.slot >= static_cast<int32_t>(allocation_records_.size())) return -1;
    const SessionAllocationRecord& record = allocation_records_[static_cast<size_t>(mark.slot)];
    return mark.Matches(mark.slot, record) && record.Covers(page_no) ? mark.slot : -1;
  }

  DiskPageManager* pm_;
  int32_t session_;
  std::function<bool(int32_t)> slot_locked_;
  std::vector<SessionAllocationRecord> allocation_records_;
  int32_t page_count_ = 0;
  DatabaseCheckReport report_;
  std::map<int32_t, std::string> owners_;              // page -> the structure that reaches it
  std::map<int32_t, std::set<int32_t>> record_pages_;  // table id -> its listed record pages
};

}  // namespace

// The header lock is held for the whole run. The header is read again, and cached pages are
// dropped so that every page is read as currently committed.
DatabaseCheckReport CheckDatabase(DiskPageManager* page_manager, int32_t session_id,
                                  const std::function<bool(int32_t)>& slot_locked) {
  // No other process commits or allocates while the walk runs: it sees one committed state.
  PageFile::HeaderLock lock(&page_manager->File());
  page_manager->File().RefreshHeader();
  // Pages cached before the lock may predate another process's commit.
  page_manager->DropCachedPages();
  return Checker(page_manager, session_id, slot_locked).Run();
}

// The guard unlocks the data even when the check throws. A slot counts as live when it is below
// the sessions file's session limit and its byte there is locked.
DatabaseCheckReport CheckDatabase(DiskDatabaseData& data, int32_t session_id) {
  data.Lock();
  ScopeGuard unlock([&] { data.Unlock(); });
  ActiveSessionsFile* sessions = data.SessionsFile();
  DatabaseCheckReport report =
      CheckDatabase(data.PageManager(), session_id, [sessions](int32_t slot) {
        return slot < sessions->MaxSessionCount() && sessions->File().IsByteLocked(slot);
      });
  report.other_connections = data.OtherConnectionsCount();
  return report;
}

// Every finding is inspected before anything is changed. A repair-needed finding is ignored, and
// any kind other than the two leak kinds throws. An empty list returns without locking or
// committing.
std::vector<int32_t> ReturnLeakedPages(DiskDatabaseData& data, int32_t session_id,
                                       const DatabaseCheckReport& report) {
  std::vector<int32_t> leaked;
  for (const CheckFinding& f : report.findings) {
    if (f.kind == kCheckRepairNeeded) continue;
    if (f.kind != kCheckUnreachedUsedPage && f.kind != kCheckRecordPageNotIndexed) {
      throw EngineException(kRepairRefused,
                            "Leaked pages are returned only from a database without other damage "
                            "(%d problems found)",
                            {static_cast<int>(report.findings.size())});
    }
    leaked.push_back(f.page_no);
  }
  if (leaked.empty()) return leaked;
  data.Lock();
  ScopeGuard unlock([&] { data.Unlock(); });
  DiskPageManager* pm = data.PageManager();
  // The pages are removed and committed as one change. On any failure the session's changes are
  // cancelled and the error is thrown on.
  try {
    for (int32_t page_no : leaked) pm->RemovePage(session_id, page_no);
    data.Commit(session_id, true);
  } catch (...) {
    pm->CancelChanges(session_id);
    throw;
  }
  return leaked;
}

}  // namespace engine

namespace engine {

// Any finding other than repair needed throws. After the header is read again under its lock,
// false means it was already consistent. Otherwise the state is written back, and flushed when
// writes are synchronous.
bool ClearRepairNeeded(DiskDatabaseData& data, const DatabaseCheckReport& report) {
  for (const CheckFinding& f : report.findings) {
    if (f.kind != kCheckRepairNeeded) {
      throw EngineException(kRepairMarkKept,
                            "The repair-needed mark stays: the database still has %d problems",
                            {static_cast<int>(report.findings.size())});
    }
  }
  data.Lock();
  ScopeGuard unlock([&] { data.Unlock(); });
  PageFile& file = data.PageManager()->File();
  PageFile::HeaderLock lock(&file);
  file.RefreshHeader();
  if (file.Header().write_changes_state == kWriteChangesConsistent) return false;
  file.SetWriteChangesState(kWriteChangesConsistent);
  file.WriteHeader();
  if (file.SynchronousWrites()) file.Flush();
  return true;
}

}  // namespace engine

/*
 * Keeps a value for each page in a B+-tree. The key is the page number as 4 little-endian bytes,
 * and the 2-byte little-endian reference is the value. On top of it sit a row-count view for
 * record pages and a used-bytes view for BLOB pages. Every operation builds a BTree from the
 * stored root through Tree(), which throws until a root is created or opened. FindPageWithRoom
 * remembers the leaf entry it picked in found_. An AddToPage for that page and session right after
 * it reuses that entry; every other change clears it. A value of 0 or below removes the page's
 * entry.
 */
#include "engine/btree/page_index.h"

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Every key stored or searched here is a page number in this 4-byte little-endian form.
void StoreKey(uint8_t* key, int32_t page_no) { StoreLE<int32_t>(key, page_no); }

}  // namespace

BTree BTreePageIndex::Tree() {
  // A root below 0 means no tree is attached: before CreateIndex or OpenIndex, or after DropIndex.
  if (root_page_no_ < 0) {
    throw EngineException(btree_error::kDirectoryWithoutRoot, "Invalid page number");
  }
  return BTree(page_manager_, &key_ref_, root_page_no_);
}

void BTreePageIndex::CreateIndex(int32_t session_id) {
  // A remembered entry belongs to the previous tree, so it is dropped before a new root replaces
  // it.
  found_ = FoundEntry{};
  root_page_no_ = BTree::CreateRoot(page_manager_, &key_ref_, session_id);
}

void BTreePageIndex::DropIndex(int32_t session_id) {
  found_ = FoundEntry{};
  Tree().Drop(session_id);
  // -1 makes any later call throw through Tree() until a root is created or opened again.
  root_page_no_ = -1;
}

void BTreePageIndex::EmptyIndex(int32_t session_id) {
  found_ = FoundEntry{};
  Tree().Empty(session_id);
}

void BTreePageIndex::CheckIntegrity(int32_t session_id) { Tree().CheckIntegrity(session_id); }

int64_t BTreePageIndex::TotalValue(int32_t session_id) {
  // The sum is 64-bit because each value may reach 65535: 40000 full pages already exceed the
  // int32 range.
  int64_t total = 0;
  Tree().ForEachEntry(session_id, [&](const uint8_t*, const uint8_t* ref) {
    total += LoadLE<uint16_t>(ref);
    return true;
  });
  return total;
}

bool BTreePageIndex::FindPage(int32_t session_id, int32_t page_no, KeyPath* path, uint16_t* value) {
  BTree tree = Tree();
  uint8_t key[4];
  StoreKey(key, page_no);
  // The non-strict search stops on the first key not below page_no, which may be a higher page.
  // With pages 5 and 9, a search for 7 stops on 9, hence the equality check below.
  if (!tree.FindFirstNotBelow(session_id, key, false, path)) return false;
  uint8_t found[4], ref[2];
  tree.ReadEntry(session_id, *path, found, ref);
  if (LoadLE<int32_t>(found) != page_no) return false;
  // value may be null when only the path is wanted.
  if (value) *value = LoadLE<uint16_t>(ref);
  return true;
}

uint16_t BTreePageIndex::ValueAt(int32_t session_id, const KeyPath& path, int32_t* page_no) {
  uint8_t key[4], ref[2];
  Tree().ReadEntry(session_id, path, key, ref);
  // The key read back is the page number, stored when page_no is not null; the return value is the
  // page's value.
  if (page_no) *page_no = LoadLE<int32_t>(key);
  return LoadLE<uint16_t>(ref);
}

bool BTreePageIndex::FindPageWithRoom(int32_t session_id, int32_t n, int32_t* page_no) {
  found_ = FoundEntry{};
  BTree tree = Tree();
  bool found = false;
  // entry_no starts at the path's entry and moves by step (-1 backwards, +1 forwards) for each
  // entry without room, so when the visit stops it is the found entry's number in its leaf.
  int32_t entry_no = 0;
  int32_t step = 0;
  // Each leaf is read under one pin: a full last page makes the walk cover both leaves.
  auto room = [&](const uint8_t* key, const uint8_t* ref) {
    if (!HasRoom(LoadLE<uint16_t>(ref), n)) {
      // With a last leaf holding entries 0..3, the walk starts at 3; if 3 and 2 are full and 1 has
      // room, entry_no ends at 3 - 1 - 1 = 1.
      entry_no += step;
      return true;
    }
    *page_no = LoadLE<int32_t>(key);
    found = true;
    // Returning false stops the leaf walk at the entry that has room.
    return false;
  };
  KeyPath path;
  for (const bool last : {true, false}) {
    // An empty tree has neither a last nor a first entry, so both passes are skipped and the
    // result is false.
    if (!(last ? tree.GoLast(session_id, &path) : tree.GoFirst(session_id, &path))) continue;
    entry_no = path.Leaf().entry_no;
    step = last ? -1 : 1;
    tree.VisitLeafEntries(session_id, path, /*backward=*/last, room);
    if (found) {
      found_ = FoundEntry{session_id, *page_no, path.Leaf().page_no, entry_no};
      return true;
    }
  }
  return false;
}

bool BTreePageIndex::FoundPath(int32_t session_id, int32_t page_no, KeyPath* path,
                               uint16_t* value) {
  // The remembered entry is taken and cleared at once, so it serves one AddToPage at most.
  const FoundEntry found = found_;
  found_ = FoundEntry{};
  // A negative leaf page marks an empty FoundEntry; the session and page must match those
  // FindPageWithRoom stored.
  if (found.session_id != session_id || found.page_no != page_no || found.leaf_page_no < 0) {
    return false;
  }
  path->Clear();
  // The path holds only the leaf item, with no ancestor levels, pointing straight at the
  // remembered entry.
  path->count = 1;
  path->items[0] = KeyPathItem{found.leaf_page_no, found.entry_no, 0};
  path->position_type = kppOnKey;
  uint8_t key[4], ref[2];
  Tree().ReadEntry(session_id, *path, key, ref);
  // If the entry there no longer has page_no as its key, false sends AddToPage to a full search.
  if (LoadLE<int32_t>(key) != page_no) return false;
  *value = LoadLE<uint16_t>(ref);
  return true;
}

void BTreePageIndex::AddToPage(int32_t session_id, int32_t page_no, int32_t n) {
  KeyPath path;
  uint16_t value = 0;
  // The found entry stands for the page only to be raised: a lower value may remove the entry,
  // which needs the whole path.
  const bool at_found = n > 0 && FoundPath(session_id, page_no, &path, &value);
  // Cleared here too, since FoundPath is skipped when n is not positive.
  found_ = FoundEntry{};
  if (!at_found && !FindPage(session_id, page_no, &path, &value)) {
    // A new entry needs n in 1..65535: the value has 2 bytes, and 0 would mean no entry.
    if (n <= 0 || n > 0xFFFF) {
      throw EngineException(btree_error::kDirectoryValueRange,
                            "Cannot add data item to page. Page is full");
    }
    uint8_t key[4], ref[2];
    StoreKey(key, page_no);
    StoreLE<uint16_t>(ref, static_cast<uint16_t>(n));
    Tree().Insert(session_id, key, ref);
    return;
  }
  // An existing entry takes n only if the subclass reports room and the sum fits in 2 bytes. A
  // negative n lowers the value, and value 3 with n = -3 reaches 0, which removes the entry.
  if (!HasRoom(value, n) || value + n > 0xFFFF) {
    throw EngineException(btree_error::kDirectoryPageFull,
                          "Cannot add data item to page. Page is full");
  }
  SetPageValue(session_id, path, page_no, value + n);
}

void BTreePageIndex::SetPageValue(int32_t session_id, const KeyPath& path, int32_t page_no,
                                  int32_t value) {
  (void)page_no;
  found_ = FoundEntry{};
  BTree tree = Tree();
  if (value <= 0) {
    // DeleteAt takes a mutable path, so it works on a copy of the caller's const path.
    KeyPath at = path;
    tree.DeleteAt(session_id, &at);
    return;
  }
  if (value > 0xFFFF) {
    throw EngineException(btree_error::kDirectoryValueRange,
                          "Cannot add data item to page. Page is full");
  }
  uint8_t ref[2];
  StoreLE<uint16_t>(ref, static_cast<uint16_t>(value));
  // Only the reference is rewritten; the key, and so the entry's place in the tree, stay
  // unchanged.
  tree.SetReferenceAt(session_id, path, ref);
}

// ---- record pages ----

bool BTreeRecordPageIndex::FindPageForNewRecord(int32_t session_id, int32_t* page_no) {
  // A new row needs one slot: with 10 slots a page holding 9 rows has room and one holding 10 has
  // none. Until SetMaxRecordsOnPage gives a positive count, no page has room.
  return FindPageWithRoom(session_id, 1, page_no);
}

void BTreeRecordPageIndex::AddRecord(int32_t session_id, int32_t page_no, int32_t add_count) {
  AddToPage(session_id, page_no, add_count);
}

void BTreeRecordPageIndex::DeleteRecord(int32_t session_id, int32_t page_no,
                                        int32_t new_item_count) {
  KeyPath path;
  // Only the entry's path is needed; its old row count is replaced, so a count of 0 or less
  // removes it.
  if (!FindPage(session_id, page_no, &path, nullptr)) {
    throw EngineException(btree_error::kDirectoryUnknownPage, "Invalid page number");
  }
  SetPageValue(session_id, path, page_no, new_item_count);
}

bool BTreeRecordPageIndex::GetFirstRecordPage(int32_t session_id, int32_t* page_no) {
  KeyPath path;
  if (!Tree().GoFirst(session_id, &path)) return false;
  // ValueAt stores the entry's key, the page number, into page_no; the row count it returns is not
  // used.
  ValueAt(session_id, path, page_no);
  return true;
}

bool BTreeRecordPageIndex::GetLastRecordPage(int32_t session_id, int32_t* page_no) {
  KeyPath path;
  if (!Tree().GoLast(session_id, &path)) return false;
  ValueAt(session_id, path, page_no);
  return true;
}

bool BTreeRecordPageIndex::GetNextRecordPage(int32_t session_id, int32_t current_page_no,
                                             int32_t* page_no) {
  KeyPath path;
  // Stepping starts from the current page's own entry, so that page must be in the directory.
  if (!FindPage(session_id, current_page_no, &path, nullptr)) {
    throw EngineException(btree_error::kUnknownCurrentPageNext, "Invalid page number");
  }
  // Next moves to the entry with the next higher page number; false when current_page_no is the
  // last.
  if (!Tree().Next(session_id, &path)) return false;
  ValueAt(session_id, path, page_no);
  return true;
}

bool BTreeRecordPageIndex::GetPriorRecordPage(int32_t session_id, int32_t current_page_no,
                                              int32_t* page_no) {
  KeyPath path;
  if (!FindPage(session_id, current_page_no, &path, nullptr)) {
    throw EngineException(btree_error::kUnknownCurrentPagePrior, "Invalid page number");
  }
  if (!Tree().Prior(session_id, &path)) return false;
  ValueAt(session_id, path, page_no);
  return true;
}

bool BTreeRecordPageIndex::GetFirstRecordPageAfter(int32_t session_id, int32_t page_no,
                                                   int32_t* found_page_no) {
  uint8_t key[4];
  StoreKey(key, page_no);
  KeyPath path;
  // strict=true skips an entry equal to page_no: with pages 4 and 8, page 4 or 5 gives 8, and page
  // 8 gives false.
  if (!Tree().FindFirstNotBelow(session_id, key, /*strict=*/true, &path)) return false;
  ValueAt(session_id, path, found_page_no);
  return true;
}

bool BTreeRecordPageIndex::GetLastRecordPageBefore(int32_t session_id, int32_t page_no,
                                                   int32_t* found_page_no) {
  uint8_t key[4];
  StoreKey(key, page_no);
  KeyPath path;
  // strict=true: with pages 4 and 8, page 8 or 6 gives 4, and page 4 gives false.
  if (!Tree().FindLastNotAbove(session_id, key, /*strict=*/true, &path)) return false;
  ValueAt(session_id, path, found_page_no);
  return true;
}

void BTreeRecordPageIndex::GetRecordByRecNo(int32_t session_id, int64_t rec_no, int32_t* page_no,
                                            int32_t* rec_no_on_page) {
  int64_t before = 0;
  bool found = false;
  // A negative rec_no skips the walk and ends in the past-the-end error.
  if (rec_no >= 0) {
    Tree().ForEachEntry(session_id, [&](const uint8_t* key, const uint8_t* ref) {
      const uint16_t rows = LoadLE<uint16_t>(ref);
      // The row lies on the first page whose rows reach past rec_no. With page A holding 3 rows
      // and B 5, rec_no 4 passes A (0 + 3 <= 4); then 3 + 5 > 4 gives B with rank 4 - 3 = 1.
      if (before + rows > rec_no) {
        *page_no = LoadLE<int32_t>(key);
        *rec_no_on_page = static_cast<int32_t>(rec_no - before);
        found = true;
        return false;
      }
      before += rows;
      return true;
    });
  }
  if (!found) {
    throw EngineException(btree_error::kDirectoryRecNoPastEnd,
                          "Cannot set RecNo greater than RecordCount");
  }
}

void BTreeRecordPageIndex::GetRecNoByRecord(int32_t session_id, int32_t page_no,
                                            int32_t rec_no_on_page, int64_t* rec_no) {
  int64_t before = 0;
  bool found = false;
  // The rows of all pages before page_no are summed in page order. With A holding 3 rows before B,
  // rank 2 on B gives record number 5.
  Tree().ForEachEntry(session_id, [&](const uint8_t* key, const uint8_t* ref) {
    if (LoadLE<int32_t>(key) == page_no) {
      found = true;
      return false;
    }
    before += LoadLE<uint16_t>(ref);
    return true;
  });
  if (!found) {
    throw EngineException(btree_error::kDirectoryRecNoUnknownPage, "Invalid page number");
  }
  *rec_no = before + rec_no_on_page;
}

void BTreeRecordPageIndex::Validate(int32_t session_id, int64_t stored_record_count) {
  // Every entry's row count is summed and compared with the count the table stores.
  const int64_t total = TotalValue(session_id);
  if (total != stored_record_count) {
    throw EngineException(
        btree_error::kDirectoryValidate,
        "Invalid table RecordPageIndex or MostUpdated. "
        "RecordPageIndex.RecordCount=%d, MostUpdated.RecordCount=%d",
        {static_cast<long long>(total), static_cast<long long>(stored_record_count)});
  }
}

int32_t BTreeRecordPageIndex::GetPageRecordCount(int32_t session_id, int32_t page_no) {
  KeyPath path;
  uint16_t value = 0;
  // 0 for a page without an entry agrees with the rule that a page with no rows has none.
  return FindPage(session_id, page_no, &path, &value) ? value : 0;
}

// ---- BLOB pages ----

bool BTreeBlobPageIndex::FindPageForNewBlob(int32_t session_id, int32_t blob_size,
                                            int32_t* page_no) {
  // Room is strict against the page data size less 2: with 4096 data bytes, a page using 4000 can
  // take 93 more (4093 < 4094) but not 94.
  return FindPageWithRoom(session_id, blob_size, page_no);
}

void BTreeBlobPageIndex::AddBlob(int32_t session_id, int32_t blob_size, int32_t page_no) {
  // A page with no entry gets one whose value is blob_size.
  AddToPage(session_id, page_no, blob_size);
}

void BTreeBlobPageIndex::DeleteBlob(int32_t session_id, int32_t blob_size, int32_t page_no) {
  KeyPath path;
  uint16_t value = 0;
  if (!FindPage(session_id, page_no, &path, &value)) {
    throw EngineException(btree_error::kDirectoryUnknownPage, "Invalid page number");
  }
  if (value == 0) {
    throw EngineException(btree_error::kDirectoryPageEmpty, "Index error: page is empty");
  }
  // The result may be 0 or negative, which removes the entry: 100 used minus a 100-byte or a
  // 150-byte BLOB both remove it.
  SetPageValue(session_id, path, page_no, static_cast<int32_t>(value) - blob_size);
}

int32_t BTreeBlobPageIndex::GetBlobPageAllocatedSpace(int32_t session_id, int32_t page_no) {
  KeyPath path;
  uint16_t value = 0;
  // -1 rather than 0 marks a page the directory does not hold.
  return FindPage(session_id, page_no, &path, &value) ? value : -1;
}

}  // namespace engine

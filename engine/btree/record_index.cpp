/*
 * Keeps a B+-tree of entries, each a short key built from a row followed by its 6-byte record
 * reference, for index creation, row changes, navigation, range scans and estimates. key_ref_
 * builds and compares those keys. Searches narrow its compare settings for one call and restore
 * them with a ScopeGuard, since the tree's comparisons read them. Creation loads existing rows in
 * bulk through InsertAllRows, either streaming rows that arrive in key order or gathering, sorting
 * and loading them bottom-up; later rows go through InsertRecord and DeleteEntry. Navigation finds
 * a row's exact path, steps Next or Prior and reads rows through rows_; FindRecord keeps a scan's
 * position and end in IndexSearchInfo.
 */
#include "engine/btree/record_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

BTreeRecordIndex::BTreeRecordIndex(PageManager* page_manager, IndexRecordSource* rows)
    : page_manager_(page_manager), rows_(rows) {
  // key_ref_ shares the row source that rows_ reads from.
  key_ref_.SetRecordSource(rows);
}

BTree BTreeRecordIndex::Tree() {
  if (root_page_no_ < 0) {
    throw EngineException(btree_error::kIndexWithoutRoot, "Invalid page number");
  }
  return BTree(page_manager_, &key_ref_, root_page_no_);
}

// Primary keys count as unique, which CanInsertRecord tests. index_id_ is what a position cache
// must match to be reused.
void BTreeRecordIndex::BuildKeyRef(const IndexDef* index_def, const FieldDefs* field_defs) {
  key_ref_.Assign(index_def, field_defs);
  index_id_ = index_def->ObjectID();
  unique_ = index_def->Unique() || index_def->Primary();
}

namespace {

// One gathered entry in the sort: its sort prefix as a big-endian word, how many of its bytes
// are known, and where the entry is.
struct SortItem {
  // The first 8 bytes of the entry's sort prefix, most significant first, with bytes past known
  // left 0; stays 0 when the key has no sort prefix.
  uint64_t prefix;
  // The entry's ordinal in the gathered buffer, whose bytes start at index * entry_size.
  uint32_t index;
  // How many leading prefix bytes are real; the sort clamps it to 0..8.
  int32_t known;
};

// The first byte becomes the most significant, so comparing the words as integers orders them like
// comparing their bytes in turn.
uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void BTreeRecordIndex::InsertAllRows(int32_t session_id, IndexTableRows* table_rows) {
  // Without rows to load, the tree stays as it is.
  if (table_rows == nullptr) return;
  // The rows' entries are gathered in one pass, sorted in the tree's order and loaded bottom-up,
  // each page written once. Past the memory limit the gathered entries are loaded and the rest
  // of the rows go in one by one.
  const size_t short_size = static_cast<size_t>(key_ref_.ShortKeySize());
  // Each entry is the short key followed by the 6-byte record reference.
  const size_t entry_size = short_size + 6;
  // A string key is ordered by its sort prefix first: most comparisons end there, without a
  // collator call.
  const bool prefixed = key_ref_.HasSortPrefix();
  std::vector<uint8_t> gathered;
  std::vector<SortItem> items;
  const int64_t hint = table_rows->RowCountHint();
  if (hint > 0) {
    // The reservation is capped at what the memory limit holds plus one, so an oversized hint
    // reserves no more. With a 1 MiB limit and 26 + 16 bytes per row, that is 24967 rows.
    const size_t rows =
        std::min(static_cast<size_t>(hint), bulk_load_limit_ / (entry_size + sizeof(SortItem)) + 1);
    gathered.reserve(rows * entry_size);
    items.reserve(rows);
  }
  bool loaded = false;
  // The tree's order of two entries (with their sort items): the prefixes where they decide,
  // else the tree's own comparison, where cut values tie the rows' full values decide.
  auto entry_less = [&](const uint8_t* ea, const SortItem& a, const uint8_t* eb,
                        const SortItem& b) {
    if (const uint64_t differ = a.prefix ^ b.prefix; differ != 0) {
      // countl_zero / 8 is the first differing byte: a first difference at bit 20 from the top is
      // byte 2.
      const int32_t at = std::countl_zero(differ) / 8;  // the first byte that differs
      // The prefixes decide only when both entries know that byte; unknown bytes are 0 and say
      // nothing, so the full comparison runs instead.
      if (at < a.known && at < b.known) return a.prefix < b.prefix;
    }
    int c = key_ref_.CompareShortKeys(ea, eb, true, session_id, ea + short_size, eb + short_size);
    // Entries with equal keys are ordered by their record references, so two distinct rows never
    // compare equal.
    if (c == 0) c = BTreeKeyRef::CompareReferences(ea + short_size, eb + short_size, 6);
    return c < 0;
  };
  auto load = [&] {
    const uint8_t* base = gathered.data();
    auto compare = [&](const SortItem& a, const SortItem& b) {
      return entry_less(base + static_cast<size_t>(a.index) * entry_size, a,
                        base + static_cast<size_t>(b.index) * entry_size, b);
    };
    if (prefixed) {
      // By the prefixes alone first (a plain order of integers). Two entries whose prefixes
      // differ at a byte known in both are then in place; an entry known for k bytes can belong
      // anywhere among the entries sharing its first k bytes, which now stand together. Those
      // spans, merged where they overlap, are sorted exactly.
      std::sort(items.begin(), items.end(),
                [](const SortItem& a, const SortItem& b) { return a.prefix < b.prefix; });
      // group is the first entry of the span not yet sorted exactly.
      size_t group = 0;
      size_t reach = 0;  // the last entry the spans so far reach
      for (size_t i = 0; i < items.size(); ++i) {
        // Unknown bytes are 0, so an entry stands first among those sharing its known bytes,
        // and an earlier entry's span already holds it when the span reaches back.
        const int32_t k = std::clamp(items[i].known, 0, 8);
        // mask keeps the first k bytes: k = 2 gives 0xFFFF000000000000.
        const uint64_t mask = k == 0 ? 0 : ~uint64_t{0} << (64 - 8 * k);
        // end is the first entry past i whose first k bytes exceed entry i's, so [i, end) holds
        // every entry sharing them.
        const auto end = std::upper_bound(
            items.begin() + static_cast<ptrdiff_t>(i), items.end(), items[i].prefix,
            [mask](uint64_t v, const SortItem& item) { return v < (item.prefix & mask); });
        reach = std::max(reach, static_cast<size_t>(end - items.begin()) - 1);
        // Worked example: A = 61 62 with k 2, B = 61 62 63.. with k 8, C = 61 63.. with k 8. A's
        // span reaches B, and at B reach equals i, so A and B are sorted exactly; C then closes a
        // span of its own.
        if (reach == i) {
          // A span of one entry is already in place.
          if (i > group) {
            std::stable_sort(items.begin() + static_cast<ptrdiff_t>(group),
                             items.begin() + static_cast<ptrdiff_t>(i) + 1, compare);
          }
          group = i + 1;
        }
      }
    } else {
      // A merge sort: it stays within the array even if cut and full comparisons of a locale
      // were to disagree. Rows stored in key order (a table loaded in that order) need none.
      if (!std::is_sorted(items.begin(), items.end(), compare)) {
        std::stable_sort(items.begin(), items.end(), compare);
      }
    }
    size_t next = 0;
    // LoadSorted asks for the entries one by one in sorted order, and each is copied from its
    // gathered slot.
    Tree().LoadSorted(session_id, static_cast<int64_t>(items.size()), [&](uint8_t* entry) {
      std::memcpy(entry, base + static_cast<size_t>(items[next++].index) * entry_size, entry_size);
    });
    loaded = true;
    // Swapping with empty vectors releases their memory, which clearing would keep.
    std::vector<uint8_t>().swap(gathered);
    std::vector<SortItem>().swap(items);
  };
  // Rows stored in key order (a table loaded in that order) are streamed onto the leaves as they
  // come, without gathering them: once the first kStreamAfterEntries rows came in order, every
  // later row goes straight to the loader while the order holds. A row out of order ends the
  // load there, and it and the rest go in one by one.
  std::optional<BTree> stream_tree;
  // The loader points at stream_tree, which is declared above it and so is destroyed after it.
  std::unique_ptr<BTree::SortedLoader> loader;
  // last holds the entry just streamed and next the one being checked; they are swapped rather
  // than copied.
  std::vector<uint8_t> last(entry_size), next(entry_size);
  SortItem last_item{0, 0, 0};
  // Stays true while each gathered entry is above the one before it; once false, streaming never
  // starts.
  bool in_order = true;
  auto make_item = [&](const uint8_t* entry, uint32_t index) {
    // The index is unused for streamed rows, which are never gathered.
    SortItem item{0, index, 0};
    // Without a sort prefix, prefix and known stay 0, and entry_less goes straight to the key
    // comparison.
    if (prefixed) {
      uint8_t prefix[8];
      item.known = key_ref_.MakeSortPrefix(entry, prefix);
      item.prefix = LoadBigEndian64(prefix);
    }
    return item;
  };
  auto finish_stream = [&] {
    // From here, loaded sends every later row to InsertRecord.
    loader->Finish();
    loader.reset();
    loaded = true;
  };
  table_rows->ForEachRow(session_id, [&](const PageItemID& id, const uint8_t* record_buffer) {
    // After a load, each remaining row is inserted into the tree on its own.
    if (loaded) {
      InsertRecord(session_id, id, record_buffer);
      return;
    }
    if (loader) {
      key_ref_.MakeShortKeyFromRecordBuffer(record_buffer, next.data());
      StoreRecordReference(next.data() + short_size, id);
      const SortItem item = make_item(next.data(), 0);
      // The stream stops at the first row not strictly above the last one, or once the loader
      // holds the hinted number of entries it was sized for.
      if (loader->Loaded() == hint || !entry_less(last.data(), last_item, next.data(), item)) {
        finish_stream();
        InsertRecord(session_id, id, record_buffer);
        return;
      }
      std::memcpy(loader->Next(), next.data(), entry_size);
      last.swap(next);
      last_item = item;
      return;
    }
    const size_t at = gathered.size();
    gathered.resize(at + entry_size);
    uint8_t* entry = gathered.data() + at;
    key_ref_.MakeShortKeyFromRecordBuffer(record_buffer, entry);
    StoreRecordReference(entry + short_size, id);
    items.push_back(make_item(entry, static_cast<uint32_t>(items.size())));
    // Each new entry is checked only against the one gathered just before it.
    if (in_order && items.size() > 1) {
      const SortItem& a = items[items.size() - 2];
      in_order = entry_less(gathered.data() + static_cast<size_t>(a.index) * entry_size, a,
                            entry, items.back());
    }
    // Streaming begins when exactly kStreamAfterEntries entries have come in order and the hint
    // promises more rows.
    if (in_order && hint > static_cast<int64_t>(items.size()) &&
        items.size() == kStreamAfterEntries) {
      stream_tree.emplace(Tree());
      loader = std::make_unique<BTree::SortedLoader>(&*stream_tree, session_id, hint);
      for (size_t i = 0; i < items.size(); ++i) {
        // The gathered entries are in order already, so they go to the loader as they stand.
        std::memcpy(loader->Next(), gathered.data() + i * entry_size, entry_size);
      }
      std::memcpy(last.data(), entry, entry_size);
      last_item = items.back();
      std::vector<uint8_t>().swap(gathered);
      std::vector<SortItem>().swap(items);
      return;
    }
    // Loading early keeps the gathered memory under bulk_load_limit_ and the ordinals within
    // uint32_t.
    const size_t used = gathered.size() + items.size() * sizeof(SortItem);
    if (used + entry_size + sizeof(SortItem) > bulk_load_limit_ ||
        items.size() == std::numeric_limits<uint32_t>::max()) {
      load();
    }
  });
  // A stream still open is finished. Entries gathered without reaching the limit are loaded now,
  // while after an earlier load the rest went through InsertRecord.
  if (loader) {
    finish_stream();
  } else if (!loaded) {
    load();
  }
}

void BTreeRecordIndex::CreateIndex(int32_t session_id, IndexDef* index_def,
                                   const FieldDefs* field_defs, IndexTableRows* table_rows) {
  if (index_def == nullptr) throw EngineException(btree_error::kNilIndexDef, "Pointer is nil");
  BuildKeyRef(index_def, field_defs);
  // Without rows to load, the root is created in the system session instead of the caller's.
  if (table_rows == nullptr) session_id = kSystemSessionID;
  root_page_no_ = BTree::CreateRoot(page_manager_, &key_ref_, session_id);
  // The root's number goes into the definition, where OpenIndex reads it back.
  index_def->SetRootPageNo(root_page_no_);
  index_def_ = index_def;
  InsertAllRows(session_id, table_rows);
}

void BTreeRecordIndex::DropIndex(int32_t session_id) {
  Tree().Drop(session_id);
  root_page_no_ = -1;
}

void BTreeRecordIndex::EmptyIndex(int32_t session_id) { Tree().Empty(session_id); }

void BTreeRecordIndex::OpenIndex(const IndexDef* index_def, const FieldDefs* field_defs) {
  if (index_def == nullptr) throw EngineException(btree_error::kNilIndexDef, "Pointer is nil");
  BuildKeyRef(index_def, field_defs);
  root_page_no_ = index_def->RootPageNo();
}

void BTreeRecordIndex::RebuildTemporaryIndex(int32_t session_id, IndexDef* index_def,
                                             const FieldDefs* field_defs,
                                             IndexTableRows* table_rows) {
  // An attached tree is dropped before a new one is built.
  if (root_page_no_ >= 0) DropIndex(session_id);
  BuildKeyRef(index_def, field_defs);
  root_page_no_ = BTree::CreateRoot(page_manager_, &key_ref_, session_id);
  index_def->SetRootPageNo(root_page_no_);
  InsertAllRows(session_id, table_rows);
}

// ---- positions and numbers ----

bool BTreeRecordIndex::GetIndexPosition(int32_t session_id, const PageItemID& record_id,
                                        const uint8_t* record_buffer, KeyPath* position) {
  std::vector<uint8_t> key = key_ref_.AllocShortKeyBuffer();
  key_ref_.MakeShortKeyFromRecordBuffer(record_buffer, key.data());
  uint8_t ref[6];
  StoreRecordReference(ref, record_id);
  // The key and the record reference together find only this row's own entry among equal keys;
  // false when the index lacks it.
  return Tree().FindExact(session_id, key.data(), ref, position);
}

int BTreeRecordIndex::CompareRecordPositionsInIndex(const KeyPath* position1,
                                                    const KeyPath* position2) {
  if (position1 == nullptr) {
    throw EngineException(btree_error::kNilPosition1, "Nil pointer occured");
  }
  if (position2 == nullptr) {
    throw EngineException(btree_error::kNilPosition2, "Nil pointer occured");
  }
  return BTree::ComparePaths(*position1, *position2);
}

int64_t BTreeRecordIndex::GetRecNoByRecordID(int32_t session_id, const PageItemID& record_id,
                                             const uint8_t* record_buffer) {
  KeyPath path;
  // -1 when the row has no entry in this index.
  if (!GetIndexPosition(session_id, record_id, record_buffer, &path)) return -1;
  return Tree().RecNoOf(session_id, path);
}

PageItemID BTreeRecordIndex::GetRecordIDByRecNo(int32_t session_id, int64_t rec_no) {
  BTree tree = Tree();
  KeyPath path;
  tree.PathOfRecNo(session_id, rec_no, &path);
  uint8_t ref[6];
  // Only the reference is read; the key is not wanted.
  tree.ReadEntry(session_id, path, nullptr, ref);
  return LoadRecordReference(ref);
}

PageItemID BTreeRecordIndex::GetRecordIDByIndexPosition(int32_t session_id,
                                                        const KeyPath& position) {
  uint8_t ref[6];
  Tree().ReadEntryByEntryNumbers(session_id, position, nullptr, ref);
  return LoadRecordReference(ref);
}

int32_t BTreeRecordIndex::GetMaxEntriesPerPage() {
  // With 4096 data bytes and a 28-byte short key, 4096 / 32 gives 128.
  return static_cast<int32_t>(page_manager_->PageDataSize() /
                              (static_cast<uint32_t>(key_ref_.ShortKeySize()) + 4u));
}

void BTreeRecordIndex::CheckIntegrity(int32_t session_id) { Tree().CheckIntegrity(session_id); }

// ---- navigation ----

bool BTreeRecordIndex::FetchRow(int32_t session_id, const KeyPath& path,
                                IndexNavigation* navigation, int32_t table_state,
                                IndexPositionCache* cache) {
  uint8_t ref[6];
  Tree().ReadEntry(session_id, path, nullptr, ref);
  const PageItemID id = LoadRecordReference(ref);
  if (navigation->record_buffer != nullptr) {
    // A wanted row is read through rows_. A missing source or a failed read returns false, leaving
    // record_id and the end flags unchanged.
    if (rows_ == nullptr || !rows_->ReadRecordForIndex(session_id, id, navigation->record_buffer)) {
      return false;
    }
  }
  navigation->record_id = id;
  // Standing on a row, the navigation is at neither end.
  navigation->first_position = false;
  navigation->last_position = false;
  if (cache != nullptr) {
    // The cache lets the next GetRecordBuffer for this row, index and table state step from the
    // path without a search.
    cache->position = path;
    cache->index_id = index_id_;
    cache->record_id = id;
    cache->table_state = table_state;
  }
  return true;
}

GetRecordResult BTreeRecordIndex::SettleNavigation(int32_t session_id, bool on, bool next,
                                                   const KeyPath& path, IndexNavigation* navigation,
                                                   int32_t table_state, IndexPositionCache* cache) {
  if (!on) {
    // Running off forward leaves the navigation at its last position with grrEOF, backward at its
    // first with grrBOF, so a following call in the other direction starts from that end.
    navigation->first_position = !next;
    navigation->last_position = next;
    navigation->get_record_result = next ? grrEOF : grrBOF;
    return navigation->get_record_result;
  }
  navigation->get_record_result =
      FetchRow(session_id, path, navigation, table_state, cache) ? grrOK : grrError;
  return navigation->get_record_result;
}

GetRecordResult BTreeRecordIndex::GetRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                                  int32_t table_state, IndexPositionCache* cache) {
  if (navigation->get_record_mode == grmCurrent) {
    throw EngineException(btree_error::kInvalidGetRecordMode,
                          "Invalid 'get record' mode for index: grmCurrent");
  }
  BTree tree = Tree();
  // Every mode other than grmNext counts as backward.
  const bool next = navigation->get_record_mode == grmNext;
  KeyPath path;
  bool on = false;
  if (navigation->first_position || navigation->last_position) {
    // From an end: the first row going forward from the beginning, the last going back from the
    // end; the other directions run off at once.
    if (navigation->first_position && next) {
      on = tree.GoFirst(session_id, &path);
    } else if (navigation->last_position && !next) {
      on = tree.GoLast(session_id, &path);
    }
  } else {
    // The cached path is used only for the same index, the same row and an unchanged table_state,
    // and only when it holds a path.
    if (cache != nullptr && cache->index_id == index_id_ &&
        cache->record_id.page_no == navigation->record_id.page_no &&
        cache->record_id.page_item_no == navigation->record_id.page_item_no &&
        cache->table_state == table_state && cache->position.count > 0) {
      path = cache->position;
    } else if (navigation->record_buffer == nullptr ||
               !GetIndexPosition(session_id, navigation->record_id,
                                 navigation->record_buffer->data(), &path)) {
      navigation->get_record_result = grrError;
      return grrError;
    }
    // The step is taken from the row's own entry, so the result is its neighbour in the index.
    on = next ? tree.Next(session_id, &path) : tree.Prior(session_id, &path);
  }
  return SettleNavigation(session_id, on, next, path, navigation, table_state, cache);
}

GetRecordResult BTreeRecordIndex::GetClosestRecordBuffer(int32_t session_id,
                                                         IndexNavigation* navigation,
                                                         int32_t table_state,
                                                         IndexPositionCache* cache) {
  if (navigation->record_buffer == nullptr) {
    throw EngineException(btree_error::kNilSearchInfo, "Pointer is nil");
  }
  BTree tree = Tree();
  const bool next = navigation->get_record_mode == grmNext;
  const std::vector<uint8_t> row = *navigation->record_buffer;
  std::vector<uint8_t> key = key_ref_.AllocShortKeyBuffer();
  key_ref_.MakeShortKeyFromRecordBuffer(row.data(), key.data());
  KeyPath path;
  // Strict searches skip entries equal to the row's key: forward gives the first entry above it,
  // backward the last below it.
  const bool on = next ? tree.FindFirstNotBelow(session_id, key.data(), true, &path)
                       : tree.FindLastNotAbove(session_id, key.data(), true, &path);
  return SettleNavigation(session_id, on, next, path, navigation, table_state, cache);
}

// ---- conditions and scans ----

int BTreeRecordIndex::CompareConditions(SearchCondition condition1, SearchCondition condition2) {
  // A lower bound sorts first and an upper bound last: CompareConditions(scGreater, scLower) is -1
  // and CompareConditions(scLower, scGreater) is 1.
  if (condition1 == scGreater || condition1 == scGreaterEqual) return -1;
  if (condition1 == scLower || condition1 == scLowerEqual) return 1;
  // An equality paired with a bound on more columns: the equality's first entry starts the range
  // below an upper bound, its last entry ends it above a lower bound.
  if (condition1 == scEqual) {
    if (condition2 == scLower || condition2 == scLowerEqual) return -1;
    if (condition2 == scGreater || condition2 == scGreaterEqual) return 1;
  }
  // Any other pair, including two equalities or scNone, gives 0 and keeps the given order.
  return 0;
}

bool BTreeRecordIndex::FindConditionKey(int32_t session_id, bool first,
                                        const ScanSearchCondition& condition, KeyPath* position) {
  BTree tree = Tree();
  // With no condition the range is open, and the search goes to the tree's first or last entry.
  if (condition.condition == scNone) {
    return first ? tree.GoFirst(session_id, position) : tree.GoLast(session_id, position);
  }
  std::vector<uint8_t> key = key_ref_.AllocShortKeyBuffer();
  key_ref_.MakeShortKeyFromRecordBuffer(condition.key_record_buffer.data(), key.data());
  key_ref_.SetPartialCompare(condition.key_record_buffer.data(), condition.partial_compare);
  // Sign of (entry vs key) at a position.
  auto entry_vs_key = [&](const KeyPath& p) {
    // CompareWithEntry gives key against entry, so its sign is flipped.
    return -tree.CompareWithEntry(session_id, key.data(), p);
  };
  switch (condition.condition) {
    case scEqual: {
      const bool found = first ? tree.FindFirstNotBelow(session_id, key.data(), false, position)
                               : tree.FindLastNotAbove(session_id, key.data(), false, position);
      // The entry found must also compare equal; otherwise no entry matches the equality.
      return found && entry_vs_key(*position) == 0;
    }
    case scLower:
      // A forward scan under an upper bound starts at the tree's first entry, provided that entry
      // is below the key.
      if (first) return tree.GoFirst(session_id, position) && entry_vs_key(*position) < 0;
      return tree.FindLastNotAbove(session_id, key.data(), true, position);
    case scLowerEqual:
      if (first) return tree.GoFirst(session_id, position) && entry_vs_key(*position) <= 0;
      return tree.FindLastNotAbove(session_id, key.data(), false, position);
    case scGreater:
      if (first) return tree.FindFirstNotBelow(session_id, key.data(), true, position);
      // A backward scan over a lower bound starts at the tree's last entry, provided that entry is
      // above the key.
      return tree.GoLast(session_id, position) && entry_vs_key(*position) > 0;
    case scGreaterEqual:
      if (first) return tree.FindFirstNotBelow(session_id, key.data(), false, position);
      return tree.GoLast(session_id, position) && entry_vs_key(*position) >= 0;
    default:
      return false;
  }
}

bool BTreeRecordIndex::FindByCondition(int32_t session_id, bool first,
                                       const ScanSearchCondition& condition, KeyPath* position) {
  // The compare settings are restored on every exit, exceptions included, so later searches use
  // the index's own settings.
  const int32_t saved_count = key_ref_.CompareFieldCount();
  const std::vector<int32_t> saved_lengths = key_ref_.CompareLengths();
  const uint8_t* saved_record = key_ref_.LastRecordBuffer();
  ScopeGuard restore([&] {
    key_ref_.SetCompareFieldCount(saved_count);
    key_ref_.SetCompareLengths(saved_lengths);
    key_ref_.SetLastRecordBuffer(saved_record);
  });
  if (condition.condition != scNone) {
    // Only the first key_field_count columns are compared, clamped to the index's parts. On an
    // index (a, b) with a condition on a alone, >= lands on the first entry with that a.
    key_ref_.SetCompareFieldCount(std::clamp<int32_t>(
        condition.key_field_count, 0, static_cast<int32_t>(key_ref_.Parts().size())));
  }
  return FindConditionKey(session_id, first, condition, position);
}

bool BTreeRecordIndex::FindRecord(int32_t session_id, bool restart, IndexSearchInfo* search_info,
                                  PageItemID* record_id, const uint8_t* record_buffer,
                                  const ScanSearchCondition* start_condition,
                                  const ScanSearchCondition* end_condition, bool go_forward) {
  if (search_info == nullptr) {
    throw EngineException(btree_error::kNilSearchInfo, "Pointer is nil");
  }
  // A restart is allowed only before the scan has started.
  if (restart && search_info->started) {
    throw EngineException(btree_error::kInvalidSearchParams, "Index error: invalid params");
  }
  BTree tree = Tree();
  KeyPath& current = search_info->current;
  if (!search_info->started) {
    // The first call fixes the direction; later calls follow search_info->go_forward.
    search_info->go_forward = go_forward;
    KeyPath start;
    bool has_start;
    if (start_condition != nullptr) {
      // The start is the condition's first entry in the scan direction: its first entry going
      // forward, its last going backward.
      has_start = FindByCondition(session_id, go_forward, *start_condition, &start);
    } else {
      has_start = go_forward ? tree.GoFirst(session_id, &start) : tree.GoLast(session_id, &start);
    }
    // With restart, or no row to resume from, the scan begins at the start.
    if (restart || record_buffer == nullptr) {
      if (!has_start) return false;
      current = start;
    } else {
      KeyPath at;
      const bool known = GetIndexPosition(session_id, *record_id, record_buffer, &at);
      if (!known) {
        if (!has_start) return false;
        current = start;
      } else if (has_start && (go_forward ? BTree::ComparePaths(at, start) < 0
                                          : BTree::ComparePaths(at, start) > 0)) {
        current = start;  // the record lies before the start: the start is the first result
      } else {
        // Otherwise the scan resumes after the given row: stepping from its entry skips it, and
        // the scan ends when no entry is left.
        current = at;
        if (!(go_forward ? tree.Next(session_id, &current) : tree.Prior(session_id, &current))) {
          return false;
        }
      }
    }
    search_info->has_end = false;
    if (start_condition != nullptr) {
      // The end is the end condition, or else the start condition, searched from the opposite end.
      // For an equality alone, going forward, that is its last matching entry.
      const ScanSearchCondition& bound = end_condition ? *end_condition : *start_condition;
      // A bound with no entry means the scan yields nothing.
      if (!FindByCondition(session_id, !go_forward, bound, &search_info->end)) return false;
      search_info->has_end = true;
    }
    search_info->started = true;
  } else if (!(search_info->go_forward ? tree.Next(session_id, &current)
                                       : tree.Prior(session_id, &current))) {
    // Later calls take one step in the fixed direction; the scan ends when none is left.
    return false;
  }
  if (search_info->has_end) {
    const int c = BTree::ComparePaths(current, search_info->end);
    // A position past the end in the scan direction ends the scan; the end entry itself is still
    // returned.
    if (search_info->go_forward ? c > 0 : c < 0) return false;
  }
  uint8_t ref[6];
  tree.ReadEntry(session_id, current, nullptr, ref);
  *record_id = LoadRecordReference(ref);
  return true;
}

int BTreeRecordIndex::CompareRecordBuffersByIndex(const uint8_t* buffer1, const uint8_t* buffer2,
                                                  int32_t index_field_count) {
  // Full keys rather than short ones are built from both buffers.
  std::vector<uint8_t> k1 = key_ref_.AllocFullKeyBuffer(), k2 = key_ref_.AllocFullKeyBuffer();
  key_ref_.MakeFullKeyFromRecordBuffer(buffer1, k1.data());
  key_ref_.MakeFullKeyFromRecordBuffer(buffer2, k2.data());
  const int32_t saved = key_ref_.CompareFieldCount();
  ScopeGuard restore([&] { key_ref_.SetCompareFieldCount(saved); });
  // Only the first index_field_count fields count; the previous count is restored on exit.
  key_ref_.SetCompareFieldCount(index_field_count);
  const int c = key_ref_.CompareFullKeys(k1.data(), k2.data());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int64_t BTreeRecordIndex::GetApproxRangeRecordCount(int32_t session_id, int64_t table_record_count,
                                                    const ScanSearchCondition& range1,
                                                    const ScanSearchCondition& range2) {
  // The conditions are ordered so that lower starts the range: range1 scLower with range2
  // scGreater swaps them.
  const bool swap = CompareConditions(range1.condition, range2.condition) > 0;
  const ScanSearchCondition& lower = swap ? range2 : range1;
  const ScanSearchCondition& upper = swap ? range1 : range2;
  KeyPath low, high;
  // Either bound without an entry gives 0.
  if (!FindByCondition(session_id, true, lower, &low)) return 0;
  if (!FindByCondition(session_id, false, upper, &high)) return 0;
  // The two paths' approximate positions give a fraction of the table: from 0.25 to 0.75 over 1000
  // rows estimates 500.
  const double span = BTree::ApproxPosition(high) - BTree::ApproxPosition(low);
  const int64_t estimate = static_cast<int64_t>(std::llround(span * table_record_count));
  // A high end before the low end gives a negative span, clamped to 0; no estimate exceeds the
  // table's count.
  return std::clamp<int64_t>(estimate, 0, table_record_count);
}

void BTreeRecordIndex::ApplyDistinctToRecordBitmap(int32_t session_id, IndexRecordBitmap* bitmap,
                                                   int32_t distinct_field_count) {
  if (bitmap == nullptr) throw EngineException(btree_error::kNilSearchInfo, "Pointer is nil");
  const int32_t saved = key_ref_.CompareFieldCount();
  ScopeGuard restore([&] { key_ref_.SetCompareFieldCount(saved); });
  // Rows count as duplicates when they agree on the first distinct_field_count fields; the old
  // count is restored on exit.
  key_ref_.SetCompareFieldCount(distinct_field_count);
  std::vector<uint8_t> kept_key, kept_ref;
  std::vector<PageItemID> hide;
  Tree().ForEachEntry(session_id, [&](const uint8_t* key, const uint8_t* ref) {
    const PageItemID id = LoadRecordReference(ref);
    // Rows already hidden neither count nor become the kept row.
    if (!bitmap->IsRecordVisible(id)) return true;
    // Visible rows with equal keys are neighbours in key order, so each is compared with the last
    // kept one: keys a, a, b keep the first a and b and hide the second a.
    if (!kept_key.empty() && key_ref_.CompareShortKeys(kept_key.data(), key, true, session_id,
                                                       kept_ref.data(), ref) == 0) {
      hide.push_back(id);
    } else {
      kept_key.assign(key, key + key_ref_.ShortKeySize());
      kept_ref.assign(ref, ref + 6);
    }
    return true;
  });
  // Rows are hidden after the walk, so the bitmap does not change while the walk reads it.
  for (const PageItemID& id : hide) bitmap->HideRecord(id);
}

// ---- row changes ----

bool BTreeRecordIndex::CanInsertRecord(int32_t session_id, const uint8_t* record_buffer) {
  // A non-unique index accepts any row.
  if (!unique_) return true;
  std::vector<uint8_t> key = key_ref_.AllocShortKeyBuffer();
  key_ref_.MakeShortKeyFromRecordBuffer(record_buffer, key.data());
  BTree tree = Tree();
  KeyPath path;
  // If no entry is at or above the key, which includes an empty tree, the key is free.
  if (!tree.FindFirstNotBelow(session_id, key.data(), false, &path)) return true;
  // Only the key is passed, so an entry of any row with an equal key refuses the insert.
  return tree.CompareWithEntry(session_id, key.data(), path) != 0;
}

bool BTreeRecordIndex::FindDuplicateKey(int32_t session_id, PageItemID* record_id) {
  std::vector<uint8_t> previous_key, previous_ref;
  bool found = false;
  Tree().ForEachEntry(session_id, [&](const uint8_t* key, const uint8_t* ref) {
    // Equal keys are adjacent in key order, so comparing each entry with the previous one finds
    // any duplicate; the later row of the first pair is reported.
    if (!previous_key.empty() && key_ref_.CompareShortKeys(previous_key.data(), key, true,
                                                           session_id, previous_ref.data(),
                                                           ref) == 0) {
      *record_id = LoadRecordReference(ref);
      found = true;
      return false;
    }
    previous_key.assign(key, key + key_ref_.ShortKeySize());
    previous_ref.assign(ref, ref + 6);
    return true;
  });
  return found;
}

bool BTreeRecordIndex::CanUpdateRecord(int32_t session_id, const uint8_t* old_record_buffer,
                                       const uint8_t* new_record_buffer) {
  // An unchanged key keeps the row's own entry, which a uniqueness search would otherwise find as
  // a clash.
  if (CompareRecordBuffersByIndex(old_record_buffer, new_record_buffer,
                                  static_cast<int32_t>(key_ref_.Parts().size())) == 0) {
    return true;
  }
  return CanInsertRecord(session_id, new_record_buffer);
}

void BTreeRecordIndex::InsertRecord(int32_t session_id, const PageItemID& record_id,
                                    const uint8_t* record_buffer) {
  std::vector<uint8_t> key = key_ref_.AllocShortKeyBuffer();
  key_ref_.MakeShortKeyFromRecordBuffer(record_buffer, key.data());
  uint8_t ref[6];
  StoreRecordReference(ref, record_id);
  // The entry holds the key plus the record reference, so equal keys of different rows are
  // separate entries.
  Tree().Insert(session_id, key.data(), ref);
}

void BTreeRecordIndex::DeleteRecord(int32_t session_id, const PageItemID& record_id,
                                    const uint8_t* record_buffer) {
  DeleteEntry(session_id, record_id, record_buffer, btree_error::kDeleteEntryNotFound);
}

void BTreeRecordIndex::DeleteEntry(int32_t session_id, const PageItemID& record_id,
                                   const uint8_t* record_buffer, int not_found_code) {
  std::vector<uint8_t> key = key_ref_.AllocShortKeyBuffer();
  key_ref_.MakeShortKeyFromRecordBuffer(record_buffer, key.data());
  uint8_t ref[6];
  StoreRecordReference(ref, record_id);
  // The key and the reference together find the row's own entry; the caller's code says which
  // operation missed it.
  if (!Tree().Delete(session_id, key.data(), ref)) {
    throw EngineException(not_found_code, "Index error: cannot delete entry. Entry not found");
  }
}

void BTreeRecordIndex::UpdateRecord(int32_t session_id, const PageItemID& record_id,
                                    const uint8_t* old_record_buffer,
                                    const uint8_t* new_record_buffer,
                                    bool before_new_record_is_stored) {
  // An unchanged key leaves the index as it is.
  if (CompareRecordBuffersByIndex(old_record_buffer, new_record_buffer,
                                  static_cast<int32_t>(key_ref_.Parts().size())) == 0) {
    return;
  }
  // The call with before_new_record_is_stored removes the old entry and the call without it adds
  // the new one, so a key change is complete only after both.
  if (before_new_record_is_stored) {
    DeleteEntry(session_id, record_id, old_record_buffer, btree_error::kUpdateEntryNotFound);
    return;
  }
  InsertRecord(session_id, record_id, new_record_buffer);
}

}  // namespace engine

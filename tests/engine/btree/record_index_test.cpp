// Table indexes: keys from definitions, key comparison (NULLs, descending, case, partial and cut
// values), uniqueness, navigation with the position cache, record numbers, conditional searches,
// range scans and estimates, DISTINCT, and row changes.
#include "engine/btree/record_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/metadata/field_def.h"
#include "engine/metadata/index_def.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "support/exceptions.h"
#include "support/tree_fixture.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;
using testing::kSession;
using testing::RowStore;
using testing::TestDatabase;

// Table (ID INTEGER, NAME VARCHAR(40), NOTE BLOB): memory layout bitmap(1) ID@1 NAME@5.
struct Table {
  FieldDefs fields;
  IndexDefs indexes;
  Table() {
    FieldDef* id = fields.AddCreated();
    id->SetName("ID");
    id->SetFieldDefDataType(aftInteger, 0);
    FieldDef* name = fields.AddCreated();
    name->SetName("NAME");
    name->SetFieldDefDataType(aftString, 40);
    FieldDef* note = fields.AddCreated();
    note->SetName("NOTE");
    note->SetFieldDefDataType(aftBlob, 0);
    // Offsets are computed once all three fields exist; MemoryOffset() and
    // GetMemoryRecordBufferSize(), which Row() uses, depend on it and give ID at 1 and NAME at 5.
    fields.RecalcFieldOffsets();
  }
  // Every column of the new index gets the same direction and case flags and a maximum indexed
  // size of 20 bytes, the cut from which the short-key sizes in these tests follow.
  IndexDef* Index(const std::vector<std::string>& columns, bool unique = false,
                  bool descending = false, bool case_insensitive = false) {
    IndexDef* def = indexes.AddCreated();
    // Count() already includes the new definition, so the first index is IX1 with object ID 1, the
    // next IX2, and so on.
    def->SetName("IX" + std::to_string(indexes.Count()));
    def->SetObjectID(indexes.Count());
    def->SetUnique(unique);
    def->SetColumnCount(static_cast<int>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
      IndexColumn* c = def->GetIndexColumn(static_cast<int>(i));
      c->SetFieldName(columns[i]);
      c->SetMaxIndexedSize(20);
      c->SetDescending(descending);
      c->SetCaseInsensitive(case_insensitive);
    }
    return def;
  }
  std::vector<uint8_t> Row(int32_t id, const std::string& name, bool id_null = false,
                           bool name_null = false) const {
    // The buffer starts zero-filled; a NULL flag sets the column's bitmap bit instead of writing a
    // value, and NOTE is always NULL.
    std::vector<uint8_t> row(static_cast<size_t>(fields.GetMemoryRecordBufferSize()), 0);
    if (id_null) {
      testing::SetNull(row, 0);
    } else {
      testing::PutInt32(row, fields.GetDef(0)->MemoryOffset(), id);
    }
    if (name_null) {
      testing::SetNull(row, 1);
    } else {
      // Because the row was zero-filled, bytes after a short name stay zero, which lets tests read
      // NAME back as a C string at offset 5.
      testing::PutString(row, fields.GetDef(1)->MemoryOffset(), 41, name);
    }
    testing::SetNull(row, 2);
    return row;
  }
};

// An index over rows kept in a RowStore; rows are added through the index.
struct IndexFixture {
  // Members are built in declaration order, so the locale is pinned before the index exists and is
  // released only after it is gone.
  locale::ScopedLocale pin{"en_US"};
  Table table;
  TestDatabase db{1024};
  RowStore rows;
  // The index reads rows back through this store, so every row it indexes must also be kept in
  // `rows`.
  BTreeRecordIndex index{db.pm.get(), &rows};
  int32_t next = 0;

  explicit IndexFixture(const std::vector<std::string>& columns, bool unique = false,
                        bool descending = false, bool case_insensitive = false) {
    IndexDef* def = table.Index(columns, unique, descending, case_insensitive);
    // Without rows the root is made in the system session, which commits it.
    index.CreateIndex(kSession, def, &table.fields, nullptr);
    db.pm->ApplyChanges(kSystemSessionID);
  }
  PageItemID Add(int32_t id, const std::string& name, bool id_null = false,
                 bool name_null = false) {
    // Ten record slots per page, starting at page 1: the 0th row gets {1, 0} and the 13th gets {2,
    // 3}.
    const PageItemID rid{next / 10 + 1, static_cast<uint16_t>(next % 10)};
    ++next;
    // The row goes into the store first, and the pointer handed to the index points into the
    // store's own copy.
    rows.rows[RowStore::Id(rid)] = table.Row(id, name, id_null, name_null);
    index.InsertRecord(kSession, rid, rows.rows[RowStore::Id(rid)].data());
    return rid;
  }
  void Remove(const PageItemID& rid) {
    // The delete needs the row's data to find its entry, so the row leaves the store only
    // afterwards.
    index.DeleteRecord(kSession, rid, rows.rows[RowStore::Id(rid)].data());
    rows.rows.erase(RowStore::Id(rid));
  }
  int32_t IdOf(const PageItemID& rid) {
    // ID is a little-endian int32 right after the one-byte NULL bitmap.
    return LoadLE<int32_t>(rows.rows[RowStore::Id(rid)].data() + 1);
  }
  // Record identifiers in index order.
  std::vector<int64_t> Order() {
    std::vector<int64_t> order;
    // The key bytes are not needed; each reference is decoded to a record identifier, and
    // returning true keeps the walk going.
    index.Tree().ForEachEntry(kSession, [&](const uint8_t*, const uint8_t* ref) {
      order.push_back(RowStore::Id(LoadRecordReference(ref)));
      return true;
    });
    return order;
  }
};

bool Same(const PageItemID& a, const PageItemID& b) {
  return a.page_no == b.page_no && a.page_item_no == b.page_item_no;
}

TEST(RecordKeyTest, PartsFollowTheFieldsAndTheCut) {
  Table t;
  RecordKeyRef key;
  key.Assign(t.Index({"ID", "NAME"}), &t.fields);
  ASSERT_EQ(2u, key.Parts().size());
  const KeyPart& id = key.Parts()[0];
  const KeyPart& name = key.Parts()[1];
  // One leading byte plus the 4-byte int; the next test reads the value at key offset 1.
  EXPECT_EQ(5, id.short_size);
  EXPECT_EQ(5, id.full_size);
  EXPECT_EQ(0, id.added_size) << "a numeric part is never cut";
  // ID sits right after the bitmap byte of the memory record.
  EXPECT_EQ(1, id.offset_in_record_buffer);
  EXPECT_EQ(23, name.short_size);  // 20 + 3
  EXPECT_EQ(42, name.full_size);   // 41 + 1
  EXPECT_EQ(2, name.added_size);
  // NAME's part starts right after ID's 5 bytes.
  EXPECT_EQ(5, name.offset_in_short_key_buffer);
  EXPECT_EQ(1, name.field_no);
  // 5 for ID plus 23 for NAME gives 28.
  EXPECT_EQ(28, key.ShortKeySize());
  // Full parts add up the same way: 5 + 42 = 47.
  EXPECT_EQ(47, key.FullKeySize());
  // A column naming no field of the table fails, and the message carries the field name.
  ExpectEngineException([&] { key.Assign(t.Index({"NOPE"}), &t.fields); },
                        btree_error::kCannotFindIndexField, "Cannot find index field 'NOPE'");
  // NOTE is the BLOB column, which cannot be indexed.
  EXPECT_EQ(btree_error::kCannotIndexBlob,
            CodeOf([&] { key.Assign(t.Index({"NOTE"}), &t.fields); }));
  EXPECT_EQ(btree_error::kNilFieldDefs, CodeOf([&] { key.Assign(t.Index({"ID"}), nullptr); }));
  EXPECT_EQ(btree_error::kNilIndexDef, CodeOf([&] { key.Assign(nullptr, &t.fields); }));
}

TEST(RecordKeyTest, NumericAndWideColumnsKeepTheirValuesWhole) {
  RecordKeyRef key;
  // An int32 with a small maximum indexed size, and a wide string of 10 characters cut at 5
  // bytes: the cut takes 4 bytes, whole characters only.
  key.AssignColumns({{.field_no = 0,
                      .memory_offset = 1,
                      .memory_data_size = 4,
                      .data_type = bftSignedInt32,
                      .max_indexed_size = 2},
                     {.field_no = 1,
                      .memory_offset = 5,
                      .memory_data_size = 22,
                      .data_type = bftWideVarchar,
                      .max_indexed_size = 5}});
  // The maximum indexed size of 2 does not shrink the int: its part stays 5 bytes, like ID's
  // above.
  EXPECT_EQ(5, key.Parts()[0].short_size);
  // The wide part takes 8 bytes, although only 4 of them hold characters.
  EXPECT_EQ(8, key.Parts()[1].short_size);
  // 27 bytes: the bitmap byte, the int at 1 and the 22 bytes of the wide column at 5.
  std::vector<uint8_t> row(27, 0);
  StoreLE<int32_t>(row.data() + 1, 0x01020304);
  const char16_t text[] = u"ABCDEFG";
  // Only 7 characters are written; the rest of the column stays zero.
  for (int i = 0; i < 7; ++i) StoreLE<uint16_t>(row.data() + 5 + 2 * i, text[i]);
  std::vector<uint8_t> k(static_cast<size_t>(key.ShortKeySize()));
  key.MakeShortKeyFromRecordBuffer(row.data(), k.data());
  // The int is copied whole and little-endian, after the part's leading byte.
  EXPECT_EQ(0x01020304, LoadLE<int32_t>(k.data() + 1));
  // Each 16-bit character lands high byte first, so 'A' becomes 0, 'A'. Only A and B fit the
  // 4-byte cut, and the remaining 4 bytes of the part are zero.
  EXPECT_EQ(std::vector<uint8_t>({0, 'A', 0, 'B', 0, 0, 0, 0}),
            std::vector<uint8_t>(k.begin() + 5, k.end()));
}

// One comparison of two rows under an index of (ID) or (NAME).
struct CompareCase {
  const char* name;
  const char* column;
  // `partial` switches on partial comparison for row 1's buffer through SetPartialCompare.
  bool descending, case_insensitive, partial;
  int32_t id1;
  const char* name1;
  // The NULL flags apply to the case's column only; the test routes them to ID or NAME.
  bool null1;
  int32_t id2;
  const char* name2;
  bool null2;
  int expected;  // sign of row1 vs row2
};

// In the cut cases the names are 27 and 23 characters, past the 20-byte cut, so the short keys tie
// and the full values decide: '1' before '2' gives -1, and identical values give 0. With partial
// comparison, 'Ab' compares equal to 'Abcdef'.
const CompareCase kCompareCases[] = {
    {"ints", "ID", false, false, false, 1, "", false, 2, "", false, -1},
    {"NULL before a value", "ID", false, false, false, 0, "", true, -100, "", false, -1},
    {"two NULLs are equal", "ID", false, false, false, 0, "", true, 5, "", true, 0},
    {"descending", "ID", true, false, false, 1, "", false, 2, "", false, 1},
    {"NULL last when descending", "ID", true, false, false, 0, "", true, 7, "", false, 1},
    {"strings", "NAME", false, false, false, 0, "abc", false, 0, "abd", false, -1},
    {"case matters", "NAME", false, false, false, 0, "Abc", false, 0, "ABC", false, -1},
    {"case ignored", "NAME", false, true, false, 0, "Abc", false, 0, "ABC", false, 0},
    {"partial compare", "NAME", false, false, true, 0, "Ab", false, 0, "Abcdef", false, 0},
    {"whole compare", "NAME", false, false, false, 0, "Ab", false, 0, "Abcdef", false, -1},
    {"cut values that differ after the cut", "NAME", false, false, false, 0,
     "abcdefghijklmnopqrstuvwxyz1", false, 0, "abcdefghijklmnopqrstuvwxyz2", false, -1},
    {"cut values that are equal", "NAME", false, false, false, 0, "abcdefghijklmnopqrstuvw", false,
     0, "abcdefghijklmnopqrstuvw", false, 0},
};

class KeyCompareTest : public ::testing::TestWithParam<CompareCase> {
 protected:
  // String cases compare under en_US, pinned for each test's lifetime.
  locale::ScopedLocale pin_{"en_US"};
};

TEST_P(KeyCompareTest, ShortKeysWithTheFullKeyFallbackOrderRows) {
  const CompareCase& c = GetParam();
  Table t;
  RowStore rows;
  RecordKeyRef key;
  key.Assign(t.Index({c.column}, false, c.descending, c.case_insensitive), &t.fields);
  // When short keys tie, the compare below reads row 2 through its reference from this store.
  key.SetRecordSource(&rows);
  // A NULL flag goes to ID when the case's column is ID, and to NAME otherwise.
  const bool id_column = std::string(c.column) == "ID";
  const std::vector<uint8_t> r1 =
      t.Row(c.id1, c.name1, id_column && c.null1, !id_column && c.null1);
  const std::vector<uint8_t> r2 =
      t.Row(c.id2, c.name2, id_column && c.null2, !id_column && c.null2);
  // Identifier under which row 2 is stored and referenced; only row 2 lives in the store.
  const PageItemID id2{9, 9};
  rows.rows[RowStore::Id(id2)] = r2;
  // 6-byte record reference, the form in which index entries hold row identifiers.
  uint8_t ref2[6];
  StoreRecordReference(ref2, id2);
  std::vector<uint8_t> k1(static_cast<size_t>(key.ShortKeySize()));
  std::vector<uint8_t> k2(k1.size());
  // Row 2's key is made first on purpose: the key keeps the last buffer, and that must be row 1's
  // for the partial flag and the fallback.
  key.MakeShortKeyFromRecordBuffer(r2.data(), k2.data());
  key.MakeShortKeyFromRecordBuffer(r1.data(), k1.data());  // the last buffer is row 1
  key.SetPartialCompare(r1.data(), c.partial);
  // With the session and ref2, a tie over the short keys can be settled against row 2's full
  // value.
  const int got = key.CompareShortKeys(k1.data(), k2.data(), true, kSession, nullptr, ref2);
  // Only the sign is checked, since the magnitude of a comparison is not fixed.
  EXPECT_EQ(c.expected, got < 0 ? -1 : (got > 0 ? 1 : 0));
  std::vector<uint8_t> f1(static_cast<size_t>(key.FullKeySize())), f2(f1.size());
  // Full keys hold whole values, so they must order the two rows the same way without any store
  // lookup.
  key.MakeFullKeyFromRecordBuffer(r1.data(), f1.data());
  key.MakeFullKeyFromRecordBuffer(r2.data(), f2.data());
  const int full = key.CompareFullKeys(f1.data(), f2.data());
  EXPECT_EQ(c.expected, full < 0 ? -1 : (full > 0 ? 1 : 0));
}

// Cases are named by their index, because their descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(Cases, KeyCompareTest, ::testing::ValuesIn(kCompareCases),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(RecordIndexTest, AUniqueIndexRejectsEqualKeysNullsIncluded) {
  IndexFixture f({"NAME"}, /*unique=*/true, false, /*case_insensitive=*/true);
  // 27 characters: equal to the next name over the 20-byte cut, but different in full.
  const PageItemID a = f.Add(0, "abcdefghijklmnopqrstuvw-one");
  EXPECT_TRUE(
      f.index.CanInsertRecord(kSession, f.table.Row(0, "abcdefghijklmnopqrstuvw-two").data()))
      << "values equal over the first 20 bytes differ in full";
  f.Add(0, "abcdefghijklmnopqrstuvw-two");
  // This name differs from row a only in case, which this index ignores.
  EXPECT_FALSE(
      f.index.CanInsertRecord(kSession, f.table.Row(0, "ABCDEFGHIJKLMNOPQRSTUVW-ONE").data()))
      << "case-insensitive";
  // The first NULL name is accepted; a second one is refused.
  f.Add(0, "", false, true);
  EXPECT_FALSE(f.index.CanInsertRecord(kSession, f.table.Row(0, "", false, true).data()))
      << "NULL equals NULL";
  // The new row equals row a's own key once case is ignored; with the old row given, a's own entry
  // does not count as a duplicate.
  EXPECT_TRUE(f.index.CanUpdateRecord(kSession, f.rows.rows[RowStore::Id(a)].data(),
                                      f.table.Row(0, "ABCDEFGHIJKLMNOPQRSTUVW-one").data()))
      << "a row may keep its own key";
  // Once a is deleted, its key is free again.
  f.Remove(a);
  EXPECT_TRUE(
      f.index.CanInsertRecord(kSession, f.table.Row(0, "abcdefghijklmnopqrstuvw-one").data()));
  f.index.CheckIntegrity(kSession);
}

TEST(RecordIndexTest, AUniqueCheckFindsAKeyLeftOfAnEqualSeparator) {
  IndexFixture f({"ID"}, /*unique=*/true);
  // Leaf entries are 5 + 6 bytes: 0..87 split the root leaf at 44; 100..140 fill the right leaf
  // so that deleting 44 merges nothing and the separator stays 44.
  std::map<int32_t, PageItemID> ids;
  // 88 entries split the root leaf, as the comment above explains.
  for (int i = 0; i < 88; ++i) ids[i] = f.Add(i, "");
  for (int i = 100; i <= 140; ++i) ids[i] = f.Add(i, "");
  // Deleted under its original identifier.
  f.Remove(ids[44]);
  // Inserted again under a new identifier, 44 goes to the end of the left leaf, left of the
  // separator that equals it.
  const PageItemID again = f.Add(44, "");
  KeyPath path;
  ASSERT_TRUE(
      f.index.GetIndexPosition(kSession, again, f.rows.rows[RowStore::Id(again)].data(), &path));
  // items[0] is the root level, and entry 0 there is the left child.
  EXPECT_EQ(0, path.items[0].entry_no) << "in the left child";
  // The unique check must still find 44, although it lies left of the separator that equals it.
  EXPECT_FALSE(f.index.CanInsertRecord(kSession, f.table.Row(44, "").data()));
  // 1045 is nowhere in the tree.
  EXPECT_TRUE(f.index.CanInsertRecord(kSession, f.table.Row(45 + 1000, "").data()));
  f.index.CheckIntegrity(kSession);
}

TEST(RecordIndexTest, NavigationRunsInIndexOrderAndUsesThePositionCache) {
  IndexFixture f({"ID"}, false, /*descending=*/true);
  // One NULL ID, then IDs 0..249 twice each.
  f.Add(0, "", /*id_null=*/true);
  for (int i = 0; i < 500; ++i) f.Add(i % 250, "");
  std::vector<uint8_t> buffer;
  IndexNavigation nav;
  nav.record_buffer = &buffer;
  // first_position with grmNext starts at the first entry in index order.
  nav.first_position = true;
  nav.get_record_mode = grmNext;
  IndexPositionCache cache;
  std::vector<int32_t> seen;
  bool null_last = false;
  // 7 is the table state under which the cache is filled and checked; the loop ends at the first
  // result other than grrOK.
  while (f.index.GetRecordBuffer(kSession, &nav, 7, &cache) == grrOK) {
    if (RecordKeyRef::IsFieldNull(buffer.data(), 0)) {
      null_last = true;
    } else {
      EXPECT_FALSE(null_last);
      seen.push_back(LoadLE<int32_t>(buffer.data() + 1));
    }
    // Each call leaves the cache on the row it returned.
    EXPECT_TRUE(Same(cache.record_id, nav.record_id));
  }
  EXPECT_TRUE(null_last) << "NULL comes last in a descending column";
  EXPECT_EQ(grrEOF, nav.get_record_result);
  EXPECT_TRUE(nav.last_position);
  ASSERT_EQ(500u, seen.size());
  // Descending, so the largest ID comes first.
  EXPECT_EQ(249, seen.front());
  // Read backwards, the sequence must be non-decreasing, so going forward it never grows;
  // duplicates are allowed.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  // Backwards from the end.
  nav.get_record_mode = grmPrior;
  // After EOF, one step back gives the last entry, the NULL row, and the next step gives a row
  // with ID 0.
  ASSERT_EQ(grrOK, f.index.GetRecordBuffer(kSession, &nav, 7, &cache));
  EXPECT_TRUE(RecordKeyRef::IsFieldNull(buffer.data(), 0));
  ASSERT_EQ(grrOK, f.index.GetRecordBuffer(kSession, &nav, 7, &cache));
  EXPECT_EQ(0, LoadLE<int32_t>(buffer.data() + 1));
  // The cache serves the step while the table state holds: a buffer with a foreign key does not
  // matter then, and does once the state changed.
  std::vector<uint8_t> foreign = f.table.Row(200, "");
  const PageItemID at = nav.record_id;
  nav.record_buffer = &foreign;
  // The cache still holds this position for state 7, so the step goes to the other ID 0 row
  // instead of searching from key 200.
  ASSERT_EQ(grrOK, f.index.GetRecordBuffer(kSession, &nav, 7, &cache));
  EXPECT_EQ(0, LoadLE<int32_t>(foreign.data() + 1));
  nav.record_id = at;
  // The call above wrote that ID 0 row into `foreign`, so the buffer is refilled with key 200.
  foreign = f.table.Row(200, "");
  // State 8 differs from the cached 7, so the cache is not used; the identifier and key 200 match
  // no entry, and the call reports grrError.
  EXPECT_EQ(grrError, f.index.GetRecordBuffer(kSession, &nav, 8, &cache));
  nav.get_record_mode = grmCurrent;
  // Only next and prior steps are accepted.
  EXPECT_EQ(btree_error::kInvalidGetRecordMode,
            CodeOf([&] { f.index.GetRecordBuffer(kSession, &nav, 7, &cache); }));
  // From the beginning backwards: BOF.
  IndexNavigation start;
  start.record_buffer = &buffer;
  start.first_position = true;
  start.get_record_mode = grmPrior;
  // Stepping back from the first position reports BOF at once; a null cache is accepted.
  EXPECT_EQ(grrBOF, f.index.GetRecordBuffer(kSession, &start, 7, nullptr));
  EXPECT_TRUE(start.first_position);
  // Closest to a key: the first row past it going forward.
  std::vector<uint8_t> probe = f.table.Row(100, "");
  IndexNavigation closest;
  closest.record_buffer = &probe;
  closest.get_record_mode = grmNext;
  ASSERT_EQ(grrOK, f.index.GetClosestRecordBuffer(kSession, &closest, 7, nullptr));
  // In descending order 99 follows 100, so rows equal to the probe key are passed over.
  EXPECT_EQ(99, LoadLE<int32_t>(probe.data() + 1));
}

TEST(RecordIndexTest, RecordNumbersBothWays) {
  IndexFixture f({"ID"});
  // Record numbers start at 1; asking an empty index for one fails.
  EXPECT_EQ(btree_error::kRecNoInEmptyIndex,
            CodeOf([&] { f.index.GetRecordIDByRecNo(kSession, 1); }));
  std::vector<PageItemID> ids;
  // IDs follow insertion order, so ids[k] holds ID k and has record number k + 1.
  for (int i = 0; i < 1000; ++i) ids.push_back(f.Add(i, ""));
  EXPECT_EQ(1, f.index.GetRecNoByRecordID(kSession, ids[0], f.table.Row(0, "").data()));
  EXPECT_EQ(1000, f.index.GetRecNoByRecordID(kSession, ids[999], f.table.Row(999, "").data()));
  // Key 6 does not match the entry of ids[5], so no record number is found.
  EXPECT_EQ(-1, f.index.GetRecNoByRecordID(kSession, ids[5], f.table.Row(6, "").data()));
  EXPECT_TRUE(Same(ids[999], f.index.GetRecordIDByRecNo(kSession, 1000)));
  EXPECT_TRUE(Same(ids[500], f.index.GetRecordIDByRecNo(kSession, 501)));
  // Only 1000 records exist.
  ExpectEngineException([&] { f.index.GetRecordIDByRecNo(kSession, 1001); },
                        btree_error::kRecNoPastEnd, "Cannot set RecNo greater than RecordCount");
  KeyPath path;
  ASSERT_TRUE(f.index.GetIndexPosition(kSession, ids[321], f.table.Row(321, "").data(), &path));
  EXPECT_TRUE(Same(ids[321], f.index.GetRecordIDByIndexPosition(kSession, path)));
  EXPECT_EQ(btree_error::kNilPosition1,
            CodeOf([&] { BTreeRecordIndex::CompareRecordPositionsInIndex(nullptr, &path); }));
  EXPECT_EQ(btree_error::kNilPosition2,
            CodeOf([&] { BTreeRecordIndex::CompareRecordPositionsInIndex(&path, nullptr); }));
  // A path compares equal to itself.
  EXPECT_EQ(0, BTreeRecordIndex::CompareRecordPositionsInIndex(&path, &path));
}

// Builds a bound on the first index column only: the key row carries the ID, NAME is empty, and
// key_field_count is 1.
ScanSearchCondition Condition(const Table& t, SearchCondition c, int32_t id) {
  ScanSearchCondition s;
  s.condition = c;
  s.key_record_buffer = t.Row(id, "");
  s.key_field_count = 1;
  return s;
}

struct FindCase {
  SearchCondition condition;
  int32_t key;
  bool first;
  int32_t expected;  // -1: nothing qualifies
};

TEST(RecordIndexTest, FindByConditionPicksTheFirstOrLastQualifyingEntry) {
  IndexFixture f({"ID"});
  std::vector<PageItemID> ids;
  // In index order the entries are 10, 20, 20, 30 at ids indices 0..3; the scEqual cases expect
  // the two 20s in insertion order.
  for (int32_t v : {10, 20, 20, 30}) ids.push_back(f.Add(v, ""));
  // `first` picks the first qualifying entry in index order, otherwise the last. For example,
  // scLowerEqual 20 gives index 2 as last and 0 as first; scNone lets every entry qualify.
  const FindCase cases[] = {
      {scEqual, 20, true, 1},         {scEqual, 20, false, 2},        {scEqual, 25, true, -1},
      {scLower, 20, true, 0},         {scLower, 20, false, 0},        {scLower, 10, true, -1},
      {scGreater, 20, true, 3},       {scGreater, 20, false, 3},      {scGreater, 30, false, -1},
      {scLowerEqual, 20, false, 2},   {scLowerEqual, 20, true, 0},    {scGreaterEqual, 20, true, 1},
      {scGreaterEqual, 20, false, 3}, {scGreaterEqual, 31, true, -1}, {scNone, 0, true, 0},
      {scNone, 0, false, 3},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "condition " << int(c.condition) << " key " << c.key
                                      << (c.first ? " first" : " last"));
    KeyPath path;
    const bool found =
        f.index.FindByCondition(kSession, c.first, Condition(f.table, c.condition, c.key), &path);
    // A position comes back exactly when some entry qualifies.
    ASSERT_EQ(c.expected >= 0, found);
    if (found) {
      EXPECT_TRUE(Same(ids[static_cast<size_t>(c.expected)],
                       f.index.GetRecordIDByIndexPosition(kSession, path)));
    }
  }
  EXPECT_EQ(1, f.index.KeyRef().CompareFieldCount()) << "restored after the search";
}

TEST(RecordIndexTest, RangeScansRunBetweenTheirBoundsInBothDirections) {
  // The index has two columns, but the bounds compare only ID, so NAME does not affect which rows
  // are in range.
  IndexFixture f({"ID", "NAME"});
  std::map<int32_t, PageItemID> ids;
  for (int i = 1; i <= 400; ++i) ids[i] = f.Add(i, "n" + std::to_string(i));
  const ScanSearchCondition from = Condition(f.table, scGreaterEqual, 20);
  const ScanSearchCondition to = Condition(f.table, scLowerEqual, 300);
  // Runs one scan to its end: restart is true only on the first call, and later calls continue
  // from the state kept in info.
  auto scan = [&](bool forward, const ScanSearchCondition* start, const ScanSearchCondition* end) {
    IndexSearchInfo info;
    std::vector<int32_t> got;
    PageItemID rid;
    for (bool restart = true;
         f.index.FindRecord(kSession, restart, &info, &rid, nullptr, start, end, forward);
         restart = false) {
      got.push_back(f.IdOf(rid));
    }
    return got;
  };
  std::vector<int32_t> expected;
  for (int i = 20; i <= 300; ++i) expected.push_back(i);
  // Forward from >= 20 to <= 300 yields IDs 20..300 in order.
  EXPECT_EQ(expected, scan(true, &from, &to));
  const ScanSearchCondition from_top = Condition(f.table, scLowerEqual, 300);
  const ScanSearchCondition down_to = Condition(f.table, scGreaterEqual, 20);
  std::vector<int32_t> reversed(expected.rbegin(), expected.rend());
  // Going backwards, the start is the upper bound and the end the lower one.
  EXPECT_EQ(reversed, scan(false, &from_top, &down_to));
  // A start without an end runs while the start condition holds; no start runs to the end.
  const ScanSearchCondition equal = Condition(f.table, scEqual, 77);
  // Only 77 satisfies the equality, so the scan stops after it.
  EXPECT_EQ(std::vector<int32_t>{77}, scan(true, &equal, nullptr));
  // Without bounds, every row is returned.
  EXPECT_EQ(400u, scan(true, nullptr, nullptr).size());
  // Continuing after a known row.
  IndexSearchInfo info;
  PageItemID rid = ids[100];
  const std::vector<uint8_t> row100 = f.table.Row(100, "n100");
  // With restart false and a known row, the scan continues after it: 101 follows 100.
  ASSERT_TRUE(f.index.FindRecord(kSession, false, &info, &rid, row100.data(), &from, &to, true));
  EXPECT_EQ(101, f.IdOf(rid));
  // Continuing after a row before the start begins at the start.
  IndexSearchInfo info2;
  rid = ids[5];
  const std::vector<uint8_t> row5 = f.table.Row(5, "n5");
  // Row 5 lies before the >= 20 bound, so the scan begins at the first row in range.
  ASSERT_TRUE(f.index.FindRecord(kSession, false, &info2, &rid, row5.data(), &from, &to, true));
  EXPECT_EQ(20, f.IdOf(rid));
  EXPECT_EQ(btree_error::kInvalidSearchParams, CodeOf([&] {
              f.index.FindRecord(kSession, true, &info2, &rid, nullptr, &from, &to, true);
            }));
  // Search info is required.
  EXPECT_EQ(btree_error::kNilSearchInfo, CodeOf([&] {
              f.index.FindRecord(kSession, true, nullptr, &rid, nullptr, &from, &to, true);
            }));
  // Estimates: about 281 of 400 rows, bounds in either order.
  const int64_t estimate = f.index.GetApproxRangeRecordCount(kSession, 400, to, from);
  EXPECT_NEAR(281, estimate, 30);
  EXPECT_EQ(estimate, f.index.GetApproxRangeRecordCount(kSession, 400, from, to));
  // A lower bound above every ID leaves no rows.
  EXPECT_EQ(
      0, f.index.GetApproxRangeRecordCount(kSession, 400, Condition(f.table, scGreater, 500), to));
  EXPECT_EQ(-1, BTreeRecordIndex::CompareConditions(scGreater, scLower));
  EXPECT_EQ(1, BTreeRecordIndex::CompareConditions(scLowerEqual, scGreater));
}

// Which of two chosen bounds starts a range: a lower bound before an upper one, and an equality
// before an upper bound but after a lower one (an equality on fewer columns than the bound).
TEST(RecordIndexTest, CompareConditionsOrdersTheBoundsOfARange) {
  struct Case {
    SearchCondition first, second;
    int expected;
  };
  const Case cases[] = {
      {scGreater, scLower, -1},        {scGreaterEqual, scLowerEqual, -1},
      {scLowerEqual, scGreater, 1},    {scLower, scGreaterEqual, 1},
      {scEqual, scLower, -1},          {scEqual, scLowerEqual, -1},
      {scEqual, scGreater, 1},         {scEqual, scGreaterEqual, 1},
      {scLowerEqual, scEqual, 1},      {scGreaterEqual, scEqual, -1},
      {scEqual, scEqual, 0},
  };
  // -1 means the first condition starts the range: (scEqual, scLower) gives -1, while (scEqual,
  // scGreater) gives 1.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, BTreeRecordIndex::CompareConditions(c.first, c.second))
        << c.first << " " << c.second;
  }
}

// NAME = 'b' on one column paired with (NAME, ID) <= ('b', 5) on two: the range ordered by
// CompareConditions holds exactly the rows of both, forward and backward.
TEST(RecordIndexTest, AnEqualityWithAnUpperBoundOnMoreColumnsScansTheirCommonRange) {
  IndexFixture f({"NAME", "ID"});
  // Names a, b and c for i in 0-9, 10-19 and 20-29, each with IDs 0..9.
  for (int i = 0; i < 30; ++i) f.Add(i % 10, std::string(1, static_cast<char>('a' + i / 10)));
  ScanSearchCondition equal;
  equal.condition = scEqual;
  equal.key_record_buffer = f.table.Row(0, "b");
  equal.key_field_count = 1;
  ScanSearchCondition upper;
  upper.condition = scLowerEqual;
  upper.key_record_buffer = f.table.Row(5, "b");
  upper.key_field_count = 2;
  for (const bool forward : {true, false}) {
    // The cases above give -1 for (scEqual, scLowerEqual), so the equality becomes the lower
    // bound.
    const bool equal_is_lower = BTreeRecordIndex::CompareConditions(equal.condition,
                                                                    upper.condition) < 0;
    const ScanSearchCondition& lower_bound = equal_is_lower ? equal : upper;
    const ScanSearchCondition& upper_bound = equal_is_lower ? upper : equal;
    IndexSearchInfo info;
    PageItemID rid;
    std::vector<int32_t> ids;
    // Going forward, the scan starts at the lower bound and ends at the upper one; going backward,
    // the roles swap.
    for (bool restart = true;
         f.index.FindRecord(kSession, restart, &info, &rid, nullptr,
                            forward ? &lower_bound : &upper_bound,
                            forward ? &upper_bound : &lower_bound, forward);
         restart = false) {
      ids.push_back(f.IdOf(rid));
      // NAME is read as a C string at offset 5, ended by the zero-filled rest of the row.
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(f.rows.rows[RowStore::Id(rid)].data() + 5)),
                "b")
          << "a row with another name";
    }
    // ('b', 0) through ('b', 5): the upper bound cuts off IDs 6..9.
    std::vector<int32_t> expected{0, 1, 2, 3, 4, 5};
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(expected, ids);
  }
}

// Visible rows are kept as store identifiers, and hiding a row removes it from the set.
class VisibleSet : public IndexRecordBitmap {
 public:
  bool IsRecordVisible(const PageItemID& id) const override {
    return visible.count(RowStore::Id(id)) != 0;
  }
  void HideRecord(const PageItemID& id) override { visible.erase(RowStore::Id(id)); }
  std::set<int64_t> visible;
};

TEST(RecordIndexTest, DistinctKeepsOneVisibleRowPerKey) {
  IndexFixture f({"NAME", "ID"});
  VisibleSet bitmap;
  std::vector<PageItemID> ids;
  for (int i = 0; i < 600; ++i) {
    // Long names tie over the cut and differ in full for every third group.
    const std::string name = "abcdefghijklmnopqrstuvwxyz" + std::to_string(i % 30);
    ids.push_back(f.Add(i, name));
    // Rows with i divisible by 7 start hidden, yet every name keeps visible rows; name 0, for
    // example, holds i = 0, 30, 60 and so on, and 30 is visible.
    if (i % 7 != 0) bitmap.visible.insert(RowStore::Id(ids.back()));
  }
  // Distinct over the first column only, NAME.
  f.index.ApplyDistinctToRecordBitmap(kSession, &bitmap, 1);
  EXPECT_EQ(30u, bitmap.visible.size());
  std::set<std::string> names;
  for (int64_t id : bitmap.visible) {
    const std::vector<uint8_t>& row = f.rows.rows[id];
    names.insert(reinterpret_cast<const char*>(row.data() + 5));
  }
  EXPECT_EQ(30u, names.size());
  // After the call the key compares both columns again.
  EXPECT_EQ(2, f.index.KeyRef().CompareFieldCount());
}

TEST(RecordIndexTest, RowChangesAndTheirErrors) {
  IndexFixture f({"ID"});
  const PageItemID a = f.Add(5, "");
  const std::vector<uint8_t> old_row = f.table.Row(5, "");
  const std::vector<uint8_t> new_row = f.table.Row(9, "");
  // The step with true removes the old entry, so row a is no longer found under its old key.
  f.index.UpdateRecord(kSession, a, old_row.data(), new_row.data(), true);
  EXPECT_EQ(-1, f.index.GetRecNoByRecordID(kSession, a, old_row.data()));
  // The step with false adds the entry for the new key, which is now record 1.
  f.index.UpdateRecord(kSession, a, old_row.data(), new_row.data(), false);
  EXPECT_EQ(1, f.index.GetRecNoByRecordID(kSession, a, new_row.data()));
  // Equal keys: neither step touches the tree.
  f.index.UpdateRecord(kSession, a, new_row.data(), new_row.data(), true);
  EXPECT_EQ(1, f.index.GetRecNoByRecordID(kSession, a, new_row.data()));
  // The old key's entry is already gone, so a removing step with the old row fails.
  ExpectEngineException(
      [&] { f.index.UpdateRecord(kSession, a, old_row.data(), new_row.data(), true); },
      btree_error::kUpdateEntryNotFound, "Index error: cannot delete entry. Entry not found");
  EXPECT_EQ(btree_error::kDeleteEntryNotFound,
            CodeOf([&] { f.index.DeleteRecord(kSession, a, old_row.data()); }));
}

class AllRows : public IndexTableRows {
 public:
  explicit AllRows(RowStore* rows) : rows_(rows) {}
  void ForEachRow(int32_t,
                  const std::function<void(const PageItemID&, const uint8_t*)>& visit) override {
    // Turns each store identifier back into a page number from its upper bits and an item number
    // from its low 16 bits; the int32 argument is ignored.
    for (const auto& [id, row] : rows_->rows) {
      visit(PageItemID{static_cast<int32_t>(id >> 16), static_cast<uint16_t>(id & 0xFFFF)},
            row.data());
    }
  }

 private:
  RowStore* rows_;
};

TEST(RecordIndexTest, CreatingOverRowsIndexesEveryRowAndStoresTheRoot) {
  locale::ScopedLocale pin("en_US");
  Table t;
  TestDatabase db(1024);
  RowStore rows;
  // The i-th row gets ID 699 - i, so rows are stored in reverse key order.
  for (int i = 0; i < 700; ++i) {
    rows.rows[RowStore::Id(PageItemID{i / 10 + 1, static_cast<uint16_t>(i % 10)})] =
        t.Row(699 - i, "x");
  }
  AllRows all(&rows);
  IndexDef* def = t.Index({"ID"});
  BTreeRecordIndex index(db.pm.get(), &rows);
  index.CreateIndex(kSession, def, &t.fields, &all);
  // Creation writes the new root page number back into the definition.
  EXPECT_EQ(index.RootPageNo(), def->RootPageNo());
  EXPECT_EQ(700, index.Tree().CountEntries(kSession));
  index.CheckIntegrity(kSession);
  // Commits the session's changes before a second index object opens the same tree.
  db.pm->ApplyChanges(kSession);
  BTreeRecordIndex reopened(db.pm.get(), &rows);
  reopened.OpenIndex(def, &t.fields);
  // The smallest ID, 0, belongs to row 699, stored at page 699 / 10 + 1 = 70, item 699 % 10 = 9.
  EXPECT_TRUE(Same(PageItemID{70, 9}, reopened.GetRecordIDByRecNo(kSession, 1)));
  // 1024 - 40 = 984 and 984 % 9 = 3, so this holds exactly when GetMaxEntriesPerPage() returns
  // 109.
  EXPECT_EQ(1024 - 40, reopened.GetMaxEntriesPerPage() * 9 + (1024 - 40) % 9);
  // Rebuilt from the same rows, the index again holds 700 entries.
  reopened.RebuildTemporaryIndex(kSession, def, &t.fields, &all);
  EXPECT_EQ(700, reopened.Tree().CountEntries(kSession));
  reopened.EmptyIndex(kSession);
  EXPECT_EQ(0, reopened.Tree().CountEntries(kSession));
  reopened.DropIndex(kSession);
  db.pm->ApplyChanges(kSession);
}

// ---- building over existing rows ----

// One index built over existing rows, bottom-up from the sorted entries, against the same index
// built by inserting the rows one by one. Row counts are `full_leaves` full leaf pages plus
// `extra` entries.
struct LoadCase {
  const char* name;
  std::vector<std::string> columns;
  int full_leaves;
  int extra;
  bool unique = false;
  bool descending = false;
  bool case_insensitive = false;
  size_t limit = BTreeRecordIndex::kDefaultBulkLoadLimit;  // sort memory
};

const LoadCase kLoadCases[] = {
    {.name = "empty", .columns = {"NAME"}, .full_leaves = 0, .extra = 0},
    {.name = "one row", .columns = {"NAME"}, .full_leaves = 0, .extra = 1},
    {.name = "one full leaf", .columns = {"NAME"}, .full_leaves = 1, .extra = 0},
    {.name = "two leaves", .columns = {"NAME"}, .full_leaves = 1, .extra = 1},
    {.name = "many levels", .columns = {"NAME"}, .full_leaves = 0, .extra = 4000},
    {.name = "unique", .columns = {"NAME"}, .full_leaves = 0, .extra = 1500, .unique = true},
    {.name = "descending ignoring case",
     .columns = {"NAME"},
     .full_leaves = 0,
     .extra = 1500,
     .descending = true,
     .case_insensitive = true},
    {.name = "two columns", .columns = {"NAME", "ID"}, .full_leaves = 0, .extra = 2500},
    {.name = "integers", .columns = {"ID"}, .full_leaves = 0, .extra = 3000},
    // Past the sort memory the rest of the rows are inserted into the loaded tree.
    {.name = "past the sort memory",
     .columns = {"NAME"},
     .full_leaves = 0,
     .extra = 3000,
     .limit = 40000},
};

// Names whose byte order is not their order in the locale (case, letters past ASCII), NULLs,
// repeated names, and long names equal on their first 20 bytes (the full values decide).
std::string LoadName(std::mt19937& random, int i, bool* is_null) {
  static const char* const kWords[] = {"apple",  "Apple",       "APPLE",       "banana",
                                       "Banana", "\xC6\x62ler", "\xE6\x62ler", "zebra",
                                       "Zebra",  "a-b",         "ab",          "\xC5se"};
  *is_null = random() % 11 == 0;
  // Four kinds of name: a word, a long shared prefix with a number, a short name with a number, or
  // a word with the row number appended.
  switch (random() % 4) {
    case 0:
      return kWords[random() % std::size(kWords)];
    case 1:
      // The prefix is 30 bytes, past the 20-byte cut, so these names tie over their short keys.
      return "a shared prefix of many bytes " + std::to_string(random() % 300);
    case 2:
      return "name " + std::to_string(random() % 1000);
    default:
      return kWords[random() % std::size(kWords)] + std::to_string(i);
  }
}

class BulkLoadTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  // Names are ordered under the Danish locale for each test's lifetime.
  locale::ScopedLocale pin_{"da_DK"};
};

TEST_P(BulkLoadTest, LoadedTreeEqualsTheTreeOfSingleInsertsAndChangesAlike) {
  const LoadCase& c = GetParam();
  Table t;
  TestDatabase db(1024);
  RowStore rows;
  IndexDef* one_by_one_def = t.Index(c.columns, c.unique, c.descending, c.case_insensitive);
  // Two identical definitions: one tree grows by single inserts, the other is loaded from the
  // rows.
  IndexDef* loaded_def = t.Index(c.columns, c.unique, c.descending, c.case_insensitive);
  BTreeRecordIndex one_by_one(db.pm.get(), &rows);
  one_by_one.CreateIndex(kSession, one_by_one_def, &t.fields, nullptr);
  db.pm->ApplyChanges(kSystemSessionID);
  // For "one full leaf", count is exactly one leaf's capacity; "two leaves" adds one row more.
  const int count = c.full_leaves * one_by_one.Tree().Capacity(true) + c.extra;

  // A fixed seed builds the same rows on every run.
  std::mt19937 random(7);
  int next = 0;
  // Makes and stores the next row and returns its identifier; inserting it into an index is left
  // to the caller. IDs are 0..499, with ID NULL about one time in 13.
  auto add_row = [&]() {
    const PageItemID rid{next / 10 + 1, static_cast<uint16_t>(next % 10)};
    bool name_null;
    const std::string name = LoadName(random, next, &name_null);
    rows.rows[RowStore::Id(rid)] =
        t.Row(static_cast<int32_t>(random() % 500), name, random() % 13 == 0, name_null);
    ++next;
    return rid;
  };
  for (int i = 0; i < count; ++i) {
    const PageItemID rid = add_row();
    one_by_one.InsertRecord(kSession, rid, rows.rows[RowStore::Id(rid)].data());
  }
  AllRows all(&rows);
  BTreeRecordIndex loaded(db.pm.get(), &rows);
  loaded.SetBulkLoadLimit(c.limit);
  loaded.CreateIndex(kSession, loaded_def, &t.fields, &all);

  using Entries = std::vector<std::vector<uint8_t>>;
  auto entries_of = [&](BTreeRecordIndex& index) {
    Entries entries;
    // Each entry becomes its short-key bytes followed by its 6-byte reference, so comparing the
    // vectors checks keys, references and order at once.
    const size_t key_size = static_cast<size_t>(index.KeyRef().ShortKeySize());
    index.Tree().ForEachEntry(kSession, [&](const uint8_t* key, const uint8_t* ref) {
      std::vector<uint8_t> entry(key, key + key_size);
      entry.insert(entry.end(), ref, ref + 6);
      entries.push_back(std::move(entry));
      return true;
    });
    return entries;
  };
  loaded.CheckIntegrity(kSession);
  const Entries expected = entries_of(one_by_one);
  ASSERT_EQ(static_cast<size_t>(count), expected.size());
  // The loaded tree must hold the same entries in the same order, byte for byte.
  EXPECT_EQ(expected, entries_of(loaded));
  EXPECT_EQ(count, loaded.Tree().CountEntries(kSession));
  if (count > 0) {
    // Record numbers and positions run over the loaded levels as over grown ones.
    const PageItemID last = one_by_one.GetRecordIDByRecNo(kSession, count);
    EXPECT_TRUE(Same(last, loaded.GetRecordIDByRecNo(kSession, count)));
    EXPECT_EQ(count,
              loaded.GetRecNoByRecordID(kSession, last, rows.rows[RowStore::Id(last)].data()));
  }
  // Only the "many levels" case has 4000 extra rows.
  if (c.extra == 4000) {
    KeyPath path;
    ASSERT_TRUE(loaded.Tree().GoFirst(kSession, &path));
    EXPECT_GE(path.count, 3) << "the case is meant to load node levels below the root";
  }

  // Later changes: a third of the rows deleted, as many new ones inserted, into both trees.
  std::vector<PageItemID> ids;
  // Identifiers are collected before any change, so rows added below are never deleted.
  for (const auto& [id, row] : rows.rows) {
    ids.push_back(PageItemID{static_cast<int32_t>(id >> 16), static_cast<uint16_t>(id & 0xFFFF)});
  }
  // Every third existing row leaves both trees; its data stays in the store.
  for (size_t i = 0; i < ids.size(); i += 3) {
    const std::vector<uint8_t>& row = rows.rows[RowStore::Id(ids[i])];
    one_by_one.DeleteRecord(kSession, ids[i], row.data());
    loaded.DeleteRecord(kSession, ids[i], row.data());
  }
  // As many new rows go into both trees, while the random stream continues.
  for (size_t i = 0; i < ids.size(); i += 3) {
    const PageItemID rid = add_row();
    const uint8_t* row = rows.rows[RowStore::Id(rid)].data();
    one_by_one.InsertRecord(kSession, rid, row);
    loaded.InsertRecord(kSession, rid, row);
  }
  loaded.CheckIntegrity(kSession);
  one_by_one.CheckIntegrity(kSession);
  // After the same changes, both trees must still be byte-equal.
  EXPECT_EQ(entries_of(one_by_one), entries_of(loaded));
  db.pm->ApplyChanges(kSession);
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkLoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                           // Spaces and hyphens become underscores, since test names may hold only
                           // letters, digits and underscores.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ' || ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(BulkLoadTest, OnlyAnEmptyLeafRootIsLoaded) {
  IndexFixture f({"ID"});
  // One row makes the root leaf non-empty, so a sorted load into it is refused.
  f.Add(1, "a");
  ExpectEngineException([&] { f.index.Tree().LoadSorted(kSession, 0, [](uint8_t*) {}); },
                        btree_error::kLoadIntoNonEmptyTree, "Internal index error");
}

// Rows stored in key order are streamed onto the leaves once the first kStreamAfterEntries came
// in order: the tree holds every row in order, on full leaves as a sorted load fills them. A row
// out of order after the switch ends the load there, and it and the rest are inserted one by one
// into the loaded tree.
TEST(BulkLoadTest, RowsInKeyOrderAreStreamedOntoFullLeaves) {
  class CountedRows : public AllRows {
   public:
    explicit CountedRows(RowStore* rows) : AllRows(rows), count_(&rows->rows) {}
    // The hint reads the store's size when asked, so it matches the rows present at that moment.
    int64_t RowCountHint() const override { return static_cast<int64_t>(count_->size()); }

   private:
    const decltype(RowStore::rows)* count_;
  };
  const int streamed_from = static_cast<int>(BTreeRecordIndex::kStreamAfterEntries);
  struct Case {
    const char* name;
    int rows;
    int out_of_order_at;  // -1: none
  };
  // Each case has 5000 rows beyond the switch point.
  const Case cases[] = {
      {"in order", streamed_from + 5000, -1},
      {"one row out of order after the switch", streamed_from + 5000, streamed_from + 3000},
      {"out of order before the switch", streamed_from + 5000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    TestDatabase db(1024);
    RowStore rows;
    for (int i = 0; i < c.rows; ++i) {
      const PageItemID rid{i / 10 + 1, static_cast<uint16_t>(i % 10)};
      // The chosen row gets ID -1, below every other ID, so its position breaks key order.
      rows.rows[RowStore::Id(rid)] = t.Row(i == c.out_of_order_at ? -1 : i, "n");
    }
    CountedRows all(&rows);
    BTreeRecordIndex index(db.pm.get(), &rows);
    index.CreateIndex(kSession, t.Index({"ID"}), &t.fields, &all);
    index.CheckIntegrity(kSession);
    std::vector<int32_t> keys;
    std::set<int32_t> leaves;
    KeyPath path;
    // Walks the leaves entry by entry and notes each leaf page it meets.
    for (bool on = index.Tree().GoFirst(kSession, &path); on;
         on = index.Tree().Next(kSession, &path)) {
      leaves.insert(path.Leaf().page_no);
      std::vector<uint8_t> key(static_cast<size_t>(index.KeyRef().ShortKeySize()));
      uint8_t ref[6];
      index.Tree().ReadEntry(kSession, path, key.data(), ref);
      keys.push_back(LoadLE<int32_t>(key.data() + 1));
    }
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.rows));
    // In every case the keys come out sorted.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    const int32_t capacity = index.Tree().Capacity(true);
    // Only the in-order case is held to the full-leaf count.
    if (c.out_of_order_at < 0) {
      // Full leaves need exactly ceil(rows / capacity) pages; with a capacity of 100, 250 rows
      // would take 3.
      EXPECT_EQ(leaves.size(), static_cast<size_t>((c.rows + capacity - 1) / capacity))
          << "full leaves";
    }
    db.pm->ApplyChanges(kSession);
  }
}

}  // namespace
}  // namespace engine

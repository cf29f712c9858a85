// The tree against a std::multimap model: random inserts, deletes and key updates with many
// duplicate keys, the integrity check and a full comparison every 1,000 operations, for integer,
// cut string, descending and multi-column keys on three page sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/platform/coding.h"
#include "engine/platform/locale.h"
#include "support/tree_fixture.h"

namespace engine {
namespace {

using testing::kSession;
using testing::RowStore;
using testing::TestDatabase;

// Selects both the schema (SchemaOf) and the row generator (RandomRow) for a case.
enum class KeyKind { kInt, kCutString, kDescending, kMultiColumn };

// name becomes the instance's test-name suffix; operations is the number of random insert, delete
// and update steps.
struct ModelCase {
  const char* name;
  KeyKind kind;
  uint16_t page_size;
  int operations;
};

// The record layout and the index columns of each kind, and a random row for it.
struct Schema {
  size_t record_size;
  std::vector<KeyColumn> columns;
};

// Column data starts at offset 1 in every layout, and record_size is where the last column ends: 1
// + 4 = 5 for the integer kinds, 1 + 41 = 42 for the cut string, and 34 + 4 = 38 for multi-column.
Schema SchemaOf(KeyKind kind) {
  switch (kind) {
    case KeyKind::kInt:
      return {5,
              {{.field_no = 0,
                .memory_offset = 1,
                .memory_data_size = 4,
                .data_type = bftSignedInt32}}};
    // Values reach 40 characters but only 20 bytes are indexed, so strings that share their first
    // 20 characters tie on the short key.
    case KeyKind::kCutString:
      return {42,
              {{.field_no = 0,
                .memory_offset = 1,
                .memory_data_size = 41,
                .data_type = bftVarchar,
                .max_indexed_size = 20}}};
    case KeyKind::kDescending:
      return {5,
              {{.field_no = 0,
                .memory_offset = 1,
                .memory_data_size = 4,
                .data_type = bftSignedInt32,
                .descending = true}}};
    // A descending varchar cut to 8 indexed bytes sits between two ascending integers.
    case KeyKind::kMultiColumn:
      return {
          38,
          {{.field_no = 0, .memory_offset = 1, .memory_data_size = 2, .data_type = bftSignedInt16},
           {.field_no = 1,
            .memory_offset = 3,
            .memory_data_size = 31,
            .data_type = bftVarchar,
            .descending = true,
            .max_indexed_size = 8},
           {.field_no = 2,
            .memory_offset = 34,
            .memory_data_size = 4,
            .data_type = bftSignedInt32}}};
  }
  // Not reached for the four enumerators; it only gives the function a return on every path.
  return {};
}

// The two 23-character prefixes differ only in their last character, which lies beyond both cuts
// (20 and 8). Up to three suffix letters from a to c make duplicates common. The result is then
// truncated to max_len, for example 30 for the multi-column field.
std::string RandomText(std::mt19937& rng, int max_len) {
  static const char* kPrefixes[] = {"", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvx", "zz",
                                    "Mellemrum"};
  std::string s = kPrefixes[rng() % 5];
  const int extra = static_cast<int>(rng() % 4);
  for (int i = 0; i < extra; ++i) s += static_cast<char>('a' + rng() % 3);
  if (static_cast<int>(s.size()) > max_len) s.resize(static_cast<size_t>(max_len));
  return s;
}

// Values come from small ranges so that keys repeat. Integers fall in [-2500, 2499] and are null
// about one time in 50. In the multi-column layout the first column is 0 to 6 and the last 0 to 2,
// and about one time in 20 field 1 is set null instead of getting a string.
std::vector<uint8_t> RandomRow(KeyKind kind, std::mt19937& rng) {
  const Schema schema = SchemaOf(kind);
  std::vector<uint8_t> row = testing::NewRecord(schema.record_size);
  switch (kind) {
    case KeyKind::kInt:
    case KeyKind::kDescending:
      if (rng() % 50 == 0) {
        testing::SetNull(row, 0);
      } else {
        testing::PutInt32(row, 1, static_cast<int32_t>(rng() % 5000) - 2500);
      }
      break;
    case KeyKind::kCutString:
      if (rng() % 50 == 0) {
        testing::SetNull(row, 0);
      } else {
        testing::PutString(row, 1, 41, RandomText(rng, 40));
      }
      break;
    case KeyKind::kMultiColumn:
      testing::PutInt16(row, 1, static_cast<int16_t>(rng() % 7));
      if (rng() % 20 == 0) {
        testing::SetNull(row, 1);
      } else {
        testing::PutString(row, 3, 31, RandomText(rng, 30));
      }
      testing::PutInt32(row, 34, static_cast<int32_t>(rng() % 3));
      break;
  }
  return row;
}

// Orders model entries exactly as the tree must: full keys, then record identifiers.
struct EntryOrder {
  // Not owned; it must outlive the model set and have its columns assigned before the first
  // comparison.
  RecordKeyRef* key_ref;
  bool operator()(const std::pair<std::vector<uint8_t>, int64_t>& a,
                  const std::pair<std::vector<uint8_t>, int64_t>& b) const {
    const int c = key_ref->CompareFullKeys(a.first.data(), b.first.data());
    if (c != 0) return c < 0;
    return a.second < b.second;
  }
};

// Gives each model number its own record identifier: page n / 100 + 1, item n % 100. For example,
// 1234 becomes page 13, item 34. The test reverses this as (page - 1) * 100 + item to compare tree
// order with model order.
PageItemID IdOf(int64_t n) {
  return PageItemID{static_cast<int32_t>(n / 100 + 1), static_cast<uint16_t>(n % 100)};
}

class BTreeModelTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  locale::ScopedLocale pin_{"en_US"};
};

TEST_P(BTreeModelTest, MatchesAMultimapThroughInsertsDeletesAndUpdates) {
  const ModelCase& c = GetParam();
  TestDatabase db(c.page_size);
  RowStore rows;
  RecordKeyRef key_ref;
  key_ref.AssignColumns(SchemaOf(c.kind).columns);
  key_ref.SetRecordSource(&rows);
  // The root's page number is kept because the final checks expect the emptied tree to end on this
  // same page.
  const int32_t root = BTree::CreateRoot(db.pm.get(), &key_ref, kSession);
  BTree tree(db.pm.get(), &key_ref, root);

  // Model: (full key, record number) in tree order; the record numbers map to identifiers.
  std::set<std::pair<std::vector<uint8_t>, int64_t>, EntryOrder> model(EntryOrder{&key_ref});
  // Model numbers of the entries now in the tree, in no order, so that a random index picks a
  // random entry to delete or update.
  std::vector<int64_t> live;
  // With a fixed seed every run repeats the same operations, so a failure reproduces.
  std::mt19937 rng(1234);
  int64_t next_id = 0;
  // Scratch buffers shared by every step: the short key is what the tree stores, and the full key
  // is what the model orders by.
  std::vector<uint8_t> key(static_cast<size_t>(key_ref.ShortKeySize()));
  std::vector<uint8_t> full(static_cast<size_t>(key_ref.FullKeySize()));
  uint8_t ref[6];

  // The row goes into rows before the tree insert, so the record source can supply full values
  // when short keys tie.
  auto insert = [&](int64_t n, const std::vector<uint8_t>& row) {
    rows.rows[RowStore::Id(IdOf(n))] = row;
    key_ref.MakeShortKeyFromRecordBuffer(rows.rows[RowStore::Id(IdOf(n))].data(), key.data());
    StoreRecordReference(ref, IdOf(n));
    tree.Insert(kSession, key.data(), ref);
    key_ref.MakeFullKeyFromRecordBuffer(row.data(), full.data());
    model.insert({full, n});
  };
  // The row is copied before the delete because callers erase or overwrite it afterwards. The
  // delete must find the exact (key, record) pair, which is rebuilt here from the same row.
  auto remove = [&](size_t at) {
    const int64_t n = live[at];
    const std::vector<uint8_t> row = rows.rows[RowStore::Id(IdOf(n))];
    key_ref.MakeShortKeyFromRecordBuffer(row.data(), key.data());
    StoreRecordReference(ref, IdOf(n));
    EXPECT_TRUE(tree.Delete(kSession, key.data(), ref)) << "entry " << n;
    key_ref.MakeFullKeyFromRecordBuffer(row.data(), full.data());
    model.erase({full, n});
  };

  for (int op = 1; op <= c.operations; ++op) {
    const unsigned dice = rng() % 10;
    // Half the steps insert (and every step inserts while nothing is live), three in ten delete
    // and two in ten update.
    if (live.empty() || dice < 5) {
      const int64_t n = next_id++;
      insert(n, RandomRow(c.kind, rng));
      live.push_back(n);
    } else if (dice < 8) {
      const size_t at = rng() % live.size();
      remove(at);
      // The row is erased only after remove has read it. The last live number then fills the gap,
      // which keeps the vector dense.
      rows.rows.erase(RowStore::Id(IdOf(live[at])));
      live[at] = live.back();
      live.pop_back();
    } else {
      // An update: the old entry goes, the row changes, the new entry comes.
      const size_t at = rng() % live.size();
      remove(at);
      // The number stays the same, so the new row replaces the old one under the same record
      // identifier.
      insert(live[at], RandomRow(c.kind, rng));
    }
    ASSERT_FALSE(HasFatalFailure());
    // Every 1,000 steps, the tree is checked for integrity and compared in full against the model.
    // Every 10,000 steps, the pending page changes are also applied.
    if (op % 1000 == 0) {
      SCOPED_TRACE(::testing::Message() << "after operation " << op);
      ASSERT_NO_THROW(tree.CheckIntegrity(kSession));
      std::vector<int64_t> in_tree;
      tree.ForEachEntry(kSession, [&](const uint8_t*, const uint8_t* r) {
        const PageItemID id = LoadRecordReference(r);
        // Reverses IdOf to get the model number back.
        in_tree.push_back(static_cast<int64_t>(id.page_no - 1) * 100 + id.page_item_no);
        return true;
      });
      std::vector<int64_t> expected;
      for (const auto& e : model) expected.push_back(e.second);
      ASSERT_EQ(expected, in_tree);
      if (op % 10000 == 0) db.pm->ApplyChanges(kSession);
    }
  }
  // Lookups, numbers and bounds against the model.
  std::vector<int64_t> order;
  // order lists the model numbers in tree order, so index at holds the entry whose record number
  // is at + 1.
  for (const auto& e : model) order.push_back(e.second);
  for (int probe = 0; probe < 300 && !order.empty(); ++probe) {
    const size_t at = rng() % order.size();
    const int64_t n = order[at];
    const std::vector<uint8_t>& row = rows.rows[RowStore::Id(IdOf(n))];
    key_ref.MakeShortKeyFromRecordBuffer(row.data(), key.data());
    StoreRecordReference(ref, IdOf(n));
    KeyPath path;
    ASSERT_TRUE(tree.FindExact(kSession, key.data(), ref, &path));
    // Record numbers start at 1: the entry at index at must be number at + 1, and PathOfRecNo must
    // lead back to the same path.
    EXPECT_EQ(static_cast<int64_t>(at) + 1, tree.RecNoOf(kSession, path));
    KeyPath by_number;
    tree.PathOfRecNo(kSession, static_cast<int64_t>(at) + 1, &by_number);
    EXPECT_EQ(0, BTree::ComparePaths(path, by_number));
    // The first entry with this key and the last one.
    key_ref.MakeFullKeyFromRecordBuffer(row.data(), full.data());
    // INT64_MIN and INT64_MAX as record numbers bracket every entry with this full key. lo is the
    // first entry of that run and std::prev(hi) the last; both exist because the probed entry is
    // in the run.
    const auto lo = model.lower_bound({full, INT64_MIN});
    const auto hi = model.upper_bound({full, INT64_MAX});
    KeyPath first, last;
    // The tree searches by short key while the model bounds use the full key, and the checks
    // expect both to find the same run of entries.
    ASSERT_TRUE(tree.FindFirstNotBelow(kSession, key.data(), false, &first));
    ASSERT_TRUE(tree.FindLastNotAbove(kSession, key.data(), false, &last));
    uint8_t got[6];
    tree.ReadEntry(kSession, first, nullptr, got);
    EXPECT_EQ(IdOf(lo->second).page_no, LoadRecordReference(got).page_no);
    EXPECT_EQ(IdOf(lo->second).page_item_no, LoadRecordReference(got).page_item_no);
    tree.ReadEntry(kSession, last, nullptr, got);
    EXPECT_EQ(IdOf(std::prev(hi)->second).page_no, LoadRecordReference(got).page_no);
    EXPECT_EQ(IdOf(std::prev(hi)->second).page_item_no, LoadRecordReference(got).page_item_no);
    // Strict bounds: the entries just outside the run of equal keys.
    KeyPath after, before;
    // With strict set, the search moves past the whole run. It finds an entry exactly when the
    // model has one after the run, and nothing when the run ends the tree.
    const bool has_after = tree.FindFirstNotBelow(kSession, key.data(), true, &after);
    EXPECT_EQ(hi != model.end(), has_after);
    if (has_after) {
      tree.ReadEntry(kSession, after, nullptr, got);
      EXPECT_EQ(IdOf(hi->second).page_no, LoadRecordReference(got).page_no);
      EXPECT_EQ(IdOf(hi->second).page_item_no, LoadRecordReference(got).page_item_no);
    }
    // The mirror of the search above: an entry before the run exists only if lo is not the model's
    // first entry.
    const bool has_before = tree.FindLastNotAbove(kSession, key.data(), true, &before);
    EXPECT_EQ(lo != model.begin(), has_before);
    if (has_before) {
      tree.ReadEntry(kSession, before, nullptr, got);
      EXPECT_EQ(IdOf(std::prev(lo)->second).page_item_no, LoadRecordReference(got).page_item_no);
      EXPECT_EQ(IdOf(std::prev(lo)->second).page_no, LoadRecordReference(got).page_no);
    }
  }
  // Walking backwards visits the model in reverse.
  KeyPath path;
  std::vector<int64_t> backwards;
  // GoLast followed by Prior, until Prior returns false, visits every entry from last to first.
  for (bool on = tree.GoLast(kSession, &path); on; on = tree.Prior(kSession, &path)) {
    tree.ReadEntry(kSession, path, nullptr, ref);
    const PageItemID id = LoadRecordReference(ref);
    backwards.push_back(static_cast<int64_t>(id.page_no - 1) * 100 + id.page_item_no);
  }
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(order, backwards);
  EXPECT_EQ(static_cast<int64_t>(order.size()), tree.CountEntries(kSession));
  ASSERT_TRUE(tree.GoFirst(kSession, &path));
  EXPECT_GE(path.count, 2) << "the run grew the tree past one level";
  // Cut-string keys tie on their first 20 bytes, so ordering them must have read rows through the
  // record source.
  if (c.kind == KeyKind::kCutString) {
    EXPECT_GT(rows.reads, 0) << "ties of cut keys were decided by the full values";
  }
  db.pm->ApplyChanges(kSession);
  // Deleting every entry in random order merges the tree down to its empty root.
  std::shuffle(live.begin(), live.end(), rng);
  int deleted = 0;
  while (!live.empty()) {
    // live is already in random order after the shuffle, so taking from the back deletes in random
    // order without moving elements.
    remove(live.size() - 1);
    live.pop_back();
    if (++deleted % 1000 == 0) {
      ASSERT_NO_THROW(tree.CheckIntegrity(kSession));
    }
  }
  ASSERT_NO_THROW(tree.CheckIntegrity(kSession));
  // Once every entry is gone the tree is a single empty leaf: GoFirst finds nothing, the path has
  // depth 1, and its page is the original root.
  EXPECT_FALSE(tree.GoFirst(kSession, &path));
  EXPECT_EQ(1, path.count);
  EXPECT_EQ(root, path.items[0].page_no);
  db.pm->ApplyChanges(kSession);
}

// Each key kind runs on page sizes 1024, 4096 and 8192, with 100,000 steps per case.
const ModelCase kModelCases[] = {
    {"int_1024", KeyKind::kInt, 1024, 100000},
    {"int_4096", KeyKind::kInt, 4096, 100000},
    {"int_8192", KeyKind::kInt, 8192, 100000},
    {"cut_string_1024", KeyKind::kCutString, 1024, 100000},
    {"cut_string_4096", KeyKind::kCutString, 4096, 100000},
    {"cut_string_8192", KeyKind::kCutString, 8192, 100000},
    {"descending_1024", KeyKind::kDescending, 1024, 100000},
    {"descending_4096", KeyKind::kDescending, 4096, 100000},
    {"descending_8192", KeyKind::kDescending, 8192, 100000},
    {"multi_column_1024", KeyKind::kMultiColumn, 1024, 100000},
    {"multi_column_4096", KeyKind::kMultiColumn, 4096, 100000},
    {"multi_column_8192", KeyKind::kMultiColumn, 8192, 100000},
};

// Each instance is named by its name field, for example
// Keys/BTreeModelTest.MatchesAMultimapThroughInsertsDeletesAndUpdates/int_1024.
INSTANTIATE_TEST_SUITE_P(Keys, BTreeModelTest, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine

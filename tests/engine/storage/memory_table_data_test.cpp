// In-memory tables through their table data: rows and indexes across inserts, updates and
// deletes, refused changes of deleted rows, BLOB values of several sizes and codecs in memory
// blocks, the whole-table stream round trip and its checks, and the in-memory database object.
#include "engine/storage/memory_table_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"
#include "support/local_table_env.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;
using testing::GetInt32;
using testing::IndexValues;
using testing::InsertValue;
using testing::kDataField;
using testing::kValueField;
using testing::LocalCodec;
using testing::LocalTableShape;
using testing::MakeShape;
using testing::NewRow;
using testing::Pattern;
using testing::PostValue;
using testing::ReadValue;
using testing::ForEachRow;
using testing::ScanValues;
using testing::SetInt32;

// Fixture around one in-memory database on a memory Env with a single session; its helpers create
// and open tables through cursors and check that the physical scan, the record count and the first
// index agree.
class MemoryTableTest : public ::testing::Test {
 protected:
  // Finds or creates the table data under `name`, then builds fields, constraints and indexes
  // through a throwaway cursor; rows can only be read or written after a separate Open.
  MemoryTableData* Create(const std::string& name, const LocalTableShape& shape) {
    auto* table = db.FindOrCreateMemoryTableData(name);
    TableCursor creator(session, name);
    table->CreateTable(&creator, shape.fields, shape.constraints, shape.indexes);
    return table;
  }
  // The exclusive flag is set before OpenTable so that the open sees the mode asked for; every
  // cursor opened here is closed through CloseTable by the tests.
  std::unique_ptr<TableCursor> Open(MemoryTableData* table, bool exclusive = false) {
    auto cursor = std::make_unique<TableCursor>(session, table->TableName());
    cursor->SetExclusive(exclusive);
    table->OpenTable(cursor.get());
    return cursor;
  }
  // Index calls take an object identifier, not a position, so this turns position `n` (0 is the
  // first definition) into that identifier.
  int32_t IndexID(MemoryTableData* table, int n = 0) {
    return table->IndexManager()->IndexDefs().GetIndexDef(n)->ObjectID();
  }
  // Positions the cursor on the row with `value` (physical scan).
  void Seek(MemoryTableData* table, TableCursor* cursor, int32_t value) {
    bool found = false;
    // The callback returns false to stop at the first match, leaving the cursor on that row;
    // `found` then tells a match from a scan that ran off the end.
    ForEachRow(table, cursor, [&](std::vector<uint8_t>& row) {
      found = GetInt32(table, row, kValueField) == value;
      return !found;
    });
    // FAIL() returns only from this helper, so the calling test goes on with the cursor wherever
    // the scan stopped.
    if (!found) FAIL() << "no row " << value;
  }
  // Takes its argument by value so the caller's physical-order vector is left as it was.
  std::vector<int32_t> Sorted(std::vector<int32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Three checks: the scan length equals the record count, the first index yields the scanned
  // values in ascending order, and the index's own structure passes its integrity check.
  void ExpectConsistent(MemoryTableData* table, TableCursor* cursor) {
    const std::vector<int32_t> scan = ScanValues(table, cursor);
    EXPECT_EQ(static_cast<int64_t>(scan.size()), table->GetRecordCount(session));
    EXPECT_EQ(IndexValues(table, IndexID(table), session), Sorted(scan));
    table->IndexManager()->GetIndex(IndexID(table))->CheckIntegrity(session);
  }

  // Declaration order matters: `mem` is built before `db`, which keeps its raw pointer, and
  // members are destroyed in reverse, so `db` goes before the Env it uses.
  std::unique_ptr<Env> mem = NewMemEnv();
  MemoryDatabaseData db{mem.get(), "memory-under-test"};
  int32_t session = db.ConnectSession(false, false);
};

TEST_F(MemoryTableTest, RowsAndIndexFollowInsertsUpdatesAndDeletes) {
  MemoryTableData* table = Create("Items", MakeShape());
  auto cursor = Open(table);
  // The values 0..599 are shuffled with a fixed seed, so inserts reach the index out of order yet
  // every run inserts in the same order.
  std::vector<int32_t> values(600);
  std::iota(values.begin(), values.end(), 0);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  for (int32_t v : values) InsertValue(table, cursor.get(), v);
  EXPECT_EQ(ScanValues(table, cursor.get()), values);  // physical order is insertion order
  ExpectConsistent(table, cursor.get());
  // The index spans many 4096-byte headerless pages.
  EXPECT_GT(table->MemoryPages()->UsedPageCount(), 1);

  // Updates move rows within the index.
  for (int32_t v = 0; v < 600; v += 7) {
    // Values 0, 7, …, 595 (86 rows) become 10000 + v, which puts them above every unchanged value,
    // so the index has to reorder them.
    Seek(table, cursor.get(), v);
    // A copy of the current row is edited and placed in the edit buffer, from which UpdateRecord
    // takes the new field values.
    std::vector<uint8_t> row = cursor->CurrentRecordBuffer();
    SetInt32(table, row, kValueField, 10000 + v);
    cursor->EditRecordBuffer() = row;
    table->UpdateRecord(cursor.get());
  }
  ExpectConsistent(table, cursor.get());

  // Deleting the first row moves the first identifier on; the cursor lands on the neighbour.
  cursor->SetPosition(true, false);
  ASSERT_EQ(table->GetRecordBuffer(cursor.get(), grmNext), grrOK);
  // Kept so the deleted row can be addressed again below, since scans no longer reach it.
  const PageItemID first = cursor->RecordID();
  table->DeleteRecord(cursor.get());
  // The first live row is now the next one, first.page_no + 1, and the cursor has moved onto it as
  // well.
  EXPECT_EQ(table->MemoryRecords()->FirstRecordID(), first.page_no + 1);
  EXPECT_EQ(cursor->RecordID().page_no, first.page_no + 1);
  ExpectConsistent(table, cursor.get());

  // A deleted row can be neither updated nor deleted again, and nothing changes.
  const int32_t state = table->MemoryRecords()->TableState();
  const std::vector<int32_t> before = ScanValues(table, cursor.get());
  // The cursor is placed on the deleted row by its identifier, because a scan would skip it.
  cursor->SetRecordID(first);
  cursor->SetPosition(false, false);
  std::vector<uint8_t> row = NewRow(table);
  SetInt32(table, row, kValueField, -5);
  cursor->EditRecordBuffer() = row;
  ExpectEngineException([&] { table->UpdateRecord(cursor.get()); }, table_error::kUpdateRecord,
                        "Cannot update record");
  ExpectEngineException([&] { table->DeleteRecord(cursor.get()); }, table_error::kDeleteRecord,
                        "Cannot delete record");
  EXPECT_EQ(table->MemoryRecords()->TableState(), state);
  EXPECT_EQ(ScanValues(table, cursor.get()), before);
  ExpectConsistent(table, cursor.get());

  // Deleting every row leaves first and last nowhere; the next row gets index 0.
  cursor->SetPosition(true, false);
  while (table->GetRecordCount(session) > 0) {
    ASSERT_EQ(table->GetRecordBuffer(cursor.get(), grmNext), grrOK);
    table->DeleteRecord(cursor.get());
    cursor->SetPosition(true, false);
  }
  // -1 stands for "no row" in both the first and the last identifier.
  EXPECT_EQ(table->MemoryRecords()->FirstRecordID(), -1);
  EXPECT_EQ(table->MemoryRecords()->LastRecordID(), -1);
  EXPECT_TRUE(cursor->FirstPosition());
  EXPECT_TRUE(IndexValues(table, IndexID(table), session).empty());
  InsertValue(table, cursor.get(), 42);
  // With every row gone, numbering starts again at 0.
  EXPECT_EQ(cursor->RecordID().page_no, 0);
  ExpectConsistent(table, cursor.get());
  table->CloseTable(cursor.get());
}

TEST_F(MemoryTableTest, IndexesAreAddedDroppedAndFollowARenamedField) {
  // Built with no index, so the AddIndex below has to build its index over rows that already
  // exist.
  MemoryTableData* table = Create("Indexed", MakeShape({}, false, /*no_index=*/true));
  auto cursor = Open(table);
  // 101 and 300 share no factor, so (v * 101) % 300 visits each of 0..299 exactly once (v = 1
  // gives 101, v = 3 gives 3); the unique index therefore meets no duplicates.
  for (int32_t v = 0; v < 300; ++v) InsertValue(table, cursor.get(), (v * 101) % 300);
  // Built over the rows already there, with its constraint.
  IndexDef by_value;
  by_value.SetName("ByValue");
  by_value.AssignByNames({"Value"}, {"DESC"}, {"CASE"});
  by_value.SetUnique(true);
  // AddIndex returns the new index's object identifier; the unique flag brings a constraint along,
  // hence the constraint count of 1 below.
  const int32_t id = table->AddIndex(by_value, cursor.get());
  std::vector<int32_t> expected(300);
  // iota over reverse iterators fills the vector with 299 down to 0, the order of the DESC index.
  std::iota(expected.rbegin(), expected.rend(), 0);
  EXPECT_EQ(IndexValues(table, id, session), expected);
  EXPECT_EQ(table->ConstraintManager()->ConstraintDefs().Count(), 1);
  // A temporary index for the session, then further rows reach both.
  IndexDef temporary;
  temporary.AssignByNames({"Name"}, {"ASC"}, {"CASE"});
  temporary.SetTemporary(true);
  const int32_t temporary_id = table->AddIndex(temporary, cursor.get());
  // rfind(prefix, 0) == 0 is a starts-with test on the generated name of the temporary index.
  EXPECT_EQ(table->IndexManager()
                ->IndexDefs()
                .GetIndexDefByObjectId(temporary_id)
                ->Name()
                .rfind(kTemporaryIndexPrefix, 0),
            0u);
  InsertValue(table, cursor.get(), 300);
  // 300 is above every earlier value, so it leads the descending list.
  expected.insert(expected.begin(), 300);
  EXPECT_EQ(IndexValues(table, id, session), expected);
  // The temporary index catches up with the rows before its next use.
  table->RebuildTemporaryIndexes(session);
  // 301 rows: the 300 present when the index was added plus the one inserted after it.
  EXPECT_EQ(IndexValues(table, temporary_id, session).size(), 301u);
  table->IndexManager()->GetIndex(temporary_id)->CheckIntegrity(session);
  // A renamed field takes its index definitions along; an unknown or taken name is refused.
  table->RenameField("Value", "Amount");
  EXPECT_EQ(
      table->IndexManager()->IndexDefs().GetIndexDefByObjectId(id)->GetIndexColumn(0)->FieldName(),
      "Amount");
  ExpectEngineException([&] { table->RenameField("Nothing", "X"); }, table_error::kFieldNotFound,
                        "Field 'Nothing' not found");
  ExpectEngineException([&] { table->RenameField("Amount", "Name"); }, table_error::kFieldExists,
                        "Cannot rename field 'Amount'. Field 'Name' already exists");
  // Dropping the indexes gives their pages back.
  table->DeleteIndex(temporary_id, cursor.get());
  table->DeleteIndex(id, cursor.get());
  EXPECT_EQ(table->IndexManager()->IndexDefs().Count(), 0);
  EXPECT_EQ(table->ConstraintManager()->ConstraintDefs().Count(), 0);
  EXPECT_EQ(table->MemoryPages()->UsedPageCount(), 0);
  // Deleting the same identifier a second time is refused, and the message carries the identifier.
  ExpectEngineException([&] { table->DeleteIndex(id, cursor.get()); },
                        table_error::kIndexIDNotFound,
                        "Index #" + std::to_string(id) + " not found");
  table->CloseTable(cursor.get());
}

// One codec setting per test instance; `name` becomes the suffix of the instance's name at
// instantiation.
struct BlobCase {
  const char* name;
  LocalCodec codec;
};

class MemoryTableBlobTest : public MemoryTableTest,
                            public ::testing::WithParamInterface<BlobCase> {};

TEST_P(MemoryTableBlobTest, ValuesOfEverySizeRoundTripThroughMemoryBlocks) {
  MemoryTableData* table = Create("Blobs", MakeShape(GetParam().codec));
  auto cursor = Open(table);
  // Sizes sit around the block edges: empty, just below, at and just above 4096, and values
  // spanning many blocks of each codec.
  const std::vector<size_t> sizes = {0, 1, 100, 4095, 4096, 4097, 20000, 150000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<uint8_t> value = Pattern(sizes[i], static_cast<uint32_t>(i));
    // Row i carries value i and a pattern seeded by i, so the expected bytes can be regenerated
    // from the row's position.
    InsertValue(table, cursor.get(), static_cast<int32_t>(i), &value, mem.get());
  }
  // An empty value stores nothing and leaves the field NULL.
  EXPECT_EQ(table->MemoryBlobs()->ValueCount(), static_cast<int64_t>(sizes.size()) - 1);
  // The rows are read back in insertion order, which lines them up with `sizes`.
  cursor->SetPosition(true, false);
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(table->GetRecordBuffer(cursor.get(), grmNext), grrOK);
    std::vector<uint8_t>& row = cursor->CurrentRecordBuffer();
    EXPECT_EQ(IsRecordFieldNull(row.data(), kDataField), sizes[i] == 0) << sizes[i];
    EXPECT_EQ(ReadValue(table, row, kDataField, mem.get()),
              Pattern(sizes[i], static_cast<uint32_t>(i)))
        << sizes[i];
    if (sizes[i] == 0) continue;
    // The block: NumBlocks, UncompressedSize, then the stored bytes of the compressed stream.
    const int32_t value_no = table->BlobManager()->GetValueNo(row.data(), kDataField);
    const std::vector<uint8_t>* block = table->MemoryBlobs()->Block(value_no);
    ASSERT_NE(block, nullptr);
    // The header is 12 bytes: an int32 block count at offset 0, then the int64 uncompressed size
    // at offset 4.
    ASSERT_GE(block->size(), 12u);
    const int32_t block_size = GetParam().codec.block_size;
    // 0 blocks without compression, otherwise ceil(size / block_size); for example 20000 bytes
    // gives (20000 + 4095) / 4096 = 5 under Zlib and (20000 + 8191) / 8192 = 3 under Bzip.
    const int64_t blocks = GetParam().codec.algorithm == acaNone
                               ? 0
                               : static_cast<int64_t>((sizes[i] + block_size - 1) / block_size);
    EXPECT_EQ(LoadLE<int32_t>(block->data()), blocks);
    EXPECT_EQ(LoadLE<int64_t>(block->data() + 4), static_cast<int64_t>(sizes[i]));
    // Only uncompressed blocks can be compared with the pattern directly; compressed ones are
    // checked only through ReadValue above.
    if (GetParam().codec.algorithm == acaNone) {
      EXPECT_EQ(std::vector<uint8_t>(block->begin() + 12, block->end()),
                Pattern(sizes[i], static_cast<uint32_t>(i)));
    }
  }

  // Replacing a value frees the old block; emptying a value frees it and sets the field NULL.
  const int64_t count = table->MemoryBlobs()->ValueCount();
  Seek(table, cursor.get(), 3);
  std::vector<uint8_t> row = cursor->CurrentRecordBuffer();
  const std::vector<uint8_t> replacement = Pattern(777, 99);
  PostValue(table, row, kDataField, replacement, mem.get());
  cursor->EditRecordBuffer() = row;
  table->UpdateRecord(cursor.get());
  EXPECT_EQ(table->MemoryBlobs()->ValueCount(), count);
  Seek(table, cursor.get(), 3);
  EXPECT_EQ(ReadValue(table, cursor->CurrentRecordBuffer(), kDataField, mem.get()), replacement);
  row = cursor->CurrentRecordBuffer();
  PostValue(table, row, kDataField, {}, mem.get());
  cursor->EditRecordBuffer() = row;
  table->UpdateRecord(cursor.get());
  EXPECT_EQ(table->MemoryBlobs()->ValueCount(), count - 1);
  Seek(table, cursor.get(), 3);
  EXPECT_TRUE(IsRecordFieldNull(cursor->CurrentRecordBuffer().data(), kDataField));
  // Deleting rows frees their blocks; emptying the table frees the rest.
  Seek(table, cursor.get(), 7);
  // Row 7 holds the 150000-byte value; deleting it leaves count - 2.
  table->DeleteRecord(cursor.get());
  EXPECT_EQ(table->MemoryBlobs()->ValueCount(), count - 2);
  table->EmptyTable(cursor.get());
  EXPECT_EQ(table->MemoryBlobs()->ValueCount(), 0);
  EXPECT_EQ(table->GetRecordCount(session), 0);
  table->CloseTable(cursor.get());
  // After the close, the BLOB manager's cache list must be empty as well.
  EXPECT_EQ(table->BlobManager()->CacheList().Count(), 0u);
}

// The last argument names each instance after BlobCase::name, so a failure reports, for example,
// the Zlib instance by name.
INSTANTIATE_TEST_SUITE_P(
    Codecs, MemoryTableBlobTest,
    ::testing::Values(BlobCase{"None", {acaNone, 0, 4096}}, BlobCase{"Zlib", {acaZLIB, 6, 4096}},
                      BlobCase{"Bzip", {acaBZIP, 1, 8192}}, BlobCase{"Ppm", {acaPPM, 2, 16384}}),
    [](const ::testing::TestParamInfo<BlobCase>& info) { return std::string(info.param.name); });

// ---- the whole-table stream ----

class MemoryTableStreamTest : public MemoryTableTest {
 protected:
  // A table with rows, BLOB values of both kinds, deleted rows and a second index.
  MemoryTableData* Filled() {
    MemoryTableData* table = Create("Saved", MakeShape({acaZLIB, 6, 4096}));
    auto cursor = Open(table);
    for (int32_t v = 0; v < 300; ++v) {
      // Value sizes cycle through 0, 900, 1800, 2700 and 3600 bytes, so every fifth row has a NULL
      // field; the keys (v * 37) % 300 are a permutation of 0..299, since 37 and 300 share no
      // factor.
      const std::vector<uint8_t> value = Pattern(static_cast<size_t>(v % 5) * 900, v);
      InsertValue(table, cursor.get(), (v * 37) % 300, &value, mem.get());
    }
    // This removes the rows with values 0, 11, …, 297, which is 28 rows and leaves 272.
    for (int32_t v = 0; v < 300; v += 11) {
      Seek(table, cursor.get(), v);
      table->DeleteRecord(cursor.get());
    }
    IndexDef by_name;
    by_name.SetName("ByName");
    by_name.AssignByNames({"Name"}, {"DESC"}, {"NO_CASE"});
    // Added after the rows exist, so IndexID(table, 1) refers to ByName.
    table->AddIndex(by_name, cursor.get());
    // Closed, so no cursor has the table open when it is saved.
    table->CloseTable(cursor.get());
    return table;
  }
  std::vector<uint8_t> Save(MemoryTableData* table) {
    MemoryStream stream;
    // The whole table is written into a memory stream, and its bytes are returned for comparison.
    table->SaveToStream(stream);
    return stream.Bytes();
  }
};

TEST_F(MemoryTableStreamTest, ATableSavedAndLoadedIsTheSameTable) {
  MemoryTableData* table = Filled();
  const std::vector<uint8_t> saved = Save(table);

  // A second database on the same Env, with a session of its own, receives the loaded copy.
  MemoryDatabaseData other(mem.get(), "other-memory");
  const int32_t other_session = other.ConnectSession(false, false);
  auto* copy = other.FindOrCreateMemoryTableData("Saved");
  MemoryStream in(saved);
  copy->LoadFromStream(in);
  // TableExists matches the name regardless of case, as in the database test below.
  EXPECT_TRUE(other.TableExists("SAVED"));
  EXPECT_EQ(copy->LoadedRecordCount(), table->GetRecordCount(session));
  // Byte for byte: the same pages at the same page numbers, the same rows, values and counters.
  EXPECT_EQ(Save(copy), saved);

  TableCursor a(session, "Saved"), b(other_session, "Saved");
  table->OpenTable(&a);
  copy->OpenTable(&b);
  EXPECT_EQ(ScanValues(copy, &b), ScanValues(table, &a));
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(IndexValues(copy, IndexID(copy, n), other_session),
              IndexValues(table, IndexID(table, n), session));
  }
  // For each loaded row, Seek finds the same value in the original with a full scan, and the BLOB
  // contents are compared.
  ForEachRow(copy, &b, [&](std::vector<uint8_t>& row) {
    const int32_t v = GetInt32(copy, row, kValueField);
    Seek(table, &a, v);
    EXPECT_EQ(ReadValue(copy, row, kDataField, mem.get()),
              ReadValue(table, a.CurrentRecordBuffer(), kDataField, mem.get()))
        << v;
    return true;
  });
  // The loaded table takes further rows and auto-increment values where the saved one stood.
  InsertValue(copy, &b, 5000);
  InsertValue(table, &a, 5000);
  // Field 0 of the edit buffer holds the value the insert assigned; equal results show that the
  // counters were saved and loaded.
  EXPECT_EQ(GetInt32(copy, b.EditRecordBuffer(), 0), GetInt32(table, a.EditRecordBuffer(), 0));
  EXPECT_EQ(IndexValues(copy, IndexID(copy), other_session),
            IndexValues(table, IndexID(table), session));
  table->CloseTable(&a);
  copy->CloseTable(&b);
}

TEST_F(MemoryTableStreamTest, EveryCutOrWrongCountRaisesAndLeavesTheTableAsItWas) {
  MemoryTableData* source = Filled();
  const std::vector<uint8_t> saved = Save(source);
  // The target holds a table of its own, which must survive every refused load.
  MemoryTableData* target = Create("Target", MakeShape());
  {
    auto cursor = Open(target);
    for (int32_t v = 0; v < 20; ++v) InsertValue(target, cursor.get(), v);
    target->CloseTable(cursor.get());
  }
  const std::vector<uint8_t> target_before = Save(target);
  // A load counts as refused only if it throws EngineException and the target then saves to
  // exactly its earlier bytes; an exception of any other type escapes and fails the test.
  auto expect_refused = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    MemoryStream in(bytes);
    bool raised = false;
    try {
      target->LoadFromStream(in);
    } catch (const EngineException&) {
      raised = true;
    }
    EXPECT_TRUE(raised) << what;
    EXPECT_EQ(Save(target), target_before) << what;
  };
  // Every cut within the first 400 bytes (definitions, counters, the page store's header), then
  // cuts across the pages, rows and BLOB values.
  for (size_t cut = 0; cut < saved.size(); cut += cut < 400 ? 1 : 331) {
    expect_refused(std::vector<uint8_t>(saved.begin(), saved.begin() + cut),
                   "cut at " + std::to_string(cut));
  }
  // Sizes and counts that ask for more than the stream holds.
  std::vector<uint8_t> bad = saved;
  // The first 8 bytes hold the int64 size of the definitions; 2^40 asks for far more than the
  // stream holds.
  StoreLE<int64_t>(bad.data(), int64_t{1} << 40);
  expect_refused(bad, "definitions size");
  bad = saved;
  // Short by one, the size must still be refused rather than read a definitions block one byte too
  // small.
  StoreLE<int64_t>(bad.data(), LoadLE<int64_t>(saved.data()) - 1);
  expect_refused(bad, "definitions size short by one");
  bad = saved;
  // The counters follow the 8-byte size and the definitions; the int32 written at counters + 8 is
  // the counter count, and 3 differs from the field count.
  const size_t counters = 8 + static_cast<size_t>(LoadLE<int64_t>(saved.data()));
  StoreLE<int32_t>(bad.data() + counters + 8, 3);  // counter count other than the field count
  expect_refused(bad, "counter count");
  // The stream itself still loads.
  MemoryStream good(saved);
  // After all the refusals, the unchanged stream loads into the target, replacing its rows, and
  // saves back identically.
  target->LoadFromStream(good);
  EXPECT_EQ(Save(target), saved);
}

// ---- the database and the table's life ----

TEST_F(MemoryTableTest, TheDatabaseCountsObjectsAndListsItsTables) {
  // A fresh database: the first session is 0, no object identifiers are taken yet, and each
  // GetNewObjectId returns the next one.
  EXPECT_EQ(session, 0);
  EXPECT_EQ(db.LastObjectID(), 0);
  EXPECT_EQ(db.GetNewObjectId(), 1);
  EXPECT_EQ(db.GetNewObjectId(), 2);
  MemoryTableData* table = Create("Alpha", MakeShape());
  // Five fields and one index took identifiers in order.
  EXPECT_EQ(table->FieldManager()->FieldDefs().GetDef(0)->ObjectID(), 3);
  EXPECT_EQ(db.LastObjectID(), 8);
  // The list keeps the name as created, while TableExists ignores case.
  EXPECT_EQ(db.GetTablesList(), std::vector<std::string>{"Alpha"});
  EXPECT_TRUE(db.TableExists("ALPHA"));
  EXPECT_FALSE(db.TableExists("Beta"));

  TableCursor again(session, "Alpha");
  const LocalTableShape shape = MakeShape();
  ExpectEngineException(
      [&] { table->CreateTable(&again, shape.fields, shape.constraints, shape.indexes); },
      kErrTableExists, "Cannot create table. Table 'Alpha' already exists");
  LocalTableShape none;
  TableCursor empty(session, "Empty");
  ExpectEngineException(
      [&] {
        // Creating a table with no fields is refused and leaves nothing listed; opening it
        // afterwards is refused as well.
        db.FindOrCreateTableData("Empty")->CreateTable(&empty, none.fields, none.constraints,
                                                       none.indexes);
      },
      kErrNoFieldsSpecified, "Error creating table - no fields were specified");
  EXPECT_FALSE(db.TableExists("Empty"));
  ExpectEngineException([&] { db.FindOrCreateTableData("Empty")->OpenTable(&empty); },
                        kErrTableDoesNotExist, "Table 'Empty' does not exist.");

  // Rows stay while no cursor has the table open; exclusive access is refused while another
  // cursor has it.
  {
    // The insert and close leave the row stored with no cursor open.
    auto cursor = Open(table);
    InsertValue(table, cursor.get(), 1);
    table->CloseTable(cursor.get());
  }
  auto shared = Open(table);
  TableCursor exclusive(session, "Alpha");
  exclusive.SetExclusive(true);
  // While `shared` has the table open, an exclusive open is refused, yet `shared` still reads the
  // row.
  ExpectEngineException([&] { table->OpenTable(&exclusive); }, table_error::kOpenByOtherCursors,
                        "Cannot access table 'Alpha' in exclusive mode. Table is open by other "
                        "cursors");
  EXPECT_EQ(ScanValues(table, shared.get()), std::vector<int32_t>{1});
  TableCursor renamer(session, "Alpha");
  // Rename and delete are both refused while `shared` is open, even through another cursor.
  ExpectEngineException([&] { table->RenameTable("Gamma", &renamer); },
                        table_error::kRenameOpenTable,
                        "Cannot rename table 'Alpha'. Table is open by another dataset");
  ExpectEngineException([&] { table->DeleteTable(&renamer, false); }, table_error::kDeleteOpenTable,
                        "Cannot delete table 'Alpha'. Table is open by another dataset");
  table->CloseTable(shared.get());

  // Once `shared` is closed, the rename succeeds, and FindTableData finds the same object under a
  // lower-case name.
  table->RenameTable("Gamma", &renamer);
  EXPECT_EQ(db.GetTablesList(), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(db.FindTableData("gamma"), table);
  TableCursor dropper(session, "Gamma");
  // After DeleteTable, the table is no longer listed and its PageManager is null.
  table->DeleteTable(&dropper, false);
  EXPECT_FALSE(db.TableExists("Gamma"));
  EXPECT_TRUE(db.GetTablesList().empty());
  EXPECT_EQ(table->PageManager(), nullptr);
}

TEST(LocalDatabasesTest, StartUpListsOneOfEachOnce) {
  // The local databases belong to the process: starting them again must not grow the list or
  // replace the memory database.
  StartLocalDatabases();
  MemoryDatabaseData* memory = MemoryDatabase();
  TemporaryDatabaseData* temporary = TemporaryDatabase();
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(temporary, nullptr);
  const size_t count = DatabaseDataList::Instance().Count();
  StartLocalDatabases();
  EXPECT_EQ(DatabaseDataList::Instance().Count(), count);
  EXPECT_EQ(MemoryDatabase(), memory);
  // Both databases give session 0 here; both sessions are disconnected at the end because the
  // databases outlive this test.
  EXPECT_EQ(memory->ConnectSession(true, false), 0);
  EXPECT_EQ(temporary->ConnectSession(false, true), 0);
  const int32_t id = memory->GetNewObjectId();
  EXPECT_EQ(memory->GetNewObjectId(), id + 1);
  memory->DisconnectSession(0);
  temporary->DisconnectSession(0);
}

}  // namespace
}  // namespace engine

// The database check over a real database file holding a table the way the table data keeps it:
// a row of the table list, the metadata file with the definitions stream, the most-updated file,
// the lock file, the record pages with their directory and a B+-tree index over a column. The
// file is checked clean after row changes, then each kind of damage is seeded and must be
// reported with its kind.
#include "engine/storage/database_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/record_index.h"
#include "engine/metadata/constraint_def.h"
#include "engine/metadata/index_def.h"
#include "engine/pager/disk_database_data.h"
#include "engine/pager/internal_file.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/btree_record_page_directory.h"
#include "engine/storage/disk_record_manager.h"
#include "engine/types/stream.h"
#include "support/blob_table.h"
#include "support/database_check.h"
#include "support/exceptions.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CheckDatabaseFile;
using testing::ExpectDatabaseClean;
using testing::FindingsText;
using L = IndexPageLayout;

constexpr int32_t kS = 0;  // the single-user session

// One table "Items" (Id integer, Value integer, Name string(40)) with an index on Value, kept
// open on a connected database until Close().
class CheckedDatabase {
 public:
  // Creates the file only, with 1024-byte pages and room for four sessions; the table is made by
  // the first Open, so Open must follow before any row call.
  explicit CheckedDatabase(const std::string& path) : path_(path) {
    DiskDatabaseData creator(path_);
    creator.SetPageSize(1024);
    creator.SetMaxSessionCount(4);
    creator.CreateDatabase();
  }
  // Close returns at once when nothing is connected, so the destructor does nothing after an
  // explicit Close.
  ~CheckedDatabase() { Close(); }

  // Connects and creates the table (first time) or opens it again from the file.
  void Open() {
    // Each Open builds a fresh connection, page manager view and definition objects; nothing from
    // a previous Open is reused except the start pages and table id kept in the fields.
    data_ = std::make_unique<DiskDatabaseData>(path_);
    // The session number must be kS, since every call below passes kS rather than the returned
    // value.
    ASSERT_EQ(data_->ConnectSession(false, false), kS);
    pm_ = data_->PageManager();
    metadata_ = std::make_unique<InternalDBTransactedAccessFile>(pm_, ptTableMetaData);
    most_updated_ = std::make_unique<InternalDBTransactedAccessFile>(pm_, ptTableMostUpdated);
    fields_ = std::make_unique<BaseFieldManager>();
    index_defs_ = std::make_unique<IndexDefs>();
    constraints_ = std::make_unique<ConstraintDefs>();
    // table_id_ stays -1 until CreateTable runs, so only the first Open creates; later ones read
    // back what CreateTable saved.
    if (table_id_ < 0) {
      CreateTable();
    } else {
      metadata_->OpenFile(metadata_start_);
      most_updated_->OpenFile(most_updated_start_);
      // The stream is read in the order CreateTable wrote it: fields, index definitions,
      // constraints, then the record manager's part; a change to one order must be made to the
      // other.
      MemoryStream stream(metadata_->ReadFile(kS));
      fields_->LoadMetadata(stream);
      index_defs_->LoadFromStream(stream);
      constraints_->LoadFromStream(stream);
      // BuildRecordManager comes before records_->LoadMetadata because it is what creates
      // records_.
      BuildRecordManager();
      records_->LoadMetadata(stream);
      records_->ReadMostUpdatedFile(kS);
      index_ = std::make_unique<BTreeRecordIndex>(pm_, nullptr);
      // Index definition 0 is the one index, "ByValue", that CreateTable added.
      index_->OpenIndex(index_defs_->GetIndexDef(0), &fields_->FieldDefs());
    }
  }

  void Close() {
    if (!data_) return;
    // The index and record manager were built on pm_, taken from data_, so they are released
    // before the session is disconnected and data_ is destroyed.
    index_.reset();
    records_.reset();
    data_->DisconnectSession(kS);
    data_.reset();
    pm_ = nullptr;
  }

  // Keeps a copy of each row keyed by its page and item number, because Delete needs the row's
  // bytes to find its index entry.
  PageItemID Insert(int32_t id, int32_t value) {
    std::vector<uint8_t> row = NewRow();
    SetInt32(row, 0, id);
    SetInt32(row, 1, value);
    PageItemID rid;
    EXPECT_TRUE(records_->AddRecord(kS, row.data(), &rid));
    index_->InsertRecord(kS, rid, row.data());
    rows_[{rid.page_no, rid.page_item_no}] = row;
    return rid;
  }
  void Delete(const PageItemID& rid) {
    auto it = rows_.find({rid.page_no, rid.page_item_no});
    ASSERT_NE(it, rows_.end());
    // The index entry goes first, found through the stored row; the record delete follows.
    index_->DeleteRecord(kS, rid, it->second.data());
    EXPECT_TRUE(records_->DeleteRecord(kS, rid));
    rows_.erase(it);
  }
  void Empty() {
    // Clears records, index and the row copies together, so later Deletes never see ids that no
    // longer exist.
    records_->Empty(kS);
    index_->EmptyIndex(kS);
    rows_.clear();
  }
  void Commit() {
    // The most-updated file is written before the commit so its row count and auto-increment
    // values land in the same commit as the rows.
    records_->WriteMostUpdatedFile(kS);
    data_->Commit(kS, true);
  }

  // Changes one page through the session and commits it.
  void ChangePage(int32_t page_no, const std::function<void(Page*)>& change) {
    // The page is pinned, changed, marked dirty and unpinned before the commit, so the commit
    // writes the change straight to the committed file.
    PinnedPage pin = pm_->GetPage(kS, page_no, false, kAnyPageType);
    change(pin.get());
    pin->SetIsDirty(true);
    pin.Reset();
    data_->Commit(kS, true);
  }
  // Adds a page of the type that nothing refers to and commits it.
  int32_t AddLoosePage(uint16_t type, const std::function<void(Page*)>& fill = {}) {
    // The page is allocated and committed but linked from no chain, tree or directory, which is
    // what makes it unreached.
    PinnedPage pin = pm_->AddPage(kS, type);
    const int32_t page_no = pin->PageNo();
    if (fill) fill(pin.get());
    pin.Reset();
    data_->Commit(kS, true);
    return page_no;
  }
  // Sets or clears a page's bit in the free-space map, straight in the file.
  void SetPFSBit(int32_t page_no, bool used) {
    // The free-space map bit of page p sits in byte p/8 after page 0's header, bit p%8; for page
    // 13 that is offset kPageHeaderSize + 1, mask 0x20. The write goes to the file directly, not
    // through the session or a commit.
    uint8_t byte = 0;
    const int32_t offset = kPageHeaderSize + page_no / 8;
    pm_->File().ReadPageRegion(&byte, 0, 1, offset);
    const uint8_t mask = static_cast<uint8_t>(1u << (page_no % 8));
    byte = used ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    pm_->File().WritePageRegion(&byte, 0, 1, offset);
  }
  // The leaves of the index, left to right.
  std::vector<int32_t> IndexLeaves() {
    // Walks every entry from the first and records a leaf each time the entry's page changes; an
    // empty index gives an empty list.
    std::vector<int32_t> leaves;
    BTree tree(pm_, &index_->KeyRef(), index_->RootPageNo());
    KeyPath path;
    if (!tree.GoFirst(kS, &path)) return leaves;
    leaves.push_back(path.Leaf().page_no);
    while (tree.Next(kS, &path)) {
      if (path.Leaf().page_no != leaves.back()) leaves.push_back(path.Leaf().page_no);
    }
    return leaves;
  }
  std::vector<int32_t> RecordPages() {
    // Lists record pages in the directory's order; an empty directory gives an empty list because
    // GetFirstRecordPage returns false.
    std::vector<int32_t> pages;
    int32_t page = -1;
    for (bool more = directory_->GetFirstRecordPage(kS, &page); more;
         more = directory_->GetNextRecordPage(kS, page, &page)) {
      pages.push_back(page);
    }
    return pages;
  }

  // The header marked "repair needed", as a write-back cut off with no journal leaves it.
  void MarkRepairNeeded() {
    PageFile& file = data_->PageManager()->File();
    // The header lock is held while the header is refreshed, changed and written, so the write
    // starts from the file's current header.
    PageFile::HeaderLock lock(&file);
    file.RefreshHeader();
    file.SetWriteChangesState(kWriteChangesInProgress);
    file.WriteHeader();
  }

  int32_t table_id() const { return table_id_; }
  int32_t metadata_start() const { return metadata_start_; }
  int32_t most_updated_start() const { return most_updated_start_; }
  int32_t record_root() const { return directory_->RootPageNo(); }

 private:
  // A new row is zeroed and has every field marked null; SetInt32 clears the null mark of each
  // field it sets.
  std::vector<uint8_t> NewRow() const {
    std::vector<uint8_t> row(static_cast<size_t>(fields_->GetMemoryRecordBufferSize()), 0);
    for (int i = 0; i < fields_->FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
    return row;
  }
  void SetInt32(std::vector<uint8_t>& row, int field_no, int32_t value) const {
    // Writes at the field's offset in the memory record, which RecalcFieldOffsets fixed when the
    // table was created.
    StoreLE<int32_t>(row.data() + fields_->FieldDefs().GetDef(field_no)->MemoryOffset(), value);
    SetRecordFieldNull(row.data(), field_no, false);
  }
  void AddField(const std::string& name, AdvancedFieldType type, int32_t size = 0) {
    FieldDef* def = fields_->FieldDefs().AddCreated();
    def->SetName(name);
    def->SetFieldDefDataType(type, size);
    // Each field takes a new object id from the database.
    def->SetObjectID(data_->GetNewObjectId());
  }
  void BuildRecordManager() {
    auto directory = std::make_unique<BTreeRecordPageDirectory>(pm_);
    // directory_ is a raw pointer into the directory whose ownership moves into records_; it is
    // valid only while records_ lives.
    directory_ = directory.get();
    records_ = std::make_unique<DiskRecordManager>(pm_, table_id_, most_updated_.get(),
                                                   fields_.get(), std::move(directory));
    records_->Init(fields_->GetMemoryRecordBufferSize(), fields_->GetDiskRecordBufferSize());
  }
  void CreateTable() {
    // The table's id comes from the same object-id counter as its fields and index.
    table_id_ = data_->GetNewObjectId();
    AddField("Id", aftInteger);
    AddField("Value", aftInteger);
    AddField("Name", aftString, 40);
    fields_->RecalcFieldOffsets();
    fields_->InitLastAutoIncValues();
    InternalDBDirectAccessFile locks(pm_, ptTableLocks, &pm_->File());
    // The lock file holds 12 bytes per session; with four sessions that is 48 bytes.
    locks_start_ = locks.CreateFile(kS, 12 * data_->MaxSessionCount());
    metadata_start_ = metadata_->CreateFile(kS);
    most_updated_start_ = most_updated_->CreateFile(kS);
    BuildRecordManager();
    // The most-updated file is written once before any row exists, so a fresh table already has
    // readable counters.
    records_->WriteMostUpdatedFile(kS);
    records_->CreateRecordPageIndex(kS);
    IndexDef* def = index_defs_->AddCreated();
    def->SetName("ByValue");
    def->SetObjectID(data_->GetNewObjectId());
    def->SetColumnCount(1);
    def->GetIndexColumn(0)->SetFieldName("Value");
    def->GetIndexColumn(0)->SetMaxIndexedSize(kDefaultMaxIndexedSize);
    index_ = std::make_unique<BTreeRecordIndex>(pm_, nullptr);
    index_->CreateIndex(kS, def, &fields_->FieldDefs(), nullptr);
    MemoryStream stream;
    fields_->SaveMetadata(stream);
    index_defs_->SaveToStream(stream);
    constraints_->SaveToStream(stream);
    records_->SaveMetadata(stream);
    // The definitions stream is stored compressed with zlib.
    metadata_->WriteFile(kS, stream.Bytes(), acaZLIB, 1);
    data_->Commit(kS, true);
    // The table joins the table list only after the commit, with the three start pages Open uses
    // to find it again.
    data_->AddTable(table_id_, "Items", locks_start_, most_updated_start_, metadata_start_);
  }

  std::string path_;
  std::unique_ptr<DiskDatabaseData> data_;
  DiskPageManager* pm_ = nullptr;
  std::unique_ptr<InternalDBTransactedAccessFile> metadata_;
  std::unique_ptr<InternalDBTransactedAccessFile> most_updated_;
  std::unique_ptr<BaseFieldManager> fields_;
  std::unique_ptr<IndexDefs> index_defs_;
  std::unique_ptr<ConstraintDefs> constraints_;
  std::unique_ptr<DiskRecordManager> records_;
  BTreeRecordPageDirectory* directory_ = nullptr;
  std::unique_ptr<BTreeRecordIndex> index_;
  // Copies of the inserted rows, keyed by (page number, item number) of their record id.
  std::map<std::pair<int32_t, uint16_t>, std::vector<uint8_t>> rows_;
  // The start pages below are -1 until CreateTable sets them.
  int32_t table_id_ = -1;
  int32_t locks_start_ = -1;
  int32_t metadata_start_ = -1;
  int32_t most_updated_start_ = -1;
};

class DatabaseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test begins with a created and opened table and no rows.
    db_ = std::make_unique<CheckedDatabase>(path_);
    db_->Open();
  }
  // Inserts rows with values in an order that fills several index leaves and record pages.
  std::vector<PageItemID> Fill(int count) {
    std::vector<PageItemID> ids;
    // Values (i*37) % 1000 are distinct for i below 1000 and arrive out of order (0, 37, 74, ...,
    // 962, 999, 36), so index leaves split in many places; all rows go in one commit.
    for (int i = 0; i < count; ++i) ids.push_back(db_->Insert(i, (i * 37) % 1000));
    db_->Commit();
    return ids;
  }
  // Checks the committed file; `reopen` opens the table again afterwards.
  DatabaseCheckReport CheckNow(bool reopen = true) {
    // The table is closed first so the check reads the committed file with no open session of this
    // test.
    db_->Close();
    DatabaseCheckReport report = CheckDatabaseFile(path_);
    if (reopen) db_->Open();
    return report;
  }

  engine::testing::TempDir temp_{"databasecheck"};
  const std::string path_ = temp_.Path() + "/check.abs";
  std::unique_ptr<CheckedDatabase> db_;
};

TEST_F(DatabaseCheckTest, ANewDatabaseAndATableThroughItsChangesCheckClean) {
  {
    const std::string empty = temp_.Path() + "/empty.abs";
    DiskDatabaseData creator(empty);
    creator.CreateDatabase();
    const DatabaseCheckReport report = CheckDatabaseFile(empty);
    EXPECT_TRUE(report.Clean()) << FindingsText(report);
    EXPECT_EQ(report.table_count, 0);
    // A new database with no table checks clean with six pages in all.
    EXPECT_EQ(report.page_count, 6);
  }
  // An empty commit still writes the created table, so the check counts one table.
  db_->Commit();
  DatabaseCheckReport report = CheckNow();
  EXPECT_TRUE(report.Clean()) << FindingsText(report);
  EXPECT_EQ(report.table_count, 1);

  std::vector<PageItemID> ids = Fill(300);
  // More than two leaves and record pages, so the damage cases that pick leaf [1] or a record page
  // have something to change.
  ASSERT_GT(db_->IndexLeaves().size(), 2u);
  ASSERT_GT(db_->RecordPages().size(), 2u);
  report = CheckNow();
  EXPECT_TRUE(report.Clean()) << FindingsText(report);

  // Every other row, then the rest of a whole record page, go.
  for (size_t i = 0; i < ids.size(); i += 2) db_->Delete(ids[i]);
  db_->Commit();
  db_->Close();
  ExpectDatabaseClean(path_);
  db_->Open();

  // Emptying gives back every record page, which the check after it confirms.
  db_->Empty();
  db_->Commit();
  report = CheckNow();
  EXPECT_TRUE(report.Clean()) << FindingsText(report);
  EXPECT_TRUE(db_->RecordPages().empty());
  Fill(10);
  db_->Close();
  ExpectDatabaseClean(path_);
}

struct DamageCase {
  const char* name;
  // The finding code the seeded damage must produce.
  int kind;
  // Seeds the damage in the open, filled database.
  std::function<void(CheckedDatabase&)> seed;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DatabaseCheckDamageTest : public DatabaseCheckTest,
                                public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DatabaseCheckDamageTest, IsReportedWithItsKind) {
  Fill(300);
  // The file is first confirmed clean, so any finding comes from the seed.
  ASSERT_TRUE(CheckNow().Clean());
  GetParam().seed(*db_);
  // The database is left closed: the fixture's destructor only closes, and Close does nothing
  // then.
  const DatabaseCheckReport report = CheckNow(/*reopen=*/false);
  EXPECT_TRUE(report.Has(GetParam().kind))
      << GetParam().name << " not reported as " << CheckKindName(GetParam().kind) << ":\n"
      << FindingsText(report);
  // Every finding must carry a message, whatever its kind.
  for (const CheckFinding& f : report.findings) EXPECT_FALSE(f.message.empty());
}

// Every seed runs on the open table filled with 300 rows and commits its change, except the two
// that write the file directly.
const DamageCase kDamageCases[] = {
    {.name = "UsedPageNothingReaches",
     .kind = kCheckUnreachedUsedPage,
     .seed = [](CheckedDatabase& db) { db.AddLoosePage(ptTableIndex); }},
    {.name = "ReachablePageMarkedFree",
     .kind = kCheckReachedFreePage,
     .seed = [](CheckedDatabase& db) { db.SetPFSBit(db.most_updated_start(), false); }},
    {.name = "ChainLoopingBack",
     .kind = kCheckBrokenChain,
     .seed =
         [](CheckedDatabase& db) {
           // The metadata chain's first page names itself as next, so the chain loops back.
           const int32_t start = db.metadata_start();
           db.ChangePage(start, [&](Page* p) { p->SetNextPageNo(start); });
         }},
    {.name = "ChainLeavingTheFile",
     .kind = kCheckBrokenChain,
     .seed =
         [](CheckedDatabase& db) {
           // 1000000 is far past the last page of a file holding 300 small rows.
           db.ChangePage(db.metadata_start(), [](Page* p) { p->SetNextPageNo(1000000); });
         }},
    {.name = "WrongPageTypeInAChain",
     .kind = kCheckWrongPageType,
     .seed =
         [](CheckedDatabase& db) {
           // A page of the most-updated chain now carries the record page type.
           db.ChangePage(db.most_updated_start(),
                         [](Page* p) { p->SetPageTypeCode(ptTableRecord); });
         }},
    {.name = "WrongPageTypeInATree",
     .kind = kCheckWrongPageType,
     .seed =
         [](CheckedDatabase& db) {
           // The second leaf of the index tree now carries the blob page type.
           db.ChangePage(db.IndexLeaves()[1], [](Page* p) { p->SetPageTypeCode(ptTableBlob); });
         }},
    {.name = "KeyOrder",
     .kind = kCheckTreeKeyOrder,
     .seed =
         [](CheckedDatabase& db) {
           db.ChangePage(db.IndexLeaves()[0], [](Page* p) {
             uint8_t* d = p->GetPageData();
             // The size of one entry is taken as the 16-bit value at kKeyPrefixSize plus 6 bytes;
             // the first two entries are swapped, so with distinct ascending keys the first is now
             // greater than the second.
             const size_t size = LoadLE<uint16_t>(d + L::kKeyPrefixSize) + 6u;
             std::vector<uint8_t> first(d + L::kEntriesOffset, d + L::kEntriesOffset + size);
             std::copy(d + L::kEntriesOffset + size, d + L::kEntriesOffset + 2 * size,
                       d + L::kEntriesOffset);
             std::copy(first.begin(), first.end(), d + L::kEntriesOffset + size);
           });
         }},
    {.name = "SiblingLinkLoopingBack",
     .kind = kCheckTreeLinks,
     .seed =
         [](CheckedDatabase& db) {
           // The second leaf's right link names itself.
           const int32_t leaf = db.IndexLeaves()[1];
           db.ChangePage(
               leaf, [&](Page* p) { StoreLE<int32_t>(p->GetPageData() + L::kRightPageNo, leaf); });
         }},
    {.name = "LeftLinkCut",
     .kind = kCheckTreeLinks,
     .seed =
         [](CheckedDatabase& db) {
           // The second leaf's left link is cut to -1 although a leaf lies to its left.
           db.ChangePage(db.IndexLeaves()[1],
                         [](Page* p) { StoreLE<int32_t>(p->GetPageData() + L::kLeftPageNo, -1); });
         }},
    {.name = "EntryCountBeyondThePage",
     .kind = kCheckTreeEntryCount,
     .seed =
         [](CheckedDatabase& db) {
           db.ChangePage(db.IndexLeaves()[0], [](Page* p) {
             // 0xFFFF entries cannot fit in a 1024-byte page.
             StoreLE<uint16_t>(p->GetPageData() + L::kEntryCount, 0xFFFF);
           });
         }},
    {.name = "RecordPageCountDiffersFromItsSlots",
     .kind = kCheckRecordPageCount,
     .seed =
         [](CheckedDatabase& db) {
           // Clearing the lowest bit of the first record page's first data byte makes its count
           // disagree with its slots.
           db.ChangePage(db.RecordPages()[0], [](Page* p) { p->GetPageData()[0] &= 0xFE; });
         }},
    {.name = "RecordPageMissingFromTheDirectory",
     .kind = kCheckRecordPageNotIndexed,
     .seed =
         [](CheckedDatabase& db) {
           // A record page with the table's object id and a first data byte of 1, added without
           // going through the directory.
           const int32_t table = db.table_id();
           db.AddLoosePage(ptTableRecord, [&](Page* p) {
             p->SetObjectID(table);
             p->GetPageData()[0] = 1;
           });
         }},
    {.name = "IndexEntryCountDiffersFromTheRows",
     .kind = kCheckIndexEntries,
     .seed =
         [](CheckedDatabase& db) {
           // The last leaf forgets its last entry: the tree stays in order.
           db.ChangePage(db.IndexLeaves().back(), [](Page* p) {
             // With one entry fewer than the rows in the records, the count of index entries no
             // longer matches.
             uint8_t* d = p->GetPageData();
             StoreLE<uint16_t>(d + L::kEntryCount,
                               static_cast<uint16_t>(LoadLE<uint16_t>(d + L::kEntryCount) - 1));
           });
         }},
    {.name = "StoredRowCountDiffersFromTheDirectory",
     .kind = kCheckRowCount,
     .seed =
         [](CheckedDatabase& db) {
           // Most-updated content after its 10-byte file header: field count K = 3, K last
           // auto-increment values, TableState, then the row count.
           db.ChangePage(db.most_updated_start(), [](Page* p) {
             // 10 + 4 + 3 * 8 + 4 = 42 bytes into the page data; the stored count is raised by 5.
             uint8_t* count = p->GetPageData() + 10 + 4 + 3 * 8 + 4;
             StoreLE<int32_t>(count, LoadLE<int32_t>(count) + 5);
           });
         }},
    {.name = "TableFileContentUnreadable",
     .kind = kCheckTableFile,
     .seed =
         [](CheckedDatabase& db) {
           // The metadata file's header names a compression algorithm that does not exist.
           db.ChangePage(db.metadata_start(), [](Page* p) { p->GetPageData()[9] = 0x7F; });
         }},
    {.name = "PageReachedFromTwoStructures",
     .kind = kCheckPageReachedTwice,
     .seed =
         [](CheckedDatabase& db) {
           // The metadata chain now continues into the most-updated file's start page, so two
           // structures reach the same page.
           const int32_t most_updated = db.most_updated_start();
           db.ChangePage(db.metadata_start(), [&](Page* p) { p->SetNextPageNo(most_updated); });
         }},

    {.name = "HeaderMarkedRepairNeeded",
     .kind = kCheckRepairNeeded,
     .seed = [](CheckedDatabase& db) { db.MarkRepairNeeded(); }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DatabaseCheckDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           // Each instantiated test is named after its case.
                           return std::string(info.param.name);
                         });

// What `check --repair` mends: pages marked used that nothing reaches, whatever they hold (a
// record page its table's directory never listed included), and the header's repair-needed
// mark, cleared only once nothing else is wrong. The file then checks clean.
struct RepairCase {
  const char* name;
  // Seeds only damage that the repair below mends.
  std::function<void(CheckedDatabase&)> seed;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class DatabaseRepairTest : public DatabaseCheckTest,
                           public ::testing::WithParamInterface<RepairCase> {};

// Repair runs in the order it must: give back unreached pages, check again, and clear the mark
// only if it is still reported, since clearing needs every other finding gone.
TEST_P(DatabaseRepairTest, LeavesTheFileClean) {
  Fill(300);
  GetParam().seed(*db_);
  db_->Close();
  ASSERT_FALSE(CheckDatabaseFile(path_).Clean());
  {
    DiskDatabaseData data(path_);
    const int32_t s = data.ConnectSession(false, false);
    // The report tells ReturnLeakedPages which pages to give back.
    DatabaseCheckReport report = CheckDatabase(data, s);
    ReturnLeakedPages(data, s, report);
    report = CheckDatabase(data, s);
    if (report.Has(kCheckRepairNeeded)) {
      EXPECT_TRUE(ClearRepairNeeded(data, report));
    }
    report = CheckDatabase(data, s);
    EXPECT_TRUE(report.Clean()) << FindingsText(report);
    data.DisconnectSession(s);
  }
  ExpectDatabaseClean(path_);
  db_->Open();
  // Finding record pages after reopening shows the repair left the table's rows in place.
  EXPECT_EQ(db_->RecordPages().empty(), false) << "the rows are still there";
}

const RepairCase kRepairCases[] = {
    {"UnreachedIndexPage", [](CheckedDatabase& db) { db.AddLoosePage(ptTableIndex); }},
    {"StrayRecordPage",
     [](CheckedDatabase& db) {
       const int32_t table = db.table_id();
       // The same stray record page as in the damage cases: the repair gives it back although it
       // holds the table's id.
       db.AddLoosePage(ptTableRecord, [&](Page* p) {
         p->SetObjectID(table);
         p->GetPageData()[0] = 1;
       });
     }},
    {"RepairNeededMark", [](CheckedDatabase& db) { db.MarkRepairNeeded(); }},
    {"RepairNeededMarkAndAStrayPage",
     [](CheckedDatabase& db) {
       // Here the mark can be cleared only after the stray page has been given back.
       db.AddLoosePage(ptTableBlob);
       db.MarkRepairNeeded();
     }},
};

INSTANTIATE_TEST_SUITE_P(Mends, DatabaseRepairTest, ::testing::ValuesIn(kRepairCases),
                         [](const ::testing::TestParamInfo<RepairCase>& info) {
                           return std::string(info.param.name);
                         });

// With other damage the mark stays and nothing changes.
TEST_F(DatabaseCheckTest, TheRepairNeededMarkStaysWhileOtherDamageIsFound) {
  Fill(20);
  // A reached page marked free is damage the repair does not mend, so the mark must stay.
  db_->SetPFSBit(db_->most_updated_start(), false);
  db_->MarkRepairNeeded();
  db_->Close();
  // The file's bytes are compared before and after to show the refused clear wrote nothing.
  const std::vector<uint8_t> before = testing::ReadAll(path_);
  DiskDatabaseData data(path_);
  const int32_t s = data.ConnectSession(false, false);
  const DatabaseCheckReport report = CheckDatabase(data, s);
  EXPECT_TRUE(report.Has(kCheckRepairNeeded));
  // ClearRepairNeeded refuses by throwing; CodeOf gives the error code it threw.
  EXPECT_EQ(kRepairMarkKept, testing::CodeOf([&] { ClearRepairNeeded(data, report); }));
  data.DisconnectSession(s);
  EXPECT_EQ(before, testing::ReadAll(path_));
}

// A file another connection is writing: what it has allocated and not committed is counted, not
// reported, and the connection is seen.
TEST(DatabaseCheckInUseTest, AnotherConnectionsUncommittedAllocationsAreNoDamage) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/inuse.abs";
  testing::BlobTable t({}, 1024, Env::Default(), path);
  t.multi_user = true;
  // t stays connected and never commits, so its inserts remain another connection's uncommitted
  // allocations when the check runs.
  t.Create();
  for (int32_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> row = t.NewRow();
    t.SetId(row, id);
    // Three values of 20000 bytes need about 59 pages of 1024 bytes, well over the 20 the check
    // must count.
    t.PostValue(row, testing::BlobTable::kData, std::vector<uint8_t>(20000, 7));
    t.Insert(row);
    t.blobs->ClearBlobInRecordBuffer(row.data(), testing::BlobTable::kData, true);
  }
  const DatabaseCheckReport report = CheckDatabaseFile(path);
  EXPECT_TRUE(report.Clean()) << FindingsText(report);
  EXPECT_GT(report.uncommitted_pages, 20);
  EXPECT_EQ(report.abandoned_pages, 0);
  EXPECT_EQ(report.other_connections, 1);
  // Rolled back after the check, so the allocations are given back by their own connection.
  t.Rollback();
}

TEST_F(DatabaseCheckTest, EveryKindHasAName) {
  // Every kind from kCheckUnreadablePage to kCheckRepairNeeded must have its own name; 0 belongs
  // to no kind and gives "unknown".
  for (int kind = kCheckUnreadablePage; kind <= kCheckRepairNeeded; ++kind) {
    EXPECT_STRNE(CheckKindName(kind), "unknown") << kind;
  }
  EXPECT_STREQ(CheckKindName(0), "unknown");
}

}  // namespace
}  // namespace engine

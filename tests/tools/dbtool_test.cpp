// Runs the dbtool program of this build (the build makes it before this test program).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/front/database.h"
#include "engine/platform/coding.h"
#include "engine/storage/database_data.h"
#include "engine/storage/disk_table_data.h"
#include "engine/storage/row_iterator.h"
#include "engine/types/stream.h"
#include "support/dbtool_run.h"
#include "support/test_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using engine::testing::DbtoolPath;
using engine::testing::RunDbtool;
using engine::testing::ToolRun;

class DbtoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(DbtoolPath())) << DbtoolPath(); }
  engine::testing::TempDir temp_{"dbtooltest"};
  const std::string dir_ = temp_.Path();
};

TEST_F(DbtoolTest, CreateThenInfoShowsTheNewDatabase) {
  const std::string file = dir_ + "/plain.abs";
  ToolRun created =
      RunDbtool("create '" + file + "' --page-size 8192 --extent 16 --max-connections 7");
  ASSERT_EQ(created.exit_code, 0) << created.output;
  EXPECT_EQ(std::filesystem::file_size(file), 380u + 6 * 8192);

  ToolRun info = RunDbtool("info '" + file + "'");
  ASSERT_EQ(info.exit_code, 0) << info.output;
  for (const char* line :
       {"Signature: EMBEDDEDDATABASE\n", "HeaderSize: 76\n", "Version: 7.92\n", "PageSize: 8192\n",
        "PageCountInExtent: 16\n", "TotalPageCount: 6\n", "LastUsedPageNo: 5\n", "State: 1\n",
        "WriteChangesState: 2\n", "Encrypted: no\n", "SystemDirectory: page 2\n",
        "ActiveSessionsList: page 3 (7 slots)\n", "TablesList: page 4 (0 tables)\n",
        " 3 PFS Page                   1\n", " 2 EAM Page                   1\n",
        // The sessions file and the session allocations file.
        " 4 FileSystemDirectory Page   1\n", " 5 ActiveSessionList Page     2\n",
        " 6 TableList Page             1\n"}) {
    EXPECT_THAT(info.output, HasSubstr(line));
  }
  // Reading the information changed nothing.
  EXPECT_EQ(RunDbtool("info '" + file + "'").output, info.output);
}

TEST_F(DbtoolTest, FindsADatabaseStoredBehindOtherData) {
  const std::string plain = dir_ + "/plain.abs";
  ASSERT_EQ(RunDbtool("create '" + plain + "' --max-connections 9").exit_code, 0);
  std::ifstream in(plain, std::ios::binary);
  const std::string database((std::istreambuf_iterator<char>(in)), {});
  // A false signature at offset 0 (followed by 77, not 76), then filler, then the database.
  std::string prefix = "EMBEDDEDDATABASE";
  prefix += static_cast<char>(77);
  prefix += static_cast<char>(0);
  prefix.resize(12345, 'x');
  const std::string wrapped = dir_ + "/wrapped.bin";
  std::ofstream(wrapped, std::ios::binary) << prefix << database;

  const ToolRun info = RunDbtool("info '" + wrapped + "'");
  ASSERT_EQ(info.exit_code, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("HeaderOffset: 12345\n"));
  EXPECT_THAT(info.output, HasSubstr("TotalPageCount: 6\n"));
  EXPECT_THAT(info.output, HasSubstr("ActiveSessionsList: page 3 (9 slots)\n"));
  EXPECT_THAT(info.output, HasSubstr(" 4 FileSystemDirectory Page   1\n"));
}

TEST_F(DbtoolTest, EncryptedDatabaseNeedsItsPassword) {
  const std::string file = dir_ + "/secret.abs";
  ASSERT_EQ(RunDbtool("create '" + file + "' --password hemmelig --cipher 6").exit_code, 0);
  ToolRun info = RunDbtool("info '" + file + "' --password hemmelig");
  ASSERT_EQ(info.exit_code, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("Encrypted: yes\n"));
  EXPECT_THAT(info.output, HasSubstr("CryptoAlgorithm: 6 (craTwofish_256)\n"));
  ToolRun wrong = RunDbtool("info '" + file + "' --password forkert");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.output,
              HasSubstr("Cannot open database - incorrect password - Native error: 30445"));
}

TEST_F(DbtoolTest, CheckReportsACleanFileAndDamage) {
  const std::string file = dir_ + "/checked.abs";
  ASSERT_EQ(RunDbtool("create '" + file + "' --page-size 1024").exit_code, 0);
  const std::string before = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ToolRun clean = RunDbtool("check '" + file + "'");
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  // 1024-byte pages: the session allocations file (12 bytes for each of 100 slots) takes two
  // pages, so the file grew once past its first 6.
  EXPECT_EQ(clean.output, "14 pages, 0 tables, 0 problems\n");

  // The table list (page 4) marked free in the first free-space map page, straight in the file:
  // byte 0 of its data, at the end of the 380-byte prologue and the 40-byte page header.
  std::string bytes = before;
  bytes[380 + 40] = static_cast<char>(bytes[380 + 40] & ~(1 << 4));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ToolRun damaged = RunDbtool("check '" + file + "'");
  EXPECT_EQ(damaged.exit_code, 1) << damaged.output;
  EXPECT_THAT(damaged.output, HasSubstr("20955 reached free page: page 4 is marked free"));
  EXPECT_THAT(damaged.output, HasSubstr("14 pages, 0 tables, 1 problems\n"));
  const std::string after = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(after, bytes) << "the check changed the file";

  const std::string secret = dir_ + "/secret.abs";
  ASSERT_EQ(RunDbtool("create '" + secret + "' --password hemmelig --cipher 1").exit_code, 0);
  EXPECT_EQ(RunDbtool("check '" + secret + "' --password hemmelig").exit_code, 0);
  ToolRun wrong = RunDbtool("check '" + secret + "' --password forkert");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.output, HasSubstr("incorrect password"));
}

// A page marked used that nothing reaches (what a process that died before its commit leaves)
// is reported by check and given back by check --repair; other damage is not repaired.
TEST_F(DbtoolTest, CheckRepairReturnsLeakedPagesOnly) {
  const std::string file = dir_ + "/leaked.abs";
  ASSERT_EQ(RunDbtool("create '" + file + "' --page-size 1024").exit_code, 0);
  std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto write = [&](const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  };
  // Page 8, the first free page of a new file, marked used in the first free-space map page.
  std::string leaked = bytes;
  leaked[380 + 40 + 1] = static_cast<char>(leaked[380 + 40 + 1] | 1);
  write(leaked);
  ToolRun found = RunDbtool("check '" + file + "'");
  EXPECT_EQ(found.exit_code, 1) << found.output;
  EXPECT_THAT(found.output, HasSubstr("20954 unreached used page: page 8"));
  ToolRun repaired = RunDbtool("check '" + file + "' --repair");
  EXPECT_EQ(repaired.exit_code, 0) << repaired.output;
  EXPECT_THAT(repaired.output, HasSubstr("Returned 1 leaked pages to the free-space maps\n"
                                         "14 pages, 0 tables, 0 problems\n"));
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
  ToolRun again = RunDbtool("check '" + file + "'");
  EXPECT_EQ(again.exit_code, 0) << again.output;

  // The table list marked free besides: nothing is repaired.
  leaked[380 + 40] = static_cast<char>(leaked[380 + 40] & ~(1 << 4));
  write(leaked);
  ToolRun refused = RunDbtool("check '" + file + "' --repair");
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("Leaked pages are returned only from a database without "
                                        "other damage"));
  const std::string after = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(after, leaked) << "a refused repair changes nothing";
}

// A file made before the session allocations file existed (its system directory lists two files,
// page 5 is free) opens, takes an import and checks clean; nothing adds the file to it.
TEST_F(DbtoolTest, AFileWithoutTheSessionAllocationsFileWorksAsBefore) {
  const std::string file = dir_ + "/older.abs";
  const std::string csv = dir_ + "/few.csv";
  ASSERT_EQ(RunDbtool("create '" + file + "'").exit_code, 0);
  std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The directory's stored size (data offset 1 of page 2) down to two 5-byte items, and page 5
  // free in the first map page, as such a file has them.
  const size_t directory = 380 + 2 * 4096 + 40;
  ASSERT_EQ(bytes[directory + 1], 15);
  ASSERT_EQ(bytes[directory + 10 + 10], 3);
  bytes[directory + 1] = 10;
  bytes[380 + 40] = static_cast<char>(bytes[380 + 40] & ~(1 << 5));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ToolRun clean = RunDbtool("check '" + file + "'");
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_EQ(clean.output, "6 pages, 0 tables, 0 problems\n");
  {
    std::ofstream out(csv);
    out << "Id,Name\n";
    for (int i = 0; i < 2000; ++i) out << i << ",name " << i << "\n";
  }
  ToolRun imported = RunDbtool("import '" + file + "' Items '" + csv +
                               "' --columns \"Id INTEGER NOT NULL, Name VARCHAR(20)\" "
                               "--primary-key Id");
  EXPECT_EQ(imported.exit_code, 0) << imported.output;
  ToolRun after = RunDbtool("check '" + file + "'");
  EXPECT_EQ(after.exit_code, 0) << after.output;
  EXPECT_THAT(after.output, HasSubstr(" 1 tables, 0 problems\n"));
  EXPECT_THAT(RunDbtool("info '" + file + "'").output, HasSubstr("ActiveSessionList Page     1"));
}

// A header marked "repair needed" (write-changes state 1, offset 42 of the header) is reported;
// --repair clears it once the file checks clean, and the file then checks clean.
TEST_F(DbtoolTest, CheckReportsTheRepairNeededMarkAndRepairClearsIt) {
  const std::string file = dir_ + "/marked.abs";
  ASSERT_EQ(RunDbtool("create '" + file + "'").exit_code, 0);
  std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(bytes[42], 2);
  bytes[42] = 1;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ToolRun found = RunDbtool("check '" + file + "'");
  EXPECT_EQ(found.exit_code, 1) << found.output;
  EXPECT_THAT(found.output, HasSubstr("20965 repair needed: the header is marked repair needed"));
  EXPECT_THAT(found.output, HasSubstr("6 pages, 0 tables, 1 problems\n"));
  ToolRun repaired = RunDbtool("check '" + file + "' --repair");
  EXPECT_EQ(repaired.exit_code, 0) << repaired.output;
  EXPECT_THAT(repaired.output, HasSubstr("Cleared the repair-needed mark of the header\n"
                                         "6 pages, 0 tables, 0 problems\n"));
  EXPECT_THAT(RunDbtool("info '" + file + "'").output, HasSubstr("WriteChangesState: 2\n"));
  EXPECT_EQ(RunDbtool("check '" + file + "'").exit_code, 0);
}

// A file that was not closed correctly says so in every reading command and names the command
// that repairs it; check --repair runs the engine's repair (the file taken exclusively) and prints
// its log. While another process has the file open the repair is refused.
TEST_F(DbtoolTest, ANeedsRepairFileNamesCheckRepairWhichPrintsTheRepairLog) {
  const std::string file = dir_ + "/crashed.abs";
  ASSERT_EQ(RunDbtool("create '" + file + "'").exit_code, 0);
  std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  bytes[42] = 1;  // write-changes state 1: a commit did not finish
  auto write = [&] {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  write();
  const std::string advice =
      "was not closed correctly and needs repair: run 'dbtool check "
      "--repair " +
      file + "'";
  for (const std::string command : {"tables", "info"}) {
    const ToolRun run = RunDbtool(command + " '" + file + "'");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr(advice)) << command;
  }
  // Export opens the file through the same component (multi-user): the same advice, before it
  // finds no such table.
  const ToolRun exported = RunDbtool("export '" + file + "' Missing");
  EXPECT_THAT(exported.output, HasSubstr(advice));
  write();
  {
    // Open in this process: the repair refuses to share the file.
    engine::Database holder;
    holder.SetDatabaseName("HOLDER");
    holder.SetDatabaseFileName(file);
    holder.SetMultiUser(true);
    holder.SetSilentMode(true);
    holder.Open();
    const ToolRun shared = RunDbtool("check '" + file + "' --repair");
    EXPECT_EQ(shared.exit_code, 1) << shared.output;
    EXPECT_THAT(shared.output, HasSubstr("Cannot repair database '" + file +
                                         "': it is open (another process has it open)"));
  }
  write();
  const ToolRun repaired = RunDbtool("check '" + file + "' --repair");
  EXPECT_EQ(repaired.exit_code, 0) << repaired.output;
  EXPECT_THAT(repaired.output,
              HasSubstr("Found repair needed: the header is marked repair needed"));
  EXPECT_THAT(repaired.output, HasSubstr("Cleared the repair-needed mark of the header\n"
                                         "6 pages, 0 tables, 0 problems\n"));
  const ToolRun after = RunDbtool("tables '" + file + "'");
  EXPECT_THAT(after.output, Not(HasSubstr("needs repair")));
}

// A check while another process imports into the file checks what is committed: it says the
// file is in use and finds nothing wrong, although the import's pages are marked used long
// before its one commit.
TEST_F(DbtoolTest, CheckOfAFileInUseChecksWhatIsCommitted) {
  const std::string file = dir_ + "/busy.abs";
  const std::string csv = dir_ + "/rows.csv";
  ASSERT_EQ(RunDbtool("create '" + file + "'").exit_code, 0);
  {
    std::ofstream out(csv);
    out << "Id,Name\n";
    for (int i = 0; i < 300000; ++i) out << i << ",row number " << i << " of the import\n";
  }
  FILE* import = engine::testing::StartCommand(engine::testing::DbtoolCommand(
      "import '" + file + "' Items '" + csv +
      "' --columns \"Id INTEGER NOT NULL, Name VARCHAR(40)\" --primary-key Id --no-sync"));
  ASSERT_NE(import, nullptr);
  int checks = 0, in_use = 0;
  for (int i = 0; i < 200; ++i) {
    ToolRun check = RunDbtool("check '" + file + "'");
    // Until the import has created its table the file may be locked for a moment.
    if (check.output.find("Database") != std::string::npos) continue;
    ++checks;
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_THAT(check.output, ::testing::Not(HasSubstr("unreached")));
    if (check.output.find("In use by other processes") != std::string::npos) {
      ++in_use;
    } else if (check.output.find(" 1 tables") != std::string::npos) {
      break;  // committed and closed
    }
  }
  ToolRun imported = engine::testing::FinishCommand(import);
  EXPECT_EQ(imported.exit_code, 0) << imported.output;
  EXPECT_GT(checks, 0);
  EXPECT_GT(in_use, 0) << "some check ran while the import had the file open";
  ToolRun after = RunDbtool("check '" + file + "'");
  EXPECT_EQ(after.exit_code, 0) << after.output;
  EXPECT_THAT(after.output, HasSubstr(" 1 tables, 0 problems\n"));
}

// Damage that would make an unbounded walk run away: a page count far beyond the file's end, a
// chain whose page links back to itself. Each is reported, and the check ends.
TEST_F(DbtoolTest, CheckEndsOnRunawayCountsAndLoops) {
  const std::string file = dir_ + "/runaway.abs";
  ASSERT_EQ(RunDbtool("create '" + file + "'").exit_code, 0);
  std::string clean;
  {
    std::ifstream in(file, std::ios::binary);
    clean.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    size_t offset;  // of an Int32 in the file
    int32_t value;
    std::string expected;
  };
  const Case cases[] = {
      // TotalPageCount in the database header.
      {30, 0x7FFFFFF0,
       "20950 unreadable page: the header counts 2147483632 pages, the file holds 6"},
      // NextPageNo of the table list's page 4 (4096-byte pages after the 380-byte prologue).
      {380 + 4 * 4096 + 10, 4, "20952 broken chain: table list: chain loops back from page 4"},
  };
  for (const Case& c : cases) {
    std::string bytes = clean;
    for (int i = 0; i < 4; ++i) {
      bytes[c.offset + static_cast<size_t>(i)] =
          static_cast<char>((static_cast<uint32_t>(c.value) >> (8 * i)) & 0xFF);
    }
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    ToolRun run = RunDbtool("check '" + file + "'");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.expected));
  }
}

TEST_F(DbtoolTest, BadCommandLinesAreRefused) {
  const std::string file = "'" + dir_ + "/x.abs'";
  for (const std::string& arguments :
       {std::string(""), std::string("frobnicate"), std::string("create"),
        "create " + file + " --page-size 12", "create " + file + " --cipher 9 --password p",
        "create " + file + " --cipher 2", "create " + file + " --extent",
        "info " + file + " --page-size 1024"}) {
    ToolRun run = RunDbtool(arguments);
    EXPECT_EQ(run.exit_code, 2) << arguments << "\n" << run.output;
    EXPECT_THAT(run.output, HasSubstr("usage: dbtool")) << arguments;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.abs"));
  ToolRun missing = RunDbtool("info '" + dir_ + "/missing.abs'");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.output, HasSubstr("dbtool: "));
}

}  // namespace

namespace {

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A database with table "Kunder" (Nr integer primary key, Navn string 20) holding rows inserted
// out of key order, and an empty table "Tom".
void MakeTables(const std::string& file) {
  using namespace engine;
  {
    DiskDatabaseData creator(file);
    creator.SetPageSize(1024);
    creator.CreateDatabase();
  }
  DiskDatabase db(file);
  const int32_t session = db.ConnectSession(false, false);
  FieldDefs fields;
  fields.AddCreated()->SetName("Nr");
  fields.GetDef(0)->SetFieldDefDataType(aftInteger, 0);
  fields.AddCreated()->SetName("Navn");
  fields.GetDef(1)->SetFieldDefDataType(aftString, 20);
  IndexDefs indexes;
  IndexDef* pk = indexes.AddCreated();
  pk->SetName("PkNr");
  pk->AssignByNames({"Nr"}, {"ASC"}, {"CASE"});
  pk->SetPrimary(true);
  pk->SetUnique(true);
  ConstraintDefs constraints;
  TableCursor cursor(session, "Kunder");
  auto* table = db.FindOrCreateDiskTableData("Kunder");
  table->CreateTable(&cursor, fields, constraints, indexes);
  table->OpenTable(&cursor);
  const FieldDefs& defs = table->FieldManager()->FieldDefs();
  for (int32_t nr : {30, 10, 20}) {
    std::vector<uint8_t> row(
        static_cast<size_t>(table->FieldManager()->GetMemoryRecordBufferSize()), 0);
    StoreLE<int32_t>(row.data() + defs.GetDef(0)->MemoryOffset(), nr);
    const std::string name = nr == 20 ? "" : "Kunde " + std::to_string(nr);
    std::copy(name.begin(), name.end(), row.data() + defs.GetDef(1)->MemoryOffset());
    if (nr == 20) SetRecordFieldNull(row.data(), 1, true);
    cursor.EditRecordBuffer() = row;
    table->InsertRecord(&cursor);
  }
  table->CloseTable(&cursor);
  TableCursor empty(session, "Tom");
  db.FindOrCreateTableData("Tom")->CreateTable(&empty, fields, constraints, IndexDefs());
  db.DisconnectSession(session);
}

TEST_F(DbtoolTest, TablesAndDumpShowTheTablesAndTheirRows) {
  const std::string file = dir_ + "/tables.abs";
  MakeTables(file);
  const ToolRun tables = RunDbtool("tables '" + file + "'");
  EXPECT_EQ(tables.exit_code, 0) << tables.output;
  EXPECT_EQ(tables.output,
            "Name\tRows\tFields\tIndexes\tPages\n"
            "Kunder\t3\t2\t1\t1\n"
            "Tom\t0\t2\t0\t0\n");
  const ToolRun dump = RunDbtool("dump '" + file + "' Kunder");
  EXPECT_EQ(dump.exit_code, 0) << dump.output;
  EXPECT_EQ(dump.output, "Nr\tNavn\n10\tKunde 10\n20\tNULL\n30\tKunde 30\n");
  const ToolRun limited = RunDbtool("dump '" + file + "' Kunder --limit 1");
  EXPECT_EQ(limited.output, "Nr\tNavn\n10\tKunde 10\n");
  const ToolRun missing = RunDbtool("dump '" + file + "' Ingen");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.output, HasSubstr("Table 'Ingen' does not exist."));
  // Nothing of the file changed.
  EXPECT_EQ(RunDbtool("check '" + file + "'").exit_code, 0);
}

// dump through a view: a condition, an index range, DISTINCT, the plan; locate's first row and
// its exit code when no row matches. The same rows with and without the index range.
TEST_F(DbtoolTest, DumpThroughAViewAndLocate) {
  const std::string file = dir_ + "/views.abs";
  MakeTables(file);
  const std::string f = "'" + file + "' Kunder";
  struct Case {
    std::string arguments;
    std::string output;
  };
  const Case cases[] = {
      {"--where \"Navn IS NOT NULL\"", "Nr\tNavn\n30\tKunde 30\n10\tKunde 10\n"},  // as stored
      {"--where \"Nr > 10\"", "Nr\tNavn\n30\tKunde 30\n20\tNULL\n"},
      {"--index PkNr --where \"Nr > 10\"", "Nr\tNavn\n20\tNULL\n30\tKunde 30\n"},
      {"--index PkNr --range-start 15 --range-end 30", "Nr\tNavn\n20\tNULL\n30\tKunde 30\n"},
      {"--index PkNr --range-end 20 --limit 1", "Nr\tNavn\n10\tKunde 10\n"},
      {"--index PkNr --distinct 1 --where \"Nr <> 20\"",
       "Nr\tNavn\n10\tKunde 10\n30\tKunde 30\n"},
      {"--where \"Nr = 20\" --explain", "range on index PkNr\n  start: = (Nr) on 1 column(s)\n"},
      {"--where \"Navn = 'Kunde 10'\" --explain",
       "full scan in physical order\n  tested per row: filter expression\n"},
      {"--index PkNr --range-start 15 --where \"Navn IS NULL\" --explain",
       "range on index PkNr\n  start: >= (Nr) on 1 column(s)\n  tested per row: filter "
       "expression\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunDbtool("dump " + f + " " + c.arguments);
    EXPECT_EQ(run.exit_code, 0) << c.arguments << "\n" << run.output;
    EXPECT_EQ(run.output, c.output) << c.arguments;
  }
  const ToolRun found = RunDbtool("locate " + f + " \"Nr >= 15\" --index PkNr");
  EXPECT_EQ(found.exit_code, 0) << found.output;
  EXPECT_EQ(found.output, "Nr\tNavn\n20\tNULL\n");
  const ToolRun none = RunDbtool("locate " + f + " \"Nr > 30\"");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.output, HasSubstr("no row matches"));
  const ToolRun bad_index = RunDbtool("dump " + f + " --index Nope");
  EXPECT_EQ(bad_index.exit_code, 1);
  EXPECT_THAT(bad_index.output, HasSubstr("Index 'Nope' not found"));
  const ToolRun range_without_index = RunDbtool("dump " + f + " --range-start 1");
  EXPECT_EQ(range_without_index.exit_code, 1);
  EXPECT_THAT(range_without_index.output, HasSubstr("No active index is set"));
  EXPECT_EQ(RunDbtool("check '" + file + "'").exit_code, 0);
}

// A primary index entry whose row is gone ends dump and export with the engine's error (exit 1)
// instead of a shorter listing that reports success.
TEST_F(DbtoolTest, DumpAndExportReportARowThePrimaryIndexNamesButTheTableLacks) {
  const std::string file = dir_ + "/lost_row.abs";
  MakeTables(file);
  {
    using namespace engine;
    DiskDatabase db(file);
    const int32_t session = db.ConnectSession(false, false);
    TableCursor cursor(session, "Kunder");
    auto* table = db.FindOrCreateDiskTableData("Kunder");
    table->OpenTable(&cursor);
    const int32_t nr_offset = table->FieldManager()->FieldDefs().GetDef(0)->MemoryOffset();
    PageItemID lost;
    {
      std::unique_ptr<RowIterator> it = table->NewRowIterator(session);
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        if (LoadLE<int32_t>(it->Record() + nr_offset) == 20) lost = it->RecordID();
      }
    }
    // The row goes from its record page only; its index entry stays.
    ASSERT_TRUE(table->RecordManager()->DeleteRecord(session, lost));
    table->ApplyChanges(session, false);
    table->CloseTable(&cursor);
    db.DisconnectSession(session);
  }
  const ToolRun dump = RunDbtool("dump '" + file + "' Kunder");
  EXPECT_EQ(dump.exit_code, 1) << dump.output;
  EXPECT_THAT(dump.output, HasSubstr("Cannot retrieve record for index"));
  const ToolRun exported = RunDbtool("export '" + file + "' Kunder --output '" + dir_ + "/k.csv'");
  EXPECT_EQ(exported.exit_code, 1) << exported.output;
  EXPECT_THAT(exported.output, HasSubstr("Cannot retrieve record for index"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/k.csv"));
}

// A table "Noter" with a memo, a wide memo and a binary BLOB field (zlib-compressed, so the
// dump must decompress): row 1 has text with a tab, a line feed, a backslash and a character
// outside ASCII in each memo and a 3-byte BLOB; row 2 has NULL memos and a 40-byte BLOB.
void MakeBlobTable(const std::string& file) {
  using namespace engine;
  {
    DiskDatabaseData creator(file);
    creator.SetPageSize(1024);
    creator.CreateDatabase();
  }
  DiskDatabase db(file);
  const int32_t session = db.ConnectSession(false, false);
  FieldDefs fields;
  auto add = [&](const char* name, AdvancedFieldType type) {
    FieldDef* def = fields.AddCreated();
    def->SetName(name);
    def->SetFieldDefDataType(type, 0);
    if (IsBlobFieldType(type)) {
      def->SetBLOBCompressionAlgorithm(acaZLIB);
      def->SetBLOBCompressionMode(1);
      def->SetBLOBBlockSize(4096);
    }
  };
  add("Nr", aftInteger);
  add("Notat", aftMemo);
  add("Bred", aftWideMemo);
  add("Data", aftBlob);
  IndexDefs indexes;
  IndexDef* pk = indexes.AddCreated();
  pk->SetName("PkNr");
  pk->AssignByNames({"Nr"}, {"ASC"}, {"CASE"});
  pk->SetPrimary(true);
  pk->SetUnique(true);
  TableCursor cursor(session, "Noter");
  auto* table = db.FindOrCreateDiskTableData("Noter");
  table->CreateTable(&cursor, fields, ConstraintDefs(), indexes);
  table->OpenTable(&cursor);
  BaseFieldManager* fm = table->FieldManager();
  auto post = [&](std::vector<uint8_t>& row, int field_no, const std::vector<uint8_t>& value) {
    const FieldDef* def = fm->FieldDefs().GetDef(field_no);
    MemoryStream under;
    BlobDescriptor d;
    d.block_size = def->BLOBBlockSize();
    d.compression_algorithm = def->BLOBCompressionAlgorithm();
    d.compression_mode = def->BLOBCompressionMode();
    CompressedBlobStream stream(&under, false, true, d);
    stream.Write(value.data(), static_cast<int64_t>(value.size()));
    table->BlobManager()->CopyBlobFromStreamToRecordBuffer(row.data(), field_no, under, stream);
  };
  auto new_row = [&](int32_t nr) {
    std::vector<uint8_t> row(static_cast<size_t>(fm->GetMemoryRecordBufferSize()), 0);
    for (int i = 0; i < fm->FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
    StoreLE<int32_t>(row.data() + fm->FieldDefs().GetDef(0)->MemoryOffset(), nr);
    SetRecordFieldNull(row.data(), 0, false);
    return row;
  };
  std::vector<uint8_t> row = new_row(1);
  const std::string memo = "f\xF8rste\tlinje\nanden\\";  // Windows-1252
  post(row, 1, std::vector<uint8_t>(memo.begin(), memo.end()));
  const std::u16string wide = u"\u03A9mega\r";
  std::vector<uint8_t> wide_bytes;
  for (char16_t c : wide) {
    wide_bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    wide_bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  post(row, 2, wide_bytes);
  post(row, 3, {0x00, 0x01, 0xFF});
  cursor.EditRecordBuffer() = row;
  table->InsertRecord(&cursor);
  row = new_row(2);
  std::vector<uint8_t> forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i);
  post(row, 3, forty);
  cursor.EditRecordBuffer() = row;
  table->InsertRecord(&cursor);
  table->CloseTable(&cursor);
  db.DisconnectSession(session);
}

TEST_F(DbtoolTest, DumpPrintsMemosAsTextAndBlobsAsSizeAndHexOnOneLinePerRow) {
  const std::string file = dir_ + "/blobs.abs";
  MakeBlobTable(file);
  const ToolRun dump = RunDbtool("dump '" + file + "' Noter");
  EXPECT_EQ(dump.exit_code, 0) << dump.output;
  EXPECT_EQ(dump.output,
            "Nr\tNotat\tBred\tData\n"
            "1\tf\u00F8rste\\tlinje\\nanden\\\\\t\u03A9mega\\r\t(BLOB 3 bytes) 0001FF\n"
            "2\tNULL\tNULL\t(BLOB 40 bytes) "
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F...\n");
  EXPECT_EQ(RunDbtool("check '" + file + "'").exit_code, 0);
}

TEST_F(DbtoolTest, HelpNamesEveryCommandAndItsOptions) {
  const ToolRun help = RunDbtool("--help");
  EXPECT_EQ(help.exit_code, 0) << help.output;
  EXPECT_THAT(help.output, HasSubstr("Subcommands:"));
  struct Case {
    const char* command;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"create",
       {"FILE", "--page-size", "--extent", "--max-connections", "--password", "--cipher"}},
      {"info", {"FILE", "--password"}},
      {"check", {"FILE", "--password", "--repair"}},
      {"tables", {"FILE", "--password"}},
      {"dump", {"FILE", "TABLE", "--limit", "--password"}},
      {"eval", {"EXPRESSION", "--param", "--locale"}},
      {"import",
       {"FILE", "TABLE", "CSVFILE", "--columns", "--primary-key", "--append", "--delimiter",
        "--password", "--no-sync"}},
      {"export", {"FILE", "TABLE", "--output", "--password"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(help.output, HasSubstr("\n  " + std::string(c.command) + " ")) << c.command;
    const ToolRun command_help = RunDbtool(std::string(c.command) + " --help");
    EXPECT_EQ(command_help.exit_code, 0) << command_help.output;
    EXPECT_THAT(command_help.output, HasSubstr("Usage: dbtool " + std::string(c.command)));
    for (const std::string& option : c.options) {
      EXPECT_THAT(command_help.output, HasSubstr(option)) << c.command;
    }
  }
}

// The usage lines shown after a bad command line, from "dbtool" on.
std::vector<std::string> UsageLines() {
  const ToolRun run = RunDbtool("frobnicate");
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("usage: dbtool ") || line.starts_with("       dbtool ")) {
      lines.push_back(line.substr(7));
    }
  }
  return lines;
}

// The lines after a heading ("Subcommands:") up to the next blank line.
std::vector<std::string> Section(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (inside && line.empty()) break;
    if (inside) lines.push_back(line);
    inside = inside || line == heading;
  }
  return lines;
}

// The long option names a text mentions, without --help.
std::set<std::string> OptionNames(const std::string& text) {
  static const std::regex kOption("--[a-z][a-z-]*");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  names.erase("--help");
  return names;
}

// The usage text, the command list of --help and each command's options come from one table:
// one usage line per command, in the same order, naming the options the command's help lists.
TEST_F(DbtoolTest, UsageHelpAndCommandsAgree) {
  const std::vector<std::string> usage = UsageLines();
  ASSERT_FALSE(usage.empty());
  const std::vector<std::string> listed = Section(RunDbtool("--help").output, "Subcommands:");
  ASSERT_EQ(listed.size(), usage.size());
  for (size_t i = 0; i < usage.size(); ++i) {
    const std::string name = usage[i].substr(7, usage[i].find(' ', 7) - 7);
    EXPECT_TRUE(listed[i].starts_with("  " + name + " ")) << listed[i];
    const ToolRun help = RunDbtool(name + " --help");
    EXPECT_EQ(help.exit_code, 0) << help.output;
    EXPECT_EQ(OptionNames(usage[i]), OptionNames(help.output)) << usage[i];
  }
}

// The README's table of commands shows the usage lines (in its own order).
TEST_F(DbtoolTest, TheReadmeTableShowsTheUsageLines) {
  std::ifstream in(std::string(PROJECT_SOURCE_DIR_PATH) + "/README.md");
  ASSERT_TRUE(in.good());
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| `dbtool ")) continue;
    const size_t end = line.find("` |");
    ASSERT_NE(end, std::string::npos) << line;
    rows.push_back(line.substr(3, end - 3));
  }
  std::vector<std::string> usage = UsageLines();
  std::sort(rows.begin(), rows.end());
  std::sort(usage.begin(), usage.end());
  EXPECT_EQ(rows, usage);
}

TEST_F(DbtoolTest, ABadCommandLineIsReportedByTheArgumentAtFault) {
  const std::string file = "'" + dir_ + "/x.abs'";
  struct Case {
    std::string arguments;
    std::string named;  // what the first line of the output must name
  };
  const Case cases[] = {
      {"frobnicate", "frobnicate"},
      {"create " + file + " --page-size 12", "--page-size"},
      {"create " + file + " --page-size 4k", "--page-size"},
      {"create " + file + " --max-connections 0", "--max-connections"},
      {"create " + file + " --extent", "--extent"},
      {"create " + file + " --cipher 2", "--cipher requires --password"},
      {"create " + file + " --password ''", "--password"},
      {"create " + file + " --bogus 1", "--bogus"},
      {"info " + file + " --page-size 1024", "--page-size"},
      {"info", "FILE"},
      {"check", "FILE"},
      {"check " + file + " --page-size 1024", "--page-size"},
      {"eval", "EXPRESSION"},
      {"eval 1 --param X", "--param"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunDbtool(c.arguments);
    EXPECT_EQ(run.exit_code, 2) << c.arguments << "\n" << run.output;
    EXPECT_THAT(FirstLine(run.output), HasSubstr("dbtool: ")) << c.arguments;
    EXPECT_THAT(FirstLine(run.output), HasSubstr(c.named)) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.abs"));
}

}  // namespace

namespace {

TEST_F(DbtoolTest, EvalPrintsTypeAndValueOrTheEngineError) {
  struct Case {
    std::string arguments;
    int exit_code;
    std::string output;  // the whole output (stdout and stderr)
  };
  const Case cases[] = {
      {"eval '1 + 2 * 3'", 0, "INTEGER\t7\n"},
      {"eval '7 / 2.0'", 0, "FLOAT\t3,5\n"},
      {"eval '7 / 2.0' --locale en_US", 0, "FLOAT\t3.5\n"},
      {"eval \"'a' || :X\" --param X=42", 0, "STRING\ta42\n"},
      {"eval ':X * 2' --param X=2.5", 0, "FLOAT\t5\n"},
      {"eval \"UPPER(:X)\" --param 'X=hej med dig'", 0, "STRING\tHEJ MED DIG\n"},
      {"eval 'NULL'", 0, "INTEGER\tNULL\n"},
      {"eval \"''\"", 0, "STRING\tNULL\n"},
      {"eval '1 = 1 AND NOT 2 < 1'", 0, "LOGICAL\tTrue\n"},
      {"eval \"DATE '2024-02-29' + 1\"", 0, "DATE\t01.03.2024\n"},
      {"eval \"MIMETOBIN('aGk=')\"", 0, "BLOB\t6869\n"},
      {"eval 'SQRT(-1)'", 1,
       "dbtool: Invalid floating point operation in function 'SQRT' - Native error: 21314\n"},
      {"eval '1 / 0'", 1, "dbtool: Division error: Division by zero - Native error: 30128\n"},
      {"eval 'A + 1'", 1, "dbtool: Field 'A' not found - Native error: 21304\n"},
      {"eval '1 2'", 1,
       "dbtool: Unexpected token '2' found at line 1, column 3 - Native error: 21318\n"},
      {"eval ':Y'", 1, "dbtool: Value for parameter 'Y' not found - Native error: 30358\n"},
      {"eval '(1'", 1, "dbtool: Missing symbol ')' at line 1, column 1 - Native error: 30059\n"},
      {"eval ' '", 1, "dbtool: Blank SQL command - Native error: 30119\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunDbtool(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << "\n" << run.output;
    EXPECT_EQ(run.output, c.output) << c.arguments;
  }
}

}  // namespace

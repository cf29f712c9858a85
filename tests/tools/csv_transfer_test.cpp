// CSV import and export: through the dbtool program (round trips, bad records, two processes)
// and through the library with a failing file layer.
#include "tools/dbtool/csv_transfer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/fault_injection_env.h"
#include "engine/storage/database_check.h"
#include "engine/storage/database_data.h"
#include "engine/storage/disk_table_data.h"
#include "support/database_check.h"
#include "support/dbtool_run.h"
#include "support/test_files.h"
#include "tools/dbtool/csv_reader.h"

namespace {

using ::testing::HasSubstr;

using engine::testing::DbtoolCommand;
using engine::testing::FinishCommand;
using engine::testing::Quote;
using engine::testing::RunCommand;
using engine::testing::RunDbtool;
using engine::testing::StartCommand;
using engine::testing::ToolRun;

class CsvTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunDbtool("create " + Quote(db_) + " --page-size 1024").exit_code, 0);
  }
  std::string Write(const std::string& name, const std::string& text) {
    return temp_.Write(name, text);
  }
  ToolRun Import(const std::string& table, const std::string& csv, const std::string& options) {
    return RunDbtool("import " + Quote(db_) + " " + table + " " + Quote(csv) + " " + options +
                     " --no-sync");
  }
  std::string Export(const std::string& table) {
    const std::string out = temp_.Path() + "/" + table + ".out.csv";
    const ToolRun run = RunDbtool("export " + Quote(db_) + " " + table + " --output " + Quote(out));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return temp_.Read(table + ".out.csv");
  }
  std::vector<uint8_t> FileBytes() { return engine::testing::ReadAll(db_); }

  engine::testing::TempDir temp_{"csvtransfer"};
  const std::string db_ = temp_.Path() + "/data.abs";
};

// Every kind of column, NULLs, quotes, delimiters and line breaks inside fields, non-ASCII text
// and dates at the edges of their range. The export of the import is the input itself (which is
// written in the export's own form) and an import of the export exports the same bytes again.
TEST_F(CsvTransferTest, RoundTripOfEveryColumnKindIsExact) {
  const std::string columns =
      "ID INTEGER NOT NULL, S VARCHAR(20), W WIDESTRING(10), C CHAR(5), I8 SHORTINT, "
      "I16 SMALLINT, I64 LARGEINT, U8 BYTE, U16 WORD, U32 CARDINAL, F SINGLE, D DOUBLE, "
      "E EXTENDED, M CURRENCY, B BOOLEAN, DT DATE, TM TIME, TS DATETIME, BY BYTES(4), "
      "VB VARBYTES(8), BL BLOB, ME MEMO, WM WIDEMEMO, A AUTOINC, G GUID, TP TIMESTAMP, "
      "FC FIXEDCHAR(3), FM FORMATTEDMEMO, GR GRAPHIC";
  const std::string csv =
      "ID,S,W,C,I8,I16,I64,U8,U16,U32,F,D,E,M,B,DT,TM,TS,BY,VB,BL,ME,WM,A,G,TP,FC,FM,GR\r\n"
      "1,plain,日本語,abc,-128,-32768,-9223372036854775808,0,0,0,1.5,0.1,1.1,12.34,true,"
      "0001-01-01,00:00:00,0001-01-01T00:00:00,AAECAw==,3q2+7w==,AAEC/w==,memo text,"
      "wide memo 😀,1,{00000000-0000-0000-0000-000000000000},2000-01-01T00:00:00,x,fm,AA==\r\n"
      "2,\"with, comma\",\"x\"\"y\",\"a\nb\",127,32767,9223372036854775807,255,65535,4294967295,"
      "-3.4028235e+38,1e+308,-2.5,-0.5,false,9999-12-31,23:59:59.999,9999-12-31T23:59:59.999,"
      "/////w==,AA==,,\"line one\r\nline two\",æøå€,2,{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF},"
      "1999-12-31T23:59:59.999,xyz,\"f\nm\",/w==\r\n"
      "3,,,,,,,,,,,,,,,,,,,,,,,3,,,,,\r\n"
      "4,æøå€ and ÿ,\"\"\"quoted\"\"\",\" sp \",0,0,0,1,2,3,1e-45,5e-324,-0,0,true,2024-02-29,"
      "12:00:00,2024-02-29T12:00:00.500,AA==,,YSxi,\"a,b\",\"\"\"\",4,"
      "{01234567-89AB-CDEF-0123-456789ABCDEF},2024-02-29T12:00:00,ÿ,æ,AAEC\r\n";
  const std::string options = "--columns " + Quote(columns) + " --primary-key ID";
  const ToolRun imported = Import("T1", Write("in.csv", csv), options);
  ASSERT_EQ(imported.exit_code, 0) << imported.output;
  const std::string first = Export("T1");
  const ToolRun again = Import("T2", Write("again.csv", first), options);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(Export("T2"), first);
  EXPECT_EQ(first, csv);
  engine::testing::ExpectDatabaseClean(db_);
}

// A bad record stops the import with its line, column and reason, and the database file stays
// byte for byte as it was (and checks clean).
TEST_F(CsvTransferTest, ABadRecordLeavesTheFileAsItWas) {
  ASSERT_EQ(Import("KEEP", Write("keep.csv", "ID,NAME\n1,one\n2,two\n"),
                   "--columns 'ID INTEGER, NAME VARCHAR(10)' --primary-key ID")
                .exit_code,
            0);
  const std::string columns =
      "--columns 'ID INTEGER, NAME VARCHAR(10) NOT NULL, X DOUBLE' "
      "--primary-key ID";
  struct Case {
    const char* what;
    const char* csv;
    const char* table;
    const char* options;  // null: the new table's columns above
    const char* message;
  };
  const Case cases[] = {
      {"too few fields", "ID,NAME,X\n1,a,1\n2,b\n", "T", nullptr,
       "line 3: 2 fields where the header has 3"},
      {"too many fields", "ID,NAME,X\n1,a,1,9\n", "T", nullptr,
       "line 2: 4 fields where the header has 3"},
      {"not a number", "ID,NAME,X\n1,a,1\n2,b,1;5\n", "T", nullptr, "line 3, column X: "},
      {"too long", "ID,NAME,X\n1,abcdefghijk,1\n", "T", nullptr, "line 2, column NAME: "},
      {"NOT NULL empty", "ID,NAME,X\n1,a,1\n2,,1\n", "T", nullptr,
       "line 3, column NAME: no value (empty) in a NOT NULL column"},
      {"NOT NULL quoted empty", "ID,NAME,X\n1,\"\",1\n", "T", nullptr,
       "line 2, column NAME: no value (empty) in a NOT NULL column"},
      {"key empty", "ID,NAME,X\n,a,1\n", "T", nullptr,
       "line 2, column ID: no value (empty) in a NOT NULL column"},
      {"text after a closing quote", "ID,NAME,X\n1,a,1\n\"multi\nline\"x\n", "T", nullptr,
       "line 3: malformed CSV"},
      {"duplicate key after a quoted line break", "ID,NAME,X\n1,\"a\nb\",1\n2,c,2\n1,d,3\n", "T",
       nullptr, "line 5: duplicate key: the same primary key as line 2"},
      {"unclosed quote", "ID,NAME,X\n1,a,1\n2,\"b,1\n", "T", nullptr,
       "line 3: a quoted field is not closed at the end of the file"},
      {"unknown header column", "ID,NAME,Y\n1,a,1\n", "T", nullptr,
       "line 1: column Y of the header is not a column of the table"},
      {"missing header column", "ID,NAME\n1,a\n", "T", nullptr,
       "line 1: the header has no column X"},
      {"append: key already there", "ID,NAME\n3,three\n2,again\n", "KEEP", "--append",
       "line 3: duplicate key: the table already holds a row with this primary key"},
      {"append: bad value", "NAME,ID\nthree,3\nfour,x\n", "KEEP", "--append",
       "line 3, column ID: "},
      {"table exists", "ID,NAME\n3,three\n", "KEEP", "--columns 'ID INTEGER, NAME VARCHAR(10)'",
       "table KEEP already exists"},
      {"append: no table", "ID,NAME\n3,three\n", "NONE", "--append", "table NONE does not exist"},
  };
  const std::vector<uint8_t> before = FileBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run =
        Import(c.table, Write("bad.csv", c.csv), c.options != nullptr ? c.options : columns);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message));
    EXPECT_TRUE(FileBytes() == before);
    engine::testing::ExpectDatabaseClean(db_);
  }
  EXPECT_EQ(Export("KEEP"), "ID,NAME\r\n1,one\r\n2,two\r\n");
}

// Command lines an import cannot run with: refused with exit code 2 and a message naming the
// option, before the database is opened.
TEST_F(CsvTransferTest, BadImportCommandLinesAreRefused) {
  const std::string csv = Write("ok.csv", "ID\n1\n");
  struct Case {
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"", "--columns is required"},
      {"--columns 'ID INTEGER' --append", "excludes"},
      {"--columns 'ID INTEGER' --delimiter '\"'", "must not be a quote or a line break"},
      {"--columns 'ID INTEGER' --delimiter ';;'", "must be one character"},
      {"--columns 'ID NUMERIC'", "unknown type NUMERIC"},
      {"--columns 'ID INTEGER' --primary-key NAME",
       "--primary-key: NAME is not one of the columns"},
  };
  const std::vector<uint8_t> before = FileBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const ToolRun run = Import("T", csv, c.options);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message));
  }
  EXPECT_TRUE(FileBytes() == before);
}

// Blank lines are skipped, a byte-order mark is not part of the first column's name, a tab may
// separate the fields, and the rows of an append come after the ones there.
TEST_F(CsvTransferTest, ReadsByteOrderMarkBlankLinesOtherDelimitersAndAppends) {
  ASSERT_EQ(Import("T", Write("a.csv", "\xEF\xBB\xBFID\tNAME\r\n\r\n2\tb\r\n\n1\t\"a\tz\"\n"),
                   "--columns 'ID INTEGER, NAME VARCHAR(10)' --primary-key ID --delimiter tab")
                .exit_code,
            0);
  ASSERT_EQ(Import("T", Write("b.csv", "NAME,ID\nc,3\n"), "--append").exit_code, 0);
  EXPECT_EQ(Export("T"), "ID,NAME\r\n1,a\tz\r\n2,b\r\n3,c\r\n");
}

// On a terminal an import and an export show their progress on stderr (rows, rows per second,
// time left) and clear it at the end; without one they print only their one-line summary.
TEST_F(CsvTransferTest, ProgressOnATerminalAndASummaryWithout) {
  std::string csv = "ID,NAME\n";
  for (int i = 0; i < 20000; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  const std::string file = Write("many.csv", csv);
  // `script` gives the program a terminal of its own.
  const std::string run =
      Write("run.sh", DbtoolCommand("import " + Quote(db_) + " T " + Quote(file) +
                                    " --columns 'ID INTEGER, NAME VARCHAR(10)' --primary-key ID "
                                    "--no-sync") +
                          "\n");
  const ToolRun on_terminal = RunCommand("script -qec " + Quote("sh " + run) + " /dev/null");
  ASSERT_EQ(on_terminal.exit_code, 0) << on_terminal.output;
  const std::string& output = on_terminal.output;
  EXPECT_THAT(output, HasSubstr("4096 rows, "));
  EXPECT_THAT(output, HasSubstr(" rows/s, "));
  EXPECT_THAT(output, HasSubstr(" left"));
  EXPECT_THAT(output, HasSubstr("\033[K"));
  EXPECT_THAT(output, HasSubstr("Imported 20000 rows into T in "));

  const ToolRun plain =
      RunDbtool("export " + Quote(db_) + " T --output " + Quote(temp_.Path() + "/out.csv"));
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_THAT(plain.output, ::testing::StartsWith("Exported 20000 rows of T in "));
  EXPECT_THAT(plain.output, ::testing::Not(HasSubstr(" left")));
  EXPECT_EQ(std::count(plain.output.begin(), plain.output.end(), '\n'), 1);
}

// A failure of any write or sync of an import leaves no table (and the file checks clean); the
// import that meets no failure leaves every row.
TEST_F(CsvTransferTest, AFailureAtEachWriteLeavesNoTable) {
  std::string csv = "ID,NAME,DATA\n";
  for (int i = 0; i < 300; ++i) {
    csv += std::to_string(i) + ",name " + std::to_string(i) + "," +
           (i % 7 == 0 ? "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=" : "") + "\n";
  }
  const std::string csv_file = Write("rows.csv", csv);
  auto fresh_database = [&] {
    ASSERT_EQ(RunDbtool("create " + Quote(db_ + ".new") + " --page-size 1024").exit_code, 0);
    std::filesystem::rename(db_ + ".new", db_);
  };
  for (const engine::FaultOp op : {engine::FaultOp::kWrite, engine::FaultOp::kSync}) {
    fresh_database();
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE("fault at call " + std::to_string(skip) + " of " +
                   (op == engine::FaultOp::kWrite ? "write" : "sync"));
      engine::FaultInjectionEnv env(engine::Env::Default());
      engine::Fault fault;
      fault.op = op;
      fault.skip = skip;
      env.AddFault(fault);
      dbtool::ImportOptions options;
      options.database = db_;
      options.table = "T";
      options.csv_file = csv_file;
      options.columns = dbtool::ParseColumnList("ID INTEGER, NAME VARCHAR(20), DATA BLOB");
      options.primary_key = {"ID"};
      options.env = &env;
      bool failed = false;
      std::string error;
      try {
        EXPECT_EQ(dbtool::ImportCsv(options), 300);
      } catch (const std::exception& e) {
        failed = true;
        error = e.what();
      }
      const bool fault_hit = env.CallCount(op) > skip;
      engine::testing::ExpectDatabaseClean(db_);
      engine::DiskDatabase db(db_);
      const int32_t session = db.ConnectSession(false, false);
      if (failed) {
        EXPECT_TRUE(fault_hit) << error;
        EXPECT_FALSE(db.TableExists("T")) << error;
        if (!fault_hit) break;
        db.DisconnectSession(session);
        continue;
      }
      ASSERT_TRUE(db.TableExists("T"));
      auto* table = db.FindOrCreateDiskTableData("T");
      engine::TableCursor cursor(session, "T");
      table->OpenTable(&cursor);
      EXPECT_EQ(table->GetRecordCount(session), 300);
      table->CloseTable(&cursor);
      db.DisconnectSession(session);
      if (!fault_hit) break;
      // The fault hit a call whose failure the import survived: start again from no table.
      fresh_database();
    }
  }
}

// Two processes import into two tables of one database at once; then one appends while another
// exports: every row is there once, and the export shows the table before or after the append.
TEST_F(CsvTransferTest, TwoProcessesImportAndExportTogether) {
  auto rows = [](int from, int count) {
    std::string csv = "ID,NAME\n";
    for (int i = from; i < from + count; ++i) {
      csv += std::to_string(i) + ",row " + std::to_string(i) + "\n";
    }
    return csv;
  };
  // The same rows as export writes them.
  auto exported = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const std::string a = Write("a.csv", rows(0, 3000));
  const std::string b = Write("b.csv", rows(100000, 3000));
  const std::string import = DbtoolCommand("import " + Quote(db_));
  const std::string columns = " --columns 'ID INTEGER, NAME VARCHAR(20)' --primary-key ID";
  FILE* first = StartCommand(import + " A " + Quote(a) + columns);
  FILE* second = StartCommand(import + " B " + Quote(b) + columns);
  const ToolRun first_run = FinishCommand(first);
  const ToolRun second_run = FinishCommand(second);
  EXPECT_EQ(first_run.exit_code, 0) << first_run.output;
  EXPECT_EQ(second_run.exit_code, 0) << second_run.output;
  EXPECT_EQ(Export("A"), exported(rows(0, 3000)));
  EXPECT_EQ(Export("B"), exported(rows(100000, 3000)));

  const std::string more = Write("more.csv", rows(3000, 3000));
  FILE* appender = StartCommand(import + " A " + Quote(more) + " --append");
  const std::string during = Export("A");
  const ToolRun append_run = FinishCommand(appender);
  EXPECT_EQ(append_run.exit_code, 0) << append_run.output;
  const std::string before = exported(rows(0, 3000));
  const std::string after = exported(rows(0, 6000));
  EXPECT_TRUE(during == before || during == after) << during.size();
  EXPECT_EQ(Export("A"), after);
  engine::testing::ExpectDatabaseClean(db_);
}

// The rows `from` .. `from + count - 1` of a two-column file, and as export writes them.
std::string Rows(int from, int count) {
  std::string csv = "ID,NAME\n";
  for (int i = from; i < from + count; ++i) {
    csv += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  }
  return csv;
}
std::string Exported(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The database after a killed writer, once the next writer has connected (here an export, which
// opens the file as a writer: it rolls back a commit the kill interrupted and gives back what the
// dead process had allocated): the read-only check finds nothing, with no repair.
void ExpectCleanAfterTheNextWriter(const std::string& db, const std::string& table) {
  (void)RunDbtool("export " + Quote(db) + " " + Quote(table) + " --output " + Quote(db + ".csv"));
  const ToolRun check = RunDbtool("check " + Quote(db));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  // Nothing the dead process allocated is left for a later writer either.
  EXPECT_EQ(check.output.find("ended without committing"), std::string::npos) << check.output;
}

// Two appends of the same rows started together: the primary index refuses the keys to whichever
// inserts second, even when both checked the table before either wrote, so every key is there
// once; the other import fails with one line naming the first duplicate and changes nothing.
TEST_F(CsvTransferTest, TwoAppendsOfTheSameRowsLeaveEachKeyOnce) {
  ASSERT_EQ(Import("T", Write("first.csv", Rows(0, 10)),
                   "--columns 'ID INTEGER, NAME VARCHAR(20)' --primary-key ID")
                .exit_code,
            0);
  const std::string import = DbtoolCommand("import " + Quote(db_) + " T ");
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int from = 10 + round * 2000;
    const std::string csv = Write("same.csv", Rows(from, 2000));
    FILE* a = StartCommand(import + Quote(csv) + " --append --no-sync");
    FILE* b = StartCommand(import + Quote(csv) + " --append --no-sync");
    const ToolRun ra = FinishCommand(a);
    const ToolRun rb = FinishCommand(b);
    ASSERT_EQ((ra.exit_code == 0) + (rb.exit_code == 0), 1) << ra.output << rb.output;
    const ToolRun& failed = ra.exit_code == 0 ? rb : ra;
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_THAT(failed.output, HasSubstr(csv + ", line 2: duplicate key: "));
    EXPECT_EQ(std::count(failed.output.begin(), failed.output.end(), '\n'), 1) << failed.output;
  }
  EXPECT_EQ(Export("T"), Exported(Rows(0, 10 + kRounds * 2000)));
  engine::testing::ExpectDatabaseClean(db_);
}

// A duplicate key that pass 1 cannot see (it comes after the rows pass 1 keeps, out of order, past
// the key set) is refused by the primary index in pass 2: the import fails naming its line and
// leaves no table.
TEST_F(CsvTransferTest, ADuplicatePass1MissesFailsTheImportInPass2) {
  // Rows large enough that pass 1 keeps only the first ones, then one key out of order (so the
  // set starts without the earlier rows' keys), then a copy of an early key.
  std::string csv = "ID,TEXT\n";
  const std::string text(200, 'x');
  const int rows = static_cast<int>(dbtool::kKeptRowBytes / 200) + 1000;
  for (int i = 1; i <= rows; ++i) csv += std::to_string(i * 2) + "," + text + "\n";
  csv += "1," + text + "\n";
  csv += "20," + text + "\n";
  const std::string file = Write("late.csv", csv);
  const ToolRun run =
      Import("T", file, "--columns 'ID INTEGER, TEXT VARCHAR(200)' --primary-key ID");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr(file + ", line " + std::to_string(rows + 3) +
                                    ": duplicate key: an earlier line has the same primary key\n"));
  EXPECT_EQ(RunDbtool("tables " + Quote(db_)).output.find("\nT\t"), std::string::npos);
  engine::testing::ExpectDatabaseClean(db_);
}

// A file whose converted rows do not all fit what pass 1 keeps: pass 2 reads the rest from where
// the kept ones end (after a byte-order mark, CR LF line ends and quoted line breaks), and the
// table is the file exactly.
TEST_F(CsvTransferTest, RowsPastTheKeptOnesAreReadAgainFromTheFile) {
  std::string csv = "\xEF\xBB\xBFID,TEXT\r\n";
  const int rows = static_cast<int>(dbtool::kKeptRowBytes / 200) + 3000;
  for (int i = 0; i < rows; ++i) {
    std::string text = "row " + std::to_string(i) + std::string(150, 'x');
    if (i % 1000 == 7) text = "\"two\r\nlines " + std::to_string(i) + "\"";
    csv += std::to_string(i) + "," + text + "\r\n";
  }
  ASSERT_EQ(Import("T", Write("big.csv", csv),
                   "--columns 'ID INTEGER, TEXT VARCHAR(200)' --primary-key ID")
                .exit_code,
            0);
  EXPECT_TRUE(Export("T") == csv.substr(3));
  // A bad record at the end is named by its own line.
  csv += "x,bad\r\n";
  const ToolRun bad = Import("U", Write("bad.csv", csv),
                             "--columns 'ID INTEGER, TEXT VARCHAR(200)' --primary-key ID");
  EXPECT_EQ(bad.exit_code, 1);
  const int two_line_rows = (rows - 8) / 1000 + 1;
  EXPECT_THAT(bad.output, HasSubstr(", line " + std::to_string(1 + rows + two_line_rows + 1) +
                                    ", column ID: "));
  engine::testing::ExpectDatabaseClean(db_);
}

// An output that exists and is no regular file is written as it is, not replaced by a file
// renamed over it (run as root, an export to /dev/null once turned the device into a file): a
// named pipe stays a pipe and its reader gets the whole CSV.
TEST_F(CsvTransferTest, ExportToANamedPipeWritesThroughIt) {
  ASSERT_EQ(Import("T", Write("rows.csv", "ID,NAME\r\n1,one\r\n2,two\r\n"),
                   "--columns 'ID INTEGER, NAME VARCHAR(20)' --primary-key ID")
                .exit_code,
            0);
  const std::string pipe_path = temp_.Path() + "/out.pipe";
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
  // The reader: a shell copying the pipe into a file until the writer closes it (given up after
  // 20 s, should no writer ever open the pipe).
  const std::string copy = temp_.Path() + "/copy.csv";
  FILE* reader = StartCommand("timeout 20 cat " + Quote(pipe_path) + " > " + Quote(copy));
  const ToolRun run = RunDbtool("export " + Quote(db_) + " T --output " + Quote(pipe_path));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  FinishCommand(reader);
  struct stat after {};
  ASSERT_EQ(::stat(pipe_path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(temp_.Read("copy.csv"), "ID,NAME\r\n1,one\r\n2,two\r\n");
}

// A real dbtool process killed at random moments of an import: a new table is there whole or not
// at all (and the same import then runs to its end), an appended table has all its old rows and
// either none or all of the new ones; the check finds nothing but the killed process's pages.
TEST_F(CsvTransferTest, AKilledImportLeavesTheTableBeforeOrAfter) {
  const std::string rows_file = Write("rows.csv", Rows(0, 10000));
  const std::string more_file = Write("more.csv", Rows(10000, 10000));
  const std::string columns = "ID INTEGER, NAME VARCHAR(20)";
  std::mt19937 random(20261213);
  auto run_killed = [&](std::vector<std::string> args, int delay_us) {
    std::vector<char*> argv;
    const std::string path = engine::testing::DbtoolPath();
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto table_rows = [&](const std::string& table) -> std::string {
    const ToolRun tables = RunDbtool("tables " + Quote(db_));
    EXPECT_EQ(tables.exit_code, 0) << tables.output;
    const size_t at = tables.output.find("\n" + table + "\t");
    if (at == std::string::npos) return "";
    const size_t from = at + table.size() + 2;
    return tables.output.substr(from, tables.output.find('\t', from) - from);
  };
  constexpr int kRounds = 30;
  int absent = 0, whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new table, in a database of its own (so that every round's checks stay short).
    std::filesystem::remove(db_);
    ASSERT_EQ(RunDbtool("create " + Quote(db_) + " --page-size 1024").exit_code, 0);
    const std::string table = "N" + std::to_string(round);
    const int exit_code = run_killed(
        {"import", db_, table, rows_file, "--columns", columns, "--primary-key", "ID"},
        static_cast<int>(random() % 150000));
    ExpectCleanAfterTheNextWriter(db_, table);
    const std::string count = table_rows(table);
    if (count.empty()) {
      ++absent;
      EXPECT_NE(exit_code, 0);
      const ToolRun again = Import(table, rows_file, "--columns '" + columns + "' --primary-key ID");
      ASSERT_EQ(again.exit_code, 0) << again.output;
    } else {
      ++whole;
      EXPECT_EQ(count, "10000");
    }
    EXPECT_EQ(table_rows(table), "10000");
    // An append to it.
    run_killed({"import", db_, table, more_file, "--append"}, static_cast<int>(random() % 150000));
    ExpectCleanAfterTheNextWriter(db_, table);
    const std::string after = table_rows(table);
    EXPECT_TRUE(after == "10000" || after == "20000") << after;
  }
  EXPECT_GT(absent, 0) << "some kill came before the commit";
  RecordProperty("kills_before_the_commit", absent);
  RecordProperty("kills_after_the_commit", whole);
}

}  // namespace

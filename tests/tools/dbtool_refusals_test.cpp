// What dbtool refuses, and how it says so: an existing file under create, a file it cannot
// write, a path that is no regular file, a format version it does not read, a file whose
// interrupted commit only a writer can roll back. Each refusal is one clear message, exit code 1,
// and the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/database_data.h"
#include "engine/storage/disk_table_data.h"
#include "support/dbtool_run.h"
#include "support/test_files.h"
#include "tools/dbtool/csv_transfer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using engine::testing::DbtoolPath;
using engine::testing::Quote;
using engine::testing::ReadAll;
using engine::testing::RunCommand;
using engine::testing::RunDbtool;
using engine::testing::ToolRun;

// A hang of the tool fails the test instead of stopping the run.
ToolRun RunDbtoolBounded(const std::string& arguments) {
  return RunCommand("timeout 60 " + Quote(DbtoolPath()) + " " + arguments);
}

int LineCount(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class DbtoolRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(DbtoolPath())) << DbtoolPath();
    file_ = dir_ + "/data.abs";
    csv_ = temp_.Write("rows.csv", "id,name\n1,en\n2,to\n");
    more_ = temp_.Write("more.csv", "id,name\n3,tre\n");
    ASSERT_EQ(RunDbtool("create " + Quote(file_)).exit_code, 0);
    const ToolRun imported =
        RunDbtool("import " + Quote(file_) + " T " + Quote(csv_) +
                  " --columns \"id INTEGER, name VARCHAR(10)\" --primary-key id");
    ASSERT_EQ(imported.exit_code, 0) << imported.output;
  }

  engine::testing::TempDir temp_{"dbtoolrefusal"};
  const std::string dir_ = temp_.Path();
  std::string file_;
  std::string csv_;
  std::string more_;
};

TEST_F(DbtoolRefusalTest, CreateRefusesAnExistingFileUnlessForced) {
  const std::vector<uint8_t> before = ReadAll(file_);
  const ToolRun refused = RunDbtool("create " + Quote(file_));
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("already exists"));
  EXPECT_THAT(refused.output, HasSubstr("--force"));
  EXPECT_EQ(ReadAll(file_), before) << "a refused create changed the file";
  EXPECT_THAT(RunDbtool("tables " + Quote(file_)).output, HasSubstr("T\t2\t"));

  // A folder in the way is refused the same way, and stays.
  const std::string folder = temp_.MakeDir("folder.abs");
  EXPECT_EQ(RunDbtool("create " + Quote(folder)).exit_code, 1);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  const ToolRun forced = RunDbtool("create " + Quote(file_) + " --force");
  EXPECT_EQ(forced.exit_code, 0) << forced.output;
  EXPECT_EQ(RunDbtool("tables " + Quote(file_)).output, "Name\tRows\tFields\tIndexes\tPages\n");
  EXPECT_THAT(RunDbtool("create --help").output, HasSubstr("--force"));
}

// A file the process may not write: every writing command fails at once with one line that
// says why, and leaves the file (and no journal) behind as it was. The immutable attribute binds
// root too; where the file system or the process cannot set it, that case says so and the
// permission case still runs.
TEST_F(DbtoolRefusalTest, AFileThatCannotBeWrittenIsRefusedAtOnceNamingWhy) {
  struct Case {
    const char* name;
    const char* protect;    // shell command, %s the file
    const char* unprotect;  // shell command, %s the file
    const char* reason;
  };
  const Case cases[] = {
      {"no write permission bits", "chmod a-w %s", "chmod u+w %s", "the file is read-only"},
      {"immutable", "chattr +i %s", "chattr -i %s", "the system does not permit writing it"},
  };
  auto command = [](const char* form, const std::string& file) {
    std::string out = form;
    out.replace(out.find("%s"), 2, Quote(file));
    return out;
  };
  const std::vector<uint8_t> before = ReadAll(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun protect = RunCommand(command(c.protect, file_));
    if (protect.exit_code != 0) {
      // Said aloud, not skipped in silence: the permission case above still ran.
      std::fprintf(stderr, "NOTE: cannot make the file %s here (%s): that case did not run\n",
                   c.name, protect.output.c_str());
      ::testing::Test::RecordProperty(std::string("not run: ") + c.name, protect.output);
      continue;
    }
    struct Undo {
      std::string command;
      ~Undo() { RunCommand(command); }
    } undo{command(c.unprotect, file_)};

    const std::string writes[] = {
        "import " + Quote(file_) + " T " + Quote(more_) + " --append",
        "import " + Quote(file_) + " U " + Quote(more_) +
            " --columns \"id INTEGER, name VARCHAR(10)\"",
        "check " + Quote(file_) + " --repair",
    };
    for (const std::string& arguments : writes) {
      SCOPED_TRACE(arguments);
      const ToolRun run = RunDbtoolBounded(arguments);
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_EQ(LineCount(run.output), 1) << run.output;
      EXPECT_THAT(run.output, HasSubstr("Cannot write to file"));
      EXPECT_THAT(run.output, HasSubstr(c.reason));
      EXPECT_THAT(run.output, Not(HasSubstr("is in use")));
      EXPECT_THAT(run.output, Not(HasSubstr("Bad file descriptor")));
      EXPECT_EQ(ReadAll(file_), before);
      // Nothing was started that a reader would have to wait for or refuse over.
      const ToolRun tables = RunDbtoolBounded("tables " + Quote(file_));
      EXPECT_EQ(tables.exit_code, 0) << tables.output;
      EXPECT_THAT(tables.output, HasSubstr("T\t2\t"));
    }
  }
  const ToolRun check = RunDbtool("check " + Quote(file_));
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

// A new-table import under a name no table may have changes nothing in the file, and a name too
// long for the table list is refused, not cut to fit.
TEST_F(DbtoolRefusalTest, ImportUnderAnImpossibleTableNameChangesNothing) {
  const std::vector<uint8_t> before = ReadAll(file_);
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(300, 'N'), "' is too long"},
      {"", "Invalid table name '': a table name must not be empty"},
      {" ", "Invalid table name ' ': a table name must not be blank"},
      {"a\tb", "Invalid table name 'a\\tb': a table name must not hold control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const ToolRun run = RunDbtool("import " + Quote(file_) + " " + Quote(c.name) + " " +
                                  Quote(more_) + " --columns \"id INTEGER, name VARCHAR(10)\"");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.expected));
    EXPECT_EQ(ReadAll(file_), before);
  }
  EXPECT_EQ(RunDbtool("tables " + Quote(file_)).output,
            "Name\tRows\tFields\tIndexes\tPages\nT\t2\t2\t1\t1\n");
}

TEST_F(DbtoolRefusalTest, APathThatIsNoRegularFileIsNamedSo) {
  const std::string folder = temp_.MakeDir("folder");
  const std::string pipe = dir_ + "/pipe";
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {folder, "Error code: 21. ErrorMessage: not a regular file (a folder)"},
      {pipe, "Error code: 29. ErrorMessage: not a regular file (a named pipe, socket or device)"},
      {"/dev/null",
       "Error code: 29. ErrorMessage: not a regular file (a named pipe, socket or device)"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"info", "check"}) {
      SCOPED_TRACE(c.path + " " + command);
      const ToolRun run = RunDbtoolBounded(std::string(command) + " " + Quote(c.path));
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_THAT(run.output, HasSubstr("Cannot open file:'" + c.path + "' " + c.expected));
    }
  }
}

// The format version in the header (a double at offset 18): what this engine wrote or can
// convert opens, anything else is refused by every command, naming the version found and the
// ones read, and the file stays as it was.
TEST_F(DbtoolRefusalTest, AnUnknownFormatVersionIsRefusedByEveryCommand) {
  const std::vector<uint8_t> original = ReadAll(file_);
  auto with_version = [&](double version) {
    std::vector<uint8_t> bytes = original;
    engine::StoreLE<double>(bytes.data() + 18, version);
    engine::testing::WriteAll(file_, bytes);
    return bytes;
  };
  struct Case {
    double version;
    const char* shown;  // empty: the version is read
  };
  const Case cases[] = {
      {100.0, "100.00"},
      {7.93, "7.93"},
      {0.0, "0.00"},
      {-7.92, "-7.92"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {1e300, "1e+300"},
      {7.92, ""},
      {2.5, ""},  // old format: opens, needing repair (conversion)
  };
  const std::string out_csv = dir_ + "/out.csv";
  const std::string commands[] = {
      "info " + Quote(file_),
      "tables " + Quote(file_),
      "dump " + Quote(file_) + " T",
      "check " + Quote(file_),
      "export " + Quote(file_) + " T --output " + Quote(out_csv),
      "import " + Quote(file_) + " T " + Quote(more_) + " --append",
  };
  for (const Case& c : cases) {
    for (const std::string& arguments : commands) {
      SCOPED_TRACE(std::to_string(c.version) + ": " + arguments);
      const std::vector<uint8_t> bytes = with_version(c.version);
      const ToolRun run = RunDbtoolBounded(arguments);
      if (std::string(c.shown).empty()) {
        EXPECT_THAT(run.output, Not(HasSubstr("Unknown database format version")));
        continue;
      }
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_THAT(run.output, HasSubstr(std::string("Unknown database format version ") +
                                        c.shown +
                                        ": this engine reads format versions up to 7.92 (files "
                                        "below 2.99 only to convert them) - Native error: 20636"));
      EXPECT_EQ(ReadAll(file_), bytes) << "a refused file was changed";
    }
  }
  with_version(2.5);
  EXPECT_THAT(RunDbtool("info " + Quote(file_)).output, HasSubstr("RepairNeeded: yes\n"));
}

// A commit a crash cut off leaves its journal; the commands that only read cannot roll it back
// and say which command can; that command does, and the file checks clean.
TEST_F(DbtoolRefusalTest, AReaderRefusingAnInterruptedCommitNamesTheRepair) {
  // An append whose process "dies" after its n-th write, for growing n, until one leaves a
  // valid journal behind (the database is then torn half-way through the commit).
  std::string refusal;
  for (int writes = 1; writes < 400 && refusal.empty(); ++writes) {
    engine::FaultInjectionEnv faults(engine::Env::Default());
    faults.CrashAfterWrites(writes);
    dbtool::ImportOptions options;
    options.database = file_;
    options.table = "T";
    options.csv_file = more_;
    options.append = true;
    options.env = &faults;
    try {
      dbtool::ImportCsv(options);
    } catch (const engine::EngineException&) {
      // The simulated death; what it left is what is tested.
    }
    faults.Restart();
    if (!std::filesystem::exists(file_ + "-journal")) continue;
    const ToolRun info = RunDbtool("info " + Quote(file_));
    if (info.output.find("an interrupted commit left the journal") != std::string::npos) {
      refusal = info.output;
    }
  }
  ASSERT_FALSE(refusal.empty()) << "no crash left a journal to roll back";
  const std::string readers[] = {"info " + Quote(file_), "tables " + Quote(file_),
                                 "dump " + Quote(file_) + " T", "check " + Quote(file_)};
  const std::vector<uint8_t> torn = ReadAll(file_);
  for (const std::string& arguments : readers) {
    SCOPED_TRACE(arguments);
    const ToolRun run = RunDbtool(arguments);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("an interrupted commit left the journal"));
    EXPECT_THAT(run.output, HasSubstr("'dbtool check --repair " + file_ +
                                      "' rolls the interrupted commit back"));
    EXPECT_EQ(ReadAll(file_), torn);
  }
  const ToolRun repaired = RunDbtool("check " + Quote(file_) + " --repair");
  EXPECT_EQ(repaired.exit_code, 0) << repaired.output;
  const ToolRun tables = RunDbtool("tables " + Quote(file_));
  EXPECT_EQ(tables.exit_code, 0) << tables.output;
  EXPECT_THAT(tables.output, HasSubstr("T\t2\t")) << "the commit is rolled back, not half-kept";
  EXPECT_EQ(RunDbtool("check " + Quote(file_)).exit_code, 0);

  // The export writes nothing, yet opens the file as a writer would: its help says so.
  EXPECT_THAT(RunDbtool("export --help").output, HasSubstr("rolls back a commit"));
}

// An append beside a reader of another process that keeps its shared lock waits for the commit
// as long as its wait policy says, not longer (the tool documented 30 s and waited 68 s), then
// fails with the engine's message and leaves the file as it was. The test shortens the policy.
TEST_F(DbtoolRefusalTest, AnAppendBesideAReaderWaitsAsLongAsItsPolicySays) {
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(ready[0]);
    try {
      engine::DiskDatabase db(file_);
      db.File().SetMultiUser(true);
      const int32_t session = db.ConnectSession(true, false);
      auto* table = db.FindOrCreateDiskTableData("T");
      engine::TableCursor cursor(session, "T");
      table->OpenTable(&cursor);
      if (table->LockTable(session, engine::ltS, true, 50, 20)) {
        if (::write(ready[1], "s", 1) == 1) ::pause();  // until killed
      }
    } catch (const engine::EngineException&) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{reader};
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the reader did not get its lock";
  ::close(ready[0]);

  const std::vector<uint8_t> before = ReadAll(file_);
  dbtool::ImportOptions options;
  options.database = file_;
  options.table = "T";
  options.csv_file = more_;
  options.append = true;
  options.lock_wait = {1000, 50, /*randomized=*/true, /*budget_ms=*/1500};
  ASSERT_LT(options.lock_wait.MaxWaitMs(), 1600u);
  const auto started = std::chrono::steady_clock::now();
  std::string message;
  try {
    dbtool::ImportCsv(options);
  } catch (const engine::EngineException& e) {
    message = e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_THAT(message, HasSubstr("Cannot commit changes. Locks of modified tables failed"));
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 10.0) << "the wait outlasted its policy";
  EXPECT_EQ(ReadAll(file_), before);

  // The default wait is the one the help states.
  EXPECT_EQ(dbtool::kTableLockWait.budget_ms, 30000u);
  EXPECT_LE(dbtool::kTableLockWait.MaxWaitMs(), 30050u);
  EXPECT_THAT(RunDbtool("import --help").output, HasSubstr("up to 30 s"));
  EXPECT_THAT(RunDbtool("export --help").output, HasSubstr("up to 30 s"));
}

}  // namespace

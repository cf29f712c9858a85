// The Database component and its handle: opening, sharing, passwords, transactions, the
// registry of database-data objects and repair.
#include "engine/front/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/front/front_dialogs.h"
#include "engine/front/repair_database.h"
#include "engine/front/session.h"
#include "engine/pager/db_header.h"
#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/storage.h"
#include "support/database_check.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectDatabaseClean;
using testing::ExpectEngineException;
using ::testing::HasSubstr;
using testing::MessageOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Each test gets its own temporary directory, and SetUp starts the local databases before every
// test. Components are held by unique_ptr so a test can destroy one partway through, as the
// shared-handle test does.
class DatabaseTest : public ::testing::Test {
 protected:
  // A new database file of `max_connections` slots, optionally encrypted with `password`.
  std::string Create(const std::string& name, int32_t max_connections = 20,
                     const std::string& password = {}) {
    // The file sits in the test's directory under `name`. For example, Create("max.abs", 37) makes
    // <dir>/max.abs with 37 connection slots, and an empty password leaves the file unencrypted.
    const std::string path = dir_.Path() + "/" + name;
    Database maker;
    maker.SetDatabaseFileName(path);
    maker.SetMaxConnections(max_connections);
    maker.SetPassword(password);
    maker.SetSynchronousWrites(false);
    maker.CreateDatabase();
    return path;
  }
  // Returns a component that is set up but not opened. Silent mode is on, so a failing Open raises
  // its error instead of asking a dialog; ThePasswordDialogIsAskedUnlessSilent depends on this.
  std::unique_ptr<Database> Component(const std::string& alias, const std::string& path,
                                      bool multi_user = false) {
    auto db = std::make_unique<Database>();
    db->SetDatabaseName(alias);
    db->SetDatabaseFileName(path);
    db->SetMultiUser(multi_user);
    db->SetSynchronousWrites(false);
    db->SetSilentMode(true);
    return db;
  }
  // The registry is shared by the whole process, so tests compare a count taken before with one
  // taken after instead of expecting an absolute number.
  static size_t Listed() { return DatabaseDataList::Instance().Count(); }
  // Marks the file's header "repair needed" (write-changes state 1), as a crash leaves it.
  static void MarkRepairNeeded(const std::string& path) {
    // Reads the whole file, changes the single write-changes byte in the header and writes the
    // file back. The file must not be held open by a component while this runs.
    std::vector<uint8_t> bytes = ReadAll(path);
    bytes[DBHeader::kOffsetWriteChangesState] = kWriteChangesInProgress;
    WriteAll(path, bytes);
  }

  void SetUp() override { StartLocalDatabases(); }

  TempDir dir_{"velkor-front-"};
};

// These defaults belong to the component before any file is opened. Create's default of 20 slots
// differs from the 500 here, and MaxConnectionsAndPageSettingsAreTakenFromTheFile shows the file's
// value replacing the component's once connected.
TEST_F(DatabaseTest, ANewComponentHasThePublishedDefaults) {
  Database db;
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.CurrentVersion(), "7.92 ");
  EXPECT_EQ(db.DatabaseFileName(), "");
  EXPECT_EQ(db.DatabaseName(), "");
  EXPECT_FALSE(db.Exclusive());
  EXPECT_EQ(db.GetPassword(), "");
  EXPECT_FALSE(db.ReadOnly());
  EXPECT_FALSE(db.HandleShared());
  EXPECT_TRUE(db.KeepConnection());
  EXPECT_EQ(db.MaxConnections(), 500);
  EXPECT_FALSE(db.MultiUser());
  EXPECT_EQ(db.SessionName(), "Default");
  EXPECT_FALSE(db.SilentMode());
  EXPECT_FALSE(db.DisableTempFiles());
  EXPECT_EQ(db.PageSize(), 4096);
  EXPECT_EQ(db.PageCountInExtent(), 8);
  EXPECT_EQ(db.GetCryptoAlgorithm(), craRijndael_128);
  EXPECT_FALSE(db.Temporary());
}

TEST_F(DatabaseTest, OpenRefusesAMissingAliasAndAMissingFileNamingItsFullPath) {
  Database db;
  // With no alias set, Open fails before the file name is looked at.
  ExpectEngineException([&] { db.Open(); }, front_error::kDatabaseNameMissing,
                        "Database name missing");
  const std::string path = Create("gone.abs");
  // The file is created and then removed, so the path names a file that is certain to be missing.
  ASSERT_EQ(unlink(path.c_str()), 0);
  db.SetDatabaseName("GONE");
  // A relative name is reported as the full path it stands for.
  const std::string cwd = std::filesystem::current_path().string();
  // The working directory is changed so that "gone.abs" resolves into the test's directory. The
  // message is captured first and the directory is restored before any expectation, so the rest of
  // the test runs in the original directory.
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  db.SetDatabaseFileName("gone.abs");
  const std::string message = MessageOf([&] { db.Open(); });
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // canonical resolves any links in the temporary directory's path. The error must name that
  // resolved full path, not the relative name that was set.
  EXPECT_EQ(message, "Database file '" + std::filesystem::canonical(dir_.Path()).string() +
                         "/gone.abs' does not exist");
  EXPECT_FALSE(db.Connected());
  // The alias "X" is set but no file name is, and the error is still the session name. The session
  // is therefore checked before the file.
  EXPECT_EQ(CodeOf([&] {
              Database other;
              other.SetDatabaseName("X");
              other.SetSessionName("none");
              other.Open();
            }),
            front_error::kInvalidSessionName);
}

TEST_F(DatabaseTest, MaxConnectionsAndPageSettingsAreTakenFromTheFile) {
  const std::string path = Create("max.abs", 37);
  auto db = Component("MAX", path);
  // Both settings are requested above the file's values. After Open the file's 37 slots and its
  // 4096-byte pages win.
  db->SetMaxConnections(100);
  db->SetPageSize(1024);
  db->Open();
  EXPECT_EQ(db->MaxConnections(), 37);
  EXPECT_EQ(db->PageSize(), 4096);
  EXPECT_FALSE(db->ReadOnly());
}

TEST_F(DatabaseTest, TwoComponentsOnOneFileShareOneObjectAndClosingOneLeavesTheOther) {
  const std::string path = Create("shared.abs");
  const size_t before = Listed();
  auto a = Component("A", path);
  auto b = Component("B", path);
  a->Open();
  b->Open();
  // Two components on one file add a single registry entry. The entry leaves only when the last of
  // them closes.
  EXPECT_EQ(Listed(), before + 1);
  EXPECT_EQ(a->LocalHandle()->Data(), b->LocalHandle()->Data());
  // The two components share one data object but each has its own session.
  EXPECT_NE(a->Handle()->SessionID(), b->Handle()->SessionID());
  a->Close();
  EXPECT_FALSE(a->Connected());
  EXPECT_TRUE(b->TableExists("nothing") == false);
  EXPECT_TRUE(b->GetTablesList().empty());
  EXPECT_EQ(Listed(), before + 1);
  b->Close();
  EXPECT_EQ(Listed(), before);
}

TEST_F(DatabaseTest, ChangingTheFileNameDisconnectsOnlyForAnotherName) {
  const std::string path = Create("name.abs");
  auto db = Component("NAME", path);
  db->Open();
  // Setting the same name again while connected changes nothing. Only a different name
  // disconnects, and Open then fails on the new, missing file.
  db->SetDatabaseFileName(path);
  EXPECT_TRUE(db->Connected());
  db->SetDatabaseFileName(path + ".other");
  EXPECT_FALSE(db->Connected());
  ExpectEngineException([&] { db->Open(); }, front_error::kDatabaseFileMissing,
                        "Database file '" + path + ".other' does not exist");
}

TEST_F(DatabaseTest, FileNamesAreComparedAsCanonicalPathsWithTheirCase) {
  const std::string lower = Create("case.abs");
  const std::string upper = Create("CASE.abs");
  const std::string link = dir_.Path() + "/link.abs";
  ASSERT_EQ(symlink(lower.c_str(), link.c_str()), 0);
  auto a = Component("A", lower);
  auto b = Component("B", upper);
  auto c = Component("C", link);
  auto d = Component("D", dir_.Path() + "/./sub/../case.abs");
  // The sub directory is created after d is configured but before the Opens. The roundabout path
  // resolves only if sub exists when Open runs.
  std::filesystem::create_directory(dir_.Path() + "/sub");
  a->Open();
  b->Open();
  c->Open();
  d->Open();
  // Names differing in case are two files, each with its own object; a link and a roundabout
  // path reach the file's object.
  EXPECT_NE(a->LocalHandle()->Data(), b->LocalHandle()->Data());
  EXPECT_EQ(a->LocalHandle()->Data(), c->LocalHandle()->Data());
  EXPECT_EQ(a->LocalHandle()->Data(), d->LocalHandle()->Data());
}

TEST_F(DatabaseTest, GetTablesListOfAnUnopenableFileReturnsWithoutRaising) {
  // 5000 bytes of 'x' are not a database. GetTablesList returns an empty list instead of raising
  // and leaves the component disconnected.
  const std::string path = dir_.Write("junk.abs", std::string(5000, 'x'));
  auto db = Component("JUNK", path);
  EXPECT_TRUE(db->GetTablesList().empty());
  EXPECT_FALSE(db->Connected());
  auto missing = Component("MISSING", dir_.Path() + "/none.abs");
  EXPECT_TRUE(missing->GetTablesList().empty());
  // A good file: connected for the call only.
  auto good = Component("GOOD", Create("good.abs"));
  EXPECT_TRUE(good->GetTablesList().empty());
  EXPECT_FALSE(good->Connected());
}

// ---- passwords ----

TEST_F(DatabaseTest, AWrongPasswordThenTheRightOneOpensAndTheFileIsUnchanged) {
  const std::string path = Create("secret.abs", 20, "right");
  // The bytes and the registry count are taken first, to show that a refused open changes neither
  // of them.
  const std::vector<uint8_t> before = ReadAll(path);
  const size_t listed = Listed();
  auto db = Component("SECRET", path);
  db->SetPassword("wrong");
  ExpectEngineException([&] { db->Open(); }, db_error::kIncorrectPassword,
                        "Cannot open database - incorrect password");
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(Listed(), listed);  // nothing left registered with the wrong password
  EXPECT_EQ(ReadAll(path), before);
  db->SetPassword("right");
  db->Open();
  EXPECT_TRUE(db->Connected());
  db->Close();
  // A connection that did no work leaves the file byte for byte as it was.
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(DatabaseTest, ThePasswordHandlerIsAskedAgainUntilItGivesUp) {
  const std::string path = Create("asked.abs", 20, "right");
  auto db = Component("ASKED", path);
  db->SetPassword("wrong");
  std::vector<std::string> answers = {"still wrong", "right"};
  int asked = 0;
  // The handler runs after each failed attempt. "wrong" fails, so the first answer "still wrong"
  // is set. That fails too, so the second answer "right" is set and Open succeeds, which leaves
  // asked at 2.
  db->on_password = [&](Database* d, bool* retry) {
    d->SetPassword(answers[static_cast<size_t>(asked++)]);
    *retry = true;
  };
  db->Open();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(db->Connected());
  db->Close();
  // A handler that gives up: the error is raised.
  db->SetPassword("wrong");
  db->on_password = [&](Database*, bool* retry) { *retry = false; };
  EXPECT_EQ(CodeOf([&] { db->Open(); }), db_error::kIncorrectPassword);
}

// Answers every dialog as told and records what was asked.
class ScriptedDialogs : public FrontDialogs {
 public:
  // Each call records "password" and takes the next scripted answer. Once the list is empty it
  // returns false, which gives up.
  bool AskPassword(const std::string&, std::string* password) override {
    asked.push_back("password");
    if (passwords.empty()) return false;
    *password = passwords.front();
    passwords.erase(passwords.begin());
    return true;
  }
  // Records the question text as it was asked and answers with the `yes` flag.
  bool AskYesNo(const std::string& question) override {
    asked.push_back(question);
    return yes;
  }
  void ShowInformation(const std::string& text) override { asked.push_back("info: " + text); }
  void ShowWarning(const std::string& text) override { asked.push_back("warning: " + text); }
  void BeginWait(const std::string& text) override { asked.push_back("wait: " + text); }
  void EndWait() override { asked.push_back("end wait"); }

  // Consumed from the front, one answer per AskPassword call.
  std::vector<std::string> passwords;
  bool yes = false;
  std::vector<std::string> asked;
};

struct InstalledDialogs {
  // SetFrontDialogs returns the dialogs it replaces. The destructor puts those back, so the
  // scripted object is not left installed after the test's local copy is gone.
  explicit InstalledDialogs(FrontDialogs* d) : before(SetFrontDialogs(d)) {}
  ~InstalledDialogs() { SetFrontDialogs(before); }
  FrontDialogs* before;
};

TEST_F(DatabaseTest, ThePasswordDialogIsAskedUnlessSilent) {
  const std::string path = Create("dialog.abs", 20, "right");
  ScriptedDialogs dialogs;
  InstalledDialogs installed(&dialogs);
  auto db = Component("DIALOG", path);
  db->SetPassword("wrong");
  // One answer is scripted. The silent Open must not consume it, and the non-silent Open must
  // consume exactly that one.
  dialogs.passwords = {"right"};
  EXPECT_EQ(CodeOf([&] { db->Open(); }), db_error::kIncorrectPassword);  // silent: not asked
  EXPECT_TRUE(dialogs.asked.empty());
  db->SetSilentMode(false);
  db->Open();
  EXPECT_EQ(dialogs.asked, std::vector<std::string>{"password"});
  // The answer given through the dialog becomes the component's password.
  EXPECT_EQ(db->GetPassword(), "right");
  EXPECT_TRUE(db->Connected());
}

TEST_F(DatabaseTest, ASecondComponentWithAnotherPasswordIsRefused) {
  const std::string path = Create("pair.abs", 20, "right");
  auto a = Component("A", path);
  a->SetPassword("right");
  a->Open();
  auto b = Component("B", path);
  b->SetPassword("other");
  // The first component keeps working after the second is refused.
  ExpectEngineException([&] { b->Open(); }, front_error::kPasswordInvalid,
                        "Database password is invalid.");
  EXPECT_FALSE(b->Connected());
  EXPECT_TRUE(a->TableExists("x") == false);
}

// ---- shared handles ----

TEST_F(DatabaseTest, ASharedHandleOutlivesTheComponentThatMadeIt) {
  const std::string path = Create("handle.abs");
  auto a = Component("ALIAS", path);
  a->SetHandleShared(true);
  a->Open();
  auto b = Component("ALIAS2", path);
  b->SetHandleShared(true);
  // The alias repeats the first component's. This is accepted here because both components share
  // handles, and b then acquires a's handle (the same pointer).
  b->SetDatabaseName("ALIAS");  // both share handles: the alias may repeat
  b->Open();
  EXPECT_TRUE(b->AcquiredHandle());
  EXPECT_EQ(a->Handle(), b->Handle());
  // Closing, and later destroying, the component that made the handle leaves the handle connected
  // for b.
  a->Close();
  ASSERT_TRUE(b->Connected());
  EXPECT_TRUE(b->Handle()->Connected());
  EXPECT_FALSE(b->TableExists("T"));
  a.reset();
  EXPECT_TRUE(b->GetTablesList().empty());
  b->Close();
}

TEST_F(DatabaseTest, ADuplicateAliasInOneSessionIsRefused) {
  const std::string path = Create("dup.abs");
  auto a = Component("SAME", path);
  a->Open();
  auto b = Component("OTHER", path);
  b->Open();
  b->Close();
  // Aliases are compared without regard to case: "same" collides with "SAME", which is still open
  // in the session. An open component cannot be renamed at all.
  ExpectEngineException([&] { b->SetDatabaseName("same"); }, front_error::kDuplicateDatabaseName,
                        "Duplicate database name 'same'");
  ExpectEngineException([&] { a->SetDatabaseName("NEW"); }, front_error::kDatabaseIsOpen,
                        "Cannot perform this operation on an open database");
}

// ---- transactions ----

// Adds a record page in the component's session holding `marker` in its first data byte.
int32_t AddMarkedPage(Database& db, uint8_t marker) {
  // The page is added under the component's own session. The marker is written before PutPage
  // hands the page back to the page manager, so the change belongs to that session's transaction.
  LocalSession* h = db.LocalHandle();
  DiskPageManager* pm = h->Disk()->GetDiskPageManager();
  Page* page = pm->AddPage(h->SessionID(), ptTableRecord).Release();
  const int32_t page_no = page->PageNo();
  page->GetPageData()[0] = marker;
  pm->PutPage(page);
  return page_no;
}

uint8_t FirstDataByteOf(const std::vector<uint8_t>& file, int32_t page_no) {
  // The byte sits after the file's fixed prefix, then page_no whole 4096-byte pages, then the page
  // header. For page 3 that is prefix + 12288 + kPageHeaderSize. A page past the end of the file
  // reads as 0, which never equals a marker.
  const size_t at = kDBHeaderSize + kCryptoHeaderSize + kLockedBytesSize + kLastObjectIDSize +
                    static_cast<size_t>(page_no) * 4096 + kPageHeaderSize;
  return at < file.size() ? file[at] : 0;
}

TEST_F(DatabaseTest, OneComponentsCommitNeverCarriesAnothersOpenTransaction) {
  const std::string path = Create("tx.abs");
  auto a = Component("A", path);
  auto b = Component("B", path);
  // Both components are in one process and share one data object, so b's commit must pick out only
  // its own session's pages.
  a->Open();
  b->Open();
  a->StartTransaction();
  const int32_t a_page = AddMarkedPage(*a, 0x5A);
  b->StartTransaction();
  const int32_t b_page = AddMarkedPage(*b, 0xA5);
  b->Commit();
  const std::vector<uint8_t> after_b = ReadAll(path);
  EXPECT_EQ(FirstDataByteOf(after_b, b_page), 0xA5);
  EXPECT_NE(FirstDataByteOf(after_b, a_page), 0x5A) << "A's uncommitted page reached the file";
  // A's disconnection rolls its transaction back: nothing of it is ever written.
  a->Close();
  EXPECT_FALSE(a->InTransaction());
  b->StartTransaction();
  const int32_t b_page2 = AddMarkedPage(*b, 0x11);
  b->Commit();
  EXPECT_NE(FirstDataByteOf(ReadAll(path), a_page), 0x5A);
  b->Close();
  // What B committed are bare pages no table reaches; A's page was given back, so those are
  // the only findings.
  const DatabaseCheckReport report = testing::CheckDatabaseFile(path);
  std::vector<int32_t> unreached;
  // Every finding must be an unreached used page, and together they must be exactly b's two pages.
  // Any trace of a's page would add a finding or change the set.
  for (const CheckFinding& f : report.findings) {
    EXPECT_EQ(f.kind, kCheckUnreachedUsedPage) << f.message;
    unreached.push_back(f.page_no);
  }
  EXPECT_THAT(unreached, ::testing::UnorderedElementsAre(b_page, b_page2));
}

TEST_F(DatabaseTest, CommitAndRollbackNeedATransaction) {
  auto db = Component("TX", Create("tx2.abs"));
  // On a closed database the closed-database error comes before the transaction check.
  ExpectEngineException([&] { db->Commit(); }, front_error::kDatabaseIsClosed,
                        "Cannot perform this operation on a closed database");
  db->Open();
  ExpectEngineException([&] { db->Commit(); }, front_error::kNotInTransaction,
                        "Database is not within a transaction. Cannot perform operation");
  ExpectEngineException([&] { db->Rollback(); }, front_error::kNotInTransaction,
                        "Database is not within a transaction. Cannot perform operation");
  db->StartTransaction();
  EXPECT_TRUE(db->InTransaction());
  db->Rollback();
  EXPECT_FALSE(db->InTransaction());
}

// ---- maintenance ----

TEST_F(DatabaseTest, MaintenanceNeedsAClosedDatabase) {
  const std::string path = Create("maint.abs");
  auto db = Component("MAINT", path);
  db->Open();
  // All three maintenance calls are refused while open, each with its own code.
  ExpectEngineException([&] { db->CreateDatabase(); }, front_error::kCreateOpenDatabase,
                        "Cannot create database. Database is already open");
  ExpectEngineException([&] { db->RepairDatabase(); }, front_error::kDatabaseIsOpen,
                        "Cannot perform this operation on an open database");
  ExpectEngineException([&] { db->DeleteDatabase(); }, front_error::kDatabaseIsOpen,
                        "Cannot perform this operation on an open database");
  // Another component of the process has it open: creating over it is refused too.
  auto other = Component("OTHER", path);
  // `other` is not connected, yet creating is still refused, because another component of the
  // process has the file open.
  EXPECT_EQ(CodeOf([&] { other->CreateDatabase(); }), front_error::kCreateOpenDatabase);
  db->Close();
  // After the close, renaming moves the file and deleting removes it under its new name.
  other->RenameDatabase(path + ".renamed");
  EXPECT_FALSE(std::filesystem::exists(path));
  other->DeleteDatabase();
  EXPECT_FALSE(std::filesystem::exists(path + ".renamed"));
}

TEST_F(DatabaseTest, RepairClearsTheRepairRequestAndReturnsItsLog) {
  const std::string path = Create("repair.abs");
  MarkRepairNeeded(path);
  auto db = Component("REPAIR", path);
  // In silent mode Open neither asks nor repairs, so the mark stays set.
  db->Open();  // silent: opens with the request
  EXPECT_TRUE(db->Handle()->RepairNeeded());
  // Refused while any object of the process has the file open.
  ExpectEngineException(
      [&] { RepairDatabase(path, Password{}); }, front_error::kRepairFileInUse,
      "Cannot repair database '" + path + "': it is open (a database of this process has it open)");
  db->Close();
  const std::string log = db->RepairDatabase();
  EXPECT_THAT(log, HasSubstr("Cleared the repair-needed mark of the header"));
  db->Open();
  EXPECT_FALSE(db->Handle()->RepairNeeded());
  db->Close();
  ExpectDatabaseClean(path);
  // Nothing to do: an empty log.
  EXPECT_EQ(db->RepairDatabase(), "");
}

TEST_F(DatabaseTest, OpenRepairsWhenTheQuestionIsAnsweredYes) {
  const std::string path = Create("ask.abs");
  MarkRepairNeeded(path);
  ScriptedDialogs dialogs;
  dialogs.yes = true;
  InstalledDialogs installed(&dialogs);
  auto db = Component("ASK", path);
  db->SetSilentMode(false);
  db->Open();
  EXPECT_FALSE(db->Handle()->RepairNeeded());
  // At least four entries are required, and only the first four are checked.
  ASSERT_GE(dialogs.asked.size(), 4u);
  EXPECT_EQ(dialogs.asked[0],
            "Database file was not correctly closed last time. Do you want to repair it?");
  EXPECT_EQ(dialogs.asked[1], "wait: Repairing Database...");
  EXPECT_EQ(dialogs.asked[2], "end wait");
  EXPECT_THAT(dialogs.asked[3], HasSubstr("warning: "));
  db->Close();
  // OnNeedRepair answers instead of the dialog; NoRequestAutoRepair answers no without asking.
  MarkRepairNeeded(path);
  dialogs.asked.clear();
  db->SetNoRequestAutoRepair(true);
  db->Open();
  // With NoRequestAutoRepair the open goes ahead without repairing, and no dialog is shown.
  EXPECT_TRUE(db->Handle()->RepairNeeded());
  EXPECT_TRUE(dialogs.asked.empty());
  db->Close();
  db->SetNoRequestAutoRepair(false);
  bool asked = false;
  db->on_need_repair = [&](Database*, bool* repair) {
    asked = true;
    *repair = true;
  };
  // The handler's answer decides the repair: it is called and, answering yes, leaves the mark
  // cleared.
  db->Open();
  EXPECT_TRUE(asked);
  EXPECT_FALSE(db->Handle()->RepairNeeded());
}

TEST_F(DatabaseTest, AFileOfAnOldFormatIsNotConverted) {
  const std::string path = Create("old.abs");
  std::vector<uint8_t> bytes = ReadAll(path);
  // The header's version is stored as a little-endian double and overwritten with 2.5.
  StoreLE<double>(&bytes[DBHeader::kOffsetVersion], 2.5);
  WriteAll(path, bytes);
  auto db = Component("OLD", path);
  db->SetSilentMode(false);
  // Silent mode is off, yet Open still fails with kCannotConvert. The file stays identical to the
  // edited bytes, so nothing was converted or written.
  EXPECT_EQ(CodeOf([&] { db->Open(); }), front_error::kCannotConvert);
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(ReadAll(path), bytes);
}

}  // namespace
}  // namespace engine

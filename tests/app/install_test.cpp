// The Start handler after the schema upgrade: download of the seven program files from a local
// HTTP server, their installation into the program folder, the version clean-up and the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/main_form.h"
#include "support/recording_double.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

// The seven program files in the order the run downloads and installs them. Index i here matches
// kDownloadStatus[i] and kInstallStatus[i].
const std::vector<std::string> kNames = {"Velkor35.chm",        "Zovev.exe",
                                         "Doriviravevo_VA.exe", "libssl-3.dll",
                                         "libcrypto-3.dll",     "SecureBlackboxLite20.dll",
                                         "Velkor35.exe"};
// Each entry is the status line shown while the file at the same index in kNames downloads.
const std::vector<std::string> kDownloadStatus = {" 1. Download af VELKOR hjælp",
                                                  " 2. Download af Zovev",
                                                  " 3. Download af fjernkontrol",
                                                  " 3.1 Download af sikker email 1 af 2",
                                                  " 3.2 Download af sikker email 1 af 2",
                                                  " 3.3 Download af SFTP",
                                                  " 4. Download af VELKOR"};
const std::vector<std::string> kInstallStatus = {" 5. Opdatering af VELKOR hjælp",
                                                 " 6. Opdatering af Zovev",
                                                 " 7. Opdatering af fjernkontrol",
                                                 " 7.1 Opdatering af sikker email 1 af 2",
                                                 " 7.2 Opdatering af sikker email 2 af 2",
                                                 " 7.3 Opdatering af SFTP",
                                                 " 8. Opdatering af VELKOR"};
// This line is shown after the last download and before the first install, while the installed
// program's version is checked.
constexpr char kCheck[] = " 4.3 Check for specifikke versions opdateringer";
constexpr char kDone[] = "Opdateringen er fuldført";
// Message boxes are compared as exact strings, so the line break sequence must match what the form
// emits.
constexpr char kFailedBox[] = "DOWNLOAD MISLYKKET\n\rKør Fornyer35.exe som supervisor";
constexpr char kRightsBox[] =
    "DOWNLOAD MISLYKKET - MANGLENDE RETTIGHEDER\n\rKør Fornyer35.exe som supervisor";
constexpr char kProgramFolder[] = "drives/c/VELKOR/";
// Cached layout files in the roaming temp folder. They survive a run unless the program's version
// crosses the threshold the CleanUp cases pin down.
const std::string kGrd2 = "appdata/VELKOR/TEMP/GLEDBDokumenter2.grd";
const std::string kGrd3 = "appdata/VELKOR/TEMP/GLEDBDokumenter3.grd";

// Every box these tests expect carries the same two trailing values, 190 and 130.
Box At(MessageKind kind, const std::string& text) { return {kind, text, 190, 130}; }

// a is taken by value, so the copy can be extended and returned without touching the caller's
// vector.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The status lines of a run up to the end of the downloads.
std::vector<std::string> DownloadStatuses(size_t files) {
  // Every run that reaches the downloads shows these two lines first.
  std::vector<std::string> out = {" Kontrollerer databasen...", " Åbner FTP-forbindelsen..."};
  // files is how many download lines were shown. A failure at index i gives i + 1 lines, because
  // the failing file's line appears before the failure.
  out.insert(out.end(), kDownloadStatus.begin(),
             kDownloadStatus.begin() + static_cast<std::ptrdiff_t>(files));
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  // The working directory is switched to a fresh folder because downloads land in the current
  // directory, which is what WorkingCopy checks. TearDown restores the old one.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    work_ = dir_.MakeDir("work");
    fs::current_path(work_);
    // File 5 is exactly 1,024 bytes and file 6 is 1,025 bytes, so the block counts of the copy
    // progress fall on either side of a block boundary.
    served_ = {
        {"Velkor35.chm", {Served::kContent, "new help " + std::string(3000, 'h')}},
        {"Zovev.exe", {Served::kContent, Program(1, 2, 3, 4, 2500)}},
        {"Doriviravevo_VA.exe", {Served::kContent, Program(5, 6, 7, 8, 100)}},
        {"libssl-3.dll", {Served::kContent, "new ssl"}},
        {"libcrypto-3.dll", {Served::kContent, std::string(1024, 'c')}},
        {"SecureBlackboxLite20.dll", {Served::kContent, std::string(1025, 's')}},
        {"Velkor35.exe", {Served::kContent, Program(3, 50, 9, 0, 4000)}},
    };
    // Every target starts as "old <name>", so a test can tell whether that file was replaced.
    for (const std::string& name : kNames) dir_.Write(kProgramFolder + name, "old " + name);
    dir_.Write(std::string(kProgramFolder) + "Velkor35.exe", Program(3, 50, 8, 0));
    dir_.Write("drives/c/Data/VelkorBase35.abs", "database");
    dir_.Write(kGrd2, "layout 2");
    dir_.Write(kGrd3, "layout 3");
    navn_ = RegString("Navn", "C:\\VELKOR\\Velkor35.exe");
  }

  void TearDown() override { fs::current_path(old_cwd_); }

  // Starts the server and the form, activates the window and presses Start.
  void Run(const std::string& host_override = "") {
    // The server is created here rather than in SetUp, so tests can change served_ after SetUp and
    // before Run.
    server_ = std::make_unique<DownloadServer>(served_);
    std::vector<std::string> program;
    if (!navn_.empty()) program.push_back(navn_);
    // The user hive is written on every Run, so clearing navn_ in a test drops the Navn value from
    // the Program key.
    dir_.Write("user.reg", RegFile({{"HKEY_CURRENT_USER\\Software\\VELKOR\\Program", program},
                                    {"HKEY_CURRENT_USER\\Software\\VELKOR\\Database",
                                     {RegString("StiAbs", "C:\\Data")}}}));
    LinuxPlatformOptions options;
    options.user_hive = dir_.Path() + "/user.reg";
    options.machine_hive = dir_.Path() + "/machine.reg";
    options.roaming_app_data = dir_.Path() + "/appdata";
    // A host override lets a test point at a port where nothing listens.
    options.download_host = host_override.empty() ? server_->host() : host_override;
    options.drive_root = dir_.Path() + "/drives";
    options.unc_root = dir_.Path() + "/unc";
    if (!argument_.empty()) options.arguments = {argument_};
    platform_ = std::make_unique<RecordingPlatform>(options);
    // The recording platform makes reads of the named files fail, which is how tests force a
    // failed copy.
    platform_->failing_reads = failing_reads_;
    form_ = std::make_unique<MainForm>(platform_.get(), &ui_, &database_);
    form_->InitialiseControls();
    // The box is unchecked after InitialiseControls, which leaves it checked, and before the
    // window is created and the run starts.
    if (!restart_) ui_.SetGenstartChecked(false);
    form_->CreateWindow();
    form_->FormActivate();
    // Activation must leave the form ready to update and still open, or the Start run below would
    // test nothing.
    ASSERT_TRUE(form_->OpdaterOK());
    ASSERT_EQ(0, ui_.closes);
    // What activation recorded is cleared, so each expectation covers only the Start run.
    ui_.statuses.clear();
    ui_.progress.clear();
    form_->StartPressed();
  }

  std::string Installed(const std::string& name) { return dir_.Read(kProgramFolder + name); }
  // This is the download's copy in the working folder. It stays when its install failed or never
  // ran.
  bool WorkingCopy(const std::string& name) { return fs::exists(fs::path(work_) / name); }
  // Files in the program folder other than the seven (left-over temporaries).
  std::vector<std::string> Strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Path() + "/" + kProgramFolder)) {
      std::string name = e.path().filename().string();
      if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) out.push_back(name);
    }
    return out;
  }

  TempDir dir_;
  fs::path old_cwd_;
  std::string work_;
  std::map<std::string, Served> served_;
  std::string navn_;
  std::string argument_;
  // When false, Run unchecks the restart box, so a successful run neither starts the program nor
  // closes the window.
  bool restart_ = true;
  std::set<std::string> failing_reads_;
  std::unique_ptr<DownloadServer> server_;
  std::unique_ptr<RecordingPlatform> platform_;
  RecordingUi ui_;
  ScriptedDatabaseSteps database_;
  std::unique_ptr<MainForm> form_;
};

TEST_F(InstallTest, AllSevenFilesAreInstalledAndTheApplicationRestarted) {
  Run();
  std::vector<std::string> expected = DownloadStatuses(7);
  expected.push_back(kCheck);
  expected = Concat(expected, kInstallStatus);
  expected.push_back(kDone);
  EXPECT_EQ(expected, ui_.statuses);
  EXPECT_EQ(std::vector<Box>{At(MessageKind::kInformation, kDone)}, ui_.boxes);
  EXPECT_TRUE(ui_.exceptions.empty());

  std::vector<std::string> requested;
  // Each file is requested once, in kNames order, under /Downloads/. A successful install removes
  // its working copy.
  for (const std::string& name : kNames) {
    requested.push_back("/Downloads/" + name);
    EXPECT_EQ(served_[name].body, Installed(name)) << name;
    EXPECT_FALSE(WorkingCopy(name)) << name;
  }
  EXPECT_EQ(requested, server_->paths());
  EXPECT_TRUE(Strays().empty());

  // Each download reports its size at the start of the body and ends at it; each copy counts
  // the bytes written up to the file size.
  for (size_t i = 0; i < kNames.size(); ++i) {
    int64_t size = static_cast<int64_t>(served_[kNames[i]].body.size());
    // ProgressDuring returns the (maximum, position) pairs recorded while that status line was
    // shown.
    auto download = ui_.ProgressDuring(kDownloadStatus[i]);
    ASSERT_GE(download.size(), 2u) << kNames[i];
    // The maximum is set first, then the position goes back to 0.
    EXPECT_EQ(std::make_pair(size, int64_t{0}), download[1]) << kNames[i];
    EXPECT_EQ(std::make_pair(size, size), download.back()) << kNames[i];
    // For file 5 (1,024 bytes) the expected count is (1024 + 1023) / 1024 + 3 = 4 entries; for
    // file 6 (1,025 bytes) it is 2 + 3 = 5.
    auto copy = ui_.ProgressDuring(kInstallStatus[i]);
    ASSERT_FALSE(copy.empty()) << kNames[i];
    EXPECT_EQ(std::make_pair(size, size), copy.back()) << kNames[i];
    // One step per 1,024-byte block (plus the reset and the final set to the maximum).
    EXPECT_EQ(static_cast<size_t>((size + 1023) / 1024 + 3), copy.size()) << kNames[i];
  }

  // 3.50.8.0 -> 3.50.9.0 removes the cached layouts.
  EXPECT_FALSE(dir_.Exists(kGrd2));
  EXPECT_FALSE(dir_.Exists(kGrd3));

  // The restart runs the program named by Navn, with its folder as the working directory and no
  // parameters. The window then closes once.
  ASSERT_EQ(1u, platform_->shell_calls.size());
  const ShellCall& call = platform_->shell_calls[0];
  EXPECT_EQ("Velkor35.exe", call.file);
  EXPECT_EQ("", call.parameters);
  EXPECT_EQ("C:\\VELKOR", call.directory);
  EXPECT_EQ(5, call.show_mode);
  EXPECT_EQ(1, ui_.closes);
  // The busy cursor must be off again once the run ends.
  EXPECT_FALSE(ui_.busy_cursor);
}

TEST_F(InstallTest, WithoutRestartTheWindowStaysOpenWithFocusOnAfbryd) {
  restart_ = false;
  Run();
  EXPECT_EQ(kDone, ui_.statuses.back());
  EXPECT_EQ(std::vector<Box>{At(MessageKind::kInformation, kDone)}, ui_.boxes);
  EXPECT_TRUE(platform_->shell_calls.empty());
  EXPECT_EQ(0, ui_.closes);
  EXPECT_EQ(1, ui_.afbryd_focus);
  EXPECT_FALSE(ui_.busy_cursor);
}

// kind is how the server answers the failing file.
struct DownloadFailure {
  std::string name;
  size_t failing_file;  // index into kNames; kNames.size(): the server is not there at all
  Served::Kind kind;
};

// gtest uses PrintTo to give each parameter a readable name in the output.
void PrintTo(const DownloadFailure& c, std::ostream* os) { *os << c.name; }

class DownloadFailureTest : public InstallTest,
                            public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFailureTest, FirstErrorEndsTheRunBeforeAnyInstall) {
  const DownloadFailure& c = GetParam();
  size_t failing = c.failing_file;
  // A real index changes how the server answers that file. Otherwise the host points at an unused
  // port, so the very first download fails, and failing is therefore 0.
  if (failing < kNames.size()) {
    served_[kNames[failing]].kind = c.kind;
    Run();
  } else {
    failing = 0;
    Run("127.0.0.1:" + std::to_string(UnusedPort()));
  }
  std::vector<std::string> expected = DownloadStatuses(failing + 1);
  expected.push_back("Downloadforbindelse er afbrudt");
  EXPECT_EQ(expected, ui_.statuses);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_TRUE(ui_.exceptions.empty());
  EXPECT_EQ(1, ui_.afbryd_focus);
  EXPECT_EQ(0, ui_.closes);
  EXPECT_FALSE(ui_.busy_cursor);
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(i < failing, WorkingCopy(kNames[i])) << kNames[i];
    EXPECT_EQ(i == 6 ? Program(3, 50, 8, 0) : "old " + kNames[i], Installed(kNames[i]));
  }
  // The layouts remain because the run never reached installation.
  EXPECT_TRUE(dir_.Exists(kGrd2));
  if (c.kind == Served::kRedirect) {
    // Not followed: the redirect's target was fetched once, as file 1.
    auto paths = server_->paths();
    // Had the redirect been followed, this path would have been requested a second time.
    EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/Downloads/Velkor35.chm"));
  }
}

// The refused-connection case uses index 7, which equals kNames.size(), to select the unused-port
// branch.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(DownloadFailure{"NotFoundAtFile3", 2, Served::kNotFound},
                      DownloadFailure{"ConnectionDroppedMidBody", 4, Served::kDropMidBody},
                      DownloadFailure{"RedirectNotFollowed", 1, Served::kRedirect},
                      DownloadFailure{"ConnectionRefused", 7, Served::kContent}),
    [](const auto& info) { return info.param.name; });

// An empty body is not treated as a failure: the file is still created, and both download and copy
// end at progress (0, 0).
TEST_F(InstallTest, ZeroByteFileIsInstalledEmpty) {
  served_["Velkor35.chm"].body = "";
  Run();
  EXPECT_EQ("", Installed("Velkor35.chm"));
  EXPECT_TRUE(dir_.Exists(std::string(kProgramFolder) + "Velkor35.chm"));
  EXPECT_EQ((std::pair<int64_t, int64_t>{0, 0}), ui_.ProgressDuring(kDownloadStatus[0]).back());
  EXPECT_EQ((std::pair<int64_t, int64_t>{0, 0}), ui_.ProgressDuring(kInstallStatus[0]).back());
  EXPECT_EQ(kDone, ui_.statuses.back());
}

TEST_F(InstallTest, TargetsThatCannotBeReplaced) {
  // A write-protected file 3: skipped without a message.
  std::string doriv = dir_.Path() + "/" + kProgramFolder + "Doriviravevo_VA.exe";
  // Mode 0444 makes the file read-only for everyone, so replacing it fails.
  ASSERT_EQ(0, ::chmod(doriv.c_str(), 0444));
  // The installed program write-protected: the missing-rights path.
  std::string exe = dir_.Path() + "/" + kProgramFolder + "Velkor35.exe";
  ASSERT_EQ(0, ::chmod(exe.c_str(), 0444));
  // Both write-protected files still get their install status lines. File 3 fails silently, while
  // the program file ends the run with the missing-rights status, an error box, one shell call and
  // a close.
  Run();

  std::vector<std::string> expected = DownloadStatuses(7);
  expected.push_back(kCheck);
  expected = Concat(expected, kInstallStatus);
  expected.push_back(" MANGLENDE RETTIGHEDER");
  EXPECT_EQ(expected, ui_.statuses);
  EXPECT_EQ(std::vector<Box>{At(MessageKind::kError, kRightsBox)}, ui_.boxes);
  ASSERT_EQ(1u, platform_->shell_calls.size());
  EXPECT_EQ("/opt/fornyer", platform_->shell_calls[0].file);
  EXPECT_EQ("", platform_->shell_calls[0].directory);
  EXPECT_EQ(5, platform_->shell_calls[0].show_mode);
  EXPECT_EQ(1, ui_.closes);

  EXPECT_EQ("old Doriviravevo_VA.exe", Installed("Doriviravevo_VA.exe"));
  EXPECT_EQ(Program(3, 50, 8, 0), Installed("Velkor35.exe"));
  // Both targets that could not be replaced keep their working copies.
  EXPECT_TRUE(WorkingCopy("Doriviravevo_VA.exe"));
  EXPECT_TRUE(WorkingCopy("Velkor35.exe"));
  for (const char* name : {"Velkor35.chm", "Zovev.exe", "libssl-3.dll", "libcrypto-3.dll"}) {
    EXPECT_EQ(served_[name].body, Installed(name)) << name;
  }
  // No temporary files are left behind in the program folder, even after the failed replacements.
  EXPECT_TRUE(Strays().empty());
}

// A folder where a program file belongs is no file in use: the copy fails and says so, as any
// other failed copy does, and the other files are still installed.
TEST_F(InstallTest, FolderInTheWayIsAFailedCopy) {
  fs::remove(dir_.Path() + "/" + kProgramFolder + "Zovev.exe");
  // A directory with content in place of file 2 makes the copy onto it fail.
  dir_.MakeDir(std::string(kProgramFolder) + "Zovev.exe/inside");
  Run();

  std::vector<std::string> expected = DownloadStatuses(7);
  expected.push_back(kCheck);
  expected.insert(expected.end(), kInstallStatus.begin(), kInstallStatus.begin() + 2);
  // The error number follows the install step: 6 for file 2 here, 7 for file 3 and 8 for the
  // program in the tests below. The remaining installs still run.
  expected.push_back(" Fejl 6: Download mislykket");
  expected.insert(expected.end(), kInstallStatus.begin() + 2, kInstallStatus.end());
  expected.push_back(kDone);
  EXPECT_EQ(expected, ui_.statuses);
  EXPECT_EQ(
      (std::vector<Box>{At(MessageKind::kError, kFailedBox), At(MessageKind::kInformation, kDone)}),
      ui_.boxes);
  // The directory in the way is left untouched, and the downloaded file stays in the working
  // folder.
  EXPECT_TRUE(fs::is_directory(dir_.Path() + "/" + kProgramFolder + "Zovev.exe/inside"));
  EXPECT_TRUE(WorkingCopy("Zovev.exe"));
  EXPECT_EQ(served_["Velkor35.exe"].body, Installed("Velkor35.exe"));
  EXPECT_TRUE(Strays().empty());
}

TEST_F(InstallTest, FailedCopyKeepsTheInstalledFileAndGoesOn) {
  failing_reads_ = {"Doriviravevo_VA.exe"};
  Run();
  std::vector<std::string> expected = DownloadStatuses(7);
  expected.push_back(kCheck);
  expected.insert(expected.end(), kInstallStatus.begin(), kInstallStatus.begin() + 3);
  expected.push_back(" Fejl 7: Download mislykket");
  expected.insert(expected.end(), kInstallStatus.begin() + 3, kInstallStatus.end());
  expected.push_back(kDone);
  EXPECT_EQ(expected, ui_.statuses);
  EXPECT_EQ(
      (std::vector<Box>{At(MessageKind::kError, kFailedBox), At(MessageKind::kInformation, kDone)}),
      ui_.boxes);
  EXPECT_EQ("old Doriviravevo_VA.exe", Installed("Doriviravevo_VA.exe"));
  EXPECT_TRUE(WorkingCopy("Doriviravevo_VA.exe"));
  EXPECT_EQ(served_["Velkor35.exe"].body, Installed("Velkor35.exe"));
  EXPECT_TRUE(Strays().empty());
  // A failed copy of a file other than the program still ends with the restart.
  EXPECT_EQ(1u, platform_->shell_calls.size());
}

// A failed copy of the program itself ends the run with no restart and no close, and focus goes to
// Afbryd.
TEST_F(InstallTest, FailedCopyOfTheProgramKeepsItAndStops) {
  failing_reads_ = {"Velkor35.exe"};
  Run();
  EXPECT_EQ(" Fejl 8: Download mislykket", ui_.statuses.back());
  EXPECT_EQ(std::vector<Box>{At(MessageKind::kError, kFailedBox)}, ui_.boxes);
  EXPECT_EQ(Program(3, 50, 8, 0), Installed("Velkor35.exe"));
  EXPECT_TRUE(platform_->shell_calls.empty());
  EXPECT_EQ(0, ui_.closes);
  EXPECT_EQ(1, ui_.afbryd_focus);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(InstallTest, MissingProgramPathInstallsNothing) {
  // Without the Navn value the program folder is unknown. Error 1 follows the downloads directly,
  // before the version check, and nothing is installed.
  navn_.clear();
  Run();
  std::vector<std::string> expected = DownloadStatuses(7);
  expected.push_back(" Fejl 1: Download mislykket");
  EXPECT_EQ(expected, ui_.statuses);
  EXPECT_EQ(std::vector<Box>{At(MessageKind::kError, kFailedBox)}, ui_.boxes);
  EXPECT_EQ(1, ui_.afbryd_focus);
  for (const std::string& name : kNames) EXPECT_TRUE(WorkingCopy(name)) << name;
  EXPECT_EQ("old Zovev.exe", Installed("Zovev.exe"));
  EXPECT_TRUE(dir_.Exists(kGrd2));
}

TEST_F(InstallTest, InstalledProgramWithoutVersionEndsTheRun) {
  // A file the version reader cannot parse makes the version check throw. The run ends after the
  // check line, its message is recorded as an exception, and nothing is installed.
  dir_.Write(std::string(kProgramFolder) + "Velkor35.exe", "not a program");
  Run();
  EXPECT_EQ(kCheck, ui_.statuses.back());
  EXPECT_EQ(std::vector<std::string>{"Can't get file version information for "
                                     "C:\\VELKOR\\Velkor35.exe"},
            ui_.exceptions);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ("old Zovev.exe", Installed("Zovev.exe"));
  EXPECT_FALSE(ui_.busy_cursor);
  EXPECT_EQ(0, ui_.closes);
}

TEST_F(InstallTest, RunFromTheProgramFolderReportsTheFilesInstalled) {
  // Starting in the program folder puts each working copy at the same path as its target, and the
  // run must still report success with the new contents.
  fs::current_path(dir_.Path() + "/" + kProgramFolder);
  Run();
  EXPECT_EQ(kDone, ui_.statuses.back());
  EXPECT_EQ(std::vector<Box>{At(MessageKind::kInformation, kDone)}, ui_.boxes);
  for (const std::string& name : kNames) EXPECT_EQ(served_[name].body, Installed(name)) << name;
  EXPECT_TRUE(Strays().empty());
}

TEST_F(InstallTest, SecondStartIsIgnoredAndCloseWaitsForTheRun) {
  restart_ = false;
  int calls = 0;
  // On the third event processing, while the run is in progress, Start and Afbryd are pressed. The
  // second Start is ignored, and Afbryd does not close the window while the run is active.
  ui_.on_process_events = [&] {
    if (++calls == 3) {
      form_->StartPressed();
      form_->AfbrydClick();
      EXPECT_EQ(0, ui_.closes);
    }
  };
  Run();
  EXPECT_EQ(1, std::count(ui_.statuses.begin(), ui_.statuses.end(), " Åbner FTP-forbindelsen..."));
  EXPECT_EQ(kDone, ui_.statuses.back());
  EXPECT_EQ(1, database_.upgrades);
  // The single close comes from Afbryd after the run finished, because restart_ is false.
  EXPECT_EQ(1, ui_.closes);
}

TEST_F(InstallTest, DatabaseOnlyModeDownloadsNothing) {
  // A /DB: argument selects the database-only mode: two status lines, no download requests,
  // progress ending at its maximum, and the window left open.
  argument_ = "/DB:C:\\Data\\VelkorBase35.abs";
  Run();
  EXPECT_EQ((std::vector<std::string>{" Opdaterer databasen...", " Opdatering af databasen OK"}),
            ui_.statuses);
  EXPECT_TRUE(server_->paths().empty());
  EXPECT_EQ((std::pair<int64_t, int64_t>{32, 32}),
            ui_.ProgressDuring(" Opdaterer databasen...").back());
  EXPECT_EQ(1, ui_.afbryd_focus);
  EXPECT_EQ(0, ui_.closes);
  EXPECT_FALSE(ui_.busy_cursor);
}

TEST_F(InstallTest, SchemaUpgradeErrorEndsTheRunAndStartCanBePressedAgain) {
  database_.upgrade_fails = true;
  Run();
  EXPECT_EQ(std::vector<std::string>{" Kontrollerer databasen..."}, ui_.statuses);
  EXPECT_EQ(std::vector<std::string>{"Table Kred14 does not exist"}, ui_.exceptions);
  EXPECT_TRUE(server_->paths().empty());
  EXPECT_FALSE(ui_.busy_cursor);
  // After a failed upgrade, Start works again and this time runs to the end.
  database_.upgrade_fails = false;
  form_->StartPressed();
  EXPECT_EQ(kDone, ui_.statuses.back());
}

struct CleanUpCase {
  std::string name;
  std::string installed;  // program contents
  std::string downloaded;
  bool removed;
};

void PrintTo(const CleanUpCase& c, std::ostream* os) { *os << c.name; }

class CleanUpTest : public InstallTest, public ::testing::WithParamInterface<CleanUpCase> {};

TEST_P(CleanUpTest, CachedLayoutsGoOnlyWhenCrossingTheThreshold) {
  const CleanUpCase& c = GetParam();
  dir_.Write(std::string(kProgramFolder) + "Velkor35.exe", c.installed);
  served_["Velkor35.exe"].body = c.downloaded;
  Run();
  EXPECT_EQ(kDone, ui_.statuses.back());
  EXPECT_EQ(!c.removed, dir_.Exists(kGrd2));
  EXPECT_EQ(!c.removed, dir_.Exists(kGrd3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanUpTest,
    ::testing::Values(
        CleanUpCase{"OlderToThreshold", Program(3, 50, 8, 0), Program(3, 50, 9, 0), true},
        CleanUpCase{"OlderToNewer", Program(3, 49, 65535, 7), Program(3, 51, 0, 0), true},
        CleanUpCase{"EqualVersions", Program(3, 50, 9, 0), Program(3, 50, 9, 0), false},
        CleanUpCase{"AlreadyNewer", Program(3, 50, 10, 0), Program(3, 51, 0, 0), false},
        CleanUpCase{"StillOlder", Program(3, 50, 8, 0), Program(3, 50, 8, 9), false}),
    [](const auto& info) { return info.param.name; });

// CompareVersions returns 1 when a is lower, 0 when the two are equal and -1 when a is higher,
// comparing each part numerically, so 10 ranks above 9.
TEST(CompareVersions, ComparesPartByPart) {
  struct Case {
    std::string a, b;
    int result;
  };
  const std::vector<Case> cases = {{"3.50.8.0", "3.50.9.0", 1},   {"3.50.9.0", "3.50.9.0", 0},
                                   {"3.50.10.0", "3.50.9.0", -1}, {"4.0.0.0", "3.50.9.0", -1},
                                   {"3.50.9.1", "3.50.9.0", -1},  {"x.50.9.0", "0.50.9.0", 1},
                                   {"3.5a.9.0", "3.-1.9.0", 0},   {"", "", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, CompareVersions(c.a, c.b)) << c.a << " vs " << c.b;
  }
  // Both fewer and more parts than the other version throw UpdaterError with the same message.
  for (const char* three : {"3.50.9", "3.50.9.0.1"}) {
    try {
      CompareVersions(three, "3.50.9.0");
      ADD_FAILURE() << three;
    } catch (const UpdaterError& e) {
      EXPECT_STREQ("Uncomparable versions: number of dots differ!", e.what());
    }
  }
}

TEST(FileVersions, VersionStringAndTempFolder) {
  TempDir dir;
  dir.Write("prog.exe", Program(3, 50, 9, 0));
  dir.Write("text.exe", "MZ but nothing more");
  LinuxPlatformOptions options;
  options.roaming_app_data = dir.Path() + "/roaming";
  RecordingPlatform platform(options);
  // A readable program yields its four-part version. A file without version data, or a missing
  // file, throws UpdaterError.
  EXPECT_EQ("3.50.9.0", GetFileVersionString(platform, dir.Path() + "/prog.exe"));
  EXPECT_THROW(GetFileVersionString(platform, dir.Path() + "/text.exe"), UpdaterError);
  EXPECT_THROW(GetFileVersionString(platform, dir.Path() + "/missing.exe"), UpdaterError);
  // The temp folder is the roaming folder with a backslash-separated subpath and a trailing
  // backslash appended, even on this platform.
  EXPECT_EQ(dir.Path() + "/roaming\\VELKOR\\TEMP\\", GetUpdaterTempFolder(platform));
  // Empty paths: nothing is read, nothing raised.
  EXPECT_NO_THROW(CleanUpForVersion(platform, "", dir.Path() + "/text.exe"));
  EXPECT_NO_THROW(CleanUpForVersion(platform, dir.Path() + "/text.exe", ""));
}

}  // namespace
}  // namespace updater::testing

// The updater's main window logic: start-up (settings, command line, database location), the
// start-up error messages, and the Start handler with the program download, installation and
// restart. It drives its window through UserInterface and reaches the system through Platform and
// the database through DatabaseSteps; all three are owned by the caller and must outlive the form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/database_steps.h"
#include "app/platform/platform.h"

namespace updater {

// Texts and constants of the updater.
inline constexpr char kApplicationTitle[] = "VELKOR opdatering";
inline constexpr char kWindowCaption[] = "  VELKOR 3.50 download og opdatering";
inline constexpr char kDatabaseFileName[] = "VelkorBase35.abs";
inline constexpr char kCleanUpVersion[] = "3.50.9.0";
inline constexpr int kClientWidth = 447;
inline constexpr int kClientHeight = 252;
inline constexpr int kSchemaSteps = 32;
inline constexpr size_t kCopyBufferSize = 1024;
inline constexpr int kShowNormal = 5;  // show mode of every shell call

// Every text the form shows on the status line.
std::vector<std::string> StatusTexts();

// The file version of `path` as "a.b.c.d"; raises UpdaterError "Can't get file version
// information for " + path when the file has no version resource.
std::string GetFileVersionString(Platform& platform, const std::string& path);

// Compares dotted version texts part by part: 1 when `b` is newer than `a`, -1 when older, 0 when
// equal. A part that is not a decimal number counts as -1. Raises UpdaterError "Uncomparable
// versions: number of dots differ!" when the part counts differ.
int CompareVersions(const std::string& a, const std::string& b);

// The updater's cache folder: roaming application data + "\VELKOR\TEMP\".
std::string GetUpdaterTempFolder(Platform& platform);

// Removes cached layout files that go stale when an update crosses 3.50.9.0 (see the source).
void CleanUpForVersion(Platform& platform, const std::string& old_path,
                       const std::string& new_path);

struct ProgramFile;

class MainForm : private HttpEvents {
 public:
  MainForm(Platform* platform, UserInterface* ui, DatabaseSteps* database);
  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;

  // Gives the controls their initial texts and states (the window as designed).
  void InitialiseControls();

  // Event handlers.
  void FormCreate();
  void FormActivate();
  void FormClose() {}  // the window is freed on close; nothing else to release
  void AfbrydClick();
  void OKClick();
  void FTPWorkBegin(int64_t expected_bytes);
  void FTPWork(int64_t bytes_so_far);

  // What a front calls when "Start" is pressed: OKClick, with an error that escapes it shown by
  // the application's default error handler. A press while the handler runs does nothing, and a
  // close requested during the run takes effect when it returns.
  void StartPressed();
  // Runs FormCreate, showing an error that escapes it as the default error handler does.
  void CreateWindow();

  int32_t Fejlnummer() const { return fejlnummer_; }
  bool OpdaterOK() const { return opdater_ok_; }
  const std::string& VelkorProgramnavn() const { return velkor_programnavn_; }
  const std::string& VelkorProgrammappe() const { return velkor_programmappe_; }
  const std::string& DatabaseMappe() const { return database_mappe_; }
  const std::string& DatabaseKoder() const { return database_koder_; }
  const std::string& VelkorInternetDownload() const { return velkor_internet_download_; }
  const std::string& DBOnlyPath() const { return db_only_path_; }
  bool DatabaseOnly() const { return db_only_mode_; }
  bool Closed() const { return closed_; }
  // Whether the last Start run finished its work: the database upgraded in database-only mode,
  // or the program installed ("Opdateringen er fuldført"). False before any run and after a run
  // that ended early (a broken download, a failed install, an error).
  bool UpdateCompleted() const { return update_completed_; }
  bool Running() const { return running_; }

 private:
  void WorkBegin(int64_t expected_bytes) override { FTPWorkBegin(expected_bytes); }
  void Work(int64_t bytes_so_far) override { FTPWork(bytes_so_far); }

  void CheckDatabaseConditions();
  void ResolveMappedDrive();
  void Close();
  void Status(const std::string& text);
  void Message(MessageKind kind, const std::string& text);
  bool DownloadFiles();
  void InstallFiles();
  // Copies the working copy `source` over `target` in 1,024-byte blocks, driving the progress bar.
  void CopyFile(const std::string& source, const std::string& target);
  // Installs the working copy of `file` as `target` and deletes the working copy; a failure shows
  // the file's failure text and the error box and returns false.
  bool CopyWorkingCopy(const ProgramFile& file, const std::string& target);

  Platform* platform_;
  UserInterface* ui_;
  DatabaseSteps* database_;

  int32_t fejlnummer_ = 0;
  bool opdater_ok_ = false;
  std::string velkor_programnavn_;
  std::string velkor_programmappe_;
  std::string database_mappe_;
  std::string database_koder_;
  std::string velkor_internet_download_;
  std::string db_only_path_;
  bool db_only_mode_ = false;  // "-DB:" with nothing after it is database-only mode too

  bool update_completed_ = false;
  bool running_ = false;
  bool close_requested_ = false;
  bool closed_ = false;
};

}  // namespace updater

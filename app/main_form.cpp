/*
 * Holds the updater's logic apart from any front: output goes through UserInterface, system access
 * through Platform and database work through DatabaseSteps. Creation reads registry values and the
 * first argument to find the program and database files, leaving an error number that activation
 * turns into a message before closing. Start upgrades the schema, downloads the program files into
 * the working directory and copies them over the installed ones. Fronts call InitialiseControls,
 * CreateWindow, FormActivate, then StartPressed, and a close requested during Start waits until
 * the handler ends.
 */
#include "app/main_form.h"

#include <array>
#include <charconv>
#include <vector>

#include "app/windows_path.h"

namespace updater {

// One of the seven program files with its status and failure texts.
struct ProgramFile {
  // Used in the download URL, as the working-copy name and, appended to the program folder, as the
  // install target.
  const char* name;
  // Shown before the download, before the install and when the copy fails.
  const char* download_status;
  const char* install_status;
  const char* failure_status;
};

namespace {

constexpr char kProgramKey[] = "Software\\VELKOR\\Program";
constexpr char kDatabaseKey[] = "Software\\VELKOR\\Database";
constexpr char kPolicyKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr char kLinkedConnections[] = "EnableLinkedConnections";
// Buffer size in characters handed to GetConnection; the returned name is cut at its first NUL.
constexpr size_t kRemoteNameChars = 260;

// Multi-line message texts break lines with a line feed followed by a carriage return.
constexpr char kLineBreak[] = "\n\r";
// The frame line above and below the two lines of InformationText.
const std::string kStars(74, '*');

// Shown in label 4 and in the information box after linked connections were switched on.
constexpr char kRestartMachine[] = "GENSTART MASKINEN OG KØR OPDATERINGEN IGEN";
constexpr char kDownloadFailedBox[] = "DOWNLOAD MISLYKKET\n\rKør Fornyer35.exe som supervisor";
constexpr char kMissingRightsBox[] =
    "DOWNLOAD MISLYKKET - MANGLENDE RETTIGHEDER\n\rKør Fornyer35.exe som supervisor";
constexpr char kCompleted[] = "Opdateringen er fuldført";

// Status line texts besides those of the program files.
constexpr char kStatusCheckingDatabase[] = " Kontrollerer databasen...";
constexpr char kStatusUpgradingDatabase[] = " Opdaterer databasen...";
constexpr char kStatusDatabaseDone[] = " Opdatering af databasen OK";
constexpr char kStatusOpening[] = " Åbner FTP-forbindelsen...";
constexpr char kStatusBroken[] = "Downloadforbindelse er afbrudt";
constexpr char kStatusNoProgramFolder[] = " Fejl 1: Download mislykket";
constexpr char kStatusVersionCheck[] = " 4.3 Check for specifikke versions opdateringer";
constexpr char kStatusMissingRights[] = " MANGLENDE RETTIGHEDER";

// Downloaded and installed in this order; the last one is the application itself.
constexpr std::array<ProgramFile, 7> kProgramFiles = {{
    {"Velkor35.chm", " 1. Download af VELKOR hjælp", " 5. Opdatering af VELKOR hjælp",
     " Fejl 5: Download mislykket"},
    {"Zovev.exe", " 2. Download af Zovev", " 6. Opdatering af Zovev",
     " Fejl 6: Download mislykket"},
    {"Doriviravevo_VA.exe", " 3. Download af fjernkontrol", " 7. Opdatering af fjernkontrol",
     " Fejl 7: Download mislykket"},
    {"libssl-3.dll", " 3.1 Download af sikker email 1 af 2",
     " 7.1 Opdatering af sikker email 1 af 2", " Fejl 7.1: Download mislykket"},
    {"libcrypto-3.dll", " 3.2 Download af sikker email 1 af 2",
     " 7.2 Opdatering af sikker email 2 af 2", " Fejl 7.2: Download mislykket"},
    {"SecureBlackboxLite20.dll", " 3.3 Download af SFTP", " 7.3 Opdatering af SFTP",
     " Fejl 7.3: Download mislykket"},
    {"Velkor35.exe", " 4. Download af VELKOR", " 8. Opdatering af VELKOR",
     " Fejl 8: Download mislykket"},
}};

// InformationText("A", "B") gives the stars, "\n\r", six spaces and A, "\n\r", six spaces and B,
// "\n\r", then the stars again.
std::string InformationText(const std::string& line2, const std::string& line3) {
  return kStars + kLineBreak + "      " + line2 + kLineBreak + "      " + line3 + kLineBreak +
         kStars;
}

std::vector<std::string> SplitAtDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A version part as a decimal 32-bit integer, -1 when it is not one.
int64_t VersionPart(const std::string& part) {
  const char* first = part.data();
  const char* last = part.data() + part.size();
  // A leading plus is accepted, which from_chars alone would reject.
  if (first != last && *first == '+') ++first;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Empty parts, trailing characters and values outside int32 all yield -1: "9a" gives -1, "+"
  // gives -1, "+7" gives 7.
  if (ec != std::errc() || end != last || first == last) return -1;
  return value;
}

}  // namespace

// Every status text the form can show: the nine fixed ones first, then three per program file in
// download order, 30 in all.
std::vector<std::string> StatusTexts() {
  std::vector<std::string> texts = {kStatusCheckingDatabase,
                                    kStatusUpgradingDatabase,
                                    kStatusDatabaseDone,
                                    kStatusOpening,
                                    kStatusBroken,
                                    kStatusNoProgramFolder,
                                    kStatusVersionCheck,
                                    kStatusMissingRights,
                                    kCompleted};
  for (const ProgramFile& file : kProgramFiles) {
    texts.insert(texts.end(), {file.download_status, file.install_status, file.failure_status});
  }
  return texts;
}

std::string GetFileVersionString(Platform& platform, const std::string& path) {
  auto version = platform.FileVersion(path);
  if (!version) throw UpdaterError("Can't get file version information for " + path);
  auto [ms, ls] = *version;
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
         std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

int CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = SplitAtDots(a);
  std::vector<std::string> pb = SplitAtDots(b);
  if (pa.size() != pb.size()) throw UpdaterError("Uncomparable versions: number of dots differ!");
  for (size_t i = 0; i < pa.size(); ++i) {
    int64_t va = VersionPart(pa[i]);
    int64_t vb = VersionPart(pb[i]);
    if (va < vb) return 1;
    if (va > vb) return -1;
  }
  return 0;
}

// The roaming application data folder plus a fixed subfolder, ending in a backslash so that file
// names can be appended directly.
std::string GetUpdaterTempFolder(Platform& platform) {
  return platform.RoamingAppDataFolder() + "\\VELKOR\\TEMP\\";
}

void CleanUpForVersion(Platform& platform, const std::string& old_path,
                       const std::string& new_path) {
  // Without an installed program or a downloaded one there is nothing to compare, so nothing is
  // removed.
  if (old_path.empty() || new_path.empty()) return;
  std::string temp = GetUpdaterTempFolder(platform);
  // A file without a version resource raises here, ending the Start handler before any install.
  std::string old_version = GetFileVersionString(platform, old_path);
  std::string new_version = GetFileVersionString(platform, new_path);
  if (temp.empty() || old_version.empty() || new_version.empty()) return;
  // The cached document layouts are written in a new format from 3.50.9.0 on: an update that
  // crosses that version removes them. Versions that cannot be compared remove nothing.
  try {
    if (CompareVersions(old_version, kCleanUpVersion) == 1 &&
        CompareVersions(new_version, kCleanUpVersion) <= 0) {
      platform.DeleteFile(temp + "GLEDBDokumenter2.grd");
      platform.DeleteFile(temp + "GLEDBDokumenter3.grd");
    }
  } catch (const UpdaterError&) {
  }
}

MainForm::MainForm(Platform* platform, UserInterface* ui, DatabaseSteps* database)
    : platform_(platform), ui_(ui), database_(database) {}

// Sets the state the window shows before FormCreate, which overwrites labels 1 to 3 and the check
// box in database-only mode.
void MainForm::InitialiseControls() {
  ui_->SetText(Control::kLabel1, "VELKOR downloades fra " + platform_->DownloadHost());
  ui_->SetText(Control::kLabel2, "og opdateres umiddelbart efter.");
  ui_->SetText(Control::kLabel3, "Herefter kan VELKOR startes.");
  ui_->SetText(Control::kLabel4, "");
  ui_->SetText(Control::kStatus, "");
  ui_->SetGenstartChecked(true);
  ui_->SetGenstartEnabled(true);
  ui_->SetProgressPosition(0);
}

// Resets all start-up state, then settles the database file and the error number: 2 for no
// database folder, 3 for a file not found, 8 when the registry was changed for linked connections;
// 4, 5 and 9 come from the database check.
void MainForm::FormCreate() {
  fejlnummer_ = 0;
  opdater_ok_ = false;
  database_mappe_.clear();
  velkor_programnavn_.clear();
  db_only_path_.clear();
  db_only_mode_ = false;

  // The program name is used as the full path of the installed executable: its folder is the
  // install folder and the path itself is the last file's target.
  if (auto navn = platform_->ReadUserString(kProgramKey, "Navn")) velkor_programnavn_ = *navn;

  std::string argument = platform_->FirstArgument();
  // substr(0, 4) also accepts arguments shorter than four characters, including an empty one.
  std::string prefix = argument.substr(0, 4);
  if (prefix == "/DB:" || prefix == "-DB:") {
    db_only_mode_ = true;
    // The text after the prefix names the database file itself, not its folder.
    db_only_path_ = argument.substr(4);
    ui_->SetText(Control::kLabel1,
                 "VELKOR opdatering af databasen. Henter ingen programopdatering");
    ui_->SetText(Control::kLabel2, "Efter at databasen er opdateret stoppes programmet");
    ui_->SetText(Control::kLabel3, db_only_path_);
    ui_->SetGenstartChecked(false);
    ui_->SetGenstartEnabled(false);
  }

  if (db_only_mode_) {
    // In database-only mode the registry's database folder is never read.
    database_mappe_ = ExtractFilePath(db_only_path_);
  } else if (auto stiabs = platform_->ReadUserString(kDatabaseKey, "StiAbs")) {
    database_mappe_ = *stiabs;
  }

  if (database_mappe_.empty()) {
    fejlnummer_ = 2;
    // Returning here leaves the download URL unset; activation reports error 2 and closes.
    return;
  }

  velkor_programmappe_ = ExtractFilePath(velkor_programnavn_);
  // In normal mode the file is the standard database name inside the registry folder.
  database_koder_ =
      db_only_mode_ ? db_only_path_ : JoinFolderAndName(database_mappe_, kDatabaseFileName);

  if (platform_->FileExists(database_koder_)) {
    CheckDatabaseConditions();
  } else if (database_mappe_.size() >= 2 && database_mappe_[1] == ':') {
    ResolveMappedDrive();
    // Error 8 also skips the download URL, as activation only shows the restart message and
    // closes.
    if (fejlnummer_ == 8) return;
  } else {
    ui_->SetText(Control::kLabel4, database_koder_);
    fejlnummer_ = 3;
  }

  // Start builds each file's URL by appending its name to this.
  velkor_internet_download_ = "http://" + platform_->DownloadHost() + "/Downloads/";
  ui_->SetProgressPosition(0);
}

void MainForm::CheckDatabaseConditions() {
  database_->CheckDatabaseConditions(database_koder_, &fejlnummer_, &opdater_ok_);
}

void MainForm::ResolveMappedDrive() {
  // Upper-cases the drive letter to form a local name such as "Z:".
  char letter = database_mappe_[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  std::string local_name = std::string(1, letter) + ":";
  std::string remote;
  // A zero result means the drive is connected. The remote name then replaces the two-character
  // drive prefix: z:\data with remote \\srv\share becomes \\srv\share\data.
  if (platform_->GetConnection(local_name, kRemoteNameChars, &remote) == 0) {
    remote = remote.substr(0, remote.find('\0'));
    database_mappe_ = remote + database_mappe_.substr(2);
    // The resolved folder holds the database under its standard name, in both modes.
    database_koder_ = JoinFolderAndName(database_mappe_, kDatabaseFileName);
    if (platform_->FileExists(database_koder_)) {
      CheckDatabaseConditions();
    } else {
      ui_->SetText(Control::kLabel4, database_koder_);
      fejlnummer_ = 3;
    }
    return;
  }

  // The drive is mapped for the user but not visible to this elevated process: linked
  // connections make it visible after the next restart of the machine.
  std::unique_ptr<MachineRegistryKey> key = platform_->OpenMachineKeyForWrite(kPolicyKey);
  // Without write access to the machine key nothing can be changed, so this is reported as a
  // missing file (3).
  if (!key) {
    ui_->SetText(Control::kLabel4, database_koder_);
    fejlnummer_ = 3;
    return;
  }
  // The value is written only when it is absent or not 1. If it is already 1, no restart is asked
  // for and the file is reported missing.
  if (!key->ValueExists(kLinkedConnections) || key->ReadInteger(kLinkedConnections) != 1) {
    key->WriteInteger(kLinkedConnections, 1);
    key.reset();
    ui_->SetText(Control::kLabel4, kRestartMachine);
    fejlnummer_ = 8;
    return;
  }
  key.reset();
  ui_->SetText(Control::kLabel4, database_koder_);
  fejlnummer_ = 3;
}

// Unless the database check approved the update, shows the message for the error number, if any,
// then closes. Error 0 without approval closes silently, as after an exception shown by
// CreateWindow.
void MainForm::FormActivate() {
  if (opdater_ok_ || closed_) return;
  switch (fejlnummer_) {
    case 2:
    case 3:
      Message(MessageKind::kError,
              std::to_string(fejlnummer_) + ": Databasefilen kan ikke lokaliseres");
      break;
    case 4:
    case 5:
      Message(MessageKind::kError,
              std::to_string(fejlnummer_) + ": Betingelserne for opdatering er ikke opfyldt");
      break;
    case 8:
      Message(MessageKind::kInformation,
              InformationText("Registreringsdatabasen er blevet opdateret", kRestartMachine));
      break;
    case 9:
      Message(MessageKind::kInformation,
              InformationText("Der må ikke være nogen brugere i VELKOR",
                              "Kør opdateringen igen, når alle er logget ud"));
      break;
    default:
      break;
  }
  Close();
}

void MainForm::AfbrydClick() { Close(); }

// Repeated calls do nothing. While StartPressed runs, the request is only recorded and carried out
// when the handler returns, so closing never happens inside the Start handler.
void MainForm::Close() {
  if (closed_) return;
  if (running_) {
    close_requested_ = true;
    return;
  }
  closed_ = true;
  FormClose();
  ui_->CloseWindow();
}

// Start-up exceptions are shown, not propagated, so the front still reaches FormActivate.
void MainForm::CreateWindow() {
  try {
    FormCreate();
  } catch (const std::exception& e) {
    ui_->ShowException(e.what());
  }
}

// Refuses re-entry, such as a second click delivered while the handler processes events. On an
// exception the busy cursor is reset, because the handler may have left it set.
void MainForm::StartPressed() {
  if (running_ || closed_) return;
  running_ = true;
  try {
    OKClick();
  } catch (const std::exception& e) {
    ui_->SetBusyCursor(false);
    ui_->ShowException(e.what());
  }
  running_ = false;
  if (close_requested_) {
    close_requested_ = false;
    Close();
  }
}

// Processes events after each status text so the text is drawn and Afbryd can be clicked during
// long steps.
void MainForm::Status(const std::string& text) {
  ui_->SetText(Control::kStatus, text);
  ui_->ProcessEvents();
}

// Places the box 150 pixels right of and 100 pixels below the window's left and top edges.
void MainForm::Message(MessageKind kind, const std::string& text) {
  ui_->MessageBox(kind, text, ui_->WindowLeft() + 150, ui_->WindowTop() + 100);
}

// Progress of one transfer: the size first, then running byte counts.
void MainForm::FTPWorkBegin(int64_t expected_bytes) {
  ui_->SetProgressMax(expected_bytes);
  ui_->SetProgressPosition(0);
  ui_->ProcessEvents();
}

void MainForm::FTPWork(int64_t bytes_so_far) {
  ui_->SetProgressPosition(bytes_so_far);
  ui_->ProcessEvents();
}

void MainForm::OKClick() {
  // Cleared first, so that a run that fails or stops early counts as not completed.
  update_completed_ = false;
  // The schema upgrade.
  ui_->SetBusyCursor(true);
  Status(db_only_mode_ ? kStatusUpgradingDatabase : kStatusCheckingDatabase);
  ui_->SetProgressMax(kSchemaSteps);
  // The bar follows the step numbers handed to the callback. An error ends the handler through
  // StartPressed, before any download.
  database_->UpgradeSchema([this](int step) { ui_->SetProgressPosition(step); });
  if (db_only_mode_) {
    Status(kStatusDatabaseDone);
    update_completed_ = true;
    ui_->FocusAfbryd();
    ui_->SetBusyCursor(false);
    return;
  }

  // A failed download installs nothing; the status line already tells why.
  if (!DownloadFiles()) return;
  InstallFiles();
  ui_->SetBusyCursor(false);
}

bool MainForm::DownloadFiles() {
  Status(kStatusOpening);
  try {
    // Each file is fetched whole into memory in table order, then saved in the working directory
    // under its own name.
    for (const ProgramFile& file : kProgramFiles) {
      Status(file.download_status);
      std::string m_stream;
      platform_->HttpGet(velkor_internet_download_ + file.name, &m_stream, this);
      platform_->SaveFile(file.name, m_stream);
    }
  } catch (const std::exception&) {
    // Any failure ends the phase; the files fetched so far stay in the working directory.
    ui_->SetBusyCursor(false);
    Status(kStatusBroken);
    ui_->FocusAfbryd();
    return false;
  }
  ui_->SetBusyCursor(false);
  return true;
}

// Copies source into a replacement of target in chunks of kCopyBufferSize while advancing the bar.
// The source is released before Commit.
void MainForm::CopyFile(const std::string& source, const std::string& target) {
  std::unique_ptr<ReadableFile> in = platform_->OpenForReading(source);
  std::unique_ptr<FileReplacement> out = platform_->CreateReplacement(target);
  int64_t size = in->Size();
  ui_->SetProgressMax(size);
  int64_t position = 0;
  ui_->SetProgressPosition(position);
  std::array<char, kCopyBufferSize> buffer;
  for (;;) {
    size_t n = in->Read(buffer.data(), buffer.size());
    if (n == 0) break;
    out->Write(buffer.data(), n);
    position += static_cast<int64_t>(n);
    ui_->SetProgressPosition(position);
  }
  // Leaves the bar full even when fewer bytes were read than Size reported.
  ui_->SetProgressPosition(size);
  in.reset();
  out->Commit();
}

// Removes the working copy only after a successful copy. A failure shows the file's failure status
// and the supervisor message, then returns false.
bool MainForm::CopyWorkingCopy(const ProgramFile& file, const std::string& target) {
  try {
    CopyFile(file.name, target);
    platform_->DeleteFile(file.name);
    return true;
  } catch (const std::exception&) {
    Status(file.failure_status);
    Message(MessageKind::kError, kDownloadFailedBox);
    ui_->FocusAfbryd();
    return false;
  }
}

// Installs every file but the last into the program folder. Files that are the same file or cannot
// be replaced are skipped silently, and a failed copy shows its error while the loop goes on. The
// application itself comes last, to its registered path, and only its failure stops the install.
void MainForm::InstallFiles() {
  // Without a program folder nothing is installed and the downloaded files stay in the working
  // directory.
  if (velkor_programmappe_.empty()) {
    Status(kStatusNoProgramFolder);
    Message(MessageKind::kError, kDownloadFailedBox);
    ui_->FocusAfbryd();
    return;
  }

  Status(kStatusVersionCheck);
  const ProgramFile& program = kProgramFiles.back();
  // Runs before any copy, comparing the installed program with the downloaded one still in the
  // working directory.
  CleanUpForVersion(*platform_, velkor_programnavn_,
                    platform_->CurrentDirectory() + "\\" + program.name);

  for (size_t i = 0; i + 1 < kProgramFiles.size(); ++i) {
    const ProgramFile& file = kProgramFiles[i];
    Status(file.install_status);
    // The folder and the name are joined by plain concatenation.
    std::string target = velkor_programmappe_ + file.name;
    // Run from the program folder, the working copy already is the installed file.
    if (platform_->SameFile(file.name, target)) continue;
    // A target in use or write-protected is left alone without a message.
    if (!platform_->CanReplaceFile(target)) continue;
    CopyWorkingCopy(file, target);
  }

  Status(program.install_status);
  const std::string& target = velkor_programnavn_;
  if (!platform_->SameFile(program.name, target)) {
    if (!platform_->CanReplaceFile(target)) {
      Status(kStatusMissingRights);
      Message(MessageKind::kError, kMissingRightsBox);
      // Opens the updater's own folder, without its trailing delimiter, then closes the form.
      platform_->ShellExecute(
          ExcludeTrailingPathDelimiter(ExtractFilePath(platform_->ExecutablePath())), "", "",
          kShowNormal);
      ui_->SetBusyCursor(false);
      Close();
      return;
    }
    // A failed copy leaves the update not completed, which the console turns into exit status 1.
    if (!CopyWorkingCopy(program, target)) return;
  }

  Status(kCompleted);
  update_completed_ = true;
  Message(MessageKind::kInformation, kCompleted);
  // When the box is checked, starts the installed program with its own folder as working directory
  // and closes; otherwise the window stays open for Afbryd.
  if (ui_->GenstartChecked()) {
    platform_->ShellExecute(ExtractFileName(target), "",
                            ExcludeTrailingPathDelimiter(ExtractFilePath(target)), kShowNormal);
    ui_->SetBusyCursor(false);
    Close();
  } else {
    ui_->FocusAfbryd();
  }
}

}  // namespace updater

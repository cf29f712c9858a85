// Start-up: settings, command line, database location with mapped drives, and what the first
// activation shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/main_form.h"
#include "support/recording_double.h"

namespace updater::testing {
namespace {

constexpr char kUserProgram[] = "HKEY_CURRENT_USER\\Software\\VELKOR\\Program";
constexpr char kUserDatabase[] = "HKEY_CURRENT_USER\\Software\\VELKOR\\Database";
constexpr char kUserNetworkX[] = "HKEY_CURRENT_USER\\Network\\X";
constexpr char kPolicy[] =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// The 74-asterisk rule that frames the information texts above and below.
const std::string kStars(74, '*');

// kNone writes no machine hive. kKeyOnly writes the policy key with another value but no
// EnableLinkedConnections. kValue0 and kValue1 set that value to 0 and 1. kReadOnly sets it to 0
// and makes the file mode 0444.
enum class Machine { kNone, kKeyOnly, kValue0, kValue1, kReadOnly };

const std::string kNavn = RegString("Navn", "C:\\VELKOR\\Velkor35.exe");

// One start-up; a row names only what differs from these defaults.
struct StartupCase {
  std::string name;
  std::string argument = "";
  std::vector<std::string> program_values = {kNavn};  // lines under Software\VELKOR\Program
  // Lines under Software\VELKOR\Database; none: no key.
  std::vector<std::string> database_values = {};
  std::string network_x = "";  // RemotePath of drive X:, empty: not connected
  Machine machine = Machine::kNone;
  std::vector<std::string> files = {};  // database files to create, under the temporary root
  // Fed to ScriptedDatabaseSteps as the number its check returns.
  int32_t check_result = 0;             // what the preconditions check decides
  // Expected:
  int32_t fejlnummer = 0;
  bool opdater_ok = false;
  std::string label4 = "";
  std::vector<std::string> checked = {};  // files the preconditions check ran on
  std::vector<Box> boxes = {};            // shown by activation
  bool closed = false;
  // Whether the labels must show the database-only run chosen by the argument.
  bool database_only = false;
  int32_t policy_after = -1;  // the machine hive's value afterwards, -1: missing
};

const std::string kNotFound3 = "3: Databasefilen kan ikke lokaliseres";
const std::string kNotFound2 = "2: Databasefilen kan ikke lokaliseres";
// The lines are joined with "\n\r" in that order, so the expected box text must use the same
// order.
const std::string kRestartText = kStars + "\n\r" +
                                 "      Registreringsdatabasen er blevet opdateret\n\r" +
                                 "      GENSTART MASKINEN OG KØR OPDATERINGEN IGEN\n\r" + kStars;
const std::string kUsersText = kStars + "\n\r" +
                               "      Der må ikke være nogen brugere i VELKOR\n\r" +
                               "      Kør opdateringen igen, når alle er logget ud\n\r" + kStars;
// The window is at (40, 30): boxes go to (190, 130).
Box Error(const std::string& text) { return {MessageKind::kError, text, 190, 130}; }
Box Info(const std::string& text) { return {MessageKind::kInformation, text, 190, 130}; }

// The database folder setting, and the database file of C:\Data as the test lays it out and as
// the updater names it.
std::vector<std::string> StiAbs(const std::string& folder) { return {RegString("StiAbs", folder)}; }
// The test's file sits under the "drives" root (see OptionsFor), where drive C: maps to drives/c.
const std::string kLocalFile = "drives/c/Data/VelkorBase35.abs";
const std::string kLocalDatabase = "C:\\Data\\VelkorBase35.abs";

// A lower-case "/db:" is taken as no argument, while "/DB:" and "-DB:" choose a database-only run.
// An empty path or a bare file name gives 2. A database not found where the policy still needs
// setting gives 8, with the policy set to 1. A database not found when the policy is already 1,
// cannot be written, or has no machine hive gives 3.
const std::vector<StartupCase> kCases = {
    {.name = "FolderWithTrailingSeparator",
     .database_values = StiAbs("C:\\Data\\"),
     .files = {kLocalFile},
     .opdater_ok = true,
     .checked = {kLocalDatabase}},
    {.name = "FolderWithoutTrailingSeparator",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile},
     .opdater_ok = true,
     .checked = {kLocalDatabase}},
    {.name = "LowerCasePrefixIsFullUpdate",
     .argument = "/db:C:\\Other\\Mine.abs",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile, "drives/c/Other/Mine.abs"},
     .opdater_ok = true,
     .checked = {kLocalDatabase}},
    {.name = "DatabaseOnlyAnyFileName",
     .argument = "/DB:C:\\Other\\Mine.abs",
     .database_values = StiAbs("C:\\Data"),
     .files = {"drives/c/Other/Mine.abs"},
     .opdater_ok = true,
     .checked = {"C:\\Other\\Mine.abs"},
     .database_only = true},
    {.name = "DashPrefixEmptyPath",
     .argument = "-DB:",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile},
     .fejlnummer = 2,
     .boxes = {Error(kNotFound2)},
     .closed = true,
     .database_only = true},
    {.name = "DashPrefixBareFileName",
     .argument = "-DB:Mine.abs",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile},
     .fejlnummer = 2,
     .boxes = {Error(kNotFound2)},
     .closed = true,
     .database_only = true},
    {.name = "NoDatabaseKey",
     .machine = Machine::kValue0,
     .fejlnummer = 2,
     .boxes = {Error(kNotFound2)},
     .closed = true,
     .policy_after = 0},
    {.name = "FileMissingOnLocalDrive",
     .database_values = StiAbs("C:\\Data"),
     .machine = Machine::kKeyOnly,
     .fejlnummer = 8,
     .label4 = "GENSTART MASKINEN OG KØR OPDATERINGEN IGEN",
     .boxes = {Info(kRestartText)},
     .closed = true,
     .policy_after = 1},
    {.name = "UncFolderMissing",
     .database_values = StiAbs("\\\\srv\\nothere"),
     .machine = Machine::kKeyOnly,
     .fejlnummer = 3,
     .label4 = "\\\\srv\\nothere\\VelkorBase35.abs",
     .boxes = {Error(kNotFound3)},
     .closed = true},
    {.name = "MappedDriveResolved",
     .database_values = StiAbs("x:\\Data"),
     .network_x = "\\\\srv\\velkor",
     .machine = Machine::kKeyOnly,
     .files = {"unc/srv/velkor/Data/VelkorBase35.abs"},
     .opdater_ok = true,
     .checked = {"\\\\srv\\velkor\\Data\\VelkorBase35.abs"}},
    {.name = "MappedDriveResolvedDatabaseOnly",
     .argument = "-DB:X:\\Data\\Other.abs",
     .network_x = "\\\\srv\\velkor",
     .machine = Machine::kKeyOnly,
     .files = {"unc/srv/velkor/Data/VelkorBase35.abs", "unc/srv/velkor/Data/Other.abs"},
     .opdater_ok = true,
     .checked = {"\\\\srv\\velkor\\Data\\VelkorBase35.abs"},
     .database_only = true},
    {.name = "MappedDriveResolvedFileMissing",
     .database_values = StiAbs("X:\\Data\\"),
     .network_x = "\\\\srv\\velkor",
     .machine = Machine::kKeyOnly,
     .fejlnummer = 3,
     .label4 = "\\\\srv\\velkor\\Data\\VelkorBase35.abs",
     .boxes = {Error(kNotFound3)},
     .closed = true},
    {.name = "NotVisiblePolicyMissing",
     .database_values = StiAbs("X:\\Data"),
     .machine = Machine::kKeyOnly,
     .fejlnummer = 8,
     .label4 = "GENSTART MASKINEN OG KØR OPDATERINGEN IGEN",
     .boxes = {Info(kRestartText)},
     .closed = true,
     .policy_after = 1},
    {.name = "NotVisiblePolicyDifferent",
     .database_values = StiAbs("X:\\Data"),
     .machine = Machine::kValue0,
     .fejlnummer = 8,
     .label4 = "GENSTART MASKINEN OG KØR OPDATERINGEN IGEN",
     .boxes = {Info(kRestartText)},
     .closed = true,
     .policy_after = 1},
    {.name = "NotVisiblePolicyAlreadySet",
     .database_values = StiAbs("X:\\Data"),
     .machine = Machine::kValue1,
     .fejlnummer = 3,
     .label4 = "X:\\Data\\VelkorBase35.abs",
     .boxes = {Error(kNotFound3)},
     .closed = true,
     .policy_after = 1},
    {.name = "NotVisibleMachineHiveUnwritable",
     .database_values = StiAbs("X:\\Data"),
     .machine = Machine::kReadOnly,
     .fejlnummer = 3,
     .label4 = "X:\\Data\\VelkorBase35.abs",
     .boxes = {Error(kNotFound3)},
     .closed = true,
     .policy_after = 0},
    {.name = "NotVisibleNoMachineHive",
     .database_values = StiAbs("X:\\Data"),
     .fejlnummer = 3,
     .label4 = "X:\\Data\\VelkorBase35.abs",
     .boxes = {Error(kNotFound3)},
     .closed = true},
    {.name = "VersionRowMissing",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile},
     .check_result = 4,
     .fejlnummer = 4,
     .checked = {kLocalDatabase},
     .boxes = {Error("4: Betingelserne for opdatering er ikke opfyldt")},
     .closed = true},
    {.name = "VersionWrong",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile},
     .check_result = 5,
     .fejlnummer = 5,
     .checked = {kLocalDatabase},
     .boxes = {Error("5: Betingelserne for opdatering er ikke opfyldt")},
     .closed = true},
    {.name = "UsersLoggedIn",
     .database_values = StiAbs("C:\\Data"),
     .files = {kLocalFile},
     .check_result = 9,
     .fejlnummer = 9,
     .checked = {kLocalDatabase},
     .boxes = {Info(kUsersText)},
     .closed = true},
};

// Lets test output name a failing case by its name instead of dumping the struct.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public ::testing::TestWithParam<StartupCase> {};

// Every hive and mapped root lives in the temporary folder, so a case touches nothing outside it.
// An argument is passed only when the case has one.
LinuxPlatformOptions OptionsFor(const TempDir& dir, const std::string& argument) {
  LinuxPlatformOptions options;
  options.user_hive = dir.Path() + "/user.reg";
  options.machine_hive = dir.Path() + "/machine/registry.reg";
  options.roaming_app_data = dir.Path() + "/appdata";
  options.download_host = "download.test";
  options.drive_root = dir.Path() + "/drives";
  options.unc_root = dir.Path() + "/unc";
  if (!argument.empty()) options.arguments = {argument};
  return options;
}

TEST_P(StartupTest, SetsErrorNumberLabelAndActivation) {
  const StartupCase& c = GetParam();
  TempDir dir;
  std::vector<std::pair<std::string, std::vector<std::string>>> user = {
      {kUserProgram, c.program_values}};
  // Leaving out the Database key is what NoDatabaseKey tests.
  if (!c.database_values.empty()) user.push_back({kUserDatabase, c.database_values});
  if (!c.network_x.empty()) user.push_back({kUserNetworkX, {RegString("RemotePath", c.network_x)}});
  dir.Write("user.reg", RegFile(user));
  std::string machine_file = "machine/registry.reg";
  switch (c.machine) {
    case Machine::kNone:
      break;
    case Machine::kKeyOnly:
      dir.Write(machine_file, RegFile({{kPolicy, {"\"Other\"=dword:00000005"}}}));
      break;
    case Machine::kValue0:
      dir.Write(machine_file, RegFile({{kPolicy, {"\"EnableLinkedConnections\"=dword:00000000"}}}));
      break;
    case Machine::kValue1:
      dir.Write(machine_file, RegFile({{kPolicy, {"\"EnableLinkedConnections\"=dword:00000001"}}}));
      break;
    case Machine::kReadOnly:
      dir.Write(machine_file, RegFile({{kPolicy, {"\"EnableLinkedConnections\"=dword:00000000"}}}));
      // Mode 0444 makes writing the policy value fail, so the hive must be left as it was.
      ASSERT_EQ(0, ::chmod((dir.Path() + "/" + machine_file).c_str(), 0444));
      break;
  }
  // Taken before start-up to prove later that the hive was left alone. For kNone this is the
  // marker Read returns for a missing file.
  std::string machine_before = dir.Read(machine_file);
  for (const std::string& f : c.files) dir.Write(f, "database");

  RecordingPlatform platform(OptionsFor(dir, c.argument));
  RecordingUi ui;
  ScriptedDatabaseSteps database;
  database.result_fejlnummer = c.check_result;
  MainForm form(&platform, &ui, &database);
  // Start-up runs in CreateWindow, so the results are checked between CreateWindow and
  // FormActivate.
  form.InitialiseControls();
  form.CreateWindow();

  EXPECT_EQ(c.fejlnummer, form.Fejlnummer());
  EXPECT_EQ(c.opdater_ok, form.OpdaterOK());
  EXPECT_EQ(c.label4, ui.texts[Control::kLabel4]);
  EXPECT_EQ(c.checked, database.checked);
  // Every case's outcome must come from the form's own handling; none may reach the default error
  // handler.
  EXPECT_TRUE(ui.exceptions.empty());
  if (c.database_only) {
    EXPECT_EQ("VELKOR opdatering af databasen. Henter ingen programopdatering",
              ui.texts[Control::kLabel1]);
    EXPECT_EQ("Efter at databasen er opdateret stoppes programmet", ui.texts[Control::kLabel2]);
    // Drops the four-character prefix "/DB:" or "-DB:", leaving the path shown in Label3.
    EXPECT_EQ(c.argument.substr(4), ui.texts[Control::kLabel3]);
    EXPECT_FALSE(ui.genstart_checked);
    EXPECT_FALSE(ui.genstart_enabled);
  } else {
    EXPECT_EQ("VELKOR downloades fra download.test", ui.texts[Control::kLabel1]);
    EXPECT_TRUE(ui.genstart_checked);
    EXPECT_TRUE(ui.genstart_enabled);
  }
  // The download address stays empty only for numbers 2 and 8; every other outcome, including
  // success, has it set.
  if (c.fejlnummer == 0 || (c.fejlnummer != 2 && c.fejlnummer != 8)) {
    EXPECT_EQ("http://download.test/Downloads/", form.VelkorInternetDownload());
  } else {
    EXPECT_EQ("", form.VelkorInternetDownload());
  }

  // Activation shows the boxes chosen at start-up and closes the window when start-up failed.
  form.FormActivate();
  EXPECT_EQ(c.boxes, ui.boxes);
  EXPECT_EQ(c.closed ? 1 : 0, ui.closes);

  std::string machine_after = dir.Read(machine_file);
  // The hive may change only when the policy had to be set to 1 and was not already 1.
  if (c.policy_after != 1 || c.machine == Machine::kValue1) {
    EXPECT_EQ(machine_before, machine_after) << "the machine hive must not be written";
  }
  if (c.policy_after == 1) {
    EXPECT_NE(std::string::npos, machine_after.find("\"EnableLinkedConnections\"=dword:00000001"));
    // Setting the policy must keep the key's other values.
    if (c.machine == Machine::kKeyOnly) {
      EXPECT_NE(std::string::npos, machine_after.find("\"Other\"=dword:00000005"))
          << "other values stay";
    }
  }
}

// Each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, StartupTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Errors nobody catches during start-up go to the default error handler; the window still comes
// up and activation closes it without a message of its own.
TEST(StartupErrors, UncaughtErrorsShowTheirTextAndActivationClosesSilently) {
  struct Case {
    const char* name;
    std::string user_reg;
    std::string machine_reg;  // empty: no machine hive
    bool database_file;       // C:\Data\VelkorBase35.abs exists
    bool engine_available;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"WrongValueType",
       RegFile({{kUserProgram, {"\"Navn\"=dword:00000001"}},
                {kUserDatabase, {RegString("StiAbs", "C:\\Data")}}}),
       "", true, true, "Invalid data type for 'Navn'"},
      {"EngineNotAvailable",
       RegFile({{kUserProgram, {kNavn}}, {kUserDatabase, {RegString("StiAbs", "C:\\Data")}}}), "",
       true, false, "database engine not available"},
      // A policy value that is not a 32-bit integer is neither taken as missing nor rewritten.
      {"PolicyValueOfWrongType",
       RegFile({{kUserProgram, {kNavn}}, {kUserDatabase, {RegString("StiAbs", "X:\\Data")}}}),
       RegFile({{kPolicy, {RegString("EnableLinkedConnections", "1")}}}), false, true,
       "Invalid data type for 'EnableLinkedConnections'"},
      // A hive that cannot be understood names the file and line instead of reading as empty.
      {"UnquotedValueName",
       RegFile({{kUserProgram, {kNavn}}, {kUserDatabase, {"StiAbs=\"C:\\\\Data\""}}}), "", true,
       true, "Registry file {dir}/user.reg, line 7: value name is not in quotes"},
      {"MachineHiveSyntaxError",
       RegFile({{kUserProgram, {kNavn}}, {kUserDatabase, {RegString("StiAbs", "X:\\Data")}}}),
       "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\"A\"=1\r\n",
       false, true,
       "Registry file {dir}/machine/registry.reg, line 3: value data is not a quoted string, "
       "dword:, hex: or -"},
      {"UserHiveIsAFolder", "", "", true, true,
       "Cannot read the registry file {dir}/user.reg: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty user_reg stands for a folder in place of the user hive, which makes reading it
    // fail.
    if (c.user_reg.empty()) {
      dir.MakeDir("user.reg");
    } else {
      dir.Write("user.reg", c.user_reg);
    }
    std::string shown = c.shown;
    // The expected message contains the temporary path, which is only known once the folder
    // exists.
    if (shown.find("{dir}") != std::string::npos) shown.replace(shown.find("{dir}"), 5, dir.Path());
    if (!c.machine_reg.empty()) dir.Write("machine/registry.reg", c.machine_reg);
    if (c.database_file) dir.Write("drives/c/Data/VelkorBase35.abs", "database");
    RecordingPlatform platform(OptionsFor(dir, ""));
    RecordingUi ui;
    ScriptedDatabaseSteps scripted;
    UnavailableDatabaseSteps unavailable;
    // UnavailableDatabaseSteps stands in for an engine that cannot be used.
    DatabaseSteps* database = c.engine_available ? static_cast<DatabaseSteps*>(&scripted)
                                                 : static_cast<DatabaseSteps*>(&unavailable);
    MainForm form(&platform, &ui, database);
    form.InitialiseControls();
    form.CreateWindow();
    // Exactly one error reaches the default handler, carrying the text of the error that was
    // thrown.
    EXPECT_EQ(std::vector<std::string>{shown}, ui.exceptions);
    EXPECT_FALSE(form.OpdaterOK());
    form.FormActivate();
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(1, ui.closes);
    // No case may write the machine hive; without one, Read still returns the missing-file marker.
    EXPECT_EQ(c.machine_reg.empty() ? "<missing>" : c.machine_reg,
              dir.Read("machine/registry.reg"));
  }
}

TEST(Closing, AfbrydClosesTheWindowOnce) {
  TempDir dir;
  RecordingPlatform platform(OptionsFor(dir, ""));
  RecordingUi ui;
  ScriptedDatabaseSteps database;
  MainForm form(&platform, &ui, &database);
  // The second click must not close the window again.
  form.AfbrydClick();
  form.AfbrydClick();
  EXPECT_EQ(1, ui.closes);
  EXPECT_TRUE(form.Closed());
}

}  // namespace
}  // namespace updater::testing

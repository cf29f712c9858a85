// The console front prints what the window would show and presses Start by itself.
#include "app/console/console_front.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/recording_double.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

// Splits on newlines. A trailing newline adds no empty last element, and an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Installation {
  TempDir dir;
  LinuxPlatformOptions options;
  Installation(bool with_database, const std::string& host) {
    dir.Write("user.reg", RegFile({{"HKEY_CURRENT_USER\\Software\\VELKOR\\Program",
                                    {RegString("Navn", "C:\\VELKOR\\Velkor35.exe")}},
                                   {"HKEY_CURRENT_USER\\Software\\VELKOR\\Database",
                                    {RegString("StiAbs", "C:\\Data")}}}));
    dir.Write("drives/c/VELKOR/Velkor35.exe", Program(3, 50, 8, 0));
    if (with_database) dir.Write("drives/c/Data/VelkorBase35.abs", "database");
    dir.MakeDir("work");
    // machine.reg is never written here, so the machine hive is absent unless a test writes it.
    options.user_hive = dir.Path() + "/user.reg";
    options.machine_hive = dir.Path() + "/machine.reg";
    options.roaming_app_data = dir.Path() + "/appdata";
    options.download_host = host;
    // Drive letters map to folders under drives/, so C:\Data is drives/c/Data.
    options.drive_root = dir.Path() + "/drives";
    options.unc_root = dir.Path() + "/unc";
  }
};

TEST(ConsoleFront, PrintsEveryTextAndPressesStart) {
  // Serves every file the run downloads. The program offered is Program(3, 50, 9, 0), against the
  // installed Program(3, 50, 8, 0).
  DownloadServer server({{"Velkor35.chm", {Served::kContent, "help"}},
                         {"Zovev.exe", {Served::kContent, "z"}},
                         {"Doriviravevo_VA.exe", {Served::kContent, "d"}},
                         {"libssl-3.dll", {Served::kContent, "s"}},
                         {"libcrypto-3.dll", {Served::kContent, "c"}},
                         {"SecureBlackboxLite20.dll", {Served::kContent, "b"}},
                         {"Velkor35.exe", {Served::kContent, Program(3, 50, 9, 0)}}});
  Installation install(true, server.host());
  fs::path old_cwd = fs::current_path();
  // The run happens inside work/. The old folder is restored before any check, so later tests do
  // not start in the temporary folder.
  fs::current_path(install.dir.Path() + "/work");
  RecordingPlatform platform(install.options);
  ScriptedDatabaseSteps database;
  std::ostringstream out;
  int status = RunConsole(&platform, &database, &out);
  fs::current_path(old_cwd);

  EXPECT_EQ(0, status);
  std::vector<std::string> lines = Lines(out.str());
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // at() throws instead of reading past the end when the output has fewer lines, so short output
  // fails the test.
  EXPECT_EQ("Window:   VELKOR 3.50 download og opdatering", lines.at(0));
  EXPECT_TRUE(has("Label1: VELKOR downloades fra " + server.host()));
  EXPECT_TRUE(has("Start pressed"));
  EXPECT_TRUE(has("Status:  Kontrollerer databasen..."));
  EXPECT_TRUE(has("Status:  3.3 Download af SFTP"));
  EXPECT_TRUE(has("Status:  8. Opdatering af VELKOR"));
  EXPECT_TRUE(has("Status: Opdateringen er fuldført"));
  EXPECT_EQ("MessageBox information at 150,100: Opdateringen er fuldført", lines.back());
  // Exactly one shell call is recorded by the platform double.
  EXPECT_EQ(1u, platform.shell_calls.size());
  // The help file served as "help" lands next to the program.
  EXPECT_EQ("help", install.dir.Read("drives/c/VELKOR/Velkor35.chm"));
}

TEST(ConsoleFront, StartUpErrorsArePrintedOnOneLineAndFail) {
  {
    Installation install(false, "download.test");
    RecordingPlatform platform(install.options);
    ScriptedDatabaseSteps database;
    std::ostringstream out;
    EXPECT_EQ(1, RunConsole(&platform, &database, &out));
    std::vector<std::string> lines = Lines(out.str());
    // C: is not a network drive here, and no machine hive can be written: error 3.
    EXPECT_EQ("Label4: C:\\Data\\VelkorBase35.abs", lines.at(lines.size() - 2));
    EXPECT_EQ("MessageBox error at 150,100: 3: Databasefilen kan ikke lokaliseres", lines.back());
  }
  {
    Installation install(true, "download.test");
    RecordingPlatform platform(install.options);
    // With the database steps unavailable, the run prints one error line and returns 1.
    UnavailableDatabaseSteps database;
    std::ostringstream out;
    EXPECT_EQ(1, RunConsole(&platform, &database, &out));
    EXPECT_EQ("Error: database engine not available", Lines(out.str()).back());
  }
  {
    Installation install(false, "download.test");
    // The machine hive holds the policy key with no values in it.
    install.dir.Write("machine.reg",
                      RegFile({{"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion"
                                "\\Policies\\System",
                                {}}}));
    RecordingPlatform platform(install.options);
    ScriptedDatabaseSteps database;
    std::ostringstream out;
    // The machine has to be restarted before the update can run: it did not complete.
    EXPECT_EQ(1, RunConsole(&platform, &database, &out));
    // In this literal, \\n\\r is a backslash and a letter, not a line break. The whole box
    // therefore stays on one output line, and back() sees all of it.
    std::string stars(74, '*');
    EXPECT_EQ("MessageBox information at 150,100: " + stars +
                  "\\n\\r      Registreringsdatabasen er blevet opdateret\\n\\r      GENSTART "
                  "MASKINEN OG KØR OPDATERINGEN IGEN\\n\\r" +
                  stars,
              Lines(out.str()).back());
  }
}

// A run that ends early without an error box still did not update anything: the exit status says
// so, for each way the run can stop short.
TEST(ConsoleFront, RunThatDoesNotCompleteFails) {
  DownloadServer server(
      {{"Velkor35.chm", {Served::kContent, "help"}}, {"Zovev.exe", {Served::kNotFound, ""}}});
  struct Case {
    const char* name;
    std::string host;
    std::string last_line;
  };
  for (const Case& c : std::vector<Case>{
           {"broken download", server.host(), "Status: Downloadforbindelse er afbrudt"},
           {"no server", "127.0.0.1:" + std::to_string(UnusedPort()),
            "Status: Downloadforbindelse er afbrudt"}}) {
    Installation install(true, c.host);
    fs::path old_cwd = fs::current_path();
    fs::current_path(install.dir.Path() + "/work");
    RecordingPlatform platform(install.options);
    ScriptedDatabaseSteps database;
    std::ostringstream out;
    int status = RunConsole(&platform, &database, &out);
    fs::current_path(old_cwd);
    EXPECT_EQ(1, status) << c.name;
    EXPECT_EQ(c.last_line, Lines(out.str()).back()) << c.name;
  }
  {
    // Users logged in: an information box, and nothing was updated.
    Installation install(true, "download.test");
    RecordingPlatform platform(install.options);
    ScriptedDatabaseSteps database;
    // The scripted database step reports 9. The run shows only a box, yet must still exit with 1.
    database.result_fejlnummer = 9;
    std::ostringstream out;
    EXPECT_EQ(1, RunConsole(&platform, &database, &out));
  }
  {
    // Database-only mode completes with the database upgraded.
    Installation install(true, "download.test");
    install.options.arguments = {"/DB:C:\\Data\\VelkorBase35.abs"};
    RecordingPlatform platform(install.options);
    ScriptedDatabaseSteps database;
    std::ostringstream out;
    EXPECT_EQ(0, RunConsole(&platform, &database, &out));
    EXPECT_EQ("Status:  Opdatering af databasen OK", Lines(out.str()).back());
  }
}

// The program started with a display that is not there: it runs on the console instead of being
// ended by the window system's library.
TEST(Program, UnreachableDisplayFallsBackToTheConsole) {
  Installation install(false, "download.test");
  // Replaces the user hive with an empty one, so no database folder is named.
  install.dir.Write("user.reg", RegFile({}));  // no database folder: error 2
  // Runs twice: once letting Qt pick its platform plugin, and once forcing xcb.
  for (const char* qpa : {"", "xcb"}) {
    SCOPED_TRACE(qpa);
    std::string out_file = install.dir.Path() + "/out.txt";
    // Unsets WAYLAND_DISPLAY and QT_QPA_PLATFORM and points DISPLAY at :987, a display assumed
    // absent. Stdout goes to out.txt and stderr is discarded.
    std::string command = std::string("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:987 ") +
                          (*qpa ? std::string("QT_QPA_PLATFORM=") + qpa + " " : "") +
                          "VELKOR_REGISTRY_USER=" + install.options.user_hive +
                          " VELKOR_REGISTRY_MACHINE=" + install.options.machine_hive + " " +
                          FORNYER35_PATH + " >" + out_file + " 2>/dev/null";
    int status = std::system(command.c_str());
    // system() returns a wait status. An end by signal fails here with the signal number before
    // the exit code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::vector<std::string> lines = Lines(install.dir.Read("out.txt"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("Window:   VELKOR 3.50 download og opdatering", lines.front());
    EXPECT_EQ("MessageBox error at 150,100: 2: Databasefilen kan ikke lokaliseres", lines.back());
  }
}

}  // namespace
}  // namespace updater::testing

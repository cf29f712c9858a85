// The console front prints what the window would show and presses Start by itself.
#include "app/console/console_front.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/recording_double.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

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
    options.user_hive = dir.Path() + "/user.reg";
    options.machine_hive = dir.Path() + "/machine.reg";
    options.roaming_app_data = dir.Path() + "/appdata";
    options.download_host = host;
    options.drive_root = dir.Path() + "/drives";
    options.unc_root = dir.Path() + "/unc";
  }
};

TEST(ConsoleFront, PrintsEveryTextAndPressesStart) {
  DownloadServer server({{"Velkor35.chm", {Served::kContent, "help"}},
                         {"Zovev.exe", {Served::kContent, "z"}},
                         {"Doriviravevo_VA.exe", {Served::kContent, "d"}},
                         {"libssl-3.dll", {Served::kContent, "s"}},
                         {"libcrypto-3.dll", {Served::kContent, "c"}},
                         {"SecureBlackboxLite20.dll", {Served::kContent, "b"}},
                         {"Velkor35.exe", {Served::kContent, Program(3, 50, 9, 0)}}});
  Installation install(true, server.host());
  fs::path old_cwd = fs::current_path();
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
  EXPECT_EQ("Window:   VELKOR 3.50 download og opdatering", lines.at(0));
  EXPECT_TRUE(has("Label1: VELKOR downloades fra " + server.host()));
  EXPECT_TRUE(has("Start pressed"));
  EXPECT_TRUE(has("Status:  Kontrollerer databasen..."));
  EXPECT_TRUE(has("Status:  3.3 Download af SFTP"));
  EXPECT_TRUE(has("Status:  8. Opdatering af VELKOR"));
  EXPECT_TRUE(has("Status: Opdateringen er fuldført"));
  EXPECT_EQ("MessageBox information at 150,100: Opdateringen er fuldført", lines.back());
  EXPECT_EQ(1u, platform.shell_calls.size());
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
    UnavailableDatabaseSteps database;
    std::ostringstream out;
    EXPECT_EQ(1, RunConsole(&platform, &database, &out));
    EXPECT_EQ("Error: database engine not available", Lines(out.str()).back());
  }
  {
    Installation install(false, "download.test");
    install.dir.Write("machine.reg",
                      RegFile({{"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion"
                                "\\Policies\\System",
                                {}}}));
    RecordingPlatform platform(install.options);
    ScriptedDatabaseSteps database;
    std::ostringstream out;
    EXPECT_EQ(0, RunConsole(&platform, &database, &out));
    std::string stars(74, '*');
    EXPECT_EQ("MessageBox information at 150,100: " + stars +
                  "\\n\\r      Registreringsdatabasen er blevet opdateret\\n\\r      GENSTART "
                  "MASKINEN OG KØR OPDATERINGEN IGEN\\n\\r" +
                  stars,
              Lines(out.str()).back());
  }
}

}  // namespace
}  // namespace updater::testing

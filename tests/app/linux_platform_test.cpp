// The Linux platform: registry hives, drive mappings, path mapping, version resources, file
// replacement and the HTTP client.
#include "app/platform/linux_platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/platform/pe_version.h"
#include "app/platform/registry_hive.h"
#include "support/recording_double.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

TEST(RegistryHive, ReadsValuesOfEachType) {
  TempDir dir;
  std::string path = dir.Write(
      "hive.reg",
      RegFile({{"HKEY_CURRENT_USER\\Software\\VELKOR\\Program",
                {RegString("Navn", "C:\\VELKOR\\Velkor35.exe"), "\"Count\"=dword:0000002a",
                 "\"Quote\"=\"say \\\"hi\\\"\"", "\"Gone\"=-"}},
               {"HKEY_CURRENT_USER\\Software\\Empty", {}}}));
  RegistryHive hive = RegistryHive::Load(path);
  EXPECT_TRUE(hive.KeyExists("software\\velkor\\PROGRAM"));
  EXPECT_TRUE(hive.KeyExists("Software\\Empty"));
  EXPECT_FALSE(hive.KeyExists("Software\\VELKOR"));
  EXPECT_EQ("C:\\VELKOR\\Velkor35.exe", hive.ReadString("Software\\VELKOR\\Program", "navn"));
  EXPECT_EQ("say \"hi\"", hive.ReadString("Software\\VELKOR\\Program", "Quote"));
  EXPECT_EQ(42, hive.ReadInteger("Software\\VELKOR\\Program", "Count"));
  EXPECT_FALSE(hive.ValueExists("Software\\VELKOR\\Program", "Gone"));
  EXPECT_EQ(std::nullopt, hive.ReadString("Software\\VELKOR\\Program", "Missing"));
  EXPECT_THROW(hive.ReadString("Software\\VELKOR\\Program", "Count"), RegistryError);
  EXPECT_THROW(hive.ReadInteger("Software\\VELKOR\\Program", "Navn"), RegistryError);
}

// Builds the UTF-16LE form of a small hive by hand so that the loader must detect the byte-order
// mark and decode the text before it parses the lines.
TEST(RegistryHive, ReadsUtf16FilesAndRejectsOthers) {
  TempDir dir;
  std::string text = RegFile({{"HKEY_CURRENT_USER\\Software\\A", {RegString("Navn", "Æble")}}});
  // UTF-8 -> UTF-16LE with a byte-order mark (ASCII and Latin-1 only here).
  std::u16string wide;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A 0xC3 lead byte starts a two-byte UTF-8 sequence for U+00C0 to U+00FF. For "Æ" the bytes
    // are C3 86, which gives 0xC0 + (0x86 - 0x80) = 0xC6. The index is advanced past the
    // continuation byte.
    if (c == 0xC3) {
      wide.push_back(static_cast<char16_t>(0xC0 + (static_cast<unsigned char>(text[++i]) - 0x80)));
    } else {
      wide.push_back(c);
    }
  }
  // FF FE is the little-endian byte-order mark, so each code unit is written low byte first.
  std::string bytes = "\xFF\xFE";
  for (char16_t w : wide) {
    bytes.push_back(static_cast<char>(w & 0xFF));
    bytes.push_back(static_cast<char>(w >> 8));
  }
  RegistryHive hive = RegistryHive::Load(dir.Write("wide.reg", bytes));
  EXPECT_EQ("Æble", hive.ReadString("Software\\A", "Navn"));

  // Text without the registry header line is rejected rather than read as an empty hive.
  EXPECT_THROW(RegistryHive::Load(dir.Write("bad.reg", "not a hive\n")), RegistryError);
  EXPECT_THROW(RegistryHive::Load(dir.Write(
                   "bad2.reg", RegFile({{"HKEY_CURRENT_USER\\Software\\A", {"\"x\" 1"}}}))),
               RegistryError);
  // A hive file that does not exist loads as an empty hive instead of throwing.
  EXPECT_FALSE(RegistryHive::Load(dir.Path() + "/missing.reg").KeyExists("Software"));
}

// Each write goes straight to the file: the second Load reads the path again and sees the first
// hive's changes without any save call.
TEST(RegistryHive, WriteKeepsTheRestOfTheFile) {
  TempDir dir;
  std::string path =
      dir.Write("hive.reg", RegFile({{"HKEY_LOCAL_MACHINE\\Software\\P", {"\"A\"=dword:00000002"}},
                                     {"HKEY_LOCAL_MACHINE\\Software\\Q", {RegString("B", "b")}}}));
  RegistryHive hive = RegistryHive::Load(path);
  hive.WriteInteger("Software\\P", "EnableLinkedConnections", 1);
  // Overwriting a dword with -1 must read back as -1, so the 32-bit value round-trips as signed.
  hive.WriteInteger("Software\\P", "A", -1);
  RegistryHive again = RegistryHive::Load(path);
  EXPECT_EQ(1, again.ReadInteger("Software\\P", "EnableLinkedConnections"));
  EXPECT_EQ(-1, again.ReadInteger("Software\\P", "A"));
  EXPECT_EQ("b", again.ReadString("Software\\Q", "B"));
  // The new value is added only under the key it was written to.
  EXPECT_FALSE(again.ValueExists("Software\\Q", "EnableLinkedConnections"));
  // Writing under a key that does not exist throws instead of creating the key.
  EXPECT_THROW(hive.WriteInteger("Software\\Missing", "X", 1), RegistryError);
}

// Drive letters map to lower-case folders under drive_root, and UNC paths map under unc_root with
// the double backslash removed. Drive mappings come from the RemotePath values under
// Network\<letter> in the user hive.
TEST(LinuxPlatform, MapsPathsAndDriveConnections) {
  TempDir dir;
  LinuxPlatformOptions options;
  options.drive_root = "/d";
  options.unc_root = "/u";
  options.user_hive = dir.Write(
      "user.reg", RegFile({{"HKEY_CURRENT_USER\\Network\\X", {RegString("RemotePath", "\\\\s\\v")}},
                           {"HKEY_CURRENT_USER\\Network\\Y",
                            {RegString("RemotePath", "\\\\" + std::string(300, 'n'))}}}));
  LinuxPlatform platform(options);
  struct Case {
    std::string in, out;
  };
  // Each row is traced through NativePath. "x:Data", which has no separator after the colon, still
  // becomes /d/x/Data. A path that is already absolute only has its backslashes turned into
  // slashes. A bare file name and the empty string are returned unchanged.
  for (const Case& c : std::vector<Case>{{"C:\\VELKOR\\Velkor35.exe", "/d/c/VELKOR/Velkor35.exe"},
                                         {"x:Data", "/d/x/Data"},
                                         {"\\\\srv\\share\\a b\\f", "/u/srv/share/a b/f"},
                                         {"/opt/velkor\\Velkor35.exe", "/opt/velkor/Velkor35.exe"},
                                         {"Zovev.exe", "Zovev.exe"},
                                         {"", ""}}) {
    EXPECT_EQ(c.out, platform.NativePath(c.in)) << c.in;
  }
  std::string remote;
  // The 260 is the room the caller offers for the remote path. X:'s value of 5 characters fits, so
  // the call returns 0 and fills `remote`.
  EXPECT_EQ(0, platform.GetConnection("X:", 260, &remote));
  EXPECT_EQ("\\\\s\\v", remote);
  // Z: has no Network key, giving 2250, the Windows not-connected code.
  EXPECT_EQ(2250, platform.GetConnection("Z:", 260, &remote));
  // Y:'s remote path is 302 characters, longer than 260, so the call returns 234, the Windows
  // more-data code, instead of cutting the path.
  EXPECT_EQ(234, platform.GetConnection("Y:", 260, &remote));
}

// A replacement collects its bytes beside the target. The target changes only on Commit, and a
// replacement destroyed without a commit discards what it wrote.
TEST(LinuxPlatform, ReplacementIsAllOrNothing) {
  TempDir dir;
  LinuxPlatform platform(LinuxPlatformOptions{});
  std::string target = dir.Write("prog/app.exe", "old");
  ::chmod(target.c_str(), 0750);
  {
    auto replacement = platform.CreateReplacement(target);
    replacement->Write("new contents", 12);
    EXPECT_EQ("old", dir.Read("prog/app.exe")) << "nothing changes before the commit";
  }
  EXPECT_EQ("old", dir.Read("prog/app.exe")) << "an abandoned replacement leaves the file";
  auto replacement = platform.CreateReplacement(target);
  replacement->Write("new", 3);
  replacement->Commit();
  EXPECT_EQ("new", dir.Read("prog/app.exe"));
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 0777) << "the permissions stay";
  // Exactly one entry is left in the folder, so no side file outlives the commit.
  EXPECT_EQ(1,
            std::distance(fs::directory_iterator(dir.Path() + "/prog"), fs::directory_iterator()));
  // A target whose folder does not exist fails when the replacement is created, not later at
  // Commit.
  EXPECT_THROW(platform.CreateReplacement(dir.Path() + "/nofolder/x"), UpdaterError);
  EXPECT_THROW(platform.OpenForReading(dir.Path() + "/missing"), UpdaterError);
  // A directory cannot be opened for reading as a file; like a missing path, it throws
  // UpdaterError.
  EXPECT_THROW(platform.OpenForReading(dir.Path() + "/prog"), UpdaterError);
}

// Limits the size of files this process may write, as a full disk would; restores it on exit.
class FileSizeLimit {
 public:
  // The old limit is saved first so that the destructor can put it back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // While SIGXFSZ is ignored, a write past the limit fails with EFBIG instead of killing the
    // test process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft limit again.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  // Holds the SIGXFSZ disposition in force before the constructor, restored by the destructor.
  sighandler_t old_handler_;
};

// Run from the program folder, the working copy of a download is the installed file itself: a
// download whose saving fails part-way must leave that file as it was.
TEST(LinuxPlatform, SavingAWorkingCopyThatFailsKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.Write("prog/Velkor35.exe", "installed program");
  LinuxPlatform platform(LinuxPlatformOptions{});
  {
    // The 4096-byte limit is far below the 100000 bytes being saved, so the write fails part-way.
    FileSizeLimit limit(4096);
    EXPECT_THROW(platform.SaveFile(path, std::string(100000, 'n')), UpdaterError);
  }
  EXPECT_EQ("installed program", dir.Read("prog/Velkor35.exe"));
  EXPECT_EQ(1,
            std::distance(fs::directory_iterator(dir.Path() + "/prog"), fs::directory_iterator()));
  // Once the limit is lifted, the same call succeeds and replaces the file's contents.
  platform.SaveFile(path, "new program");
  EXPECT_EQ("new program", dir.Read("prog/Velkor35.exe"));
}

// UTF-8 text (ASCII and Latin-1 letters only) as UTF-16LE with a byte-order mark.
std::string Utf16Le(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char16_t w = c;
    if (c == 0xC3) w = static_cast<char16_t>(0xC0 + (static_cast<unsigned char>(text[++i]) - 0x80));
    bytes.push_back(static_cast<char>(w & 0xFF));
    bytes.push_back(static_cast<char>(w >> 8));
  }
  return bytes;
}

// The key path is written without the hive root, the form RegistryHive and OpenMachineKeyForWrite
// take.
constexpr char kPolicyKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// The non-ASCII value lets a rewrite show whether the file's encoding was kept.
const std::string kPolicyHive =
    RegFile({{"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
              {"\"EnableLinkedConnections\"=dword:00000000", RegString("Navn", "Æble")}}});

// Counts the direct entries of a folder, including subfolders and symbolic links, without
// recursing.
size_t FilesIn(const std::string& folder) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The policy value is written into the hive's real file: a symbolic link stays a link, and the
// file keeps its encoding, permissions and owner.
TEST(RegistryHive, WriteKeepsLinkEncodingModeAndOwner) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string prefix;  // how the file must start afterwards
  };
  // Each case gives the file's encoding and the bytes it must still begin with after the write: no
  // mark, a UTF-8 mark, or a UTF-16LE mark followed by wide text.
  const std::vector<Case> cases = {
      {"Utf8", kPolicyHive, "Windows Registry"},
      {"Utf8WithBom", "\xEF\xBB\xBF" + kPolicyHive, "\xEF\xBB\xBFWindows Registry"},
      {"Utf16LeWithBom", Utf16Le(kPolicyHive), Utf16Le("Windows Registry")},
  };
  // Changing the owner needs root, so the owner is set and checked only when the test runs as
  // root.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string real = dir.Write("etc/VELKOR/registry.reg", c.bytes);
    ASSERT_EQ(0, ::chmod(real.c_str(), 0600));
    if (root) {
      ASSERT_EQ(0, ::chown(real.c_str(), 1234, 4321));
    }
    std::string link = dir.Path() + "/machine.reg";
    // The platform is given only the link, so the write must follow it to the real file in
    // etc/VELKOR.
    fs::create_symlink(real, link);

    LinuxPlatformOptions options;
    options.machine_hive = link;
    LinuxPlatform platform(options);
    auto key = platform.OpenMachineKeyForWrite(kPolicyKey);
    ASSERT_NE(nullptr, key);
    key->WriteInteger("EnableLinkedConnections", 1);
    // The key is released before any check, so the checks see the file only after the platform has
    // finished with it.
    key.reset();

    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    std::string bytes = dir.Read("etc/VELKOR/registry.reg");
    EXPECT_EQ(c.prefix, bytes.substr(0, c.prefix.size()));
    RegistryHive hive = RegistryHive::Load(real);
    EXPECT_EQ(1, hive.ReadInteger(kPolicyKey, "EnableLinkedConnections"));
    EXPECT_EQ("Æble", hive.ReadString(kPolicyKey, "Navn"));
    struct stat st;
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may appear
    // after the rewrite.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    if (root) {
      EXPECT_EQ(1234u, st.st_uid);
      EXPECT_EQ(4321u, st.st_gid);
    }
    EXPECT_EQ(1u, FilesIn(dir.Path() + "/etc/VELKOR")) << "no temporary file is left";
    // The two entries are the etc folder and the link itself.
    EXPECT_EQ(2u, FilesIn(dir.Path())) << "nothing is written beside the link";
  }
}

// A write that fails part-way (the disk is full) leaves the hive as it was.
TEST(RegistryHive, FailedWriteLeavesTheHive) {
  TempDir dir;
  // With 8000 bytes of padding, the rewritten hive goes past the 4096-byte limit, so the write
  // fails part-way instead of before it starts.
  std::string padding(8000, ';');
  std::string path = dir.Write("hive.reg", kPolicyHive + padding + "\r\n");
  RegistryHive hive = RegistryHive::Load(path);
  {
    FileSizeLimit limit(4096);
    EXPECT_THROW(hive.WriteInteger(kPolicyKey, "EnableLinkedConnections", 1), RegistryError);
  }
  // The file must match byte for byte, padding and final line break included.
  EXPECT_EQ(kPolicyHive + padding + "\r\n", dir.Read("hive.reg"));
  EXPECT_EQ(1u, FilesIn(dir.Path()));
}

// Replacing a multi-line binary value takes its continuation lines away with it.
TEST(RegistryHive, WriteOverMultiLineValue) {
  TempDir dir;
  std::string path = dir.Write(
      "hive.reg", RegFile({{"HKEY_LOCAL_MACHINE\\Software\\P",
                            {"\"Bin\"=hex:01,02,\\", "  03,04", "; a comment", "\"B\"=\"b\""}}}));
  RegistryHive hive = RegistryHive::Load(path);
  hive.WriteInteger("Software\\P", "Bin", 7);
  RegistryHive again = RegistryHive::Load(path);
  EXPECT_EQ(7, again.ReadInteger("Software\\P", "Bin"));
  // The value after the comment is still read, so the rewrite stopped at the end of Bin's data.
  EXPECT_EQ("b", again.ReadString("Software\\P", "B"));
  EXPECT_EQ(std::string::npos, dir.Read("hive.reg").find("03,04"));
}

// Runs `body` in a child process as an unprivileged user when this process is root (root is
// not held back by folder permissions); returns what `body` returned (0: passed).
int AsUnprivilegedUser(const std::function<int()>& body) {
  // Without root, folder permissions already apply, so `body` runs in this process.
  if (::geteuid() != 0) return body();
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed before the user, because after setuid the process could no longer
    // change its group. Exit code 90 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
    // _exit ends the child without running atexit handlers or the test framework's teardown, which
    // belong to the parent.
    _exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, reports 99.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(RegistryHive, UnreadableHiveIsAnErrorButAnEmptyOneIsNot) {
  TempDir dir;
  dir.MakeDir("folder.reg");
  try {
    RegistryHive::Load(dir.Path() + "/folder.reg");
    ADD_FAILURE() << "a folder read as a hive";
  } catch (const RegistryError& e) {
    // The message ends with the system's error text for the failed read.
    EXPECT_EQ("Cannot read the registry file " + dir.Path() + "/folder.reg: Is a directory",
              std::string(e.what()));
  }

  std::string hidden = dir.Write("hidden/registry.reg", kPolicyHive);
  // The temporary root must be enterable by the unprivileged user; only the hidden folder below it
  // is shut.
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
  // Mode 0600 has no execute bit, so nobody but root can reach registry.reg inside.
  ASSERT_EQ(0, ::chmod((dir.Path() + "/hidden").c_str(), 0600));  // no search permission
  EXPECT_EQ(0, AsUnprivilegedUser([&] {
              try {
                RegistryHive::Load(hidden);
                return 1;
              } catch (const RegistryError& e) {
                return std::string(e.what()) ==
                               "Cannot read the registry file " + hidden + ": Permission denied"
                           ? 0
                           : 2;
              }
            }));

  // Each of these has no header line, yet none is a syntax error: no bytes, a UTF-8 mark alone, a
  // UTF-16LE mark alone, and blank lines alone all load as an empty hive.
  for (const std::string& empty : {std::string(), std::string("\xEF\xBB\xBF"),
                                   std::string("\xFF\xFE"), std::string("\r\n\r\n")}) {
    RegistryHive hive = RegistryHive::Load(dir.Write("empty.reg", empty));
    EXPECT_FALSE(hive.KeyExists("Software"));
  }
}

TEST(RegistryHive, SyntaxErrorsNameFileAndLine) {
  struct Case {
    std::vector<std::string> lines;  // after the header line
    size_t line;
    std::string what;
  };
  const std::string key = "[HKEY_CURRENT_USER\\Software\\VELKOR\\Program]";
  const std::vector<Case> cases = {
      {{"", key, "Navn=\"C:\\\\x.exe\""}, 4, "value name is not in quotes"},
      {{"", key, "\"Navn\"=\"C:\\\\x.exe"}, 4, "string value without closing quote"},
      {{"", key, "\"Navn\" \"x\""}, 4, "value name is not followed by \"=\""},
      {{"", key, "\"Navn=\"x\""}, 4, "value name is not followed by \"=\""},
      {{"", key, "\"Navn"}, 4, "value name without closing quote"},
      {{"", "[HKEY_CURRENT_USER\\Software"}, 3, "key line does not end with \"]\""},
      {{"", "[]"}, 3, "key line without a key"},
      {{"\"Navn\"=\"x\"", key}, 2, "value line before the first key line"},
      {{"", key, "\"N\"=dword:1"}, 4, "dword value is not 8 hex digits"},
      {{"", key, "\"N\"=\"x\" y"}, 4, "text after the closing quote of a string value"},
      {{"", key, "\"N\"=hex:01,0g"}, 4, "binary value is not a list of hex bytes"},
      {{"", key, "\"N\"=hex:01,\\", "  zz"},
       5,
       "binary value goes on with something other than hex bytes"},
      {{"", key, "\"N\"=hex:01,\\"}, 4, "binary value goes on past the end of the file"},
      {{"", key, "\"N\"=qword:1"}, 4, "value data is not a quoted string, dword:, hex: or -"},
      {{"", key, "just words"}, 4, "neither a key line nor a value line"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string text = "Windows Registry Editor Version 5.00\r\n";
    for (const std::string& l : c.lines) text += l + "\r\n";
    // Each case is loaded both as UTF-8 and as UTF-16LE, and the reported line must be the same in
    // both.
    for (bool wide : {false, true}) {
      std::string path = dir.Write("hive.reg", wide ? Utf16Le(text) : text);
      try {
        RegistryHive::Load(path);
        ADD_FAILURE() << "accepted: " << c.what;
      } catch (const RegistryError& e) {
        EXPECT_EQ("Registry file " + path + ", line " + std::to_string(c.line) + ": " + c.what,
                  std::string(e.what()));
      }
    }
  }
  try {
    RegistryHive::Load(dir.Write("hive.reg", "REGEDIT\r\n"));
    ADD_FAILURE() << "accepted a file without the header";
  } catch (const RegistryError& e) {
    EXPECT_EQ("Registry file " + dir.Path() +
                  "/hive.reg, line 1: not a registry file (the first line must be \"Windows "
                  "Registry Editor Version 5.00\")",
              std::string(e.what()));
  }

  // What the format allows besides: comments, the default value, binary data over several
  // lines, a deleted value and the values of a removed key.
  RegistryHive hive = RegistryHive::Load(
      dir.Write("good.reg", RegFile({{"-HKEY_CURRENT_USER\\Software\\Old", {"\"Gone\"=\"x\""}},
                                     {"HKEY_CURRENT_USER\\Software\\A",
                                      {"; comment", "@=\"default\"", "\"Bin\"=hex(2):41,00,\\",
                                       "  42,00", "\"Del\"=-", RegString("Navn", "n"), "  "}}})));
  EXPECT_EQ("n", hive.ReadString("Software\\A", "Navn"));
  EXPECT_FALSE(hive.ValueExists("Software\\A", "Del"));
  EXPECT_FALSE(hive.KeyExists("Software\\Old"));
  // Bin exists, but its binary data is not a dword, so reading it as an integer throws.
  EXPECT_THROW(hive.ReadInteger("Software\\A", "Bin"), RegistryError);
}

TEST(PeVersion, ReadsTheFixedVersionAndSurvivesDamage) {
  // The expected pair packs the four arguments two to a word, high half first: (3 << 16) | 50 =
  // 196658 and (9 << 16) | 1 = 589825.
  std::string image = Program(3, 50, 9, 1);
  auto version = ReadPeFileVersion(image);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{(3u << 16) | 50u, (9u << 16) | 1u}), *version);
  // Every truncation and every single-byte change is read without going out of bounds.
  for (size_t n = 0; n < image.size(); n += 7) {
    auto cut = ReadPeFileVersion(std::string_view(image).substr(0, n));
    if (n < 0x200) {
      EXPECT_FALSE(cut.has_value()) << n;
    }
  }
  // Each of the first 0x300 bytes is set to 0xFF in turn. The result is ignored, because the call
  // only has to return without reading out of bounds.
  for (size_t i = 0; i < 0x300; ++i) {
    std::string damaged = image;
    damaged[i] = static_cast<char>(0xFF);
    ReadPeFileVersion(damaged);
  }
  EXPECT_FALSE(ReadPeFileVersion("MZ").has_value());
}

// Records the total announced by WorkBegin and each progress value passed to Work.
class CountingEvents : public HttpEvents {
 public:
  void WorkBegin(int64_t expected) override { begins.push_back(expected); }
  void Work(int64_t so_far) override { works.push_back(so_far); }
  std::vector<int64_t> begins;
  std::vector<int64_t> works;
};

TEST(HttpClient, GetsIntoMemoryWithTheClientHeadersAndProgress) {
  std::string big(200000, 'b');
  DownloadServer server({{"big.bin", {Served::kContent, big}},
                         {"empty.bin", {Served::kContent, ""}},
                         {"gone.bin", {Served::kNotFound, ""}},
                         {"moved.bin", {Served::kRedirect, ""}},
                         {"cut.bin", {Served::kDropMidBody, big}}});
  LinuxPlatform platform(LinuxPlatformOptions{});
  std::string base = "http://" + server.host() + "/Downloads/";
  std::string body;
  CountingEvents events;
  platform.HttpGet(base + "big.bin", &body, &events);
  EXPECT_EQ(big, body);
  // One WorkBegin call announces the full body size before any progress.
  EXPECT_EQ(std::vector<int64_t>{200000}, events.begins);
  ASSERT_FALSE(events.works.empty());
  EXPECT_EQ(200000, events.works.back());
  // Progress must never go down and must end at the announced total.
  EXPECT_TRUE(std::is_sorted(events.works.begin(), events.works.end()));
  auto headers = server.last_headers();
  ASSERT_EQ(1u, headers.count("Accept"));
  EXPECT_EQ("text/html, */*", headers.find("Accept")->second);
  EXPECT_EQ("Mozilla/3.0 (compatible; Indy Library)", headers.find("User-Agent")->second);

  CountingEvents empty_events;
  platform.HttpGet(base + "empty.bin", &body, &empty_events);
  EXPECT_EQ("", body);
  // An empty body still announces a total of 0 but reports no progress.
  EXPECT_EQ(std::vector<int64_t>{0}, empty_events.begins);
  EXPECT_TRUE(empty_events.works.empty());

  // A 404, a redirect and a connection dropped mid-body each throw HttpError.
  for (const char* failing : {"gone.bin", "moved.bin", "cut.bin"}) {
    CountingEvents e;
    EXPECT_THROW(platform.HttpGet(base + failing, &body, &e), HttpError) << failing;
    // cut.bin may report progress before the connection drops, so only the other two must report
    // none.
    if (std::string(failing) != "cut.bin") {
      EXPECT_TRUE(e.begins.empty() && e.works.empty()) << "no progress from " << failing;
    }
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/Downloads/x";
  // A refused connection also throws, and the events pointer may be null.
  EXPECT_THROW(platform.HttpGet(refused, &body, nullptr), HttpError);
  auto paths = server.paths();
  // Receiving no request for the redirect target shows that the client did not follow the
  // redirect.
  EXPECT_EQ(0, std::count(paths.begin(), paths.end(), "/Downloads/Velkor35.chm"))
      << "redirects are not followed";
}

}  // namespace
}  // namespace updater::testing

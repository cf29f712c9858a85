// The updater's platform on Linux.
//
// Registry: two hives kept as ".reg" files (RegistryHive); the current user's hive also holds the
// persistent drive mappings: the key "Network\X" with the string value "RemotePath" names the
// share connected to drive X:.
//
// Paths: the updater's Windows-style paths are mapped onto the Linux file system here:
//   "X:\dir\file"             -> <drive_root>/x/dir/file   (drive letters in lower case)
//   "\\server\share\dir\file" -> <unc_root>/server/share/dir/file
//   any other path            -> the same text with "\" turned into "/" (so "/opt/velkor\x"
//                                is "/opt/velkor/x")
// Relative paths are relative to the process's current directory.
#pragma once

#include <string>
#include <vector>

#include "app/platform/platform.h"

namespace updater {

struct LinuxPlatformOptions {
  std::string user_hive;         // $VELKOR_REGISTRY_USER, else $XDG_CONFIG_HOME/VELKOR/registry.reg
  std::string machine_hive;      // $VELKOR_REGISTRY_MACHINE, else /etc/VELKOR/registry.reg
  std::string roaming_app_data;  // $XDG_DATA_HOME, else ~/.local/share
  std::string download_host;     // $VELKOR_DOWNLOAD_HOST, else the vendor's host
  std::string drive_root = "/mnt";     // $VELKOR_DRIVE_ROOT
  std::string unc_root = "/mnt/unc";   // $VELKOR_UNC_ROOT
  std::vector<std::string> arguments;  // the program's arguments after its name
  long http_stall_seconds = 60;        // a download without progress this long is broken

  // The settings from the environment, as described beside each field.
  static LinuxPlatformOptions FromEnvironment();
};

inline constexpr char kDefaultDownloadHost[] = "www.velkor.dk";

class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(LinuxPlatformOptions options);

  // The Linux path for one of the updater's paths (see above).
  std::string NativePath(const std::string& path) const;

  std::optional<std::string> ReadUserString(const std::string& key,
                                            const std::string& name) override;
  std::unique_ptr<MachineRegistryKey> OpenMachineKeyForWrite(const std::string& key) override;
  int GetConnection(const std::string& local_name, size_t buffer_chars,
                    std::string* remote) override;
  std::string FirstArgument() override;
  std::string ExecutablePath() override;
  std::string CurrentDirectory() override;
  bool FileExists(const std::string& path) override;
  bool DeleteFile(const std::string& path) override;
  bool CanReplaceFile(const std::string& path) override;
  bool SameFile(const std::string& a, const std::string& b) override;
  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override;
  std::unique_ptr<FileReplacement> CreateReplacement(const std::string& path) override;
  void SaveFile(const std::string& path, const std::string& data) override;
  void ShellExecute(const std::string& file, const std::string& parameters,
                    const std::string& directory, int show_mode) override;
  std::string RoamingAppDataFolder() override;
  std::optional<std::pair<uint32_t, uint32_t>> FileVersion(const std::string& path) override;
  void HttpGet(const std::string& url, std::string* body, HttpEvents* events) override;
  std::string DownloadHost() override;

  const LinuxPlatformOptions& options() const { return options_; }

 private:
  LinuxPlatformOptions options_;
};

}  // namespace updater

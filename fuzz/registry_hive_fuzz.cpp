// Loads an arbitrary hive file, reads the updater's settings from it and, where the policy key
// exists, writes the policy value back. Only RegistryError may come out.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/platform/registry_hive.h"
#include "app/platform/platform.h"

namespace {

// Computed once per process. The process id in the name keeps fuzzers running side by side in the
// same TMPDIR from overwriting each other's hive; an unset or empty TMPDIR falls back to /tmp.
const std::string& HivePath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/registry_hive_fuzz." +
           std::to_string(::getpid()) + ".reg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = HivePath();
  // Each run truncates the file and writes the whole input. A file that cannot be opened aborts,
  // so a broken setup shows as a finding instead of runs that test nothing.
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  try {
    updater::RegistryHive hive = updater::RegistryHive::Load(path);
    (void)hive.ReadString("Software\\VELKOR\\Program", "Navn");
    (void)hive.ReadString("Software\\VELKOR\\Database", "StiAbs");
    (void)hive.ReadString("Network\\X", "RemotePath");
    const std::string policy = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    (void)hive.ReadInteger(policy, "EnableLinkedConnections");
    // The value is written only where the policy key already exists. The hive is then loaded again
    // from the path, so the check passes only if the written value reached the file.
    if (hive.KeyExists(policy)) {
      hive.WriteInteger(policy, "EnableLinkedConnections", 1);
      updater::RegistryHive again = updater::RegistryHive::Load(path);
      if (again.ReadInteger(policy, "EnableLinkedConnections") != 1) std::abort();
    }
  } catch (const updater::RegistryError&) {
  }
  // Removes the per-process file once the run finishes; the next run creates it again.
  std::remove(path.c_str());
  return 0;
}

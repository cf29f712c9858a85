// dbtool: command-line maintenance of database files.
//
//   dbtool create FILE [--page-size N] [--extent N] [--max-connections N]
//                      [--password P --cipher 0-7]
//   dbtool info FILE [--password P]
//
// Exit codes: 0 success, 1 the engine refused (message on stderr), 2 bad command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/pager/disk_database_data.h"
#include "engine/pager/page.h"
#include "engine/platform/engine_exception.h"

namespace {

using engine::DiskDatabaseData;

int Usage(const char* problem) {
  if (problem != nullptr && *problem != '\0') std::fprintf(stderr, "dbtool: %s\n", problem);
  std::fprintf(stderr,
               "usage: dbtool create FILE [--page-size N] [--extent N] [--max-connections N] "
               "[--password P --cipher 0-7]\n"
               "       dbtool info FILE [--password P]\n");
  return 2;
}

struct Options {
  std::map<std::string, std::string> values;
  std::string error;
};

// Parses "--name value" pairs; only the names in `allowed` are accepted.
Options ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& allowed) {
  Options options;
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    if (!known) {
      options.error = "unknown option " + name;
      return options;
    }
    if (i + 1 >= argc) {
      options.error = "missing value for " + name;
      return options;
    }
    options.values[name] = argv[i + 1];
  }
  return options;
}

// Reads a whole-number option in [low, high]; false with a message when it is not one.
bool NumberOption(const Options& options, const std::string& name, long low, long high, long* value,
                  std::string* error) {
  auto it = options.values.find(name);
  if (it == options.values.end()) return true;
  char* end = nullptr;
  const long v = std::strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0' || v < low || v > high) {
    *error = name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *value = v;
  return true;
}

int Create(int argc, char** argv) {
  if (argc < 3) return Usage("create needs a file name");
  const Options options = ParseOptions(
      argc, argv, 3, {"--page-size", "--extent", "--max-connections", "--password", "--cipher"});
  if (!options.error.empty()) return Usage(options.error.c_str());
  long page_size = engine::kDefaultPageSize;
  long extent = engine::kDefaultPageCountInExtent;
  long connections = engine::kDefaultMaxSessionCount;
  long cipher = engine::craRijndael_128;
  std::string error;
  // Pages must hold the 40-byte header, the 10-byte internal-file header and some content.
  if (!NumberOption(options, "--page-size", 64, 65535, &page_size, &error) ||
      !NumberOption(options, "--extent", 1, 65535, &extent, &error) ||
      !NumberOption(options, "--max-connections", 1, 1000000, &connections, &error) ||
      !NumberOption(options, "--cipher", 0, engine::kCryptoAlgorithmCount - 1, &cipher, &error)) {
    return Usage(error.c_str());
  }
  engine::Password password;
  if (auto it = options.values.find("--password"); it != options.values.end()) {
    if (it->second.empty()) return Usage("--password must not be empty");
    password.password = it->second;
    password.crypto_algorithm = static_cast<engine::CryptoAlgorithm>(cipher);
  } else if (options.values.count("--cipher") != 0) {
    return Usage("--cipher needs --password");
  }

  DiskDatabaseData data(argv[2]);
  data.SetPageSize(static_cast<uint16_t>(page_size));
  data.SetPageCountInExtent(static_cast<uint16_t>(extent));
  data.SetMaxSessionCount(static_cast<int32_t>(connections));
  data.SetPassword(password);
  data.CreateDatabase();
  std::printf("Created %s\n", argv[2]);
  return 0;
}

int Info(int argc, char** argv) {
  if (argc < 3) return Usage("info needs a file name");
  const Options options = ParseOptions(argc, argv, 3, {"--password"});
  if (!options.error.empty()) return Usage(options.error.c_str());
  engine::Password password;
  if (auto it = options.values.find("--password"); it != options.values.end()) {
    password.password = it->second;
  }

  // A read-only opening takes no connection slot and changes nothing in the file.
  DiskDatabaseData data(argv[2]);
  data.SetReadOnly(true);
  data.SetPassword(password);
  const int32_t session = data.ConnectSession(false, false);
  engine::DiskPageManager* pm = data.PageManager();
  const engine::DBHeader& h = pm->GetDBHeader();

  std::printf("File: %s\n", argv[2]);
  std::printf("HeaderOffset: %lld\n", static_cast<long long>(pm->File().HeaderOffset()));
  std::printf("Signature: %s\n", h.SignatureText().c_str());
  std::printf("HeaderSize: %d\n", h.header_size);
  std::printf("Version: %.2f\n", h.version);
  std::printf("PageSize: %u\n", h.page_size);
  std::printf("PageCountInExtent: %u\n", h.page_count_in_extent);
  std::printf("TotalPageCount: %d\n", h.total_page_count);
  std::printf("LastUsedPageNo: %d\n", h.last_used_page_no);
  std::printf("State: %d\n", h.state);
  std::printf("WriteChangesState: %u\n", h.write_changes_state);
  std::printf("Encrypted: %s\n", h.encrypted != 0 ? "yes" : "no");
  std::printf("RepairNeeded: %s\n", data.RepairNeeded() ? "yes" : "no");
  const uint8_t algorithm = pm->File().GetCryptoHeader().crypto_algorithm;
  std::printf("CryptoAlgorithm: %u (%s)\n", algorithm, engine::CryptoAlgorithmName(algorithm));
  std::printf("SystemDirectory: page %d\n", engine::kSystemDirectoryPageNo);
  std::printf("ActiveSessionsList: page %d (%d slots)\n",
              data.Directory()->GetFileFirstPageNo(engine::dbftActiveSessionsList),
              data.MaxSessionCount());
  std::printf("TablesList: page %d (%zu tables)\n",
              data.Directory()->GetFileFirstPageNo(engine::dbftTablesList),
              data.TableList()->Items().size());

  // Count page types from the headers on disk (map pages carry only their type).
  std::map<int, int32_t> counts;
  uint8_t header[engine::kPageHeaderSize];
  for (int32_t page_no = 0; page_no < h.total_page_count; ++page_no) {
    pm->File().ReadPageRegion(header, page_no, engine::kPageHeaderSize, 0);
    ++counts[engine::DiskPageHeader::Read(header).page_type];
  }
  std::printf("Pages by type:\n");
  for (const auto& [type, count] : counts) {
    const std::string name = type <= engine::kMaxPageType
                                 ? engine::PageTypeName(type)
                                 : "Unknown Page Type: (" + std::to_string(type) + ")";
    std::printf("  %2d %-26s %d\n", type, name.c_str(), count);
  }
  data.DisconnectSession(session);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  try {
    if (command == "create") return Create(argc, argv);
    if (command == "info") return Info(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dbtool: %s\n", e.what());
    return 1;
  }
  return Usage(("unknown command " + command).c_str());
}

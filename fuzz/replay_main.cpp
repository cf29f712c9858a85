// Replays fuzz inputs without libFuzzer: every regular file of each folder named on the command
// line (or each file named directly) is passed to LLVMFuzzerTestOneInput once. A crash or a
// sanitizer report fails the run. So does a path that does not exist, a file that cannot be
// read, a folder without any input and a command line without any path: a replay that ran
// nothing would pass while testing nothing. The exit code is 0 only when every path named held
// at least one input and all of them ran.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "Cannot read fuzz input %s\n", path.string().c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "Cannot read fuzz input %s\n", path.string().c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "Cannot list fuzz corpus %s: %s\n", argv[i], ec.message().c_str());
        ok = false;
        continue;
      }
      if (files.empty()) {
        std::fprintf(stderr, "Fuzz corpus %s holds no input\n", argv[i]);
        ok = false;
        continue;
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (!RunFile(f)) {
          ok = false;
          continue;
        }
        ++count;
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      if (!RunFile(p)) {
        ok = false;
        continue;
      }
      ++count;
    } else {
      std::fprintf(stderr, "No fuzz input at %s\n", argv[i]);
      ok = false;
    }
  }
  std::printf("Replayed %zu inputs\n", count);
  return ok ? 0 : 1;
}

/*
 * Cuts and joins Windows-style path texts; ExtractFilePath and ExtractFileName split at the same
 * index from FolderLength, so their two results put together give the input back.
 */
#include "app/windows_path.h"

namespace updater {

namespace {
// Index just past the last separator or drive colon, 0 when there is none.
size_t FolderLength(const std::string& path) {
  // Scans from the end: for "C:\a\b.txt" the last separator is at index 4, so 5 is returned.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (IsPathDelimiter(c) || c == ':') return i;
  }
  return 0;
}
}  // namespace

std::string ExtractFilePath(const std::string& path) { return path.substr(0, FolderLength(path)); }

std::string ExtractFileName(const std::string& path) { return path.substr(FolderLength(path)); }

std::string ExcludeTrailingPathDelimiter(const std::string& folder) {
  if (!folder.empty() && IsPathDelimiter(folder.back())) return folder.substr(0, folder.size() - 1);
  return folder;
}

std::string JoinFolderAndName(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsPathDelimiter(folder.back())) return folder + name;
  return folder + "\\" + name;
}

}  // namespace updater

// Path texts as the updater handles them: Windows style, "\" as the separator (a "/" is taken as
// one too), drive letters "X:" and UNC names "\\server\share".
#pragma once

#include <string>

namespace updater {

inline bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

// The folder part of `path` up to and including its last separator or drive colon ("" if none).
std::string ExtractFilePath(const std::string& path);
// The part of `path` after its last separator or drive colon.
std::string ExtractFileName(const std::string& path);
// `folder` without one trailing separator.
std::string ExcludeTrailingPathDelimiter(const std::string& folder);
// `folder` + `name` with exactly one separator between them ("\" added when `folder` does not end
// in a separator).
std::string JoinFolderAndName(const std::string& folder, const std::string& name);

}  // namespace updater

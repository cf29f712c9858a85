// Runs the dbtool program of this build (or the one DBTOOL_PATH names) and other shell commands
// from tests, with what they print (standard output and error together) and their exit code.
// The tests that use it define DBTOOL_BUILD_PATH (the build gives it).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace engine::testing {

struct ToolRun {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// The text in single quotes, for a shell command line.
inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Starts a shell command (its standard error joined to its output); Finish waits for it. Commands
// started together run at the same time.
inline FILE* StartCommand(const std::string& command) {
  return popen((command + " 2>&1").c_str(), "r");
}

inline ToolRun FinishCommand(FILE* pipe) {
  ToolRun run;
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline ToolRun RunCommand(const std::string& command) {
  return FinishCommand(StartCommand(command));
}

inline std::string DbtoolPath() {
  if (const char* env = std::getenv("DBTOOL_PATH")) return env;
  return DBTOOL_BUILD_PATH;
}

// The command line that runs dbtool with `arguments`.
inline std::string DbtoolCommand(const std::string& arguments) {
  return Quote(DbtoolPath()) + " " + arguments;
}

inline ToolRun RunDbtool(const std::string& arguments) {
  return RunCommand(DbtoolCommand(arguments));
}

}  // namespace engine::testing

// A helper program started by a test (fork/exec), with its standard output read line by line
// through a pipe. The destructor kills a child still running (SIGKILL: no cleanup runs in it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace engine::testing {

class ChildProcess {
 public:
  // `args[0]` is the program's path.
  explicit ChildProcess(std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child prints; "<eof>" or "<timeout>" when there is none.
  std::string Next(int timeout_ms = 30000);
  // The next n lines.
  std::vector<std::string> Next(int n, int timeout_ms);
  void Kill();
  // Waits for the end of the child; its exit status, -1 when killed.
  int Wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace engine::testing

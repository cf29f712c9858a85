/*
 * Starts a helper program as a child whose standard output goes into a pipe, and splits what it
 * prints into lines read with a timeout. The constructor sets pid_ and fd_. Next keeps partial
 * reads in buffer_ until a newline arrives. Kill and Wait reap the child and reset pid_, so later
 * calls and the destructor skip it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine::testing {

ChildProcess::ChildProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The args vector is owned by value here, so these pointers into its strings stay valid until
  // execv.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // O_CLOEXEC closes both pipe ends at exec, so only the duplicated stdout survives in the new
    // program. Exit status 127 marks a failed exec.
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Closing the parent's write end lets read report end of file once the child's copies are gone.
  close(fds[1]);
  fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (fd_ >= 0) close(fd_);
}

std::string ChildProcess::Next(int timeout_ms) {
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
    char chunk[256];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    // Text left without a newline is returned once as a last line; later calls then yield "<eof>".
    if (n <= 0) {
      if (buffer_.empty()) return "<eof>";
      std::string line;
      line.swap(buffer_);
      return line;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> ChildProcess::Next(int n, int timeout_ms) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(Next(timeout_ms));
  return lines;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // Reaping the child frees its process entry. After SIGKILL, WIFEXITED is false, so the result is
  // -1.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace engine::testing

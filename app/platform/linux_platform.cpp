/*
 * Implements Platform on Linux: Windows-style paths are mapped onto native ones under a drive root
 * and a UNC root, registry values come from hive files loaded through RegistryHive, files are read
 * through descriptors and replaced by writing a temporary file that is renamed over the target,
 * programs are started detached, and HTTP downloads run through libcurl.
 * LinuxPlatformOptions::FromEnvironment fills the locations from environment variables or
 * defaults, and LinuxPlatform keeps those options for its whole life. During HttpGet one Transfer
 * record is shared by the header and write callbacks, which report the expected size once and then
 * the growing body size to HttpEvents; an exception raised there is carried out of curl and
 * rethrown.
 */
#include "app/platform/linux_platform.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/platform/pe_version.h"
#include "app/platform/registry_hive.h"

namespace updater {

namespace {

// Status codes GetConnection returns: 234 when the remote path does not fit the caller's buffer,
// 2250 when the name is not a mapped drive.
constexpr int kErrorMoreData = 234;
constexpr int kErrorNotConnected = 2250;
// FileVersion reads the whole file into memory, so files above 512 << 20 bytes (512 MiB) report no
// version instead.
constexpr int64_t kMaxVersionImageBytes = int64_t{512} << 20;

// An empty variable counts as unset, so HOME="" gives "/root" just as a missing HOME does.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::string HomeFolder() { return EnvOr("HOME", "/root"); }

// Only ASCII A to Z are lowered, so header names and drive letters compare the same under any
// locale; other bytes stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "/opt/x" gives "/opt"; a bare name such as "x" has an empty parent, which becomes "." so
// access() checks the current folder.
std::string ParentFolder(const std::string& native) {
  std::filesystem::path parent = std::filesystem::path(native).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Must be called right after the failing call, before another call can overwrite errno.
std::string ErrnoText() { return std::strerror(errno); }

// A hive key opened for writing: the hive is loaded once and written back on each change.
class LinuxMachineKey : public MachineRegistryKey {
 public:
  LinuxMachineKey(RegistryHive hive, std::string key) : hive_(std::move(hive)), key_(key) {}
  bool ValueExists(const std::string& name) override { return hive_.ValueExists(key_, name); }
  int32_t ReadInteger(const std::string& name) override {
    auto value = hive_.ReadInteger(key_, name);
    // A value ReadInteger does not return reads as 0, so a caller that must tell it from a stored
    // 0 asks ValueExists first.
    return value ? *value : 0;
  }
  void WriteInteger(const std::string& name, int32_t value) override {
    hive_.WriteInteger(key_, name, value);
  }

 private:
  RegistryHive hive_;
  std::string key_;
};

class FdReadableFile : public ReadableFile {
 public:
  FdReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReadableFile() override { ::close(fd_); }
  int64_t Size() override {
    struct stat st;
    // Taken from the open descriptor on each call, so the size is the file's current one, not the
    // one at opening.
    if (::fstat(fd_, &st) != 0) throw UpdaterError("Cannot read " + path_ + ": " + ErrnoText());
    return st.st_size;
  }
  size_t Read(char* buffer, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buffer, n);
      // A short read is returned as is and 0 means end of file, so callers read until they get 0;
      // a signal interruption is retried.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw UpdaterError("Cannot read " + path_ + ": " + ErrnoText());
    }
  }

 private:
  int fd_;
  std::string path_;
};

// The target holds either its old contents or the complete new ones: writes go to a temporary file
// beside it, and only Commit renames that over the target. Destroyed without a finished Commit, it
// removes the temporary file.
class TempFileReplacement : public FileReplacement {
 public:
  TempFileReplacement(int fd, std::string temp, std::string target, mode_t mode)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)), mode_(mode) {}
  ~TempFileReplacement() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  void Write(const char* data, size_t n) override {
    // write may store fewer bytes than asked; the loop moves past them, e.g. 1,024 asked and 600
    // written leaves 424 for the next round.
    while (n > 0) {
      ssize_t put = ::write(fd_, data, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        throw UpdaterError("Cannot write " + target_ + ": " + ErrnoText());
      }
      data += put;
      n -= static_cast<size_t>(put);
    }
  }
  void Commit() override {
    // mkstemp created the file as 0600, so fchmod gives it the mode chosen by CreateReplacement;
    // fsync puts the data on disk before the rename makes it visible.
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) {
      throw UpdaterError("Cannot write " + target_ + ": " + ErrnoText());
    }
    int fd = fd_;
    // Cleared before close so the destructor never closes the descriptor a second time, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) throw UpdaterError("Cannot write " + target_ + ": " + ErrnoText());
    // On failure committed_ stays false, so the destructor deletes the temporary file and the
    // target is left untouched.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw UpdaterError("Cannot replace " + target_ + ": " + ErrnoText());
    }
    committed_ = true;
  }

 private:
  int fd_;
  std::string temp_;
  std::string target_;
  mode_t mode_;
  bool committed_ = false;
};

// Starts a program detached from this process (it outlives the updater), in `directory` when
// that is not empty. The intermediate child is reaped at once, so no zombie is left behind.
void SpawnDetached(const std::vector<std::string>& argv, const std::string& directory) {
  // The pointer list is built before fork, so the grandchild only has to call exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // The grandchild runs the program in its own session; its parent exits at once, so the program
    // is no child of the updater and is never waited for.
    if (::fork() == 0) {
      ::setsid();
      // Exit code 127 marks a failed chdir or exec, but nobody collects it, so the updater learns
      // nothing of that failure.
      if (!directory.empty() && ::chdir(directory.c_str()) != 0) _exit(127);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  // Retried on EINTR so a signal cannot leave the intermediate child unreaped.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

struct CurlGlobal {
  // Held as a function-local static in the LinuxPlatform constructor: initialised on the first
  // construction, cleaned up at program exit.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  std::string* body = nullptr;
  HttpEvents* events = nullptr;
  long status = 0;
  // The Content-Length of the current response, 0 when the header is absent.
  int64_t content_length = 0;
  // Reset at each new status line, so only the final response's headers can start the progress
  // report.
  bool began = false;
  // An exception from an HttpEvents call, kept so it can cross curl's C callbacks and be rethrown
  // by HttpGet.
  std::exception_ptr failure;

  // The expected size is reported once, when the success response's headers are complete.
  bool Begin() {
    if (began || status < 200 || status >= 300) return true;
    began = true;
    try {
      if (events) events->WorkBegin(content_length);
    } catch (...) {
      failure = std::current_exception();
      // A false result makes the callbacks return 0, which curl treats as an error and ends the
      // transfer.
      return false;
    }
    return true;
  }
};

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  // A status line starts a new response: "HTTP/1.1 200 OK" reads as version "HTTP/1.1" and status
  // 200.
  if (line.rfind("HTTP/", 0) == 0) {
    std::istringstream in(line);
    std::string version;
    in >> version >> t->status;
    t->content_length = 0;
    t->began = false;
  } else if (Lower(line).rfind("content-length:", 0) == 0) {
    // The 15 characters of "content-length:" are skipped, and strtoll skips the spaces, so
    // "Content-Length: 2048\r\n" gives 2048.
    t->content_length = std::strtoll(line.c_str() + 15, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends the header block, so the expected size is reported before any body bytes
    // arrive.
    if (!t->Begin()) return 0;
  }
  return size * count;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Begin does nothing once began is set; called here so body data that comes before a seen header
  // end still reports the start first.
  if (!t->Begin()) return 0;
  if (!t->began) return size * count;  // the body of an error response is not the file
  // Work gets the running total, e.g. after chunks of 1,000 and 500 bytes it receives 1,500.
  t->body->append(data, size * count);
  try {
    if (t->events) t->events->Work(static_cast<int64_t>(t->body->size()));
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return size * count;
}

}  // namespace

// With HOME=/home/a and no other variables set, the user hive is
// /home/a/.config/VELKOR/registry.reg and roaming data is /home/a/.local/share; drive_root and
// unc_root keep the struct's own values.
LinuxPlatformOptions LinuxPlatformOptions::FromEnvironment() {
  LinuxPlatformOptions o;
  std::string config = EnvOr("XDG_CONFIG_HOME", HomeFolder() + "/.config");
  o.user_hive = EnvOr("VELKOR_REGISTRY_USER", config + "/VELKOR/registry.reg");
  o.machine_hive = EnvOr("VELKOR_REGISTRY_MACHINE", "/etc/VELKOR/registry.reg");
  o.roaming_app_data = EnvOr("XDG_DATA_HOME", HomeFolder() + "/.local/share");
  o.download_host = EnvOr("VELKOR_DOWNLOAD_HOST", kDefaultDownloadHost);
  o.drive_root = EnvOr("VELKOR_DRIVE_ROOT", o.drive_root);
  o.unc_root = EnvOr("VELKOR_UNC_ROOT", o.unc_root);
  return o;
}

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options) : options_(std::move(options)) {
  static CurlGlobal curl_global;
}

// "\\srv\share\a" becomes unc_root + "/srv/share/a", "C:\Prog\a.exe" becomes drive_root +
// "/c/Prog/a.exe", "C:rel" becomes drive_root + "/c/rel"; other paths only get their backslashes
// turned into slashes.
std::string LinuxPlatform::NativePath(const std::string& path) const {
  std::string rest;
  std::string prefix;
  if (path.rfind("\\\\", 0) == 0) {
    prefix = options_.unc_root + "/";
    rest = path.substr(2);
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    prefix = options_.drive_root + "/" + Lower(path.substr(0, 1));
    rest = path.substr(2);
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') prefix += "/";
  } else {
    rest = path;
  }
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return prefix + rest;
}

std::optional<std::string> LinuxPlatform::ReadUserString(const std::string& key,
                                                         const std::string& name) {
  // The hive is loaded on every call, so changes made by other processes are seen. A missing key
  // gives nullopt, a missing value in an existing key gives "".
  RegistryHive hive = RegistryHive::Load(options_.user_hive);
  if (!hive.KeyExists(key)) return std::nullopt;
  return hive.ReadString(key, name).value_or("");
}

std::unique_ptr<MachineRegistryKey> LinuxPlatform::OpenMachineKeyForWrite(const std::string& key) {
  const std::string& file = options_.machine_hive;
  struct stat st;
  // A missing hive, or one stat may not examine, means no key and no error.
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == EACCES)) {
    return nullptr;  // no hive, or one this process may not even look at: no key to write
  }
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    RegistryHive::Load(file);  // a folder or the like in the hive's place: raises
    return nullptr;
  }
  // A hive without write permission is read-only for everyone, as the machine hive is for a
  // process without elevated rights. The hive is rewritten beside its real file (links resolved).
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(file, ec);
  // Any of these gives nullptr: an unresolvable path, no write bit for anyone, no write access for
  // this process, or a folder the temporary file cannot be created in.
  if (ec || (st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0 ||
      ::access(ParentFolder(real.string()).c_str(), W_OK) != 0) {
    return nullptr;
  }
  RegistryHive hive = RegistryHive::Load(file);
  // A key absent from the hive is not created.
  if (!hive.KeyExists(key)) return nullptr;
  return std::make_unique<LinuxMachineKey>(std::move(hive), key);
}

int LinuxPlatform::GetConnection(const std::string& local_name, size_t buffer_chars,
                                 std::string* remote) {
  if (local_name.size() != 2 || local_name[1] != ':') return kErrorNotConnected;
  RegistryHive hive = RegistryHive::Load(options_.user_hive);
  std::string key = "Network\\" + local_name.substr(0, 1);
  auto value = hive.ReadString(key, "RemotePath");
  if (!value || value->empty()) return kErrorNotConnected;
  // The buffer must also hold a terminating character: a 10-character remote path needs
  // buffer_chars of at least 11, else *remote is left unchanged.
  if (value->size() + 1 > buffer_chars) return kErrorMoreData;
  *remote = *value;
  return 0;
}

std::string LinuxPlatform::FirstArgument() {
  return options_.arguments.empty() ? std::string() : options_.arguments.front();
}

std::string LinuxPlatform::ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // /proc/self/exe resolves to the running binary; any error gives "".
  return ec ? std::string() : exe.string();
}

std::string LinuxPlatform::CurrentDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

bool LinuxPlatform::FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, and folders do not count as files.
  return ::stat(NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool LinuxPlatform::DeleteFile(const std::string& path) {
  std::string native = NativePath(path);
  struct stat st;
  // lstat makes a symbolic link be removed itself rather than its target; folders are refused.
  if (::lstat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(native.c_str()) == 0;
}

bool LinuxPlatform::CanReplaceFile(const std::string& path) {
  std::string native = NativePath(path);
  struct stat st;
  // Only a missing file counts as replaceable when stat fails; any other failure, such as EACCES,
  // gives false.
  if (::stat(native.c_str(), &st) != 0) return errno == ENOENT;
  // A folder in the way is no file in use: the copy is tried and fails as a copy (the replacement
  // refuses it), so the user is told.
  if (S_ISDIR(st.st_mode)) return true;
  // A write-protected file or one in a folder that cannot be changed.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) return false;
  // The replacement is a new file renamed within this folder, so the folder's write permission
  // decides.
  return ::access(ParentFolder(native).c_str(), W_OK) == 0;
}

bool LinuxPlatform::SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(NativePath(a).c_str(), &sa) != 0 || ::stat(NativePath(b).c_str(), &sb) != 0) {
    return false;
  }
  // Device and inode compare, so two spellings or links of one file are the same; a path that
  // cannot be stat-ed makes the result false.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::unique_ptr<ReadableFile> LinuxPlatform::OpenForReading(const std::string& path) {
  std::string native = NativePath(path);
  // O_CLOEXEC keeps this descriptor out of programs started by SpawnDetached.
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UpdaterError("Cannot open " + path + ": " + ErrnoText());
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw UpdaterError("Cannot open " + path + ": not a file");
  }
  return std::make_unique<FdReadableFile>(fd, path);
}

std::unique_ptr<FileReplacement> LinuxPlatform::CreateReplacement(const std::string& path) {
  std::string native = NativePath(path);
  mode_t mode;
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw UpdaterError("Cannot replace " + path + ": it is a folder");
    // An existing target keeps all its permission bits, including the setuid, setgid and sticky
    // bits.
    mode = st.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is set to 0 and restored at once; umask 022
    // gives a new file 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkstemp fills in the six X's; keeping the temporary file beside the target keeps the rename
  // within one file system.
  std::string temp = native + ".~XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw UpdaterError("Cannot create " + path + ": " + ErrnoText());
  return std::make_unique<TempFileReplacement>(fd, temp, native, mode);
}

void LinuxPlatform::SaveFile(const std::string& path, const std::string& data) {
  // Run from the program folder, the file saved is the installed one: it is replaced only once
  // the new contents are completely written.
  std::unique_ptr<FileReplacement> out = CreateReplacement(path);
  out->Write(data.data(), data.size());
  out->Commit();
}

void LinuxPlatform::ShellExecute(const std::string& file, const std::string& parameters,
                                 const std::string& directory, int /*show_mode*/) {
  std::string native_dir = directory.empty() ? std::string() : NativePath(directory);
  std::string native = NativePath(file);
  // A relative file is taken from `directory`, as it is also the program's working folder.
  if (!native_dir.empty() && !native.empty() && native[0] != '/') {
    native = native_dir + "/" + native;
  }
  struct stat st;
  // A regular executable file runs directly; a document, a folder or a missing path is handed to
  // xdg-open instead.
  bool program = ::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 ::access(native.c_str(), X_OK) == 0;
  std::vector<std::string> argv;
  if (program) {
    argv.push_back(native);
  } else {
    argv = {"xdg-open", native};
  }
  // The parameters go over as one argument, without splitting at spaces.
  if (!parameters.empty()) argv.push_back(parameters);
  SpawnDetached(argv, native_dir);
}

std::string LinuxPlatform::RoamingAppDataFolder() { return options_.roaming_app_data; }

std::optional<std::pair<uint32_t, uint32_t>> LinuxPlatform::FileVersion(const std::string& path) {
  std::string native = NativePath(path);
  std::ifstream in(native, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0 || size > kMaxVersionImageBytes) return std::nullopt;
  in.seekg(0);
  std::string image(static_cast<size_t>(size), '\0');
  if (!in.read(image.data(), size)) return std::nullopt;
  return ReadPeFileVersion(image);
}

void LinuxPlatform::HttpGet(const std::string& url, std::string* body, HttpEvents* events) {
  // The handle and header list are freed on every exit, including the rethrows below.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError("Cannot start an HTTP transfer");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  // curl_slist_append returns the new list head, so ownership is released and taken back around
  // the call.
  headers.reset(curl_slist_append(headers.release(), "Accept: text/html, */*"));
  Transfer transfer;
  transfer.body = body;
  transfer.events = events;
  // Cleared first so the body holds only this transfer's data.
  body->clear();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
  // Redirects are not followed, so a 3xx reply ends as an HttpError with its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy makes curl ignore proxy settings from environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps curl's timeouts from using signals in this process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for the stall time counts as broken; a slow but moving one goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.http_stall_seconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode result = curl_easy_perform(c);
  // Checked before the curl result, because a callback returning 0 only shows up as a write error;
  // the caller gets the original exception.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (result != CURLE_OK) {
    throw HttpError("HTTP transfer of " + url +
                    " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A 404, for example, raises "HTTP/1.1 404 for " followed by the URL.
  if (status < 200 || status >= 300) {
    throw HttpError("HTTP/1.1 " + std::to_string(status) + " for " + url);
  }
  transfer.Begin();  // a response without a header block end still reports its start
  if (transfer.failure) std::rethrow_exception(transfer.failure);
}

std::string LinuxPlatform::DownloadHost() { return options_.download_host; }

}  // namespace updater

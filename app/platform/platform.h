// The updater's platform layer: everything the updater's logic asks of the operating system and of
// its window, behind abstract interfaces, so that the logic runs unchanged under the Qt window, the
// console front and the recording test double.
//
// Paths handed to these interfaces are the updater's own path texts: Windows style, with "\" as
// separator, a drive letter ("C:\...") or a UNC name ("\\server\share\..."). An implementation maps
// them onto its own file system (see LinuxPlatform). "/" is accepted as a separator as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace updater {

// An error raised by the updater or by its platform; its what() is the text the application's
// default error handler shows.
class UpdaterError : public std::runtime_error {
 public:
  explicit UpdaterError(const std::string& message) : std::runtime_error(message) {}
};

// A registry value read with the wrong type, or a hive file that cannot be parsed.
class RegistryError : public UpdaterError {
 public:
  using UpdaterError::UpdaterError;
};

// A download that did not complete: refused connection, non-success status, broken transfer.
class HttpError : public UpdaterError {
 public:
  using UpdaterError::UpdaterError;
};

// A key of the local machine's hive opened with write access. Closing happens on destruction.
class MachineRegistryKey {
 public:
  virtual ~MachineRegistryKey() = default;
  virtual bool ValueExists(const std::string& name) = 0;
  // Raises RegistryError when the value is not a 32-bit integer.
  virtual int32_t ReadInteger(const std::string& name) = 0;
  // Raises RegistryError when the hive cannot be written.
  virtual void WriteInteger(const std::string& name, int32_t value) = 0;
};

// A file opened for sequential reading.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;  // owns an open file
  ReadableFile& operator=(const ReadableFile&) = delete;
  virtual ~ReadableFile() = default;
  virtual int64_t Size() = 0;
  // Reads up to `n` bytes; returns the count read, 0 at the end. Raises UpdaterError on failure.
  virtual size_t Read(char* buffer, size_t n) = 0;
};

// The replacement of a file under construction. Bytes go to a temporary file beside the target;
// Commit() puts it in the target's place in one step. Destroying an uncommitted replacement
// removes the temporary file and leaves the target as it was.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;  // owns an open temporary file
  FileReplacement& operator=(const FileReplacement&) = delete;
  virtual ~FileReplacement() = default;
  // Raises UpdaterError on failure.
  virtual void Write(const char* data, size_t n) = 0;
  virtual void Commit() = 0;
};

// Receives the transfer events of a download: the expected size when the body begins (0 when not
// known) and the count of body bytes received so far.
class HttpEvents {
 public:
  virtual ~HttpEvents() = default;
  virtual void WorkBegin(int64_t expected_bytes) = 0;
  virtual void Work(int64_t bytes_so_far) = 0;
};

// The updater's system services.
class Platform {
 public:
  virtual ~Platform() = default;

  // Registry, current user's hive, read-only. Returns nullopt when the key does not exist, an
  // empty string when the key exists without the value; raises RegistryError for a value that is
  // not a string.
  virtual std::optional<std::string> ReadUserString(const std::string& key,
                                                    const std::string& name) = 0;
  // Registry, local machine's hive: opens an existing key with write access without creating it;
  // nullptr when it does not exist or the hive cannot be written.
  virtual std::unique_ptr<MachineRegistryKey> OpenMachineKeyForWrite(const std::string& key) = 0;

  // Network: the remote (UNC) name connected to a local drive name such as "X:", into a buffer of
  // `buffer_chars` characters. Returns 0 and sets `remote` on success, else a Windows error code
  // (2250 not connected, 234 buffer too small).
  virtual int GetConnection(const std::string& local_name, size_t buffer_chars,
                            std::string* remote) = 0;

  // Process.
  virtual std::string FirstArgument() = 0;
  virtual std::string ExecutablePath() = 0;
  virtual std::string CurrentDirectory() = 0;

  // Files.
  virtual bool FileExists(const std::string& path) = 0;  // symbolic links followed
  virtual bool DeleteFile(const std::string& path) = 0;
  // Whether an existing file at `path` could be put out of the way and replaced now; true when
  // nothing is there yet, and true for a folder (no file is in use there: CreateReplacement then
  // raises, and the copy fails).
  virtual bool CanReplaceFile(const std::string& path) = 0;
  // Whether both paths name the same existing file.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // Raise UpdaterError on failure.
  virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) = 0;
  // CreateReplacement raises when `path` is a folder.
  virtual std::unique_ptr<FileReplacement> CreateReplacement(const std::string& path) = 0;
  // Creates or replaces the file with `data`; an existing file stays as it was until the new
  // contents are complete. Raises UpdaterError on failure.
  virtual void SaveFile(const std::string& path, const std::string& data) = 0;

  // Shell: open `file` (a document, folder or program) in `directory` with `parameters`, as the
  // Windows shell does with no verb and the given show mode.
  virtual void ShellExecute(const std::string& file, const std::string& parameters,
                            const std::string& directory, int show_mode) = 0;
  // The current user's roaming application-data folder, without a trailing separator.
  virtual std::string RoamingAppDataFolder() = 0;
  // The fixed file version of a program's version resource: the most and least significant 32-bit
  // halves. nullopt when the file has none (or cannot be read).
  virtual std::optional<std::pair<uint32_t, uint32_t>> FileVersion(const std::string& path) = 0;

  // HTTP: GET `url` into `body`. Raises HttpError on failure.
  virtual void HttpGet(const std::string& url, std::string* body, HttpEvents* events) = 0;
  // The download server's host, optionally with ":port".
  virtual std::string DownloadHost() = 0;
};

// The main window's visible controls as the logic sees them.
enum class Control { kLabel1, kLabel2, kLabel3, kLabel4, kStatus };

enum class MessageKind { kError, kInformation };

// The window the updater's logic drives: the Qt window, the console front or a test recorder.
class UserInterface {
 public:
  virtual ~UserInterface() = default;
  virtual void SetText(Control control, const std::string& text) = 0;
  virtual void SetGenstartChecked(bool checked) = 0;
  virtual bool GenstartChecked() = 0;
  virtual void SetGenstartEnabled(bool enabled) = 0;
  virtual void FocusAfbryd() = 0;
  virtual void SetProgressMax(int64_t max) = 0;
  virtual void SetProgressPosition(int64_t position) = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  // Lets pending window events run (repaints, button presses).
  virtual void ProcessEvents() = 0;
  // The window's top-left corner in screen coordinates.
  virtual int WindowLeft() = 0;
  virtual int WindowTop() = 0;
  // A modal box with one OK button whose top-left corner is at (x, y) on the screen.
  virtual void MessageBox(MessageKind kind, const std::string& text, int x, int y) = 0;
  // The application's default error handler: shows the text of an error nobody caught.
  virtual void ShowException(const std::string& text) = 0;
  // Closes the main window, which ends the program.
  virtual void CloseWindow() = 0;
};

}  // namespace updater

// The recording test double of the updater's platform and window: a real LinuxPlatform on
// temporary folders whose shell calls are recorded instead of run, with optional injected file
// faults, and a window that records every text, message box, progress change and focus move.
// Also a scripted DatabaseSteps, a temporary folder, a .reg writer and a local download server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/database_steps.h"
#include "app/platform/linux_platform.h"
#include "app/platform/platform.h"
#include "support/test_files.h"

namespace updater::testing {

// A folder under the system's temporary folder, removed with everything in it on destruction.
using TempDir = engine::testing::TempDir;

// A ".reg" file text with the given sections: key (with its root) -> lines of values.
std::string RegFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& keys);
// A quoted ".reg" string value line: "name"="value" with "\" and quotes escaped.
std::string RegString(const std::string& name, const std::string& value);

struct ShellCall {
  std::string file;
  std::string parameters;
  std::string directory;
  int show_mode;
};

class RecordingPlatform : public LinuxPlatform {
 public:
  using LinuxPlatform::LinuxPlatform;

  void ShellExecute(const std::string& file, const std::string& parameters,
                    const std::string& directory, int show_mode) override {
    shell_calls.push_back({file, parameters, directory, show_mode});
  }
  std::string ExecutablePath() override { return executable_path; }
  std::unique_ptr<ReadableFile> OpenForReading(const std::string& path) override;

  std::vector<ShellCall> shell_calls;
  std::string executable_path = "/opt/fornyer/fornyer35";
  // Paths (as the updater names them) whose reading fails part-way, like an I/O error.
  std::set<std::string> failing_reads;
};

struct Box {
  MessageKind kind;
  std::string text;
  int x;
  int y;
  bool operator==(const Box&) const = default;
};

class RecordingUi : public UserInterface {
 public:
  void SetText(Control control, const std::string& text) override;
  void SetGenstartChecked(bool checked) override { genstart_checked = checked; }
  bool GenstartChecked() override { return genstart_checked; }
  void SetGenstartEnabled(bool enabled) override { genstart_enabled = enabled; }
  void FocusAfbryd() override { ++afbryd_focus; }
  void SetProgressMax(int64_t max) override;
  void SetProgressPosition(int64_t position) override;
  void SetBusyCursor(bool busy) override { busy_cursor = busy; }
  void ProcessEvents() override {
    if (on_process_events) on_process_events();
  }
  int WindowLeft() override { return left; }
  int WindowTop() override { return top; }
  void MessageBox(MessageKind kind, const std::string& text, int x, int y) override {
    boxes.push_back({kind, text, x, y});
  }
  void ShowException(const std::string& text) override { exceptions.push_back(text); }
  void CloseWindow() override { ++closes; }

  std::map<Control, std::string> texts;
  std::vector<std::string> statuses;
  std::vector<Box> boxes;
  std::vector<std::string> exceptions;
  // Every progress change: maximum and position after it, and the status line at that time.
  struct Progress {
    int64_t max;
    int64_t position;
    std::string status;
  };
  std::vector<Progress> progress;
  // The (maximum, position) pairs recorded while `status` was on the status line.
  std::vector<std::pair<int64_t, int64_t>> ProgressDuring(const std::string& status) const;
  int64_t progress_max = 100;
  int64_t progress_position = 0;
  bool genstart_checked = false;
  bool genstart_enabled = false;
  bool busy_cursor = false;
  int afbryd_focus = 0;
  int closes = 0;
  int left = 40;
  int top = 30;
  std::function<void()> on_process_events;
};

// Database steps with a scripted outcome.
class ScriptedDatabaseSteps : public DatabaseSteps {
 public:
  void CheckDatabaseConditions(const std::string& database_koder, int32_t* fejlnummer,
                               bool* opdater_ok) override;
  void UpgradeSchema(const std::function<void(int)>& step) override;

  std::vector<std::string> checked;  // database files the check was run on
  int32_t result_fejlnummer = 0;     // 0: the check passes
  bool upgrade_fails = false;
  int upgrades = 0;
};

// One file the download server serves, and how.
struct Served {
  enum Kind { kContent, kNotFound, kDropMidBody, kRedirect } kind = kContent;
  std::string body;
};

// A download server on 127.0.0.1 (a free port) serving /Downloads/<name>, run on its own thread
// for the life of the object. Records each request's path and headers.
class DownloadServer {
 public:
  explicit DownloadServer(std::map<std::string, Served> files);
  ~DownloadServer();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const;
  std::multimap<std::string, std::string> last_headers() const;

 private:
  std::map<std::string, Served> files_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::multimap<std::string, std::string> last_headers_;
};

// A port on 127.0.0.1 that nothing listens on (bound and released again).
int UnusedPort();

// A PE image with version a.b.c.d.
std::string Program(uint32_t a, uint32_t b, uint32_t c, uint32_t d, size_t padding = 0);

}  // namespace updater::testing

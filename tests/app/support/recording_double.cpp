/*
 * Implements the recording doubles: .reg text builders, a platform whose reads of listed paths
 * fail after the first read, a window that logs each progress change with the status text shown at
 * that moment, scripted database steps, and a loopback HTTP server. The DownloadServer constructor
 * registers its handler, binds a free port and starts listening on a worker thread before it
 * returns; the destructor stops that thread and joins it. The server thread writes request paths
 * and headers under mutex_, and the accessors copy them out under the same lock.
 */
#include "support/recording_double.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/demo/pe_image.h"

namespace updater::testing {

namespace fs = std::filesystem;

// Only backslash and double quote get a backslash in front of them; for example, name p with value
// a"b gives "p"="a\"b". Every other character, newlines included, is copied unchanged.
std::string RegString(const std::string& name, const std::string& value) {
  std::string out = "\"" + name + "\"=\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Sections come out in vector order, each after a blank line. Every line ends in CRLF, and value
// lines are appended exactly as given, so callers build them with RegString.
std::string RegFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& keys) {
  std::string out = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& [key, values] : keys) {
    out += "\r\n[" + key + "]\r\n";
    for (const std::string& v : values) out += v + "\r\n";
  }
  return out;
}

namespace {
// Reads a few bytes, then fails like a broken disk.
class FailingFile : public ReadableFile {
 public:
  explicit FailingFile(std::unique_ptr<ReadableFile> inner) : inner_(std::move(inner)) {}
  int64_t Size() override { return inner_->Size(); }
  // The first call passes through to the wrapped file and every later call throws. A caller that
  // needs more than one read therefore fails part-way through the file.
  size_t Read(char* buffer, size_t n) override {
    if (reads_++ > 0) throw UpdaterError("injected read error");
    return inner_->Read(buffer, n);
  }

 private:
  std::unique_ptr<ReadableFile> inner_;
  int reads_ = 0;
};
}  // namespace

// The real file is always opened first, so a missing path still fails the way LinuxPlatform fails
// it. Only paths that match an entry of failing_reads exactly are wrapped.
std::unique_ptr<ReadableFile> RecordingPlatform::OpenForReading(const std::string& path) {
  auto file = LinuxPlatform::OpenForReading(path);
  if (failing_reads.count(path)) return std::make_unique<FailingFile>(std::move(file));
  return file;
}

void RecordingUi::SetText(Control control, const std::string& text) {
  texts[control] = text;
  if (control == Control::kStatus) statuses.push_back(text);
}

// Lowering the maximum pulls the position down with it, so no recorded pair has a position above
// its maximum. texts[kStatus] inserts an empty status if none has been set yet.
void RecordingUi::SetProgressMax(int64_t max) {
  progress_max = max;
  progress_position = std::min(progress_position, max);
  progress.push_back({progress_max, progress_position, texts[Control::kStatus]});
}

void RecordingUi::SetProgressPosition(int64_t position) {
  // Kept within [0, progress_max]: with a maximum of 100, a position of 150 is recorded as 100 and
  // -5 as 0.
  progress_position = std::clamp<int64_t>(position, 0, progress_max);
  progress.push_back({progress_max, progress_position, texts[Control::kStatus]});
}

// The status must match exactly, and pairs come out in recording order. A status that was never
// shown gives an empty vector.
std::vector<std::pair<int64_t, int64_t>> RecordingUi::ProgressDuring(
    const std::string& status) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Progress& p : progress) {
    if (p.status == status) out.emplace_back(p.max, p.position);
  }
  return out;
}

// Every database name passed in is recorded. A zero result sets only opdater_ok and a nonzero one
// sets only fejlnummer, so the other output keeps whatever the caller put there.
void ScriptedDatabaseSteps::CheckDatabaseConditions(const std::string& database_koder,
                                                    int32_t* fejlnummer, bool* opdater_ok) {
  checked.push_back(database_koder);
  if (result_fejlnummer == 0) {
    *opdater_ok = true;
  } else {
    *fejlnummer = result_fejlnummer;
  }
}

// Reports steps 1 to 32 in order. With upgrade_fails set, the throw comes before step 7, so the
// callback has seen exactly steps 1 to 6. upgrades counts every attempt, failed ones included.
void ScriptedDatabaseSteps::UpgradeSchema(const std::function<void(int)>& step) {
  ++upgrades;
  for (int i = 1; i <= 32; ++i) {
    if (upgrade_fails && i == 7) throw UpdaterError("Table Kred14 does not exist");
    step(i);
  }
}

DownloadServer::DownloadServer(std::map<std::string, Served> files) : files_(std::move(files)) {
  // The capture is the single path segment after /Downloads/. Names missing from files_ get a bare
  // 404, while kNotFound also sends a body.
  server_.Get(R"(/Downloads/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(req.path);
      last_headers_ =
          std::multimap<std::string, std::string>(req.headers.begin(), req.headers.end());
    }
    auto it = files_.find(req.matches[1].str());
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    const Served& served = it->second;
    switch (served.kind) {
      case Served::kContent:
        res.set_content(served.body, "application/octet-stream");
        break;
      case Served::kNotFound:
        res.status = 404;
        res.set_content("not here", "text/plain");
        break;
      case Served::kRedirect:
        // Every redirect points at the same fixed file, whatever name was requested.
        res.set_redirect("/Downloads/Velkor35.chm");
        break;
      case Served::kDropMidBody: {
        std::string body = served.body;
        // The declared length is the whole body, but the provider writes only the first half and
        // returns false on any later call. The client therefore receives fewer bytes than
        // announced.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0)
                                     return false;  // the connection breaks after the first part
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        break;
      }
    }
  });
  // Binding happens before the thread starts, so port() is valid as soon as the constructor
  // returns. A non-positive result means no port was bound.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

// stop() makes listen_after_bind return on the worker thread, which lets join finish.
DownloadServer::~DownloadServer() {
  server_.stop();
  thread_.join();
}

std::vector<std::string> DownloadServer::paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

std::multimap<std::string, std::string> DownloadServer::last_headers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_headers_;
}

// getsockname reads back the port the kernel chose for port 0, and close releases it before the
// number is returned.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// a and b make the first version half and c and d the second; padding is passed through unchanged.
std::string Program(uint32_t a, uint32_t b, uint32_t c, uint32_t d, size_t padding) {
  return demo::BuildPeImage(demo::VersionHalf(a, b), demo::VersionHalf(c, d), padding);
}

}  // namespace updater::testing

// Streams of the BLOB editing path: a stream over an operating-system file (FileStream) and the
// temporary stream a value is edited in (TemporaryStream).
//
// A TemporaryStream starts in memory. A write that would take it past its memory limit (1 MiB
// unless told otherwise) creates a temporary file in the system temporary folder, named by the
// system with the prefix "DBT", copies the memory contents into it, continues there at the same
// position and frees the memory, unless temporary files are disabled. The file is deleted when
// the stream is destroyed. File errors raise EngineException (kErrTemporaryFile) with the
// platform's text; the stream is unchanged by a write or resize that failed.
//
// Both carry a lock (Lock/Unlock) for the owner that hands them to other threads; their own
// operations do not take it. The Env must outlive the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/platform/env.h"
#include "engine/types/stream.h"

namespace engine {

inline constexpr int64_t kTemporaryStreamMemoryLimit = 1048576;
inline constexpr int32_t kTemporaryStreamBlockSize = 102400;
inline constexpr char kTemporaryFilePrefix[] = "DBT";

// A stream over one file of the Env, read and written at the stream's position.
class FileStream : public Stream {
 public:
  // Opens (or with `create` creates) the file. `is_temporary`: the file is deleted when the
  // stream is destroyed.
  FileStream(Env* env, const std::string& file_name, bool create, bool is_temporary = false);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  // Raises on a file error (a short write never happens: the Env writes everything or fails).
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override;
  int64_t Size() const override { return size_; }
  void SetSize(int64_t size) override;
  const std::string& FileName() const { return file_name_; }

 private:
  [[noreturn]] void Fail(const char* what, int err) const;

  Env* env_;
  std::string file_name_;
  std::unique_ptr<File> handle_;
  bool is_temporary_;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

class TemporaryStream : public Stream {
 public:
  explicit TemporaryStream(Env* env = Env::Default(),
                           int64_t memory_limit = kTemporaryStreamMemoryLimit,
                           bool disable_temp_files = false);
  ~TemporaryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override;
  void Seek(int64_t position) override;
  int64_t Size() const override;
  void SetSize(int64_t size) override;

  bool InMemory() const { return in_memory_; }
  // The temporary file's name once the stream has spilled, else empty.
  const std::string& FileName() const { return file_name_; }
  bool Modified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  // Moves the contents to a new temporary file.
  void SpillToFile();

  Env* env_;
  int64_t memory_limit_;
  bool disable_temp_files_;
  bool in_memory_ = true;
  bool modified_ = false;
  std::unique_ptr<MemoryStream> memory_stream_;
  std::unique_ptr<FileStream> file_stream_;
  std::string file_name_;
  std::recursive_mutex mutex_;
};

}  // namespace engine

// Byte streams for the persisted forms (value streams, definition streams, table metadata) and
// the checked read/write routine every persisted item goes through.
//
// A short read or write raises EngineException with the item's native code and the text
// "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d"
// (or "Cannot write to stream. ... Bytes Write = %d").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine {

class Env;

// Bytes a block copy moves per step unless told otherwise.
inline constexpr int32_t kDefaultStreamBlockSize = 65536;

// Called after each block of a copy with the bytes copied so far and the copy's total.
using StreamProgress = std::function<void(int64_t done, int64_t total)>;

// A seekable byte stream. Read and Write transfer at most `count` bytes and return how many
// they transferred; they never raise for a short transfer (the checked routines below do).
//
// The copy routines move data in blocks of BlockSize() bytes, report each block to the progress
// handler and raise the stream read/write error when a block comes up short. A stream that cannot
// change its size raises from SetSize.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t position) = 0;
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t size);

  int32_t BlockSize() const { return block_size_; }
  // Raises "Stream block size = 0 is not allowed" for a size below 1.
  void SetBlockSize(int32_t block_size);
  void SetOnProgress(StreamProgress on_progress) { on_progress_ = std::move(on_progress); }

  // Writes the whole content (from its start) to `dest` at dest's position. This stream's
  // position is left at its end.
  void SaveToStream(Stream& dest);
  // Replaces the content with the whole of `source` (from its start); the position is left at 0.
  void LoadFromStream(Stream& source);
  // Writes what `source` holds from its position to its end at this stream's position.
  void LoadFromStreamWithPosition(Stream& source);
  // Writes the whole content to the file `file_name` (created or truncated).
  void SaveToFile(Env* env, const std::string& file_name);
  // Replaces the content with the file's.
  void LoadFromFile(Env* env, const std::string& file_name);

 private:
  // Copies `count` bytes from `source`'s position to `dest`'s position.
  void CopyBlocks(Stream& source, Stream& dest, int64_t count);

  int32_t block_size_ = kDefaultStreamBlockSize;
  StreamProgress on_progress_;
};

// A growable stream over an owned byte vector. `max_size` (when >= 0) caps its growth so that
// tests can provoke short writes.
class MemoryStream : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override;
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  // Never raises; the position stays where it was, also past a shortened end.
  void SetSize(int64_t size) override;

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void SetMaxSize(int64_t max_size) { max_size_ = max_size; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
  int64_t max_size_ = -1;
};

// Reads exactly `count` bytes or raises the stream read error with `native_error`.
void ReadBufferChecked(Stream& stream, void* buffer, int64_t count, int native_error);
// Writes exactly `count` bytes or raises the stream write error with `native_error`.
void WriteBufferChecked(Stream& stream, const void* buffer, int64_t count, int native_error);

}  // namespace engine

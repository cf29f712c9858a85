// Byte streams for the persisted forms (value streams, definition streams, table metadata) and
// the checked read/write routine every persisted item goes through.
//
// A short read or write raises EngineException with the item's native code and the text
// "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d"
// (or "Cannot write to stream. ... Bytes Write = %d").
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// A seekable byte stream. Read and Write transfer at most `count` bytes and return how many
// they transferred; they never raise for a short transfer (the checked routines below do).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t position) = 0;
  virtual int64_t Size() const = 0;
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

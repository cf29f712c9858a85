#include "engine/types/stream.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/engine_exception.h"

namespace engine {

int64_t MemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= Size()) return 0;
  int64_t n = std::min(count, Size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t MemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t n = count;
  if (max_size_ >= 0) n = std::max<int64_t>(0, std::min(count, max_size_ - position_));
  if (n == 0) return 0;
  if (position_ + n > Size()) bytes_.resize(static_cast<size_t>(position_ + n));
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  return n;
}

void MemoryStream::Seek(int64_t position) { position_ = std::max<int64_t>(0, position); }

void ReadBufferChecked(Stream& stream, void* buffer, int64_t count, int native_error) {
  int64_t position = stream.Position();
  int64_t read = stream.Read(buffer, count);
  if (read != count) {
    throw EngineException(
        native_error,
        "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read "
        "= %d",
        {position, stream.Size(), count, read});
  }
}

void WriteBufferChecked(Stream& stream, const void* buffer, int64_t count, int native_error) {
  int64_t position = stream.Position();
  int64_t written = stream.Write(buffer, count);
  if (written != count) {
    throw EngineException(
        native_error,
        "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write "
        "= %d",
        {position, stream.Size(), count, written});
  }
}

}  // namespace engine

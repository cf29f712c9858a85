/*
 * Implements the in-memory stream, the checked read and write routines, and the block copy that
 * saving and loading build on. The save and load methods position the streams and pass a byte
 * count to CopyBlocks. CopyBlocks moves at most BlockSize() bytes per step through the checked
 * routines and reports progress after each block. The file variants wrap an Env file in a private
 * EnvFileStream. That stream tracks its own position and size and turns each nonzero Env error
 * into an EngineException naming the file.
 */
#include "engine/types/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"

namespace engine {

int64_t MemoryStream::Read(void* buffer, int64_t count) {
  // Reading at or past the end returns 0 rather than failing; ReadBufferChecked turns such a short
  // count into an error.
  if (count <= 0 || position_ >= Size()) return 0;
  int64_t n = std::min(count, Size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t MemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t n = count;
  // A capped write is cut to the room left below max_size_. For example, at position 8 with cap
  // 10, a count of 5 writes 2; a position at or past the cap writes 0.
  if (max_size_ >= 0) n = std::max<int64_t>(0, std::min(count, max_size_ - position_));
  if (n == 0) return 0;
  // A write past the end grows the vector; a gap left by seeking beyond the end is zero-filled by
  // resize.
  if (position_ + n > Size()) bytes_.resize(static_cast<size_t>(position_ + n));
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  return n;
}

// Negative positions clamp to 0; positions past the end are kept, so a later Write extends the
// stream.
void MemoryStream::Seek(int64_t position) { position_ = std::max<int64_t>(0, position); }

void ReadBufferChecked(Stream& stream, void* buffer, int64_t count, int native_error) {
  // The position is taken before the call so the message shows where the short transfer began.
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

void MemoryStream::SetSize(int64_t size) {
  // Negative sizes become 0, and position_ is left as it is.
  bytes_.resize(static_cast<size_t>(std::max<int64_t>(0, size)));
}

namespace {

// A stream over an open file of the Env, for the file copies below.
class EnvFileStream : public Stream {
 public:
  EnvFileStream(Env* env, std::unique_ptr<File> file, std::string name)
      : env_(env), file_(std::move(file)), name_(std::move(name)) {
    // The size is read once here; Write keeps size_ current after that, and Read and Size() use
    // size_ rather than asking the file.
    uint64_t size = 0;
    const int err = file_->GetSize(&size);
    if (err != 0) Fail("Cannot read file '%s': %s", err);
    size_ = static_cast<int64_t>(size);
  }

  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min(count, size_ - position_));
    size_t got = 0;
    const int err = file_->Read(static_cast<uint64_t>(position_), buffer, n, &got);
    if (err != 0) Fail("Cannot read file '%s': %s", err);
    // The position advances by the bytes actually read, which may be fewer than asked; the caller
    // sees that short count.
    position_ += static_cast<int64_t>(got);
    return static_cast<int64_t>(got);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    // A zero error from the file is taken to mean the whole count was written.
    const int err = file_->Write(static_cast<uint64_t>(position_), buffer, static_cast<size_t>(count));
    if (err != 0) Fail("Cannot write file '%s': %s", err);
    position_ += count;
    size_ = std::max(size_, position_);
    return count;
  }
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override { position_ = std::max<int64_t>(0, position); }
  int64_t Size() const override { return size_; }

 private:
  [[noreturn]] void Fail(const char* text, int err) const {
    throw EngineException(kErrStreamFile, text, {name_, env_->ErrorText(err)});
  }

  Env* env_;
  std::unique_ptr<File> file_;
  std::string name_;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

std::unique_ptr<EnvFileStream> OpenFileStream(Env* env, const std::string& name, bool create) {
  std::unique_ptr<File> file;
  // Creating opens read-write with exclusive sharing; otherwise the file opens read-only while
  // denying writers.
  const int err = env->OpenFile(name, create ? FileAccess::kReadWrite : FileAccess::kReadOnly,
                                create ? FileShare::kExclusive : FileShare::kDenyWrite, create,
                                &file);
  if (err != 0) {
    throw EngineException(kErrStreamFile, "Cannot open file '%s': %s", {name, env->ErrorText(err)});
  }
  return std::make_unique<EnvFileStream>(env, std::move(file), name);
}

}  // namespace

void Stream::SetSize(int64_t) {
  // The base stream's size is fixed, so LoadFromStream, which calls SetSize(0), needs a subclass
  // that overrides this.
  throw EngineException(kErrStreamSizeFixed, "Stream size cannot be changed");
}

void Stream::SetBlockSize(int32_t block_size) {
  if (block_size < 1) {
    throw EngineException(kErrStreamBlockSizeZero, "Stream block size = 0 is not allowed");
  }
  block_size_ = block_size;
}

void Stream::CopyBlocks(Stream& source, Stream& dest, int64_t count) {
  // The buffer holds one block, or less when the whole copy is smaller; a zero or negative count
  // allocates nothing and skips the loop.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(block_size_, std::max<int64_t>(count, 0))));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(block_size_, count - done);
    ReadBufferChecked(source, block.data(), n, kErrStreamCopyRead);
    WriteBufferChecked(dest, block.data(), n, kErrStreamCopyWrite);
    done += n;
    // Example with block size 65536 and 100000 bytes: blocks of 65536 then 34464, reported as
    // (65536, 100000) then (100000, 100000).
    if (on_progress_) on_progress_(done, count);
  }
}

void Stream::SaveToStream(Stream& dest) {
  // The whole content is copied whatever the current position was.
  Seek(0);
  CopyBlocks(*this, dest, Size());
}

void Stream::LoadFromStream(Stream& source) {
  source.Seek(0);
  Seek(0);
  // Truncating first ensures no old bytes remain beyond the loaded length.
  SetSize(0);
  CopyBlocks(source, *this, source.Size());
  Seek(0);
}

void Stream::LoadFromStreamWithPosition(Stream& source) {
  // Neither position is moved first; a source already at or past its end copies nothing.
  CopyBlocks(source, *this, std::max<int64_t>(0, source.Size() - source.Position()));
}

void Stream::SaveToFile(Env* env, const std::string& file_name) {
  std::unique_ptr<EnvFileStream> file = OpenFileStream(env, file_name, /*create=*/true);
  try {
    SaveToStream(*file);
  } catch (...) {
    // A cut-off copy is not left behind under the file's name.
    file.reset();
    env->DeleteFile(file_name);
    throw;
  }
}

void Stream::LoadFromFile(Env* env, const std::string& file_name) {
  std::unique_ptr<EnvFileStream> file = OpenFileStream(env, file_name, /*create=*/false);
  // The file closes when the local pointer leaves scope, also when the load raises.
  LoadFromStream(*file);
}

}  // namespace engine

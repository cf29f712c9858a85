/*
 * Implements the two streams declared in the header. FileStream keeps its own position and size
 * and reads or writes the Env file handle at that position; every platform error is raised through
 * Fail. TemporaryStream forwards each call to a MemoryStream until a write or resize would pass
 * the memory limit. At that point SpillToFile copies the bytes into a new temporary FileStream,
 * and every later call goes there. in_memory_ chooses the target, and each nonempty write or any
 * resize sets modified_.
 */
#include "engine/storage/temporary_stream.h"

#include <algorithm>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

// ---- FileStream ----

FileStream::FileStream(Env* env, const std::string& file_name, bool create, bool is_temporary)
    : env_(env), file_name_(file_name), is_temporary_(is_temporary) {
  // A failed open or size query throws from the constructor, so every constructed FileStream holds
  // an open handle.
  const int err = env_->OpenFile(file_name, FileAccess::kReadWrite, FileShare::kExclusive, create,
                                 &handle_);
  if (err != 0) Fail("open", err);
  uint64_t size = 0;
  const int size_err = handle_->GetSize(&size);
  if (size_err != 0) Fail("size", size_err);
  // size_ is cached here. Read clamps against it, Write extends it and SetSize replaces it.
  size_ = static_cast<int64_t>(size);
}

FileStream::~FileStream() {
  // The handle is closed and released before a temporary file is deleted, so the delete never
  // targets a file this object still holds open.
  if (handle_) handle_->Close();
  handle_.reset();
  if (is_temporary_) env_->DeleteFile(file_name_);
}

void FileStream::Fail(const char* what, int err) const {
  // Builds "Cannot <what> file <name>: error <n>, <platform text>" and throws; it never returns.
  throw EngineException(kErrTemporaryFile, "Cannot %s file %s: error %d, %s",
                        {what, file_name_, err, env_->ErrorText(err)});
}

int64_t FileStream::Read(void* buffer, int64_t count) {
  // Reading at or past the end gives 0. Otherwise count is cut to what remains: size 10, position
  // 8, count 5 reads 2 bytes.
  if (count <= 0 || position_ >= size_) return 0;
  count = std::min(count, size_ - position_);
  size_t got = 0;
  const int err = handle_->Read(static_cast<uint64_t>(position_), buffer,
                                static_cast<size_t>(count), &got);
  if (err != 0) Fail("read", err);
  // The position moves by what the handle delivered, not by the count asked for.
  position_ += static_cast<int64_t>(got);
  return static_cast<int64_t>(got);
}

// Writes go at position_ even past the end. size_ then grows to the new position: size 10,
// position 12, writing 3 bytes makes it 15.
int64_t FileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int err =
      handle_->Write(static_cast<uint64_t>(position_), buffer, static_cast<size_t>(count));
  if (err != 0) Fail("write", err);
  position_ += count;
  size_ = std::max(size_, position_);
  return count;
}

// Only a negative position is corrected (to 0). A position past the end is kept, and Read there
// returns 0.
void FileStream::Seek(int64_t position) { position_ = std::max<int64_t>(position, 0); }

void FileStream::SetSize(int64_t size) {
  size = std::max<int64_t>(size, 0);
  const int err = handle_->SetSize(static_cast<uint64_t>(size));
  if (err != 0) Fail("resize", err);
  // size_ changes only after the handle succeeded, so a failed resize leaves the stream as it was.
  // The position is not moved here.
  size_ = size;
}

// ---- TemporaryStream ----

TemporaryStream::TemporaryStream(Env* env, int64_t memory_limit, bool disable_temp_files)
    : env_(env),
      memory_limit_(memory_limit),
      disable_temp_files_(disable_temp_files),
      memory_stream_(std::make_unique<MemoryStream>()) {
  // BlockSize() is the chunk size SpillToFile copies in.
  SetBlockSize(kTemporaryStreamBlockSize);
}

TemporaryStream::~TemporaryStream() = default;

int64_t TemporaryStream::Position() const {
  // After a spill memory_stream_ is null, so every accessor must branch on in_memory_.
  return in_memory_ ? memory_stream_->Position() : file_stream_->Position();
}

int64_t TemporaryStream::Size() const {
  return in_memory_ ? memory_stream_->Size() : file_stream_->Size();
}

void TemporaryStream::Seek(int64_t position) {
  if (in_memory_) {
    memory_stream_->Seek(position);
  } else {
    file_stream_->Seek(position);
  }
}

int64_t TemporaryStream::Read(void* buffer, int64_t count) {
  return in_memory_ ? memory_stream_->Read(buffer, count) : file_stream_->Read(buffer, count);
}

void TemporaryStream::SpillToFile() {
  std::string name;
  // The Env picks the name in its temporary folder, starting with the prefix.
  const int err = env_->CreateTempFile(kTemporaryFilePrefix, &name);
  if (err != 0) {
    throw EngineException(kErrTemporaryFile, "Cannot create temporary file: error %d, %s",
                          {err, env_->ErrorText(err)});
  }
  // The file is ours from here on: a failure below deletes it with the stream object.
  auto file = std::make_unique<FileStream>(env_, name, false, /*is_temporary=*/true);
  const std::vector<uint8_t>& bytes = memory_stream_->Bytes();
  // Copies in chunks of BlockSize(): 250,000 bytes go as 102,400 + 102,400 + 45,200.
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min<size_t>(bytes.size() - done, static_cast<size_t>(BlockSize()));
    file->Write(bytes.data() + done, static_cast<int64_t>(n));
    done += n;
  }
  // The file takes over the memory stream's position, so the caller's next read or write continues
  // at the same offset.
  file->Seek(memory_stream_->Position());
  // The state switches only after every copy succeeded. Any throw before this leaves the memory
  // stream in use, and the local FileStream deletes its file as it unwinds.
  file_stream_ = std::move(file);
  file_name_ = name;
  memory_stream_.reset();
  in_memory_ = false;
}

int64_t TemporaryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // The limit is tested against position plus count, not the size. With the 1 MiB limit, position
  // 1,000,000 and count 60,000 spill before writing. With temp files disabled, memory grows
  // without bound.
  if (in_memory_ && !disable_temp_files_ && memory_stream_->Position() + count > memory_limit_) {
    SpillToFile();
  }
  modified_ = true;
  return in_memory_ ? memory_stream_->Write(buffer, count) : file_stream_->Write(buffer, count);
}

void TemporaryStream::SetSize(int64_t size) {
  size = std::max<int64_t>(size, 0);
  // Growing past the limit spills first, so the resize happens on the file.
  if (in_memory_ && !disable_temp_files_ && size > memory_limit_) SpillToFile();
  modified_ = true;
  if (!in_memory_) {
    file_stream_->SetSize(size);
    // A shrink below the position pulls the position back to the new end.
    if (file_stream_->Position() > size) file_stream_->Seek(size);
    return;
  }
  // MemoryStream has no resize of its own: rebuild it at the new size.
  std::vector<uint8_t> bytes = memory_stream_->Bytes();
  // The in-memory rebuild clamps the position the same way and fills any growth with zeros.
  const int64_t position = std::min(memory_stream_->Position(), size);
  bytes.resize(static_cast<size_t>(size), 0);
  auto resized = std::make_unique<MemoryStream>(std::move(bytes));
  resized->Seek(position);
  memory_stream_ = std::move(resized);
}

}  // namespace engine

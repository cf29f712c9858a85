/*
 * Implements the BLOB value stores of in-memory and temporary tables behind the BlobStore
 * interface. LocalBlobManager turns a reference (value number, 0) into calls on its subclass's
 * numbered store, and treats numbers 0 and -1 as no value. MemoryBlobManager keeps each value as a
 * prefixed block in a map keyed by number. It can write the whole map to a stream and reload it,
 * validating the stream before replacing anything. TemporaryBlobManager appends each value with a
 * descriptor to a temporary stream and finds it again through a vector of offsets. Its removal
 * does nothing until Clear empties everything.
 */
#include "engine/storage/local_blob_manager.h"

#include <limits>

#include "engine/metadata/field_def.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

namespace {

[[noreturn]] void InvalidBlobSize() {
  throw EngineException(kErrInvalidBlobSize, "Invalid blob field size");
}

[[noreturn]] void InvalidBlobs(const char* what) {
  throw EngineException(memory_error::kInvalidBlobs, "Invalid memory table BLOBs: %s", {what});
}

// A negative block count or uncompressed size is refused before anything is stored.
bool ValidEntry(const DiskBlobCache& entry) {
  return entry.num_blocks >= 0 && entry.uncompressed_size >= 0;
}

}  // namespace

// ---- LocalBlobManager ----

PageItemID LocalBlobManager::StoreValue(int32_t, const DiskBlobCache& entry) {
  if (!ValidEntry(entry)) InvalidBlobSize();
  // The number from StoreNumbered becomes the reference's first part; the second part is 0 for
  // these stores.
  return PageItemID{StoreNumbered(entry), 0};
}

bool LocalBlobManager::LoadValue(int32_t, const PageItemID& reference, DiskBlobCache* entry) {
  // A reference holding 0 or -1 returns false without asking the subclass.
  return HasStoredValue(reference.page_no) && LoadNumbered(reference.page_no, entry);
}

void LocalBlobManager::RemoveValue(int32_t, const PageItemID& reference) {
  if (HasStoredValue(reference.page_no)) RemoveNumbered(reference.page_no);
}

// Because the function is noexcept, only EngineException is caught below; any other exception from
// removal would terminate the program.
void LocalBlobManager::DiscardValue(int32_t, const PageItemID& reference) noexcept {
  try {
    if (HasStoredValue(reference.page_no)) RemoveNumbered(reference.page_no);
  } catch (const EngineException&) {
    // Only reached while the row change's own failure propagates; the value is not referenced.
  }
}

// ---- MemoryBlobManager ----

int32_t MemoryBlobManager::StoreNumbered(const DiskBlobCache& entry) {
  // Numbering starts after the last number handed out, not after the highest one stored. Example:
  // with last 5 and numbers 6 and 7 in the map, the loop tries 6 and 7 and returns 8. With last
  // INT32_MAX and 1 free, it returns 1.
  int32_t value_no = last_value_no_;
  // Numbers wrap past the largest; 0 and -1 mean "no value" and taken numbers are skipped.
  do {
    value_no = value_no == std::numeric_limits<int32_t>::max() ? 1 : value_no + 1;
  } while (blocks_.count(value_no) != 0);
  std::vector<uint8_t> block(kMemoryBlobPrefixSize + entry.blob_data.size());
  StoreLE<int32_t>(block.data(), entry.num_blocks);
  StoreLE<int64_t>(block.data() + 4, entry.uncompressed_size);
  std::copy(entry.blob_data.begin(), entry.blob_data.end(), block.begin() + kMemoryBlobPrefixSize);
  blocks_.emplace(value_no, std::move(block));
  // last_value_no_ advances only after the block is in the map. If emplace throws, the numbering
  // stays as it was.
  last_value_no_ = value_no;
  return value_no;
}

const std::vector<uint8_t>* MemoryBlobManager::Block(int32_t value_no) const {
  auto it = blocks_.find(value_no);
  return it == blocks_.end() ? nullptr : &it->second;
}

bool MemoryBlobManager::LoadNumbered(int32_t value_no, DiskBlobCache* entry) {
  const std::vector<uint8_t>* block = Block(value_no);
  // A block shorter than the 12-byte prefix is treated as missing rather than read past its end.
  if (block == nullptr || block->size() < static_cast<size_t>(kMemoryBlobPrefixSize)) return false;
  entry->num_blocks = LoadLE<int32_t>(block->data());
  entry->uncompressed_size = LoadLE<int64_t>(block->data() + 4);
  entry->blob_data.assign(block->begin() + kMemoryBlobPrefixSize, block->end());
  return true;
}

void MemoryBlobManager::SaveToStream(Stream& stream) const {
  const int kErr = memory_error::kBlobsStreamWrite;
  uint8_t head[8];
  // The last number is saved with the blocks, so numbering continues from the same place after
  // LoadFromStream. Blocks are written in ascending number order, because std::map iterates that
  // way.
  StoreLE<int32_t>(head, last_value_no_);
  StoreLE<int32_t>(head + 4, static_cast<int32_t>(blocks_.size()));
  WriteBufferChecked(stream, head, sizeof head, kErr);
  for (const auto& [value_no, block] : blocks_) {
    uint8_t item[12];
    StoreLE<int32_t>(item, value_no);
    StoreLE<int64_t>(item + 4, static_cast<int64_t>(block.size()));
    WriteBufferChecked(stream, item, sizeof item, kErr);
    WriteBufferChecked(stream, block.data(), static_cast<int64_t>(block.size()), kErr);
  }
}

void MemoryBlobManager::LoadFromStream(Stream& stream) {
  const int kErr = memory_error::kBlobsStreamRead;
  uint8_t head[8];
  ReadBufferChecked(stream, head, sizeof head, kErr);
  const int32_t last_value_no = LoadLE<int32_t>(head);
  const int32_t count = LoadLE<int32_t>(head + 4);
  // A negative count is refused. The next check needs at least 24 bytes per block left in the
  // stream. Example: count 1000 against 2000 remaining bytes fails before any block is read.
  if (count < 0) InvalidBlobs("negative block count");
  // Every block takes at least its 12-byte item and its 12-byte prefix.
  if (static_cast<int64_t>(count) * 24 > stream.Size() - stream.Position()) {
    InvalidBlobs("more blocks than the stream holds");
  }
  // Blocks are loaded into a local map and moved in only at the end. Any raise therefore leaves
  // blocks_ and last_value_no_ unchanged.
  std::map<int32_t, std::vector<uint8_t>> blocks;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t item[12];
    ReadBufferChecked(stream, item, sizeof item, kErr);
    const int32_t value_no = LoadLE<int32_t>(item);
    const int64_t size = LoadLE<int64_t>(item + 4);
    // Numbers 0 and -1 cannot name a stored value. A repeated number is refused, since the map
    // holds one block per number.
    if (!HasStoredValue(value_no) || blocks.count(value_no) != 0) {
      InvalidBlobs("invalid or repeated value number");
    }
    // The size must cover the prefix and fit in what is left, so the vector below is never sized
    // beyond the remaining stream.
    if (size < kMemoryBlobPrefixSize || size > stream.Size() - stream.Position()) {
      InvalidBlobs("block size does not fit the stream");
    }
    std::vector<uint8_t> block(static_cast<size_t>(size));
    ReadBufferChecked(stream, block.data(), size, kErr);
    // This applies the same rule as ValidEntry to values read back from a stream.
    if (LoadLE<int32_t>(block.data()) < 0 || LoadLE<int64_t>(block.data() + 4) < 0) {
      InvalidBlobs("negative sizes in a block");
    }
    blocks.emplace(value_no, std::move(block));
  }
  blocks_ = std::move(blocks);
  last_value_no_ = last_value_no;
}

// ---- TemporaryBlobManager ----

TemporaryBlobManager::TemporaryBlobManager(BaseFieldManager* field_manager, Env* env,
                                           bool disable_temp_files, int64_t memory_limit)
    : LocalBlobManager(field_manager),
      blob_file_(std::make_unique<TemporaryStream>(env, memory_limit, disable_temp_files)) {}

int32_t TemporaryBlobManager::StoreNumbered(const DiskBlobCache& entry) {
  // Value numbers are positions in offsets_ counted from 1. Capping the count keeps the returned
  // number within int32_t and never -1.
  if (offsets_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) {
    throw EngineException(memory_error::kTemporaryBlobWrite, "Cannot write temporary BLOB value");
  }
  // Each value is appended at the current end. Its offset is kept both to find it again and to cut
  // the stream back on failure.
  const int64_t offset = blob_file_->Size();
  uint8_t descriptor[kTemporaryBlobDescriptorSize];
  StoreLE<int32_t>(descriptor, entry.num_blocks);
  StoreLE<int64_t>(descriptor + 4, entry.uncompressed_size);
  StoreLE<int64_t>(descriptor + 12, static_cast<int64_t>(entry.blob_data.size()));
  // Reserving before the write means the push_back after a successful write does not reallocate.
  // So a written value always gets its offset recorded.
  offsets_.reserve(offsets_.size() + 1);
  try {
    blob_file_->Seek(offset);
    WriteBufferChecked(*blob_file_, descriptor, kTemporaryBlobDescriptorSize,
                       memory_error::kTemporaryBlobWrite);
    WriteBufferChecked(*blob_file_, entry.blob_data.data(),
                       static_cast<int64_t>(entry.blob_data.size()),
                       memory_error::kTemporaryBlobWrite);
  } catch (...) {
    try {
      blob_file_->SetSize(offset);
    } catch (const EngineException&) {
      // The cut-off tail is never referenced: values are found by their offsets.
    }
    // The original write failure is rethrown, not any failure of the cut-back.
    throw;
  }
  offsets_.push_back(offset);
  // The new count is the number returned. Example: the third value appended sits at offsets_[2]
  // and is number 3.
  return static_cast<int32_t>(offsets_.size());
}

bool TemporaryBlobManager::LoadNumbered(int32_t value_no, DiskBlobCache* entry) {
  // Numbers outside 1..count name no value and return false. A descriptor or body that cannot be
  // read raises instead.
  if (value_no < 1 || static_cast<size_t>(value_no) > offsets_.size()) return false;
  const int64_t offset = offsets_[static_cast<size_t>(value_no) - 1];
  uint8_t descriptor[kTemporaryBlobDescriptorSize];
  blob_file_->Seek(offset);
  if (blob_file_->Read(descriptor, kTemporaryBlobDescriptorSize) != kTemporaryBlobDescriptorSize) {
    throw EngineException(memory_error::kTemporaryBlobRead, "Cannot read temporary BLOB value %d",
                          {value_no});
  }
  const int64_t size = LoadLE<int64_t>(descriptor + 12);
  // The descriptor's stored size is checked against the bytes after it. A bad size raises rather
  // than resizing the buffer past the stream.
  if (size < 0 || size > blob_file_->Size() - blob_file_->Position()) {
    throw EngineException(memory_error::kTemporaryBlobRead, "Cannot read temporary BLOB value %d",
                          {value_no});
  }
  entry->num_blocks = LoadLE<int32_t>(descriptor);
  entry->uncompressed_size = LoadLE<int64_t>(descriptor + 4);
  entry->blob_data.resize(static_cast<size_t>(size));
  if (size > 0 && blob_file_->Read(entry->blob_data.data(), size) != size) {
    throw EngineException(memory_error::kTemporaryBlobRead, "Cannot read temporary BLOB value %d",
                          {value_no});
  }
  return true;
}

void TemporaryBlobManager::Clear() {
  // Truncates the stream and forgets every offset, so numbering restarts at 1.
  blob_file_->SetSize(0);
  blob_file_->Seek(0);
  offsets_.clear();
}

}  // namespace engine

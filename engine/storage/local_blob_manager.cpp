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

bool ValidEntry(const DiskBlobCache& entry) {
  return entry.num_blocks >= 0 && entry.uncompressed_size >= 0;
}

}  // namespace

// ---- LocalBlobManager ----

const FieldDef& LocalBlobManager::BlobField(int field_no) const {
  const FieldDefs& defs = field_manager_->FieldDefs();
  const FieldDef* def = field_no >= 0 && field_no < defs.Count() ? defs.GetDef(field_no) : nullptr;
  if (def == nullptr || !IsBlobDataType(def->BaseFieldType())) {
    throw EngineException(kErrNotBlobField, "Field #%d is not a BLOB field", {field_no});
  }
  return *def;
}

int32_t LocalBlobManager::GetValueNo(const uint8_t* record_buffer, int field_no) const {
  return LoadLE<int32_t>(record_buffer + BlobField(field_no).MemoryOffset());
}

void LocalBlobManager::SetValueNo(uint8_t* record_buffer, int field_no, int32_t value_no) const {
  uint8_t* p = record_buffer + BlobField(field_no).MemoryOffset();
  StoreLE<int32_t>(p, value_no);
  StoreLE<uint16_t>(p + 4, 0);
}

uint32_t LocalBlobManager::GetCacheHandle(const uint8_t* record_buffer, int field_no) const {
  return LoadLE<uint32_t>(record_buffer + BlobField(field_no).MemoryOffset() + kBlobReferenceSize);
}

void LocalBlobManager::SetCacheHandle(uint8_t* record_buffer, int field_no, uint32_t handle) const {
  StoreLE<uint32_t>(record_buffer + BlobField(field_no).MemoryOffset() + kBlobReferenceSize,
                    handle);
}

uint32_t LocalBlobManager::LinkFresh(uint8_t* record_buffer, int field_no, DiskBlobCache fresh) {
  const uint32_t old_handle = GetCacheHandle(record_buffer, field_no);
  const uint32_t handle = cache_.Create();
  *cache_.Find(handle) = std::move(fresh);
  cache_.Release(old_handle);
  SetCacheHandle(record_buffer, field_no, handle);
  return handle;
}

void LocalBlobManager::ReadBlob(uint8_t* record_buffer, int field_no) {
  if (LinkedEntry(record_buffer, field_no) != nullptr) return;
  const int32_t value_no = GetValueNo(record_buffer, field_no);
  if (!HasStoredValue(value_no)) return;
  DiskBlobCache fresh;
  if (!LoadValue(value_no, &fresh)) {
    throw EngineException(kErrCannotReadBlob, "Cannot read BLOB field value");
  }
  fresh.modified = false;
  LinkFresh(record_buffer, field_no, std::move(fresh));
}

void LocalBlobManager::WriteBlobs(uint8_t* record_buffer) {
  const FieldDefs& defs = field_manager_->FieldDefs();
  struct Change {
    int field_no;
    int32_t old_value_no;
    int32_t new_value_no;
  };
  std::vector<Change> changes;
  // New values first; nothing else changes until every one of them is stored.
  try {
    for (int i = 0; i < defs.Count(); ++i) {
      if (!IsBlobDataType(defs.GetDef(i)->BaseFieldType())) continue;
      DiskBlobCache* entry = LinkedEntry(record_buffer, i);
      if (entry == nullptr || !entry->modified) continue;
      if (!ValidEntry(*entry)) InvalidBlobSize();
      const int32_t stored = entry->uncompressed_size != 0 ? StoreValue(*entry) : -1;
      changes.push_back({i, GetValueNo(record_buffer, i), stored});
    }
  } catch (...) {
    for (const Change& c : changes) {
      if (HasStoredValue(c.new_value_no)) RemoveValue(c.new_value_no);
    }
    throw;
  }
  for (const Change& c : changes) {
    if (HasStoredValue(c.old_value_no)) RemoveValue(c.old_value_no);
    SetValueNo(record_buffer, c.field_no, c.new_value_no);
    SetRecordFieldNull(record_buffer, c.field_no, !HasStoredValue(c.new_value_no));
    cache_.Release(GetCacheHandle(record_buffer, c.field_no));
    SetCacheHandle(record_buffer, c.field_no, 0);
  }
}

void LocalBlobManager::DeleteBlobs(uint8_t* record_buffer) {
  const FieldDefs& defs = field_manager_->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    if (!IsBlobDataType(defs.GetDef(i)->BaseFieldType())) continue;
    const int32_t value_no = GetValueNo(record_buffer, i);
    if (HasStoredValue(value_no)) RemoveValue(value_no);
    SetValueNo(record_buffer, i, -1);
    if (DiskBlobCache* entry = LinkedEntry(record_buffer, i)) entry->modified = false;
  }
}

void LocalBlobManager::CopyBlobFromRecordBufferToStream(uint8_t* record_buffer, Stream& stream,
                                                        BlobDescriptor* descriptor, int field_no) {
  const FieldDef& def = BlobField(field_no);
  if (def.BLOBBlockSize() == 0) {
    throw EngineException(kErrStreamBlockSizeZero, "Stream block size = 0 is not allowed");
  }
  descriptor->block_size = def.BLOBBlockSize();
  descriptor->compression_algorithm = def.BLOBCompressionAlgorithm();
  descriptor->compression_mode = def.BLOBCompressionMode();
  descriptor->start_position = stream.Position();
  descriptor->num_blocks = 0;
  descriptor->uncompressed_size = 0;
  if (IsRecordFieldNull(record_buffer, field_no) &&
      LinkedEntry(record_buffer, field_no) == nullptr) {
    return;
  }
  ReadBlob(record_buffer, field_no);
  const DiskBlobCache* entry = LinkedEntry(record_buffer, field_no);
  if (entry == nullptr) return;
  if (!ValidEntry(*entry)) InvalidBlobSize();
  const int64_t n = static_cast<int64_t>(entry->blob_data.size());
  if (n > 0 && stream.Write(entry->blob_data.data(), n) != n) {
    throw EngineException(kErrBlobStreamWrite, "Error writing to stream");
  }
  descriptor->num_blocks = entry->num_blocks;
  descriptor->uncompressed_size = entry->uncompressed_size;
}

void LocalBlobManager::CopyBlobFromStreamToRecordBuffer(uint8_t* record_buffer, int field_no,
                                                        Stream& underlying,
                                                        const CompressedBlobStream& value) {
  BlobField(field_no);
  const BlobDescriptor d = value.Descriptor();
  const int64_t size = value.GetCompressedSize();
  if (size < 0 || d.start_position < 0 || d.start_position > underlying.Size() - size) {
    throw EngineException(kErrBlobStreamRead, "Cannot read from stream. ReadSize = %d", {size});
  }
  if (d.num_blocks < 0 || d.num_blocks > std::numeric_limits<int32_t>::max() ||
      d.uncompressed_size < 0) {
    InvalidBlobSize();
  }
  DiskBlobCache fresh;
  fresh.blob_data.resize(static_cast<size_t>(size));
  underlying.Seek(d.start_position);
  if (size > 0 && underlying.Read(fresh.blob_data.data(), size) != size) {
    throw EngineException(kErrBlobStreamRead, "Cannot read from stream. ReadSize = %d", {size});
  }
  fresh.num_blocks = static_cast<int32_t>(d.num_blocks);
  fresh.uncompressed_size = d.uncompressed_size;
  fresh.modified = true;
  LinkFresh(record_buffer, field_no, std::move(fresh));
  SetRecordFieldNull(record_buffer, field_no, d.uncompressed_size == 0);
}

void LocalBlobManager::ClearBlobInRecordBuffer(uint8_t* record_buffer, int field_no,
                                               bool force_clear) {
  const uint32_t handle = GetCacheHandle(record_buffer, field_no);
  DiskBlobCache* entry = cache_.Find(handle);
  if (entry != nullptr && entry->modified && !force_clear) return;
  cache_.Release(handle);
  SetCacheHandle(record_buffer, field_no, 0);
}

void LocalBlobManager::ClearBlobsInRecordBuffer(uint8_t* record_buffer, bool force_clear) {
  const FieldDefs& defs = field_manager_->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    if (IsBlobDataType(defs.GetDef(i)->BaseFieldType())) {
      ClearBlobInRecordBuffer(record_buffer, i, force_clear);
    }
  }
}

void LocalBlobManager::GetDirectBlobInfoFromRecordBuffer(uint8_t* record_buffer,
                                                         std::vector<uint8_t>* blob_data,
                                                         PartialTemporaryBlobDescriptor* info,
                                                         int field_no) {
  *info = PartialTemporaryBlobDescriptor{};
  blob_data->clear();
  ReadBlob(record_buffer, field_no);
  const DiskBlobCache* entry = LinkedEntry(record_buffer, field_no);
  if (entry == nullptr) return;
  *blob_data = entry->blob_data;
  info->num_blocks = entry->num_blocks;
  info->uncompressed_size = entry->uncompressed_size;
  info->compressed_size = static_cast<int64_t>(entry->blob_data.size());
}

void LocalBlobManager::SetDirectBlobInfoFromRecordBuffer(uint8_t* record_buffer,
                                                         const std::vector<uint8_t>& blob_data,
                                                         const PartialTemporaryBlobDescriptor& info,
                                                         int field_no) {
  BlobField(field_no);
  if (info.uncompressed_size < 0 || info.num_blocks < 0 ||
      info.num_blocks > std::numeric_limits<int32_t>::max() ||
      info.compressed_size != static_cast<int64_t>(blob_data.size())) {
    InvalidBlobSize();
  }
  DiskBlobCache fresh;
  fresh.blob_data = blob_data;
  fresh.num_blocks = static_cast<int32_t>(info.num_blocks);
  fresh.uncompressed_size = info.uncompressed_size;
  fresh.modified = true;
  LinkFresh(record_buffer, field_no, std::move(fresh));
  SetRecordFieldNull(record_buffer, field_no, info.uncompressed_size == 0);
}

// ---- MemoryBlobManager ----

int32_t MemoryBlobManager::StoreValue(const DiskBlobCache& entry) {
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
  last_value_no_ = value_no;
  return value_no;
}

const std::vector<uint8_t>* MemoryBlobManager::Block(int32_t value_no) const {
  auto it = blocks_.find(value_no);
  return it == blocks_.end() ? nullptr : &it->second;
}

bool MemoryBlobManager::LoadValue(int32_t value_no, DiskBlobCache* entry) {
  const std::vector<uint8_t>* block = Block(value_no);
  if (block == nullptr || block->size() < static_cast<size_t>(kMemoryBlobPrefixSize)) return false;
  entry->num_blocks = LoadLE<int32_t>(block->data());
  entry->uncompressed_size = LoadLE<int64_t>(block->data() + 4);
  entry->blob_data.assign(block->begin() + kMemoryBlobPrefixSize, block->end());
  return true;
}

void MemoryBlobManager::SaveToStream(Stream& stream) const {
  const int kErr = memory_error::kBlobsStreamWrite;
  uint8_t head[8];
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
  if (count < 0) InvalidBlobs("negative block count");
  // Every block takes at least its 12-byte item and its 12-byte prefix.
  if (static_cast<int64_t>(count) * 24 > stream.Size() - stream.Position()) {
    InvalidBlobs("more blocks than the stream holds");
  }
  std::map<int32_t, std::vector<uint8_t>> blocks;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t item[12];
    ReadBufferChecked(stream, item, sizeof item, kErr);
    const int32_t value_no = LoadLE<int32_t>(item);
    const int64_t size = LoadLE<int64_t>(item + 4);
    if (!HasStoredValue(value_no) || blocks.count(value_no) != 0) {
      InvalidBlobs("invalid or repeated value number");
    }
    if (size < kMemoryBlobPrefixSize || size > stream.Size() - stream.Position()) {
      InvalidBlobs("block size does not fit the stream");
    }
    std::vector<uint8_t> block(static_cast<size_t>(size));
    ReadBufferChecked(stream, block.data(), size, kErr);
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

int32_t TemporaryBlobManager::StoreValue(const DiskBlobCache& entry) {
  if (offsets_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) {
    throw EngineException(memory_error::kTemporaryBlobWrite, "Cannot write temporary BLOB value");
  }
  const int64_t offset = blob_file_->Size();
  uint8_t descriptor[kTemporaryBlobDescriptorSize];
  StoreLE<int32_t>(descriptor, entry.num_blocks);
  StoreLE<int64_t>(descriptor + 4, entry.uncompressed_size);
  StoreLE<int64_t>(descriptor + 12, static_cast<int64_t>(entry.blob_data.size()));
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
    throw;
  }
  offsets_.push_back(offset);
  return static_cast<int32_t>(offsets_.size());
}

bool TemporaryBlobManager::LoadValue(int32_t value_no, DiskBlobCache* entry) {
  if (value_no < 1 || static_cast<size_t>(value_no) > offsets_.size()) return false;
  const int64_t offset = offsets_[static_cast<size_t>(value_no) - 1];
  uint8_t descriptor[kTemporaryBlobDescriptorSize];
  blob_file_->Seek(offset);
  if (blob_file_->Read(descriptor, kTemporaryBlobDescriptorSize) != kTemporaryBlobDescriptorSize) {
    throw EngineException(memory_error::kTemporaryBlobRead, "Cannot read temporary BLOB value %d",
                          {value_no});
  }
  const int64_t size = LoadLE<int64_t>(descriptor + 12);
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
  blob_file_->SetSize(0);
  blob_file_->Seek(0);
  offsets_.clear();
}

}  // namespace engine

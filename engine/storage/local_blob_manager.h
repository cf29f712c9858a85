// BLOB values of tables that never touch a database file: in-memory tables (MemoryBlobManager)
// and temporary tables (TemporaryBlobManager).
//
// A BLOB field's reference is (value number, 0); value number 0 or -1 means that no value is
// stored.
//
//   MemoryBlobManager: each value is one memory block linked from the record by its number:
//     Int32 NumBlocks  Int64 UncompressedSize  then the stored bytes (12-byte prefix).
//   TemporaryBlobManager: each value is appended to the table's temporary BLOB stream as the
//     20-byte descriptor (Int32 NumBlocks, Int64 UncompressedSize, Int64 CompressedSize = stored
//     size) followed by the stored bytes; the record's value number n names the n-th value
//     appended. The stream spills to a "DBT" temporary file past its memory limit (unless
//     temporary files are disabled) and is deleted with the manager.
//
// An empty value (uncompressed size 0) stores nothing and sets the field NULL.
//
// The record-buffer side (cache entries, posting and writing values) is the BlobStore's.
//
// Ownership: the manager owns its stored values and its cache entries; the field manager belongs
// to the table data and outlives it. Callers hold the table's critical section.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/platform/env.h"
#include "engine/storage/base_field_manager.h"
#include "engine/storage/blob_store.h"
#include "engine/storage/temporary_stream.h"
#include "engine/types/stream.h"

namespace engine {

// Stored in memory blocks and in temporary BLOB streams (private to the process).
inline constexpr int32_t kMemoryBlobPrefixSize = 12;
inline constexpr int32_t kTemporaryBlobDescriptorSize = 20;

class LocalBlobManager : public BlobStore {
 public:
  using BlobStore::BlobStore;

  // The value number a record's field holds (the reference's first part).
  int32_t GetValueNo(const uint8_t* record_buffer, int field_no) const {
    return GetReference(record_buffer, field_no).page_no;
  }
  static bool HasStoredValue(int32_t value_no) { return value_no != 0 && value_no != -1; }
  using BlobStore::HasStoredValue;

  // ---- the stored values (BlobStore): value n is referenced as (n, 0) ----
  PageItemID StoreValue(int32_t session_id, const DiskBlobCache& entry) override;
  bool LoadValue(int32_t session_id, const PageItemID& reference, DiskBlobCache* entry) override;
  void RemoveValue(int32_t session_id, const PageItemID& reference) override;
  void DiscardValue(int32_t session_id, const PageItemID& reference) noexcept override;
  PageItemID NoValue() const override { return PageItemID{-1, 0}; }

  // Removes every stored value (the table is emptied).
  virtual void Clear() = 0;
  virtual int64_t ValueCount() const = 0;

 protected:
  // Stores a value and returns its number (never 0 or -1).
  virtual int32_t StoreNumbered(const DiskBlobCache& entry) = 0;
  // Reads a stored value; false when the number names none.
  virtual bool LoadNumbered(int32_t value_no, DiskBlobCache* entry) = 0;
  virtual void RemoveNumbered(int32_t value_no) = 0;
};

class MemoryBlobManager final : public LocalBlobManager {
 public:
  using LocalBlobManager::LocalBlobManager;

  void Clear() override { blocks_.clear(); }
  int64_t ValueCount() const override { return static_cast<int64_t>(blocks_.size()); }
  // The block of a value (12-byte prefix and the stored bytes), or null.
  const std::vector<uint8_t>* Block(int32_t value_no) const;

  // Stream form, all integers little-endian: Int32 last value number, Int32 block count B, then
  // B times: Int32 value number, Int64 block size (12 + stored size), the block. Loading checks
  // every number and size against the stream before it allocates anything; a stream that does
  // not fit raises and leaves the values as they were.
  void SaveToStream(Stream& stream) const;
  void LoadFromStream(Stream& stream);

 protected:
  int32_t StoreNumbered(const DiskBlobCache& entry) override;
  bool LoadNumbered(int32_t value_no, DiskBlobCache* entry) override;
  void RemoveNumbered(int32_t value_no) override { blocks_.erase(value_no); }

 private:
  std::map<int32_t, std::vector<uint8_t>> blocks_;
  int32_t last_value_no_ = 0;
};

class TemporaryBlobManager final : public LocalBlobManager {
 public:
  // The Env must outlive the manager.
  TemporaryBlobManager(BaseFieldManager* field_manager, Env* env, bool disable_temp_files,
                       int64_t memory_limit = kTemporaryStreamMemoryLimit);

  void Clear() override;
  int64_t ValueCount() const override { return static_cast<int64_t>(offsets_.size()); }
  const TemporaryStream& BlobFile() const { return *blob_file_; }

 protected:
  // Appends the value to the BLOB stream; a failed write cuts the stream back.
  int32_t StoreNumbered(const DiskBlobCache& entry) override;
  bool LoadNumbered(int32_t value_no, DiskBlobCache* entry) override;
  // Values stay in the stream until the table is emptied.
  void RemoveNumbered(int32_t) override {}

 private:
  std::unique_ptr<TemporaryStream> blob_file_;
  std::vector<int64_t> offsets_;  // value n at offsets_[n - 1]
};

}  // namespace engine

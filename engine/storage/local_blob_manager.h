// BLOB values of tables that never touch a database file: in-memory tables (MemoryBlobManager)
// and temporary tables (TemporaryBlobManager).
//
// A BLOB field's memory slot is 10 bytes, as in disk tables: Int32 value number, UInt16 (unused,
// 0), UInt32 handle of the field's BLOB cache entry (0: none). Value number 0 or -1 means that no
// value is stored. While a row is edited its value lives in a cache entry (the stored bytes of
// its compressed stream, see engine/codecs/compressed_blob_stream.h); WriteBlobs stores the
// modified entries and puts their value numbers into the record, as the disk BLOB manager puts
// page references there.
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
// WriteBlobs stores every new value before it changes the record or releases any old value: a
// failure leaves the record, the cache and the stored values as before.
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
#include "engine/storage/disk_blob_manager.h"
#include "engine/storage/temporary_stream.h"
#include "engine/types/stream.h"

namespace engine {

// Stored in memory blocks and in temporary BLOB streams (private to the process).
inline constexpr int32_t kMemoryBlobPrefixSize = 12;
inline constexpr int32_t kTemporaryBlobDescriptorSize = 20;

class LocalBlobManager {
 public:
  explicit LocalBlobManager(BaseFieldManager* field_manager) : field_manager_(field_manager) {}
  virtual ~LocalBlobManager() = default;
  LocalBlobManager(const LocalBlobManager&) = delete;
  LocalBlobManager& operator=(const LocalBlobManager&) = delete;

  // ---- one field of a memory record buffer ----
  // Links a cache entry holding the field's stored value unless the record links one already or
  // stores none. Raises "Cannot read BLOB field value" when the value cannot be read.
  void ReadBlob(uint8_t* record_buffer, int field_no);
  // Stores every modified entry, puts the value numbers into the record, releases the entries and
  // the values they replace (see the header).
  void WriteBlobs(uint8_t* record_buffer);
  // Releases the values the record stores (value numbers become -1; linked entries are marked
  // not modified).
  void DeleteBlobs(uint8_t* record_buffer);
  // The field's stored bytes written to `stream` at its position, with their descriptor.
  void CopyBlobFromRecordBufferToStream(uint8_t* record_buffer, Stream& stream,
                                        BlobDescriptor* descriptor, int field_no);
  // A posted value replaces the field's cache entry; the field becomes NULL when it is empty.
  void CopyBlobFromStreamToRecordBuffer(uint8_t* record_buffer, int field_no, Stream& underlying,
                                        const CompressedBlobStream& value);
  // Releases the field's entry unless it is modified and not `force_clear`.
  void ClearBlobInRecordBuffer(uint8_t* record_buffer, int field_no, bool force_clear);
  void ClearBlobsInRecordBuffer(uint8_t* record_buffer, bool force_clear);
  // Direct exchange of the stored bytes (copying values between tables without recompressing).
  void GetDirectBlobInfoFromRecordBuffer(uint8_t* record_buffer, std::vector<uint8_t>* blob_data,
                                         PartialTemporaryBlobDescriptor* info, int field_no);
  void SetDirectBlobInfoFromRecordBuffer(uint8_t* record_buffer,
                                         const std::vector<uint8_t>& blob_data,
                                         const PartialTemporaryBlobDescriptor& info, int field_no);

  // ---- record buffer helpers ----
  int32_t GetValueNo(const uint8_t* record_buffer, int field_no) const;
  void SetValueNo(uint8_t* record_buffer, int field_no, int32_t value_no) const;
  uint32_t GetCacheHandle(const uint8_t* record_buffer, int field_no) const;
  void SetCacheHandle(uint8_t* record_buffer, int field_no, uint32_t handle) const;
  DiskBlobCache* LinkedEntry(const uint8_t* record_buffer, int field_no) const {
    return cache_.Find(GetCacheHandle(record_buffer, field_no));
  }
  static bool HasStoredValue(int32_t value_no) { return value_no != 0 && value_no != -1; }
  const BlobCacheList& CacheList() const { return cache_; }

  // ---- the stored values ----
  // Stores a value and returns its number (never 0 or -1).
  virtual int32_t StoreValue(const DiskBlobCache& entry) = 0;
  // Reads a stored value; false when the number names none.
  virtual bool LoadValue(int32_t value_no, DiskBlobCache* entry) = 0;
  virtual void RemoveValue(int32_t value_no) = 0;
  // Removes every stored value (the table is emptied).
  virtual void Clear() = 0;
  virtual int64_t ValueCount() const = 0;

 protected:
  const FieldDef& BlobField(int field_no) const;
  uint32_t LinkFresh(uint8_t* record_buffer, int field_no, DiskBlobCache fresh);

  BaseFieldManager* field_manager_;
  BlobCacheList cache_;
};

class MemoryBlobManager final : public LocalBlobManager {
 public:
  using LocalBlobManager::LocalBlobManager;

  int32_t StoreValue(const DiskBlobCache& entry) override;
  bool LoadValue(int32_t value_no, DiskBlobCache* entry) override;
  void RemoveValue(int32_t value_no) override { blocks_.erase(value_no); }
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

 private:
  std::map<int32_t, std::vector<uint8_t>> blocks_;
  int32_t last_value_no_ = 0;
};

class TemporaryBlobManager final : public LocalBlobManager {
 public:
  // The Env must outlive the manager.
  TemporaryBlobManager(BaseFieldManager* field_manager, Env* env, bool disable_temp_files,
                       int64_t memory_limit = kTemporaryStreamMemoryLimit);

  // Appends the value to the BLOB stream; a failed write cuts the stream back.
  int32_t StoreValue(const DiskBlobCache& entry) override;
  bool LoadValue(int32_t value_no, DiskBlobCache* entry) override;
  // Values stay in the stream until the table is emptied.
  void RemoveValue(int32_t) override {}
  void Clear() override;
  int64_t ValueCount() const override { return static_cast<int64_t>(offsets_.size()); }
  const TemporaryStream& BlobFile() const { return *blob_file_; }

 private:
  std::unique_ptr<TemporaryStream> blob_file_;
  std::vector<int64_t> offsets_;  // value n at offsets_[n - 1]
};

}  // namespace engine

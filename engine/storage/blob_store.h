// BlobStore: the BLOB values of one table, as its memory record buffers see them.
//
// A BLOB field's memory slot is 10 bytes: the stored value's 6-byte reference (Int32, UInt16),
// then the UInt32 handle of the field's cache entry (0: none). Reference Int32 0 or -1 means that
// no value is stored. What a reference names is the kind's business: a disk table's BLOB pages
// (DiskBlobManager: page and item number), a memory block or a temporary BLOB stream
// (LocalBlobManager: a value number and 0). While a row is edited its value lives in a cache
// entry holding the stored bytes of its compressed stream (engine/codecs/compressed_blob_stream.h);
// a posted value replaces the entry, and writing the row stores every modified entry and puts the
// new references into the record. An empty value (uncompressed size 0) stores nothing and sets
// the field NULL.
//
// The record-buffer side is here, once, for every kind; the kinds give the stored values
// (StoreValue, LoadValue, RemoveValue, DiscardValue, NoValue).
//
// Row changes: WriteBlobs and DeleteBlobs with a BlobRowWork change the record buffer and store
// the new values at once, but free the values they replace only in CommitRowWork and release the
// cache entries of the written values only in ReleaseRowWork. AbandonRowWork takes the new
// values back (DiscardValue) and gives the record buffer its references and linked entries as
// before, so a failed row change loses no posted value. Without a BlobRowWork they commit at once.
//
// Ownership: the store owns its cache entries; the field manager belongs to the table data and
// outlives it. Callers hold the table's critical section.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/metadata/field_def.h"
#include "engine/pager/page.h"

namespace engine {

class BaseFieldManager;
class Stream;

inline constexpr int32_t kBlobReferenceSize = 6;
inline constexpr int32_t kBlobMemoryReferenceSize = 10;

// A BLOB value while a record buffer refers to it: the stored bytes of its compressed stream.
struct DiskBlobCache {
  int32_t num_blocks = 0;
  int64_t uncompressed_size = 0;
  bool modified = false;
  std::vector<uint8_t> blob_data;  // the stored bytes; their length is the stored size
};

// The stored form of a value exchanged between tables without recompressing.
struct PartialTemporaryBlobDescriptor {
  int64_t num_blocks = 0;
  int64_t uncompressed_size = 0;
  int64_t compressed_size = 0;  // the stored size
};

// The store's cache entries, reached from memory records by a 32-bit handle. A handle is never 0
// and is not given out again while the counter has not wrapped (2^32 entries later), so a record
// that still holds the handle of a released entry finds nothing rather than another record's
// value.
class BlobCacheList {
 public:
  uint32_t Create();
  // The entry of a handle, or null when the list holds none (0, released or foreign handles).
  DiskBlobCache* Find(uint32_t handle) const;
  void Release(uint32_t handle);
  size_t Count() const { return entries_.size(); }

 private:
  std::map<uint32_t, std::unique_ptr<DiskBlobCache>> entries_;
  uint32_t last_handle_ = 0;
};

// What one row change did to BLOB values, until it is committed or abandoned.
struct BlobRowWork {
  struct Written {
    uint8_t* record_buffer;
    int field_no;
    PageItemID old_reference;
    PageItemID new_reference;
    uint32_t handle;  // the entry the record linked (released by ReleaseRowWork)
    bool old_null;
  };
  std::vector<Written> written;
  // Values the row no longer references, freed by CommitRowWork.
  std::vector<PageItemID> replaced;
};

class BlobStore {
 public:
  explicit BlobStore(BaseFieldManager* field_manager) : field_manager_(field_manager) {}
  // Never throws: cache entries still listed go with the store (their record buffers belong to
  // closed cursors). An owner that wants the complaint calls CheckBlobCacheReleased first.
  virtual ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Raises "Blob cache not released" when cache entries are still listed.
  void CheckBlobCacheReleased() const;

  // ---- one field of a memory record buffer ----
  // Links a cache entry holding the field's stored value unless the record links one already or
  // references none. Raises "Cannot read BLOB field value" when the value cannot be read; the
  // record is unchanged then.
  void ReadBlob(int32_t session_id, uint8_t* record_buffer, int field_no);
  // The field's stored bytes written to `stream` at its position, and the descriptor of the
  // compressed stream they form (start position = the stream's position before). Raises "Cannot
  // read BLOB field value" when the value cannot be read, "Invalid blob field size" for a
  // negative size.
  void CopyBlobFromRecordBufferToStream(int32_t session_id, uint8_t* record_buffer, Stream& stream,
                                        BlobDescriptor* descriptor, int field_no);
  // A posted value: the stored bytes of `value` (read from `underlying`, every size and position
  // checked against it) replace the field's cache entry as a new, modified entry; the field
  // becomes NULL when the value is empty.
  void CopyBlobFromStreamToRecordBuffer(uint8_t* record_buffer, int field_no, Stream& underlying,
                                        const CompressedBlobStream& value);
  // Releases the field's entry unless it is modified and not `force_clear`.
  void ClearBlobInRecordBuffer(uint8_t* record_buffer, int field_no, bool force_clear);
  void ClearBlobsInRecordBuffer(uint8_t* record_buffer, bool force_clear);
  // Direct exchange of the stored bytes (copying values between tables without recompressing).
  void GetDirectBlobInfoFromRecordBuffer(int32_t session_id, uint8_t* record_buffer,
                                         std::vector<uint8_t>* blob_data,
                                         PartialTemporaryBlobDescriptor* info, int field_no);
  void SetDirectBlobInfoFromRecordBuffer(uint8_t* record_buffer,
                                         const std::vector<uint8_t>& blob_data,
                                         const PartialTemporaryBlobDescriptor& info, int field_no);

  // ---- whole rows ----
  // Stores every modified entry and puts the new references into the record (see the header).
  // The values replaced are those `old_record_buffer` references when given (the row as stored),
  // else the record's own. A failure leaves the record, the cache and the stored values as before.
  void WriteBlobs(int32_t session_id, uint8_t* record_buffer, BlobRowWork* work = nullptr,
                  const uint8_t* old_record_buffer = nullptr);
  // The record's stored values are to go: its references become NoValue() and linked entries are
  // marked not modified. The stored reference decides, not the NULL bit.
  void DeleteBlobs(int32_t session_id, uint8_t* record_buffer, BlobRowWork* work = nullptr);
  // Frees the replaced values (the row change holds).
  void CommitRowWork(int32_t session_id, BlobRowWork* work);
  // Releases the written values' cache entries (the row change is done).
  void ReleaseRowWork(BlobRowWork* work) noexcept;
  // Takes the new values back and gives the records their references and entries as before.
  void AbandonRowWork(int32_t session_id, BlobRowWork* work) noexcept;

  // ---- record buffer helpers ----
  PageItemID GetReference(const uint8_t* record_buffer, int field_no) const;
  void SetReference(uint8_t* record_buffer, int field_no, const PageItemID& reference) const;
  uint32_t GetCacheHandle(const uint8_t* record_buffer, int field_no) const;
  void SetCacheHandle(uint8_t* record_buffer, int field_no, uint32_t handle) const;
  // The field's linked entry, or null.
  DiskBlobCache* LinkedEntry(const uint8_t* record_buffer, int field_no) const {
    return cache_.Find(GetCacheHandle(record_buffer, field_no));
  }
  static bool HasStoredValue(const PageItemID& reference) {
    return reference.page_no != 0 && reference.page_no != -1;
  }
  const BlobCacheList& CacheList() const { return cache_; }

  // ---- the stored values ----
  // Stores the entry's bytes and returns the reference the record keeps.
  virtual PageItemID StoreValue(int32_t session_id, const DiskBlobCache& entry) = 0;
  // Reads a stored value into `entry`; false when the reference names no readable value.
  virtual bool LoadValue(int32_t session_id, const PageItemID& reference, DiskBlobCache* entry) = 0;
  // Frees a stored value.
  virtual void RemoveValue(int32_t session_id, const PageItemID& reference) = 0;
  // Takes back a value StoreValue returned for a row change that then failed.
  virtual void DiscardValue(int32_t session_id, const PageItemID& reference) noexcept = 0;
  // The reference a field keeps once its value is gone.
  virtual PageItemID NoValue() const = 0;

 protected:
  // "Field #%d is not a BLOB field" unless the field is one.
  const FieldDef& BlobField(int field_no) const;
  // Links `fresh` to the field as its entry (releasing the one it replaces).
  void LinkFresh(uint8_t* record_buffer, int field_no, DiskBlobCache fresh);

  BaseFieldManager* field_manager_;
  BlobCacheList cache_;
};

}  // namespace engine

/*
 * Keeps the BLOB values of a table's rows. In a memory record buffer, each BLOB field holds a
 * stored reference (page number, then item number) followed by a cache handle. The handle names an
 * entry in BlobCacheList that holds the compressed bytes, the block count, the uncompressed size
 * and a modified flag. Entries come either from storage through ReadBlob (unmodified) or from a
 * stream or direct data (modified). WriteBlobs stores the modified entries and collects, in a
 * BlobRowWork, what the caller must later finish: CommitRowWork, AbandonRowWork or ReleaseRowWork.
 */
#include "engine/storage/blob_store.h"

#include <limits>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/storage/base_field_manager.h"
#include "engine/types/field_types.h"
#include "engine/types/stream.h"

namespace engine {
namespace {

[[noreturn]] void InvalidBlobSize() {
  throw EngineException(kErrInvalidBlobSize, "Invalid blob field size");
}

// An entry can be copied or stored only when its block count and uncompressed size are
// non-negative.
bool ValidEntry(const DiskBlobCache& entry) {
  return entry.num_blocks >= 0 && entry.uncompressed_size >= 0;
}

}  // namespace

// ---- BlobCacheList ----

uint32_t BlobCacheList::Create() {
  // Handle 0 is skipped because a buffer holding 0 has no linked entry, and Find returns null for
  // it. Handles still in use after last_handle_ wraps are also skipped. Example: 0xFFFFFFFF wraps
  // to 0, which is skipped, so 1 is taken if it is free.
  do {
    ++last_handle_;
  } while (last_handle_ == 0 || entries_.count(last_handle_) != 0);
  entries_[last_handle_] = std::make_unique<DiskBlobCache>();
  return last_handle_;
}

DiskBlobCache* BlobCacheList::Find(uint32_t handle) const {
  if (handle == 0) return nullptr;
  const auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : it->second.get();
}

// Releasing 0 or an unknown handle erases nothing, so callers release old handles without checking
// them.
void BlobCacheList::Release(uint32_t handle) { entries_.erase(handle); }

// ---- BlobStore ----

BlobStore::~BlobStore() = default;

void BlobStore::CheckBlobCacheReleased() const {
  if (cache_.Count() != 0) {
    throw EngineException(kErrBlobCacheNotReleased, "Blob cache not released");
  }
}

// Every accessor goes through this check, so a bad field number throws kErrNotBlobField before the
// buffer is touched.
const FieldDef& BlobStore::BlobField(int field_no) const {
  const FieldDefs& defs = field_manager_->FieldDefs();
  const FieldDef* def = field_no >= 0 && field_no < defs.Count() ? defs.GetDef(field_no) : nullptr;
  if (def == nullptr || !IsBlobDataType(def->BaseFieldType())) {
    throw EngineException(kErrNotBlobField, "Field #%d is not a BLOB field", {field_no});
  }
  return *def;
}

// The page number is 4 little-endian bytes at the field's memory offset and the item number is the
// next 2. The cache handle follows at offset + kBlobReferenceSize.
PageItemID BlobStore::GetReference(const uint8_t* record_buffer, int field_no) const {
  const uint8_t* p = record_buffer + BlobField(field_no).MemoryOffset();
  return PageItemID{LoadLE<int32_t>(p), LoadLE<uint16_t>(p + 4)};
}

void BlobStore::SetReference(uint8_t* record_buffer, int field_no,
                             const PageItemID& reference) const {
  uint8_t* p = record_buffer + BlobField(field_no).MemoryOffset();
  StoreLE<int32_t>(p, reference.page_no);
  StoreLE<uint16_t>(p + 4, reference.page_item_no);
}

uint32_t BlobStore::GetCacheHandle(const uint8_t* record_buffer, int field_no) const {
  return LoadLE<uint32_t>(record_buffer + BlobField(field_no).MemoryOffset() + kBlobReferenceSize);
}

void BlobStore::SetCacheHandle(uint8_t* record_buffer, int field_no, uint32_t handle) const {
  StoreLE<uint32_t>(record_buffer + BlobField(field_no).MemoryOffset() + kBlobReferenceSize,
                    handle);
}

// The new entry is created while the old handle is still in the map, so Create cannot hand back
// the same handle.
void BlobStore::LinkFresh(uint8_t* record_buffer, int field_no, DiskBlobCache fresh) {
  const uint32_t old_handle = GetCacheHandle(record_buffer, field_no);
  const uint32_t handle = cache_.Create();
  *cache_.Find(handle) = std::move(fresh);
  cache_.Release(old_handle);
  SetCacheHandle(record_buffer, field_no, handle);
}

void BlobStore::ReadBlob(int32_t session_id, uint8_t* record_buffer, int field_no) {
  // An already linked entry wins, so a modified value that is not yet stored is never replaced by
  // the stored one. With no stored value, nothing is linked.
  if (LinkedEntry(record_buffer, field_no) != nullptr) return;
  const PageItemID reference = GetReference(record_buffer, field_no);
  if (!HasStoredValue(reference)) return;
  DiskBlobCache fresh;
  bool loaded = false;
  // A thrown EngineException and a false return both end as kErrCannotReadBlob.
  try {
    loaded = LoadValue(session_id, reference, &fresh);
  } catch (const EngineException&) {
    loaded = false;
  }
  if (!loaded) throw EngineException(kErrCannotReadBlob, "Cannot read BLOB field value");
  // Loaded values are unmodified, so WriteBlobs does not store them again.
  fresh.modified = false;
  LinkFresh(record_buffer, field_no, std::move(fresh));
}

void BlobStore::CopyBlobFromRecordBufferToStream(int32_t session_id, uint8_t* record_buffer,
                                                 Stream& stream, BlobDescriptor* descriptor,
                                                 int field_no) {
  const FieldDef& def = BlobField(field_no);
  if (def.BLOBBlockSize() == 0) {
    throw EngineException(kErrStreamBlockSizeZero, "Stream block size = 0 is not allowed");
  }
  descriptor->block_size = def.BLOBBlockSize();
  descriptor->compression_algorithm = def.BLOBCompressionAlgorithm();
  descriptor->compression_mode = def.BLOBCompressionMode();
  // For a null field with no linked entry, the descriptor keeps zero blocks and size, and nothing
  // is written to the stream.
  descriptor->start_position = stream.Position();
  descriptor->num_blocks = 0;
  descriptor->uncompressed_size = 0;
  if (IsRecordFieldNull(record_buffer, field_no) &&
      LinkedEntry(record_buffer, field_no) == nullptr) {
    return;
  }
  ReadBlob(session_id, record_buffer, field_no);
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

void BlobStore::CopyBlobFromStreamToRecordBuffer(uint8_t* record_buffer, int field_no,
                                                 Stream& underlying,
                                                 const CompressedBlobStream& value) {
  BlobField(field_no);
  const BlobDescriptor d = value.Descriptor();
  const int64_t size = value.GetCompressedSize();
  // Written as start > Size - size so start + size cannot overflow. Example: Size 100 and size 30
  // allow starts 0 to 70.
  if (size < 0 || d.start_position < 0 || d.start_position > underlying.Size() - size) {
    throw EngineException(kErrBlobStreamRead, "Cannot read from stream. ReadSize = %d", {size});
  }
  // num_blocks must fit in int32, since DiskBlobCache stores it narrowed.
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
  // The field is null exactly when the uncompressed size is 0.
  SetRecordFieldNull(record_buffer, field_no, d.uncompressed_size == 0);
}

void BlobStore::ClearBlobInRecordBuffer(uint8_t* record_buffer, int field_no, bool force_clear) {
  const uint32_t handle = GetCacheHandle(record_buffer, field_no);
  DiskBlobCache* entry = cache_.Find(handle);
  // A modified entry survives unless force_clear, so a value set into the buffer but not yet
  // written is kept.
  if (entry != nullptr && entry->modified && !force_clear) return;
  cache_.Release(handle);
  SetCacheHandle(record_buffer, field_no, 0);
}

void BlobStore::ClearBlobsInRecordBuffer(uint8_t* record_buffer, bool force_clear) {
  const FieldDefs& defs = field_manager_->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    if (IsBlobDataType(defs.GetDef(i)->BaseFieldType())) {
      ClearBlobInRecordBuffer(record_buffer, i, force_clear);
    }
  }
}

void BlobStore::GetDirectBlobInfoFromRecordBuffer(int32_t session_id, uint8_t* record_buffer,
                                                  std::vector<uint8_t>* blob_data,
                                                  PartialTemporaryBlobDescriptor* info,
                                                  int field_no) {
  *info = PartialTemporaryBlobDescriptor{};
  blob_data->clear();
  ReadBlob(session_id, record_buffer, field_no);
  const DiskBlobCache* entry = LinkedEntry(record_buffer, field_no);
  if (entry == nullptr) return;
  *blob_data = entry->blob_data;
  info->num_blocks = entry->num_blocks;
  info->uncompressed_size = entry->uncompressed_size;
  info->compressed_size = static_cast<int64_t>(entry->blob_data.size());
}

void BlobStore::SetDirectBlobInfoFromRecordBuffer(uint8_t* record_buffer,
                                                  const std::vector<uint8_t>& blob_data,
                                                  const PartialTemporaryBlobDescriptor& info,
                                                  int field_no) {
  BlobField(field_no);
  // compressed_size must equal the byte count given.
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

// ---- whole rows ----

void BlobStore::WriteBlobs(int32_t session_id, uint8_t* record_buffer, BlobRowWork* work,
                           const uint8_t* old_record_buffer) {
  // Without a caller's work, a local one is committed and released before returning.
  BlobRowWork own;
  BlobRowWork* w = work != nullptr ? work : &own;
  const FieldDefs& defs = field_manager_->FieldDefs();
  // work may already hold entries from earlier calls, so rollback and the reference swap touch
  // only this call's entries, starting at `first`.
  const size_t first = w->written.size();
  // The new values first; the record changes only once every one of them is stored.
  try {
    for (int i = 0; i < defs.Count(); ++i) {
      if (!IsBlobDataType(defs.GetDef(i)->BaseFieldType())) continue;
      DiskBlobCache* entry = LinkedEntry(record_buffer, i);
      if (entry == nullptr || !entry->modified) continue;
      if (!ValidEntry(*entry)) InvalidBlobSize();
      // For an update the old value comes from old_record_buffer; otherwise it comes from the
      // buffer itself.
      const PageItemID old_reference =
          GetReference(old_record_buffer != nullptr ? old_record_buffer : record_buffer, i);
      // The old reference, handle and null flag are kept so that AbandonRowWork can restore the
      // field. new_reference stays NoValue until something is stored.
      BlobRowWork::Written written{record_buffer,
                                   i,
                                   GetReference(record_buffer, i),
                                   NoValue(),
                                   GetCacheHandle(record_buffer, i),
                                   IsRecordFieldNull(record_buffer, i)};
      // An empty value stores nothing, so the field ends with no reference and is null.
      if (entry->uncompressed_size != 0) written.new_reference = StoreValue(session_id, *entry);
      w->written.push_back(written);
      // The old value is only queued here. It is removed in CommitRowWork, so a later failure
      // still leaves it in place.
      if (HasStoredValue(old_reference)) w->replaced.push_back(old_reference);
    }
  } catch (...) {
    for (size_t k = first; k < w->written.size(); ++k) {
      if (HasStoredValue(w->written[k].new_reference)) {
        DiscardValue(session_id, w->written[k].new_reference);
      }
    }
    w->written.resize(first);
    throw;
  }
  // The handle is zeroed but its entry is not released yet. ReleaseRowWork frees it through the
  // kept handle, and AbandonRowWork relinks it.
  for (size_t k = first; k < w->written.size(); ++k) {
    const BlobRowWork::Written& c = w->written[k];
    SetReference(record_buffer, c.field_no, c.new_reference);
    SetRecordFieldNull(record_buffer, c.field_no, !HasStoredValue(c.new_reference));
    SetCacheHandle(record_buffer, c.field_no, 0);
  }
  // If removing the replaced values throws, the abandon step restores the buffer and discards the
  // new values.
  if (work == nullptr) {
    try {
      CommitRowWork(session_id, &own);
    } catch (...) {
      AbandonRowWork(session_id, &own);
      throw;
    }
    ReleaseRowWork(&own);
  }
}

// With work, old values are queued for CommitRowWork; without it, they are removed at once. The
// linked entry is marked unmodified so that a later WriteBlobs does not store it.
void BlobStore::DeleteBlobs(int32_t session_id, uint8_t* record_buffer, BlobRowWork* work) {
  const FieldDefs& defs = field_manager_->FieldDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    if (!IsBlobDataType(defs.GetDef(i)->BaseFieldType())) continue;
    const PageItemID reference = GetReference(record_buffer, i);
    if (HasStoredValue(reference)) {
      if (work != nullptr) {
        work->replaced.push_back(reference);
      } else {
        RemoveValue(session_id, reference);
      }
    }
    SetReference(record_buffer, i, NoValue());
    if (DiskBlobCache* entry = LinkedEntry(record_buffer, i)) entry->modified = false;
  }
}

void BlobStore::CommitRowWork(int32_t session_id, BlobRowWork* work) {
  // Each reference is popped only after it is removed, so a throw leaves just the ones not yet
  // removed.
  while (!work->replaced.empty()) {
    RemoveValue(session_id, work->replaced.back());
    work->replaced.pop_back();
  }
}

void BlobStore::ReleaseRowWork(BlobRowWork* work) noexcept {
  // The buffers already hold handle 0; this frees the entries they held before WriteBlobs.
  for (const BlobRowWork::Written& c : work->written) cache_.Release(c.handle);
  work->written.clear();
}

void BlobStore::AbandonRowWork(int32_t session_id, BlobRowWork* work) noexcept {
  // Reverse order means that, when one field was written twice in the same work, its earliest old
  // state is the one restored last.
  for (auto it = work->written.rbegin(); it != work->written.rend(); ++it) {
    if (HasStoredValue(it->new_reference)) DiscardValue(session_id, it->new_reference);
    // The bytes are written directly instead of through SetReference, whose BlobField check can
    // throw inside this noexcept method.
    uint8_t* p =
        it->record_buffer + field_manager_->FieldDefs().GetDef(it->field_no)->MemoryOffset();
    StoreLE<int32_t>(p, it->old_reference.page_no);
    StoreLE<uint16_t>(p + 4, it->old_reference.page_item_no);
    StoreLE<uint32_t>(p + kBlobReferenceSize, it->handle);
    SetRecordFieldNull(it->record_buffer, it->field_no, it->old_null);
  }
  work->written.clear();
  // Replaced references are dropped without removal, so the old values stay stored.
  work->replaced.clear();
}

}  // namespace engine

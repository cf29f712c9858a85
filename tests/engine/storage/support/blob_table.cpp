/*
 * BlobTable creates a disk database holding one table with an integer Id, a BLOB Data and a memo
 * Text field. It drives a DiskRecordManager and a DiskBlobManager directly over the page manager,
 * and all file access goes through a fault-injecting env. Create must run first: it creates the
 * database and the table's lock, metadata and most-updated files, writes the metadata and commits.
 * Reopen later rebuilds the same managers from the saved start pages and metadata. Row helpers
 * post and read BLOB values through compressed streams, and Insert, Update and Delete write or
 * remove the row's BLOBs together with the record.
 */
#include "support/blob_table.h"

#include <stdexcept>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/metadata/constraint_def.h"
#include "engine/metadata/index_def.h"
#include "engine/platform/coding.h"
#include "engine/storage/btree_record_page_directory.h"
#include "engine/storage/temporary_stream.h"
#include "engine/types/stream.h"

namespace engine::testing {

// Without a base env, the files live in the object's own memory env; either way they are reached
// through faults, so tests can inject failures.
BlobTable::BlobTable(BlobCodec blob_codec, uint16_t size, Env* base, std::string file)
    : faults(base != nullptr ? base : mem.get()),
      path(std::move(file)),
      codec(blob_codec),
      page_size(size) {}

BlobTable::~BlobTable() { Close(); }

// Does nothing when not connected, so the destructor may follow Close or Abandon. The managers are
// released before the session is disconnected and data is destroyed, and pm, which came from data,
// is cleared with it.
void BlobTable::Close() {
  if (!data) return;
  blobs.reset();
  records.reset();
  most_updated.reset();
  metadata.reset();
  data->DisconnectSession(session);
  data.reset();
  pm = nullptr;
}

// Drops everything without disconnecting the session, so the files stay in the state a stopped
// process would leave them in.
void BlobTable::Abandon() {
  blobs.reset();
  records.reset();
  most_updated.reset();
  metadata.reset();
  data.reset();  // its destructor swallows what the dead process could not do
  pm = nullptr;
}

// Needs pm, table_id, most_updated and fields to be set already. The blob manager is given this
// object as well as the page manager.
void BlobTable::BuildManagers() {
  records = std::make_unique<DiskRecordManager>(pm, table_id, most_updated.get(), fields.get(),
                                                std::make_unique<BTreeRecordPageDirectory>(pm));
  // The record manager is sized from the field layout, with separate in-memory and on-disk record
  // buffer sizes.
  records->Init(fields->GetMemoryRecordBufferSize(), fields->GetDiskRecordBufferSize());
  blobs = std::make_unique<DiskBlobManager>(pm, this, fields.get(), table_id);
}

// The section order here (fields, indexes, constraints, records, blobs) is the order Reopen reads
// them back, so the two must change together.
void BlobTable::SaveMetadata() {
  MemoryStream stream;
  fields->SaveMetadata(stream);
  IndexDefs().SaveToStream(stream);
  ConstraintDefs().SaveToStream(stream);
  records->SaveMetadata(stream);
  blobs->SaveMetadata(stream);
  metadata->WriteFile(session, stream.Bytes(), acaZLIB, 1);
}

void BlobTable::Create() {
  {
    // The creating instance is destroyed at the end of this scope, before Connect opens the
    // database again.
    DiskDatabaseData creator(path, &faults);
    creator.SetPageSize(page_size);
    creator.SetMaxSessionCount(4);
    creator.CreateDatabase();
  }
  Connect();
  metadata = std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMetaData);
  most_updated = std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMostUpdated);
  fields = std::make_unique<BaseFieldManager>();
  table_id = data->GetNewObjectId();
  // Blob-type fields take the codec's algorithm, mode and block size. Id is added first, so it is
  // field 0, which SetId and GetId rely on.
  auto add = [&](const char* name, AdvancedFieldType type, int32_t size) {
    FieldDef* def = fields->FieldDefs().AddCreated();
    def->SetName(name);
    def->SetFieldDefDataType(type, size);
    def->SetObjectID(data->GetNewObjectId());
    if (IsBlobFieldType(type)) {
      def->SetBLOBCompressionAlgorithm(codec.algorithm);
      def->SetBLOBCompressionMode(codec.mode);
      def->SetBLOBBlockSize(codec.block_size);
    }
  };
  add("Id", aftInteger, 0);
  add("Data", aftBlob, 0);
  add("Text", aftMemo, 0);
  fields->RecalcFieldOffsets();
  fields->InitLastAutoIncValues();
  InternalDBDirectAccessFile locks(pm, ptTableLocks, &pm->File());
  // The lock file holds 12 bytes per session, so 48 bytes with the maximum of four sessions set
  // above.
  locks_start = locks.CreateFile(session, 12 * data->MaxSessionCount());
  metadata_start = metadata->CreateFile(session);
  most_updated_start = most_updated->CreateFile(session);
  BuildManagers();
  records->WriteMostUpdatedFile(session);
  records->CreateRecordPageIndex(session);
  blobs->CreateBlobPageIndex(session);
  SaveMetadata();
  // Committed before AddTable registers the table under "Blobs" with its three start pages.
  data->Commit(session, true);
  data->AddTable(table_id, "Blobs", locks_start, most_updated_start, metadata_start);
}

void BlobTable::Connect() {
  data = std::make_unique<DiskDatabaseData>(path, &faults);
  data->SetMultiUser(multi_user);
  session = data->ConnectSession(multi_user, exclusive);
  // A single-user connection must receive kSession; any other id throws.
  if (!multi_user && session != kSession) throw std::runtime_error("session");
  pm = data->PageManager();
  if (exclusive) pm->SetSpillThreshold(kExclusiveSpillPages);
  // Set after the exclusive threshold, so an explicit spill_pages overrides it.
  if (spill_pages > 0) pm->SetSpillThreshold(spill_pages);
}

// Relies on the start pages recorded by an earlier Create on this object.
void BlobTable::Reopen() {
  Close();
  Connect();
  metadata = std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMetaData);
  most_updated = std::make_unique<InternalDBTransactedAccessFile>(pm, ptTableMostUpdated);
  metadata->OpenFile(metadata_start);
  most_updated->OpenFile(most_updated_start);
  fields = std::make_unique<BaseFieldManager>();
  MemoryStream stream(metadata->ReadFile(session));
  fields->LoadMetadata(stream);
  IndexDefs().LoadFromStream(stream);
  ConstraintDefs().LoadFromStream(stream);
  // The managers are built after the field definitions load, but before their own metadata
  // sections are read into them.
  BuildManagers();
  records->LoadMetadata(stream);
  blobs->LoadMetadata(stream);
  records->ReadMostUpdatedFile(session);
}

void BlobTable::Commit() {
  // The most-updated file is written before the commit, so its state is part of it.
  records->WriteMostUpdatedFile(session);
  data->Commit(session, true);
}

void BlobTable::Rollback() {
  pm->CancelChanges(session);
  // After the page changes are cancelled, the most-updated state is read back so that it matches
  // the rolled-back pages.
  records->ReadMostUpdatedFile(session);
}

// Returns a zeroed row with every field marked NULL.
std::vector<uint8_t> BlobTable::NewRow() const {
  std::vector<uint8_t> row(static_cast<size_t>(fields->GetMemoryRecordBufferSize()), 0);
  for (int i = 0; i < fields->FieldCount(); ++i) SetRecordFieldNull(row.data(), i, true);
  return row;
}

void BlobTable::SetId(std::vector<uint8_t>& row, int32_t id) const {
  StoreLE<int32_t>(row.data() + fields->FieldDefs().GetDef(0)->MemoryOffset(), id);
  SetRecordFieldNull(row.data(), 0, false);
}

// Reads field 0 without checking its NULL flag.
int32_t BlobTable::GetId(const std::vector<uint8_t>& row) const {
  return LoadLE<int32_t>(row.data() + fields->FieldDefs().GetDef(0)->MemoryOffset());
}

void BlobTable::PostValue(std::vector<uint8_t>& row, int field_no,
                          const std::vector<uint8_t>& value) {
  TemporaryStream temp(mem.get());
  BlobDescriptor d;
  d.block_size = codec.block_size;
  d.compression_algorithm = codec.algorithm;
  d.compression_mode = codec.mode;
  CompressedBlobStream stream(&temp, false, true, d);
  // An empty value writes nothing, but the stream is still copied into the row.
  if (!value.empty()) stream.Write(value.data(), static_cast<int64_t>(value.size()));
  blobs->CopyBlobFromStreamToRecordBuffer(row.data(), field_no, temp, stream);
}

std::vector<uint8_t> BlobTable::ReadValue(std::vector<uint8_t>& row, int field_no) {
  TemporaryStream temp(mem.get());
  BlobDescriptor d;
  blobs->CopyBlobFromRecordBufferToStream(session, row.data(), temp, &d, field_no);
  // The copy fills d, including where the value starts in temp; the reader starts there and reads
  // the whole decompressed size.
  temp.Seek(d.start_position);
  CompressedBlobStream stream(&temp, false, false, d);
  std::vector<uint8_t> value(static_cast<size_t>(stream.Size()));
  if (!value.empty() && stream.Read(value.data(), stream.Size()) != stream.Size()) {
    throw std::runtime_error("short read");
  }
  return value;
}

PageItemID BlobTable::Insert(std::vector<uint8_t>& row) {
  // The BLOBs are written first, so the record is stored with references to the written values.
  blobs->WriteBlobs(session, row.data());
  PageItemID id;
  if (!records->AddRecord(session, row.data(), &id)) throw std::runtime_error("add failed");
  return id;
}

void BlobTable::Update(std::vector<uint8_t>& row, const PageItemID& id) {
  blobs->WriteBlobs(session, row.data());
  if (!records->UpdateRecord(session, row.data(), id)) throw std::runtime_error("update failed");
}

void BlobTable::Delete(const PageItemID& id) {
  // The stored row is read back to find the BLOBs it references. They are deleted before the
  // record.
  std::vector<uint8_t> row = Read(id);
  blobs->DeleteBlobs(session, row.data());
  if (!records->DeleteRecord(session, id)) throw std::runtime_error("delete failed");
}

std::vector<uint8_t> BlobTable::Read(const PageItemID& id) {
  std::vector<uint8_t> row = NewRow();
  NavigationInfo info;
  info.get_record_mode = grmCurrent;
  info.record_id = id;
  info.record_buffer = row.data();
  records->GetRecordBuffer(session, &info);
  if (info.get_record_result != grrOK) throw std::runtime_error("no such row");
  return row;
}

std::vector<std::pair<PageItemID, std::vector<uint8_t>>> BlobTable::Scan() {
  std::vector<std::pair<PageItemID, std::vector<uint8_t>>> rows;
  const size_t size = NewRow().size();
  // ForEachRow reuses one buffer for every row, so each row is copied here.
  ForEachRow(session, [&](const PageItemID& id, const uint8_t* row) {
    rows.emplace_back(id, std::vector<uint8_t>(row, row + size));
  });
  return rows;
}

void BlobTable::ForEachRow(
    int32_t session_id,
    const std::function<void(const PageItemID& record_id, const uint8_t* record_buffer)>& visit) {
  std::vector<uint8_t> buffer = NewRow();
  NavigationInfo info;
  info.first_position = true;
  info.get_record_mode = grmNext;
  info.record_buffer = buffer.data();
  // Begins at the first position and steps with grmNext until the result is anything but grrOK.
  for (;;) {
    records->GetRecordBuffer(session_id, &info);
    if (info.get_record_result != grrOK) break;
    visit(info.record_id, buffer.data());
  }
}

DatabaseCheckReport BlobTable::Check() { return CheckDatabase(*data, session); }

// Counts pages marked used in the free-space map, leaving out system pages.
int32_t BlobTable::UsedPageCount() {
  int32_t used = 0;
  DatabaseFreeSpaceManager* maps = pm->FreeSpaceManager();
  for (int32_t p = 0; p < pm->GetPageCount(); ++p) {
    if (!maps->IsSystemPage(p) && maps->GetPageUsageFromPFS(p)) ++used;
  }
  return used;
}

}  // namespace engine::testing

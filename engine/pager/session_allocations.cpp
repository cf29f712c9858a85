/*
 * Turns the 8-byte owner mark and the 12-byte per-slot allocation records to and from
 * little-endian bytes, and reads and writes those records through a direct internal file in which
 * slot s occupies bytes s*12 to s*12+11. Every read passes through DecodeRecord, so a record with
 * an impossible range comes back empty. WriteRecord stores an empty record's range as zeros.
 */
#include "engine/pager/session_allocations.h"

#include "engine/platform/coding.h"

namespace engine {

void OwnerMark::Write(uint8_t* out) const {
  StoreLE<int32_t>(out, slot);
  StoreLE<uint32_t>(out + 4, incarnation);
}

OwnerMark OwnerMark::Read(const uint8_t* in) {
  OwnerMark m;
  m.slot = LoadLE<int32_t>(in);
  m.incarnation = LoadLE<uint32_t>(in + 4);
  return m;
}

namespace {

SessionAllocationRecord DecodeRecord(const uint8_t* p) {
  SessionAllocationRecord r;
  r.incarnation = LoadLE<uint32_t>(p);
  r.first_page = LoadLE<int32_t>(p + 4);
  r.last_page = LoadLE<int32_t>(p + 8);
  // A record whose range is not a range is no record: nothing is freed on its account.
  if (r.incarnation != 0 && (r.first_page < 0 || r.last_page < r.first_page)) {
    r = SessionAllocationRecord();
  }
  return r;
}

}  // namespace

int32_t SessionAllocationsFile::CreateFile(int32_t session_id, int32_t slot_count) {
  // The content starts zeroed: every record empty.
  return file_.CreateFile(session_id, slot_count * kSessionAllocationRecordSize);
}

void SessionAllocationsFile::OpenFile(int32_t start_page_no) { file_.OpenFile(start_page_no); }

SessionAllocationRecord SessionAllocationsFile::ReadRecord(int32_t slot) {
  uint8_t buffer[kSessionAllocationRecordSize];
  file_.Read(slot * kSessionAllocationRecordSize, kSessionAllocationRecordSize, buffer);
  return DecodeRecord(buffer);
}

std::vector<SessionAllocationRecord> SessionAllocationsFile::ReadAll() {
  const int32_t slots = SlotCount();
  std::vector<uint8_t> buffer(static_cast<size_t>(slots) * kSessionAllocationRecordSize);
  // With no slots the empty buffer is not read at all; otherwise one read fetches every record,
  // e.g. 4 slots read 48 bytes from offset 0.
  if (slots > 0) file_.Read(0, static_cast<int32_t>(buffer.size()), buffer.data());
  std::vector<SessionAllocationRecord> records(static_cast<size_t>(slots));
  for (int32_t s = 0; s < slots; ++s) {
    records[static_cast<size_t>(s)] =
        DecodeRecord(buffer.data() + static_cast<size_t>(s) * kSessionAllocationRecordSize);
  }
  return records;
}

void SessionAllocationsFile::WriteRecord(int32_t slot, const SessionAllocationRecord& record) {
  uint8_t buffer[kSessionAllocationRecordSize];
  StoreLE<uint32_t>(buffer, record.incarnation);
  StoreLE<int32_t>(buffer + 4, record.Empty() ? 0 : record.first_page);
  StoreLE<int32_t>(buffer + 8, record.Empty() ? 0 : record.last_page);
  file_.Write(slot * kSessionAllocationRecordSize, kSessionAllocationRecordSize, buffer);
}

}  // namespace engine

/*
 * Builds the index tests' fixtures: TestDatabase creates a database file on the memory env through
 * the fault injector and reopens it shared, RowStore answers record reads from its map and counts
 * them, and the Put and SetNull helpers fill record buffers.
 */
#include "support/tree_fixture.h"

#include <cstring>

#include "engine/pager/db_header.h"
#include "engine/platform/coding.h"
#include "support/env_files.h"

namespace engine::testing {

TestDatabase::TestDatabase(uint16_t page_size) {
  pm = std::make_unique<DiskPageManager>(&faults);
  pm->CreateAndOpenDatabase("/t.abs", Password{}, 8, page_size);
  // Reopened shared, so that a test can read the file beside it.
  pm->CloseDatabase();
  bool multi_user = false, repair = false, read_only = false;
  pm->OpenDatabase("/t.abs", Password{}, &multi_user, /*exclusive=*/false, &repair, &read_only);
}

std::vector<uint8_t> TestDatabase::FileBytes() const {
  return testing::FileBytes(mem.get(), "/t.abs");
}

bool RowStore::ReadRecordForIndex(int32_t, const PageItemID& record_id,
                                  std::vector<uint8_t>* record_buffer) {
  // Counted before the lookup, so a miss counts as a read too.
  ++reads;
  auto it = rows.find(Id(record_id));
  if (it == rows.end()) return false;
  *record_buffer = it->second;
  return true;
}

std::vector<uint8_t> NewRecord(size_t size) { return std::vector<uint8_t>(size, 0); }

void SetNull(std::vector<uint8_t>& record, int field_no) {
  // Byte field_no / 8, bit field_no % 8: field 10 sets bit 2 of byte 1.
  record[static_cast<size_t>(field_no / 8)] |= static_cast<uint8_t>(1u << (field_no % 8));
}

void PutInt32(std::vector<uint8_t>& record, int32_t offset, int32_t value) {
  StoreLE<int32_t>(record.data() + offset, value);
}

void PutInt16(std::vector<uint8_t>& record, int32_t offset, int16_t value) {
  StoreLE<int16_t>(record.data() + offset, value);
}

void PutString(std::vector<uint8_t>& record, int32_t offset, int32_t size, const std::string& s) {
  std::memset(record.data() + offset, 0, static_cast<size_t>(size));
  // At most size - 1 bytes are copied, so the last byte stays zero: size 4 with abcdef stores abc
  // and then a zero.
  std::memcpy(record.data() + offset, s.data(), std::min<size_t>(s.size(), size - 1));
}

}  // namespace engine::testing

// Helpers of the index tests: a database on a memory file (optionally behind the fault
// injector), rows kept in memory as record buffers, and key columns described plainly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/btree/key_ref.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/platform/env.h"
#include "engine/platform/fault_injection_env.h"

namespace engine::testing {

inline constexpr int32_t kSession = 0;

// A fresh database on a memory file with the given page size.
struct TestDatabase {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults{mem.get()};
  std::unique_ptr<DiskPageManager> pm;

  explicit TestDatabase(uint16_t page_size);
  std::vector<uint8_t> FileBytes() const;
};

// Rows by record identifier, in the memory record layout; serves full-key reads.
class RowStore : public IndexRecordSource {
 public:
  bool ReadRecordForIndex(int32_t session_id, const PageItemID& record_id,
                          std::vector<uint8_t>* record_buffer) override;
  static int64_t Id(const PageItemID& id) {
    return static_cast<int64_t>(id.page_no) << 16 | id.page_item_no;
  }
  std::map<int64_t, std::vector<uint8_t>> rows;
  int reads = 0;
};

// A record buffer with a one-byte NULL bitmap (up to 8 fields) of `size` bytes.
std::vector<uint8_t> NewRecord(size_t size);
void SetNull(std::vector<uint8_t>& record, int field_no);
void PutInt32(std::vector<uint8_t>& record, int32_t offset, int32_t value);
void PutInt16(std::vector<uint8_t>& record, int32_t offset, int16_t value);
// An ANSI string field of `size` bytes (zero-terminated, zero-padded).
void PutString(std::vector<uint8_t>& record, int32_t offset, int32_t size, const std::string& s);

}  // namespace engine::testing

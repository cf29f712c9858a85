// What direct internal files need of the database file: transfers of part of a page straight to
// and from the file, and byte-range locks on bytes of a page. Offsets are within the page (the
// page header starts at 0). Lock calls make one attempt and report whether it succeeded.
// PageFile implements it for disk databases.
#pragma once

#include <cstdint>

namespace engine {

class DirectPageAccess {
 public:
  virtual ~DirectPageAccess() = default;
  virtual void ReadPageRegion(uint8_t* buffer, int32_t page_no, int32_t count, int32_t offset) = 0;
  virtual void WritePageRegion(const uint8_t* buffer, int32_t page_no, int32_t count,
                               int32_t offset) = 0;
  virtual bool LockPageByte(int32_t page_no, int32_t offset) = 0;
  virtual bool UnlockPageByte(int32_t page_no, int32_t offset) = 0;
  virtual bool IsPageByteLocked(int32_t page_no, int32_t offset) = 0;
  // True when any byte of [offset, offset + count) of the page cannot be locked now (false for
  // count <= 0). The default tests byte by byte; PageFile tests the whole range with one attempt.
  virtual bool IsPageRegionLocked(int32_t page_no, int32_t offset, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      if (IsPageByteLocked(page_no, offset + i)) return true;
    }
    return false;
  }
};

}  // namespace engine

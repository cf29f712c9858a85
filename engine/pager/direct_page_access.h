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
};

}  // namespace engine

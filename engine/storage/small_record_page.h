// SmallRecordPage: the fixed-slot layout of a record page, and the number of slots a page holds.
//
// A record page is a page of type ptTableRecord whose header ObjectID is the table's identifier.
// With N slots of R bytes (R = the stored record size) its data is (stored in files: do not
// change):
//   0            ceil(N / 8)  slot bitmap: bit s (least significant first in byte s div 8) set =
//                             slot s holds a row
//   ceil(N / 8)  N * R        slot s at ceil(N / 8) + s * R: the stored record of the row
// A row is identified by (page number, slot). Deleting a row clears its bit; the bytes stay.
//
// The wrapper does not own the page: the caller keeps it pinned while the wrapper is used.
#pragma once

#include <cstdint>

#include "engine/pager/page.h"

namespace engine {

// Slots per record page for a page data size D and a stored record size R: the largest N with
// ceil(N / 8) + N * R <= D - 1, computed in integers as floor(8 (D - 1) / (8 R + 1)). 0 means a
// record does not fit a page. Never more than 65535 (slot numbers are 16-bit).
int32_t MaxRecordsOnPage(int64_t page_data_size, int64_t record_size);

// Bytes of the slot bitmap of a page with `max_records_on_page` slots.
inline int32_t SlotBitmapSize(int32_t max_records_on_page) { return (max_records_on_page + 7) / 8; }

class SmallRecordPage : public PageController {
 public:
  // Raises "Invalid number of records on page" unless 1 <= N <= 65535, R >= 1 and the bitmap
  // and N slots fit the page data.
  SmallRecordPage(Page* page, int32_t max_records_on_page, int32_t record_buffer_size);

  int32_t MaxRecords() const { return max_records_; }
  int32_t RecordBufferSize() const { return record_size_; }

  // Number of used slots.
  int32_t GetRecordCount() const;
  // False for a slot number beyond the page as well as for an empty slot.
  bool IsSlotUsed(int32_t slot) const;
  // The bytes of slot `slot` (which must be below MaxRecords()).
  uint8_t* SlotData(int32_t slot) const;

  // The lowest free slot, or -1 when every slot is used.
  int32_t FindFreeSlot() const;
  // Stores the row in the lowest free slot and marks the page dirty; raises "Cannot add record
  // to page. Page is full" when every slot is used.
  void AddRecord(const uint8_t* record_buffer, PageItemID* record_id);
  // Each returns false when the slot holds no row (and then changes nothing).
  bool UpdateRecord(int32_t slot, const uint8_t* record_buffer);
  bool DeleteRecord(int32_t slot);
  bool GetRecordBuffer(int32_t slot, uint8_t* record_buffer) const;
  // Sets or clears the slot's bit without touching its bytes (undo of a slot change).
  void SetSlotUsed(int32_t slot, bool used);

  // Positions among the used slots; each returns false when there is none.
  bool GetFirstRecordID(PageItemID* record_id) const;
  bool GetLastRecordID(PageItemID* record_id) const;
  // The first used slot after / before `slot` (which need not be used itself).
  bool GetNextRecordID(int32_t slot, PageItemID* record_id) const;
  bool GetPriorRecordID(int32_t slot, PageItemID* record_id) const;
  // The used slot of 0-based rank `rank` on the page.
  bool GetRecordID(int32_t rank, PageItemID* record_id) const;
  // The rank of `slot` among the used slots: the number of used slots before it.
  int32_t GetRecNoOnPage(int32_t slot) const;

 private:
  PageItemID MakeID(int32_t slot) const {
    return PageItemID{PageNo(), static_cast<uint16_t>(slot)};
  }

  int32_t max_records_;
  int32_t record_size_;
};

}  // namespace engine

/*
 * Implements the fixed-slot record page: a bitmap of used slots, then N slots of R bytes each.
 * MaxRecordsOnPage sizes N, and the constructor checks that N slots fit. Adding a row takes the
 * lowest clear bit, sets it and copies the row in. Update, delete and read test the slot's bit
 * first. Each change marks the page dirty. Navigation and rank lookups scan the bitmap slot by
 * slot, so they cost time in proportion to N.
 */
#include "engine/storage/small_record_page.h"

#include <bit>
#include <cstring>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

int32_t MaxRecordsOnPage(int64_t page_data_size, int64_t record_size) {
  if (page_data_size < 1 || record_size < 1) return 0;
  // Each slot costs R bytes plus one bitmap bit, hence 8R + 1 in eighths of a byte. Example: D =
  // 4096 and R = 100 give 32760 / 801 = 40, since 5 + 4000 <= 4095 while 41 slots need 6 + 4100.
  const int64_t n = 8 * (page_data_size - 1) / (8 * record_size + 1);
  return static_cast<int32_t>(n > 65535 ? 65535 : n);
}

SmallRecordPage::SmallRecordPage(Page* page, int32_t max_records_on_page,
                                 int32_t record_buffer_size)
    : PageController(page), max_records_(max_records_on_page), record_size_(record_buffer_size) {
  // Computed in 64 bits so that N * R cannot overflow before it is compared with the page size.
  const int64_t needed = static_cast<int64_t>(SlotBitmapSize(max_records_on_page)) +
                         static_cast<int64_t>(max_records_on_page) * record_buffer_size;
  if (max_records_on_page < 1 || max_records_on_page > 65535 || record_buffer_size < 1 ||
      needed > static_cast<int64_t>(PageDataSize())) {
    throw EngineException(kErrInvalidRecordsOnPage, "Invalid number of records on page");
  }
}

int32_t SmallRecordPage::GetRecordCount() const {
  const uint8_t* bitmap = PageData();
  // Whole bytes are counted with popcount and the tail bit by bit. With N = 20, bytes 0 and 1
  // cover slots 0 to 15, and slots 16 to 19 are tested singly in byte 2.
  const int32_t full_bytes = max_records_ / 8;
  int32_t count = 0;
  for (int32_t i = 0; i < full_bytes; ++i) count += std::popcount(bitmap[i]);
  // Bits past the last slot are not slots, whatever they hold.
  for (int32_t s = full_bytes * 8; s < max_records_; ++s) {
    if (bitmap[s / 8] & (1u << (s % 8))) ++count;
  }
  return count;
}

bool SmallRecordPage::IsSlotUsed(int32_t slot) const {
  if (slot < 0 || slot >= max_records_) return false;
  return (PageData()[slot / 8] & (1u << (slot % 8))) != 0;
}

uint8_t* SmallRecordPage::SlotData(int32_t slot) const {
  return PageData() + SlotBitmapSize(max_records_) + static_cast<size_t>(slot) * record_size_;
}

void SmallRecordPage::SetSlotUsed(int32_t slot, bool used) {
  uint8_t& byte = PageData()[slot / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (slot % 8));
  byte = static_cast<uint8_t>(used ? (byte | mask) : (byte & ~mask));
}

int32_t SmallRecordPage::FindFreeSlot() const {
  // A byte at a time: a page filled in order has every slot before the free one in use.
  const uint8_t* bitmap = PageData();
  const int32_t bytes = (max_records_ + 7) / 8;
  for (int32_t i = 0; i < bytes; ++i) {
    if (bitmap[i] != 0xFF) {
      // countr_one gives the number of trailing set bits, which is the lowest clear bit. For byte
      // 0x07 that is 3, so the slot is i * 8 + 3.
      const int32_t slot = i * 8 + std::countr_one(bitmap[i]);
      // The clear bit may lie past the last slot in a partial final byte. With N = 20 and byte 2 =
      // 0x0F, slot 20 is not a slot, so the page is full.
      return slot < max_records_ ? slot : -1;
    }
  }
  return -1;
}

void SmallRecordPage::AddRecord(const uint8_t* record_buffer, PageItemID* record_id) {
  const int32_t slot = FindFreeSlot();
  if (slot < 0) {
    throw EngineException(kErrRecordPageFull, "Cannot add record to page. Page is full");
  }
  // The bit is set before the bytes are copied; FindFreeSlot has already excluded a full page.
  SetSlotUsed(slot, true);
  std::memcpy(SlotData(slot), record_buffer, static_cast<size_t>(record_size_));
  SetIsDirty(true);
  *record_id = MakeID(slot);
}

bool SmallRecordPage::UpdateRecord(int32_t slot, const uint8_t* record_buffer) {
  if (!IsSlotUsed(slot)) return false;
  std::memcpy(SlotData(slot), record_buffer, static_cast<size_t>(record_size_));
  SetIsDirty(true);
  return true;
}

bool SmallRecordPage::DeleteRecord(int32_t slot) {
  if (!IsSlotUsed(slot)) return false;
  SetSlotUsed(slot, false);
  SetIsDirty(true);
  return true;
}

bool SmallRecordPage::GetRecordBuffer(int32_t slot, uint8_t* record_buffer) const {
  if (!IsSlotUsed(slot)) return false;
  std::memcpy(record_buffer, SlotData(slot), static_cast<size_t>(record_size_));
  return true;
}

bool SmallRecordPage::GetFirstRecordID(PageItemID* record_id) const {
  // Starting from -1 makes the forward scan begin at slot 0.
  return GetNextRecordID(-1, record_id);
}

bool SmallRecordPage::GetLastRecordID(PageItemID* record_id) const {
  // Starting from max_records_ makes the backward scan begin at the last slot.
  return GetPriorRecordID(max_records_, record_id);
}

bool SmallRecordPage::GetNextRecordID(int32_t slot, PageItemID* record_id) const {
  // Any slot below -1 is clamped so the scan starts at slot 0.
  for (int32_t s = (slot < -1 ? -1 : slot) + 1; s < max_records_; ++s) {
    if (IsSlotUsed(s)) {
      *record_id = MakeID(s);
      return true;
    }
  }
  return false;
}

bool SmallRecordPage::GetPriorRecordID(int32_t slot, PageItemID* record_id) const {
  // A slot beyond the page is clamped so the scan starts at the last slot.
  for (int32_t s = (slot > max_records_ ? max_records_ : slot) - 1; s >= 0; --s) {
    if (IsSlotUsed(s)) {
      *record_id = MakeID(s);
      return true;
    }
  }
  return false;
}

// The scan counts used slots in slot order. With slots 0, 2 and 5 used, rank 1 is slot 2, and rank
// 3 gives false.
bool SmallRecordPage::GetRecordID(int32_t rank, PageItemID* record_id) const {
  if (rank < 0) return false;
  int32_t seen = 0;
  for (int32_t s = 0; s < max_records_; ++s) {
    if (!IsSlotUsed(s)) continue;
    if (seen == rank) {
      *record_id = MakeID(s);
      return true;
    }
    ++seen;
  }
  return false;
}

// The inverse of GetRecordID. With slots 0, 2 and 5 used, slot 5 gives 2. A slot beyond the page
// gives the total count of used slots.
int32_t SmallRecordPage::GetRecNoOnPage(int32_t slot) const {
  int32_t rank = 0;
  const int32_t end = slot < max_records_ ? slot : max_records_;
  for (int32_t s = 0; s < end; ++s) {
    if (IsSlotUsed(s)) ++rank;
  }
  return rank;
}

}  // namespace engine

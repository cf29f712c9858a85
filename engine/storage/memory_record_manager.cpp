/*
 * Keeps the rows of an in-memory table in one byte array indexed by row index, with a bit array of
 * deleted flags beside it (bit set = deleted). AddRecord appends after the last row. DeleteRecord
 * sets a flag and moves first or last inward past deleted rows. Navigation and record numbers walk
 * the indexes from first to last, skipping set bits. Every mutator keeps first_record_id_,
 * last_record_id_, record_count_ and no_records_deleted_ consistent, and the walks rely on them.
 * SaveToStream and LoadFromStream carry rows and flags in a fixed layout, and loading checks
 * everything before it replaces any state.
 */
#include "engine/storage/memory_record_manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Set bits of every byte value.
constexpr std::array<uint8_t, 256> kBitCounts = [] {
  // Filled at compile time with the set-bit count of each byte value, for example counts[0x0B] =
  // 3. GetRecNo and IndexOfRecNo subtract an entry from 8 to get the live rows of a whole flag
  // byte at once.
  std::array<uint8_t, 256> counts{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int v = i; v != 0; v >>= 1) n += v & 1;
    counts[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  }
  return counts;
}();

// Record size, last row index, row count, TableState.
constexpr size_t kRowsFixedSize = 4 + 4 + 8 + 4;

// Every consistency failure in LoadFromStream raises through here, with a word naming the value
// that did not fit.
[[noreturn]] void InvalidRows(const char* what) {
  throw EngineException(memory_error::kInvalidRows, "Invalid memory table rows: %s", {what});
}

}  // namespace

// The step is clamped to at least 1, so Reserve always adds at least one row.
MemoryRecordManager::MemoryRecordManager(int32_t record_buffer_size, int32_t alloc_records_by)
    : alloc_records_by_(std::max(alloc_records_by, 1)) {
  // A size of zero or below is rejected before Row() could use it as a stride.
  if (record_buffer_size <= 0) {
    throw EngineException(memory_error::kInvalidRecordSize, "Invalid record size = 0");
  }
  record_buffer_size_ = record_buffer_size;
}

// Row index selects bit index % 8 of byte index / 8. For example, index 10 is byte 1 with mask
// 0x04. There is no bounds check: AddRecord reserves the row first, and other callers pass indexes
// within first .. last.
void MemoryRecordManager::SetDeleted(int32_t index, bool deleted) {
  uint8_t& byte = delete_flag_buffer_[static_cast<size_t>(index) / 8];
  const auto mask = static_cast<uint8_t>(1u << (index % 8));
  byte = deleted ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// Grows to the larger of the current count plus one step or index + 1. For example, with 1000
// allocated, a step of 1000 and index 1000, the count becomes 2000 rows and 250 flag bytes. A
// count past the int32 range raises bad_alloc, which AddRecord turns into false.
void MemoryRecordManager::Reserve(int32_t index) {
  if (index < allocated_record_count_) return;
  const int64_t wanted = static_cast<int64_t>(allocated_record_count_) + alloc_records_by_;
  const int64_t count = std::max<int64_t>(wanted, static_cast<int64_t>(index) + 1);
  if (count > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  // The vectors grow their capacity geometrically, so appending a row costs amortised constant
  // time whatever the step. A growth that fails leaves the counts as they were; an array that
  // already grew is merely larger than they say.
  record_buffer_.resize(static_cast<size_t>(count) * static_cast<size_t>(record_buffer_size_));
  // Bits past the allocated rows inside the old last byte are already set, because every flag byte
  // enters the array as 0xFF or, from LoadFromStream, with its padding bits set.
  delete_flag_buffer_.resize(static_cast<size_t>((count + 7) / 8), 0xFF);  // new rows: deleted
  allocated_record_count_ = static_cast<int32_t>(count);
}

// Assigning empty vectors releases their memory. Every field goes back to a new manager's state,
// TableState included, so the next AddRecord starts again at index 0.
void MemoryRecordManager::Empty(int32_t) {
  record_buffer_ = {};
  delete_flag_buffer_ = {};
  allocated_record_count_ = 0;
  first_record_id_ = -1;
  last_record_id_ = -1;
  no_records_deleted_ = true;
  record_count_ = 0;
  table_state_ = 0;
}

// The new row goes at last + 1, or at 0 when the table is empty. Reserve runs before any field
// changes, so a failed growth leaves the rows as they were. The catch turns that failure into
// false.
bool MemoryRecordManager::AddRecord(int32_t, const uint8_t* record_buffer, PageItemID* record_id) {
  try {
    const int32_t index = record_count_ == 0 ? 0 : last_record_id_ + 1;
    // At the int32 maximum there is no next index, so the add is refused rather than wrapped.
    if (record_count_ != 0 && last_record_id_ == std::numeric_limits<int32_t>::max()) {
      return false;
    }
    Reserve(index);
    std::memcpy(Row(index), record_buffer, static_cast<size_t>(record_buffer_size_));
    SetDeleted(index, false);
    // The first row of an empty table becomes first, and the table has no holes yet.
    if (record_count_ == 0) {
      first_record_id_ = index;
      no_records_deleted_ = true;
    }
    last_record_id_ = index;
    ++record_count_;
    // Every successful add, update or delete advances TableState through NextTableState.
    table_state_ = NextTableState(table_state_);
    *record_id = PageItemID{index, 0};
    return true;
  } catch (...) {
    return false;
  }
}

bool MemoryRecordManager::IsRecordPresent(const PageItemID& record_id) const {
  // The range test runs before IsDeleted, so the flag read stays inside first .. last. With
  // record_count_ 0 both bounds are -1, and the count test refuses first.
  const int32_t index = record_id.page_no;
  return record_count_ > 0 && index >= first_record_id_ && index <= last_record_id_ &&
         !IsDeleted(index);
}

bool MemoryRecordManager::UpdateRecord(int32_t, const uint8_t* record_buffer,
                                       const PageItemID& record_id) {
  // A deleted row stays deleted: overwriting it would report success for a row no read shows.
  if (!IsRecordPresent(record_id)) return false;
  std::memcpy(Row(record_id.page_no), record_buffer, static_cast<size_t>(record_buffer_size_));
  table_state_ = NextTableState(table_state_);
  return true;
}

bool MemoryRecordManager::DeleteRecord(int32_t, const PageItemID& record_id) {
  if (!IsRecordPresent(record_id)) return false;
  const int32_t index = record_id.page_no;
  SetDeleted(index, true);
  --record_count_;
  table_state_ = NextTableState(table_state_);
  // The last live row is gone, so both bounds return to -1 as in an empty table.
  if (record_count_ == 0) {
    // No row left for first and last to stand on.
    first_record_id_ = -1;
    last_record_id_ = -1;
    no_records_deleted_ = true;
    return true;
  }
  // Deleting the first row walks first forward to the next live row. The loop stops because
  // record_count_ > 0 leaves last live. Deleting the last row walks backward in the same way. Any
  // other row leaves a hole, so record numbers must then be counted from the flags.
  if (index == first_record_id_) {
    do {
      ++first_record_id_;
    } while (IsDeleted(first_record_id_));
  } else if (index == last_record_id_) {
    do {
      --last_record_id_;
    } while (IsDeleted(last_record_id_));
  } else {
    no_records_deleted_ = false;
  }
  return true;
}

// At the first position, grmNext gives the first row and grmPrior gives BOF. At the last position,
// grmPrior gives the last row and grmNext gives EOF. Other modes at either end give grrError. From
// a row, next and prior search outward past deleted flags, and any other mode returns the same row
// only while it is present.
void MemoryRecordManager::GetRecordBuffer(int32_t, NavigationInfo* info) {
  int32_t found = -1;
  GetRecordResult result = grrOK;
  if (record_count_ == 0) {
    result = grrEOF;
  } else if (info->first_position) {
    if (info->get_record_mode == grmNext) {
      found = first_record_id_;
    } else {
      result = info->get_record_mode == grmPrior ? grrBOF : grrError;
    }
  } else if (info->last_position) {
    if (info->get_record_mode == grmPrior) {
      found = last_record_id_;
    } else {
      result = info->get_record_mode == grmNext ? grrEOF : grrError;
    }
  } else {
    const int32_t current = info->record_id.page_no;
    switch (info->get_record_mode) {
      case grmNext: {
        // Widening to int64 keeps current + 1 from overflowing at the int32 maximum. Taking the
        // max with first sends a row before first straight to the first live row.
        int64_t i = std::max<int64_t>(static_cast<int64_t>(current) + 1, first_record_id_);
        while (i <= last_record_id_ && IsDeleted(static_cast<int32_t>(i))) ++i;
        if (i <= last_record_id_) {
          found = static_cast<int32_t>(i);
        } else {
          result = grrEOF;
        }
        break;
      }
      case grmPrior: {
        int64_t i = std::min<int64_t>(static_cast<int64_t>(current) - 1, last_record_id_);
        while (i >= first_record_id_ && IsDeleted(static_cast<int32_t>(i))) --i;
        if (i >= first_record_id_) {
          found = static_cast<int32_t>(i);
        } else {
          result = grrBOF;
        }
        break;
      }
      default:
        if (IsRecordPresent(info->record_id)) {
          found = current;
        } else {
          result = grrError;
        }
        break;
    }
  }
  info->get_record_result = result;
  // On any result without a row, only get_record_result changes: record_id and the position flags
  // keep the cursor where it was.
  if (found < 0) return;
  // A null buffer moves the cursor without copying the row.
  if (info->record_buffer != nullptr) {
    std::memcpy(info->record_buffer, Row(found), static_cast<size_t>(record_buffer_size_));
  }
  info->record_id = PageItemID{found, 0};
  info->first_position = false;
  info->last_position = false;
}

int MemoryRecordManager::CompareRecordID(const PageItemID& id1, const PageItemID& id2) const {
  // Orders by row index, then by item number, which is always 0 for rows made here.
  if (id1.page_no != id2.page_no) return id1.page_no < id2.page_no ? -1 : 1;
  if (id1.page_item_no != id2.page_item_no) return id1.page_item_no < id2.page_item_no ? -1 : 1;
  return 0;
}

int64_t MemoryRecordManager::GetRecNo(const PageItemID& record_id) const {
  if (!IsRecordPresent(record_id)) return -1;
  const int32_t index = record_id.page_no;
  // With no holes the rank is plain arithmetic: first 5 and index 9 give 9 - 5 + 1 = 5.
  if (no_records_deleted_) return static_cast<int64_t>(index) - first_record_id_ + 1;
  // Rows not deleted in first .. index: whole bytes through the table, the ends bit by bit.
  int64_t live = 0;
  int32_t i = first_record_id_;
  // For example, with first 3 and index 20, rows 3..7 are tested one by one. The byte for 8..15 is
  // counted whole, since 8 + 8 <= 21. Rows 16..20 are tested one by one again, since 16 + 8 > 21.
  for (; i <= index && (i % 8) != 0; ++i) live += IsDeleted(i) ? 0 : 1;
  for (; i + 8 <= index + 1; i += 8) {
    live += 8 - kBitCounts[delete_flag_buffer_[static_cast<size_t>(i) / 8]];
  }
  for (; i <= index; ++i) live += IsDeleted(i) ? 0 : 1;
  return live;
}

int32_t MemoryRecordManager::IndexOfRecNo(int64_t rec_no) const {
  // With no holes, rec_no 1 is first itself, so the index is first + rec_no - 1.
  if (no_records_deleted_) return static_cast<int32_t>(first_record_id_ + rec_no - 1);
  int64_t remaining = rec_no;
  int32_t i = first_record_id_;
  while (i <= last_record_id_) {
    // A whole byte is skipped only when it is aligned, lies entirely within first .. last, and
    // holds fewer live rows than remain, so the wanted row cannot be in it. For example, with 10
    // remaining and a fully live byte, 2 remain after the skip. Otherwise the rows are tested one
    // by one.
    if ((i % 8) == 0 && i + 8 <= last_record_id_ + 1) {
      const int live = 8 - kBitCounts[delete_flag_buffer_[static_cast<size_t>(i) / 8]];
      if (live < remaining) {
        remaining -= live;
        i += 8;
        continue;
      }
    }
    if (!IsDeleted(i) && --remaining == 0) return i;
    ++i;
  }
  return -1;
}

bool MemoryRecordManager::SetRecNo(int64_t rec_no, PageItemID* record_id) const {
  // Record numbers above the live row count are refused before the walk.
  if (rec_no < 1 || rec_no > record_count_) return false;
  const int32_t index = IndexOfRecNo(rec_no);
  if (index < 0) return false;
  *record_id = PageItemID{index, 0};
  return true;
}

int64_t MemoryRecordManager::GetApproximateRecNo(int32_t, const PageItemID& record_id) {
  // Exact, since the flags are in memory and counting them is cheap.
  return GetRecNo(record_id);
}

int64_t MemoryRecordManager::RecordIDToBitNo(const PageItemID& record_id) const {
  // The row index is the bit number; BitNoToRecordID maps it back with item number 0.
  return record_id.page_no;
}

PageItemID MemoryRecordManager::BitNoToRecordID(int64_t bit_no) const {
  return PageItemID{static_cast<int32_t>(bit_no), 0};
}

void MemoryRecordManager::SaveToStream(Stream& stream) const {
  // Fixed part of 20 bytes: record size at offset 0, last index at 4, row count as 8 bytes at 8,
  // and TableState at 16.
  uint8_t fixed[kRowsFixedSize];
  StoreLE<int32_t>(fixed, record_buffer_size_);
  StoreLE<int32_t>(fixed + 4, last_record_id_);
  StoreLE<int64_t>(fixed + 8, record_count_);
  StoreLE<int32_t>(fixed + 16, table_state_);
  WriteBufferChecked(stream, fixed, sizeof(fixed), memory_error::kRowsStreamWrite);
  const int64_t rows = static_cast<int64_t>(last_record_id_) + 1;
  // An empty table writes only the fixed part.
  if (rows == 0) return;
  // Flags of rows beyond the last one are not part of the stream form: the last byte is masked.
  std::vector<uint8_t> flags(delete_flag_buffer_.begin(),
                             delete_flag_buffer_.begin() + static_cast<ptrdiff_t>((rows + 7) / 8));
  // For example, with 10 rows, 2 flag bytes are written, and the second is masked with 0x03,
  // keeping only the bits of rows 8 and 9.
  if (rows % 8 != 0) flags.back() = static_cast<uint8_t>(flags.back() & ((1u << (rows % 8)) - 1));
  WriteBufferChecked(stream, flags.data(), static_cast<int64_t>(flags.size()),
                     memory_error::kRowsStreamWrite);
  // Deleted rows are written as well, so each row keeps its index after loading.
  WriteBufferChecked(stream, record_buffer_.data(), rows * record_buffer_size_,
                     memory_error::kRowsStreamWrite);
}

void MemoryRecordManager::LoadFromStream(Stream& stream) {
  uint8_t fixed[kRowsFixedSize];
  ReadBufferChecked(stream, fixed, sizeof(fixed), memory_error::kRowsStreamRead);
  const int32_t record_size = LoadLE<int32_t>(fixed);
  const int32_t last = LoadLE<int32_t>(fixed + 4);
  const int64_t record_count = LoadLE<int64_t>(fixed + 8);
  const int32_t table_state = LoadLE<int32_t>(fixed + 16);
  // The stream's record size must equal this manager's, which comes from the table's field
  // definitions.
  if (record_size != record_buffer_size_) InvalidRows("record size");
  if (last < -1) InvalidRows("last row");
  const int64_t rows = static_cast<int64_t>(last) + 1;
  // The live count must lie between 0 and the number of rows, L + 1.
  if (record_count < 0 || record_count > rows) InvalidRows("row count");

  const int64_t flag_bytes = (rows + 7) / 8;
  const int64_t needed = flag_bytes + rows * record_size;
  const int64_t position = stream.Position();
  const int64_t available = std::max<int64_t>(stream.Size() - position, 0);
  // Flags and row bytes are measured against what the stream still holds before anything is
  // allocated, so a corrupt count raises instead of allocating.
  if (needed > available) {
    throw EngineException(memory_error::kRowsStreamRead,
                          "Cannot read from stream. Position = %d, Stream size = %d, Block size "
                          "= %d, Bytes Read = %d",
                          {position, stream.Size(), needed, available});
  }

  std::vector<uint8_t> flags(static_cast<size_t>(flag_bytes));
  ReadBufferChecked(stream, flags.data(), flag_bytes, memory_error::kRowsStreamRead);
  if (rows % 8 != 0) {
    // Rows past the last one count as deleted in memory.
    flags.back() = static_cast<uint8_t>(flags.back() | ~((1u << (rows % 8)) - 1));
  }
  int64_t live = 0;
  int32_t first = -1;
  bool holes = false;
  // Finds the first live row and counts live rows. A deleted row after a live one marks a hole;
  // the checks below make last live, so every hole lies inside first .. last.
  for (int32_t i = 0; i < static_cast<int32_t>(rows); ++i) {
    if ((flags[static_cast<size_t>(i) / 8] >> (i % 8)) & 1) {
      if (first >= 0) holes = true;
      continue;
    }
    if (first < 0) first = i;
    ++live;
  }
  // The header count must match the flags. The last row must be live, which is the same rule
  // AddRecord and DeleteRecord keep for last_record_id_.
  if (live != record_count) InvalidRows("row count");
  if (rows > 0 && live == 0) InvalidRows("last row");
  if (rows > 0 && ((flags[static_cast<size_t>(last) / 8] >> (last % 8)) & 1)) {
    InvalidRows("last row");
  }

  std::vector<uint8_t> records(static_cast<size_t>(rows * record_size));
  ReadBufferChecked(stream, records.data(), rows * record_size, memory_error::kRowsStreamRead);

  // State changes only after every read has succeeded. The arrays hold exactly the loaded rows, so
  // the next AddRecord grows them through Reserve.
  record_buffer_ = std::move(records);
  delete_flag_buffer_ = std::move(flags);
  allocated_record_count_ = static_cast<int32_t>(rows);
  first_record_id_ = first;
  last_record_id_ = last;
  no_records_deleted_ = !holes;
  record_count_ = record_count;
  table_state_ = table_state;
}

}  // namespace engine

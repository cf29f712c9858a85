/*
 * Holds append-only fixed-size rows numbered 0, 1, … in insertion order. The first rows go to a
 * growable memory cache, up to a tenth of free memory. Later rows fill a page buffer of
 * records_per_page_ rows that is appended to a temporary file each time it is full. ReadRecord
 * maps a row number to the cache, to the page being filled, or to a written page loaded into a
 * one-page read buffer. A record identifier is (row number, 0), so navigation and bit numbers work
 * on row numbers directly. Update and delete are refused; RemoveLastRecord undoes the last append,
 * and Empty resets the store and deletes the file.
 */
#include "engine/storage/temporary_record_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// With 100-byte records this gives 655 rows per page, a page of 65500 bytes.
constexpr int64_t kDefaultRowPageBytes = 65536;

}  // namespace

TemporaryRecordManager::TemporaryRecordManager(Env* env, int32_t record_buffer_size,
                                               const TemporaryRecordManagerOptions& options)
    : env_(env),
      alloc_records_by_(std::max(options.alloc_records_by, 1)),
      disable_temp_files_(options.disable_temp_files) {
  if (record_buffer_size <= 0) {
    throw EngineException(memory_error::kInvalidRecordSize, "Invalid record size = 0");
  }
  record_buffer_size_ = record_buffer_size;
  // A record larger than 65536 bytes still gets one row per page.
  records_per_page_ =
      options.records_per_page > 0
          ? options.records_per_page
          : static_cast<int32_t>(std::max<int64_t>(kDefaultRowPageBytes / record_buffer_size, 1));
  page_size_ = static_cast<int64_t>(records_per_page_) * record_buffer_size_;
  const uint64_t free_memory =
      options.free_memory ? *options.free_memory : env_->AvailablePhysicalMemory();
  // For example, 1000000000 bytes free and 100-byte records allow 1000000000 / 10 / 100 = 1000000
  // cached rows.
  max_cached_record_count_ = MaxCachedRecordCountFor(free_memory, record_buffer_size_);
}

TemporaryRecordManager::~TemporaryRecordManager() = default;

int64_t TemporaryRecordManager::MaxCachedRecordCountFor(uint64_t free_memory, int32_t record_size) {
  // A non-positive size means no cached rows.
  if (record_size <= 0) return 0;
  const uint64_t rows = free_memory / 10 / static_cast<uint64_t>(record_size);
  return static_cast<int64_t>(std::min<uint64_t>(rows, std::numeric_limits<int32_t>::max()));
}

std::string TemporaryRecordManager::TempPageFileName() const {
  return temp_page_file_ ? temp_page_file_->FileName() : std::string();
}

FileStream& TemporaryRecordManager::TempPageFile() {
  if (temp_page_file_) return *temp_page_file_;
  std::string name;
  const int err = env_->CreateTempFile(kTemporaryFilePrefix, &name);
  if (err != 0) {
    throw EngineException(kErrTemporaryFile, "Cannot create temporary file: error %d, %s",
                          {err, env_->ErrorText(err)});
  }
  try {
    temp_page_file_ = std::make_unique<FileStream>(env_, name, false, /*is_temporary=*/true);
  } catch (...) {
    env_->DeleteFile(name);
    throw;
  }
  return *temp_page_file_;
}

void TemporaryRecordManager::Empty(int32_t) {
  // After Empty the next row goes to the cache again, starting at row 0.
  cache_ = {};
  cached_record_count_ = 0;
  allocated_record_count_ = 0;
  temp_page_ = {};
  temp_page_record_count_ = 0;
  written_page_count_ = 0;
  temp_page_file_.reset();  // deletes the file
  read_page_ = {};
  read_page_no_ = -1;
  record_count_ = 0;
  table_state_ = 0;
}

void TemporaryRecordManager::FlushTempPage() {
  FileStream& file = TempPageFile();
  // Pages are appended in order, so written page k sits at offset k x page_size_.
  file.Seek(written_page_count_ * page_size_);
  file.Write(temp_page_.data(), page_size_);
  ++written_page_count_;
  // The buffer is reused without clearing; only the first temp_page_record_count_ slots hold rows.
  temp_page_record_count_ = 0;
}

bool TemporaryRecordManager::AddRecord(int32_t, const uint8_t* record_buffer,
                                       PageItemID* record_id) {
  try {
    // Row numbers must fit the int32 page number of the identifier.
    if (record_count_ >= std::numeric_limits<int32_t>::max()) return false;
    const auto size = static_cast<size_t>(record_buffer_size_);
    // Rows go to the cache until its share is used up, and only while no row went to a page:
    // row numbers must stay in cache-then-pages order.
    if (disable_temp_files_ || (cached_record_count_ < max_cached_record_count_ &&
                                cached_record_count_ == record_count_)) {
      if (cached_record_count_ == allocated_record_count_) {
        // The cache grows by alloc_records_by_ rows at a time, and only when every allocated row
        // is in use.
        const int64_t rows = allocated_record_count_ + alloc_records_by_;
        cache_.resize(static_cast<size_t>(rows) * size);
        allocated_record_count_ = rows;
      }
      std::memcpy(cache_.data() + static_cast<size_t>(cached_record_count_) * size, record_buffer,
                  size);
      ++cached_record_count_;
    } else {
      if (temp_page_.empty()) temp_page_.resize(static_cast<size_t>(page_size_));
      std::memcpy(temp_page_.data() + static_cast<size_t>(temp_page_record_count_) * size,
                  record_buffer, size);
      ++temp_page_record_count_;
      if (temp_page_record_count_ == records_per_page_) {
        try {
          FlushTempPage();
        } catch (...) {
          --temp_page_record_count_;  // the row is not added; the page is written with the next
          throw;
        }
      }
    }
    *record_id = PageItemID{static_cast<int32_t>(record_count_), 0};
    ++record_count_;
    // The change counter moves forward on each add; RemoveLastRecord steps it back by one.
    table_state_ = NextTableState(table_state_);
    return true;
  } catch (...) {
    // Every failure becomes false, and the row is not counted.
    return false;
  }
}

bool TemporaryRecordManager::RemoveLastRecord() {
  if (record_count_ == 0) return false;
  // The last row is in the page being filled if that page holds rows, else in the cache if no row
  // ever went past it, else in the last written page.
  if (temp_page_record_count_ > 0) {
    --temp_page_record_count_;
  } else if (cached_record_count_ == record_count_) {
    // The cache keeps its allocated memory; only the count drops.
    --cached_record_count_;
  } else {
    // The row filled a page that went to the file: that page becomes the page being filled again.
    if (written_page_count_ == 0 || temp_page_file_ == nullptr) return false;
    std::vector<uint8_t> page(static_cast<size_t>(page_size_));
    try {
      temp_page_file_->Seek((written_page_count_ - 1) * page_size_);
      if (temp_page_file_->Read(page.data(), page_size_) != page_size_) return false;
    } catch (const EngineException&) {
      return false;
    }
    temp_page_ = std::move(page);
    --written_page_count_;
    // The read buffer is dropped if it held the page that is now being filled again.
    if (read_page_no_ == written_page_count_) read_page_no_ = -1;
    // The reloaded page was full, so one row fewer leaves records_per_page_ - 1. The next flush
    // rewrites it at the same offset because written_page_count_ went down.
    temp_page_record_count_ = records_per_page_ - 1;
  }
  --record_count_;
  // Uses unsigned arithmetic so that stepping back from the smallest value wraps instead of
  // overflowing.
  table_state_ = static_cast<int32_t>(static_cast<uint32_t>(table_state_) - 1u);
  return true;
}

// Rows cannot be changed once added, so the call always fails.
bool TemporaryRecordManager::UpdateRecord(int32_t, const uint8_t*, const PageItemID&) {
  return false;
}

bool TemporaryRecordManager::DeleteRecord(int32_t, const PageItemID&) { return false; }

bool TemporaryRecordManager::ReadRecord(int64_t row_no, uint8_t* buffer) {
  if (row_no < 0 || row_no >= record_count_) return false;
  const auto size = static_cast<size_t>(record_buffer_size_);
  if (row_no < cached_record_count_) {
    std::memcpy(buffer, cache_.data() + static_cast<size_t>(row_no) * size, size);
    return true;
  }
  // For example, with 1000 cached rows and 655 per page, row 2000 gives k = 1000, page 1 and slot
  // 345.
  const int64_t k = row_no - cached_record_count_;
  const int64_t page_no = k / records_per_page_;
  const auto slot = static_cast<size_t>(k % records_per_page_);
  // The page numbered written_page_count_ is the one still in memory.
  if (page_no == written_page_count_) {
    std::memcpy(buffer, temp_page_.data() + slot * size, size);
    return true;
  }
  if (page_no != read_page_no_) {
    read_page_.resize(static_cast<size_t>(page_size_));
    // The read buffer is marked invalid first, so a failed read does not leave an old page number
    // attached to a partly filled buffer.
    read_page_no_ = -1;
    FileStream& file = TempPageFile();
    file.Seek(page_no * page_size_);
    if (file.Read(read_page_.data(), page_size_) != page_size_) {
      throw EngineException(memory_error::kTemporaryRowsRead,
                            "Cannot read temporary record page %d", {page_no});
    }
    read_page_no_ = page_no;
  }
  std::memcpy(buffer, read_page_.data() + slot * size, size);
  return true;
}

void TemporaryRecordManager::GetRecordBuffer(int32_t, NavigationInfo* info) {
  int64_t found = -1;
  GetRecordResult result = grrOK;
  // From the first position only Next finds a row (row 0), and from the last position only Prior
  // does (the last row); any other mode there reports BOF, EOF or an error.
  if (record_count_ == 0) {
    result = grrEOF;
  } else if (info->first_position) {
    if (info->get_record_mode == grmNext) {
      found = 0;
    } else {
      result = info->get_record_mode == grmPrior ? grrBOF : grrError;
    }
  } else if (info->last_position) {
    if (info->get_record_mode == grmPrior) {
      found = record_count_ - 1;
    } else {
      result = info->get_record_mode == grmNext ? grrEOF : grrError;
    }
  } else {
    const int64_t current = info->record_id.page_no;
    switch (info->get_record_mode) {
      case grmNext: {
        // A negative current row makes Next start at row 0.
        const int64_t i = std::max<int64_t>(current + 1, 0);
        if (i < record_count_) {
          found = i;
        } else {
          result = grrEOF;
        }
        break;
      }
      case grmPrior: {
        // A current row past the end makes Prior land on the last row.
        const int64_t i = std::min<int64_t>(current - 1, record_count_ - 1);
        if (i >= 0) {
          found = i;
        } else {
          result = grrBOF;
        }
        break;
      }
      default:
        if (current >= 0 && current < record_count_) {
          found = current;
        } else {
          result = grrError;
        }
        break;
    }
  }
  // The caller's buffer is filled only when a row was found and a buffer was given.
  if (found >= 0 && info->record_buffer != nullptr) ReadRecord(found, info->record_buffer);
  info->get_record_result = result;
  // When no row is found, the position and the first and last flags are left as they were.
  if (found < 0) return;
  info->record_id = PageItemID{static_cast<int32_t>(found), 0};
  info->first_position = false;
  info->last_position = false;
}

int TemporaryRecordManager::CompareRecordID(const PageItemID& id1, const PageItemID& id2) const {
  if (id1.page_no != id2.page_no) return id1.page_no < id2.page_no ? -1 : 1;
  if (id1.page_item_no != id2.page_item_no) return id1.page_item_no < id2.page_item_no ? -1 : 1;
  return 0;
}

int64_t TemporaryRecordManager::GetApproximateRecNo(int32_t, const PageItemID& record_id) {
  // Row numbers are 0-based, so the approximate record number is row + 1.
  return static_cast<int64_t>(record_id.page_no) + 1;
}

int64_t TemporaryRecordManager::RecordIDToBitNo(const PageItemID& record_id) const {
  // The bit number is the row number, and BitNoToRecordID maps it back.
  return record_id.page_no;
}

PageItemID TemporaryRecordManager::BitNoToRecordID(int64_t bit_no) const {
  return PageItemID{static_cast<int32_t>(bit_no), 0};
}

}  // namespace engine

/*
 * Hands out page numbers from a bitmap and stores each page either in an inner MemoryPageManager
 * (low numbers, or every page when temp files are disabled) or in a temporary file created on
 * first need. InternalAddPage takes the lowest clear bit at or above lowest_free_hint_, else the
 * next number, prepares the storage, and only then marks the bit. InternalRemovePage clears the
 * bit and lowers the hint. Reads and writes are dispatched by IsMemoryPage: memory pages borrow
 * the stored buffer, and file pages are copied whole at offset page_no x page size.
 */
#include "engine/storage/temporary_page_manager.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

TemporaryPageManager::TemporaryPageManager(Env* env, bool disable_temp_files)
    : TemporaryPageManager(env, disable_temp_files, env->AvailablePhysicalMemory()) {}

TemporaryPageManager::TemporaryPageManager(Env* env, bool disable_temp_files, uint64_t free_memory)
    : PageManager(kMemoryPageSize, kMemoryPageHeaderSize, kMaxCacheCapacity),
      env_(env),
      max_memory_page_count_(MaxMemoryPageCountFor(free_memory)),
      memory_page_manager_(std::make_unique<MemoryPageManager>()),
      disable_temp_files_(disable_temp_files) {}

TemporaryPageManager::~TemporaryPageManager() {
  // Cached pages may point into the memory store: they go first. The page file deletes itself.
  sessions_.clear();
  shared_pages_.Clear();
}

int32_t TemporaryPageManager::MaxMemoryPageCountFor(uint64_t free_memory) {
  // For example, 8 GiB free gives 858993459 / 4096 = 209715 pages. The cap at INT32_MAX keeps the
  // cast from overflowing.
  const uint64_t pages = free_memory / 10 / kMemoryPageSize;
  return static_cast<int32_t>(std::min<uint64_t>(pages, INT32_MAX));
}

std::string TemporaryPageManager::TempPageFileName() const {
  return temp_page_file_ ? temp_page_file_->FileName() : std::string();
}

bool TemporaryPageManager::IsPageAllocated(int32_t page_no) const {
  // Bit n sits in byte n / 8 at bit n % 8. Negative numbers and numbers above the highest page
  // given are never allocated.
  return page_no >= 0 && page_no <= last_allocated_page_no_ &&
         ((allocated_page_map_[static_cast<size_t>(page_no) / 8] >> (page_no % 8)) & 1);
}

FileStream& TemporaryPageManager::TempPageFile() {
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
    env_->DeleteFile(name);  // created, but never ours to delete later
    throw;
  }
  return *temp_page_file_;
}

FileStream& TemporaryPageManager::ExistingTempPageFile() {
  if (!temp_page_file_) throw EngineException(memory_error::kInvalidPointer, "Invalid pointer");
  return *temp_page_file_;
}

void TemporaryPageManager::InternalAddPage(Page* page) {
  int32_t page_no = last_allocated_page_no_ + 1;
  // For example, with pages 0..4 taken and 2 removed, the hint is 2, so the next add gets 2 and
  // the hint becomes 3; the add after that finds no clear bit and gets 5.
  for (int32_t p = lowest_free_hint_; p <= last_allocated_page_no_; ++p) {
    if (!IsPageAllocated(p)) {
      page_no = p;
      break;
    }
  }
  if (IsMemoryPage(page_no)) {
    memory_page_manager_->AllocatePage(page_no);
    page->SetBorrowedBuffer(memory_page_manager_->StoredBuffer(page_no), page_size_);
  } else {
    FileStream& file = TempPageFile();
    // The file is enlarged only when it is too short for this page.
    const int64_t needed = (static_cast<int64_t>(page_no) + 1) * page_size_;
    if (file.Size() < needed) {
      // The file grows to 1.5 times the need, rounded up: page 99 needs 100 pages, so (300 + 1) /
      // 2 = 150 pages are set.
      const int64_t pages = ((static_cast<int64_t>(page_no) + 1) * 3 + 1) / 2;
      file.SetSize(pages * page_size_);
    }
    // A file page gets an owned buffer; nothing reaches the file until InternalWritePage.
    page->AllocPageBuffer();
  }
  // Only now, with the storage in place, is the number taken.
  const size_t byte = static_cast<size_t>(page_no) / 8;
  // The map grows by half again past the needed byte: needing byte 20 resizes it to 31 bytes.
  if (byte >= allocated_page_map_.size()) allocated_page_map_.resize(byte + 1 + byte / 2, 0);
  allocated_page_map_[byte] =
      static_cast<uint8_t>(allocated_page_map_[byte] | (1u << (page_no % 8)));
  ++allocated_page_count_;
  last_allocated_page_no_ = std::max(last_allocated_page_no_, page_no);
  // page_count_ follows the highest number given plus one; removals never lower it.
  page_count_ = last_allocated_page_no_ + 1;
  // The hint moves only when the hint page itself was taken; a number found above it means the
  // bits in between are set, so "no clear bit below" still holds.
  if (page_no == lowest_free_hint_) lowest_free_hint_ = page_no + 1;
  page->SetPageNo(page_no);
}

void TemporaryPageManager::InternalRemovePage(int32_t page_no) {
  // An unallocated number is a no-op. The file keeps a removed page's bytes and is never shrunk.
  if (!IsPageAllocated(page_no)) return;
  if (IsMemoryPage(page_no)) memory_page_manager_->ReleasePage(page_no);
  const size_t byte = static_cast<size_t>(page_no) / 8;
  allocated_page_map_[byte] =
      static_cast<uint8_t>(allocated_page_map_[byte] & ~(1u << (page_no % 8)));
  --allocated_page_count_;
  // Lowering the hint lets the next add reuse this number.
  lowest_free_hint_ = std::min(lowest_free_hint_, page_no);
}

bool TemporaryPageManager::InternalReadPage(Page* page) {
  const int32_t page_no = page->PageNo();
  if (IsMemoryPage(page_no)) {
    // No copy is made: the page works directly on the stored buffer.
    page->SetBorrowedBuffer(memory_page_manager_->StoredBuffer(page_no), page_size_);
    return true;
  }
  // The missing-file check comes first, so without a file even an unallocated number raises
  // "Invalid pointer".
  FileStream& file = ExistingTempPageFile();
  if (!IsPageAllocated(page_no)) {
    throw EngineException(memory_error::kPageNotAllocated, "Page allocation not released");
  }
  // A borrowed or absent buffer is replaced by an owned one, so file data is never read into a
  // memory-store buffer.
  if (page->PageBuffer() == nullptr || !page->OwnBuffer()) page->AllocPageBuffer();
  file.Seek(static_cast<int64_t>(page_no) * page_size_);
  // A short read returns false instead of raising.
  return file.Read(page->PageBuffer(), page_size_) == page_size_;
}

void TemporaryPageManager::InternalWritePage(Page* page) {
  const int32_t page_no = page->PageNo();
  if (IsMemoryPage(page_no)) {
    uint8_t* stored = memory_page_manager_->StoredBuffer(page_no);
    // The copy is skipped when the page already works on the stored buffer.
    if (page->PageBuffer() != stored) std::memcpy(stored, page->PageBuffer(), page_size_);
    return;
  }
  FileStream& file = ExistingTempPageFile();
  if (!IsPageAllocated(page_no)) {
    throw EngineException(memory_error::kPageNotAllocated, "Page allocation not released");
  }
  file.Seek(static_cast<int64_t>(page_no) * page_size_);
  file.Write(page->PageBuffer(), page_size_);
}

}  // namespace engine

/*
 * Keeps index pages in heap blocks that grow in steps of allocate_by_ pages. allocated_page_map_
 * has one bit per page number marking the numbers in use, and data_ptrs_ points each number at its
 * buffer. Pages read from the store borrow the stored buffer directly, so a write copies only when
 * the page holds a separate buffer. Freed numbers are reused lowest first through
 * lowest_free_hint_, and buffers stay allocated until the store is reloaded or destroyed.
 * SaveToStream writes the fixed header, the map and every allocated buffer; LoadFromStream checks
 * all of it before swapping in the new store in steps that cannot fail.
 */
#include "engine/storage/memory_page_manager.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Allocated page count, last page number, allocation step, page size, header size, page count,
// and the allocation map's bit count.
constexpr size_t kStoreFixedSize = 4 + 4 + 4 + 2 + 2 + 4 + 4;
// Allocation steps above this are not ones this store wrote; a loaded step is used for later
// growth, so it must not ask for unbounded memory either.
constexpr int32_t kMaxAllocateBy = 1000;

// Bit i is in byte i/8 at bit position i%8, counting from the lowest bit. For example, bit 10 is
// byte 1, mask 0x04.
bool TestBit(const std::vector<uint8_t>& bits, int32_t bit) {
  return (bits[static_cast<size_t>(bit) / 8] >> (bit % 8)) & 1;
}
void SetBit(std::vector<uint8_t>& bits, int32_t bit, bool value) {
  uint8_t& byte = bits[static_cast<size_t>(bit) / 8];
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  byte = value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// Raises for any stored value that fails the checks in LoadFromStream.
[[noreturn]] void InvalidStore(const char* what) {
  throw EngineException(memory_error::kInvalidStore, "Invalid memory page store: %s", {what});
}

}  // namespace

MemoryPageManager::MemoryPageManager()
    : PageManager(kMemoryPageSize, kMemoryPageHeaderSize, kMaxCacheCapacity) {}

MemoryPageManager::~MemoryPageManager() {
  // Cached pages point into the buffers: they go first.
  sessions_.clear();
  // Cached pages borrow buffers from blocks_, so they are cleared here, before the members that
  // own the blocks are destroyed.
  shared_pages_.Clear();
}

int32_t MemoryPageManager::NewPageNo() const {
  // The scan starts at the hint, since no number below it is free. If nothing in range is free,
  // the number just past the last allocated page is used.
  for (int32_t p = lowest_free_hint_; p <= last_allocated_page_no_; ++p) {
    // A fully used byte is skipped in one step. For example, with map bytes 0xFF and 0x7F and last
    // page 15, the scan jumps from 0 to 8 and returns 15.
    if ((p % 8) == 0 && p + 8 <= last_allocated_page_no_ + 1 &&
        allocated_page_map_[static_cast<size_t>(p) / 8] == 0xFF) {
      p += 7;  // a full byte
      continue;
    }
    if (!TestBit(allocated_page_map_, p)) return p;
  }
  return last_allocated_page_no_ + 1;
}

void MemoryPageManager::GrowTo(int32_t page_no) {
  if (page_no < allocated_page_count_) return;
  const int64_t needed = static_cast<int64_t>(page_no) + 1 - allocated_page_count_;
  // The growth is rounded up to whole steps. For example, with 0 pages allocated and a step of 10,
  // asking for page 23 needs 24 pages, so 3 steps give 30 new buffers in one block.
  const int64_t steps = (needed + allocate_by_ - 1) / allocate_by_;
  const int64_t count = steps * allocate_by_;
  const int64_t new_count = allocated_page_count_ + count;
  // Page numbers are int32, so a count beyond INT32_MAX is treated as an allocation failure.
  if (new_count > INT32_MAX) throw std::bad_alloc();
  // Reserve first so that nothing below can fail after the block is in place.
  data_ptrs_.reserve(static_cast<size_t>(new_count));
  allocated_page_map_.resize(static_cast<size_t>((new_count + 7) / 8), 0);
  // Existing buffers never move: each growth adds a new block, and data_ptrs_ only gains entries.
  auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(count) * page_size_);
  uint8_t* base = block.get();
  blocks_.push_back(std::move(block));
  for (int64_t i = 0; i < count; ++i) data_ptrs_.push_back(base + i * page_size_);
  allocated_page_count_ = static_cast<int32_t>(new_count);
}

void MemoryPageManager::AllocatePage(int32_t page_no) {
  if (page_no < 0) throw EngineException(kErrInvalidPageNumber, "Invalid page number");
  GrowTo(page_no);
  // Allocating a number already in use leaves its contents as they are.
  if (TestBit(allocated_page_map_, page_no)) return;
  SetBit(allocated_page_map_, page_no, true);
  ++used_page_count_;
  // A reused buffer still holds the data of the page that had the number before.
  std::memset(data_ptrs_[static_cast<size_t>(page_no)], 0, page_size_);
  last_allocated_page_no_ = std::max(last_allocated_page_no_, page_no);
  // The page count follows the highest number ever allocated, so releasing pages never shrinks it.
  page_count_ = last_allocated_page_no_ + 1;
  // The hint moves up only when the lowest free number itself is taken.
  if (page_no == lowest_free_hint_) lowest_free_hint_ = page_no + 1;
}

void MemoryPageManager::ReleasePage(int32_t page_no) {
  if (!IsPageAllocated(page_no)) return;
  SetBit(allocated_page_map_, page_no, false);
  --used_page_count_;
  // Releasing a page only clears its bit. The buffer stays, and the lower hint lets NewPageNo find
  // the number again.
  lowest_free_hint_ = std::min(lowest_free_hint_, page_no);
}

bool MemoryPageManager::IsPageAllocated(int32_t page_no) const {
  return page_no >= 0 && page_no < allocated_page_count_ && TestBit(allocated_page_map_, page_no);
}

uint8_t* MemoryPageManager::StoredBuffer(int32_t page_no) {
  if (!IsPageAllocated(page_no)) {
    // Reading or writing a number that is not allocated raises instead of touching a stale buffer.
    throw EngineException(memory_error::kPageNotAllocated, "Page allocation not released");
  }
  return data_ptrs_[static_cast<size_t>(page_no)];
}

void MemoryPageManager::InternalAddPage(Page* page) {
  const int32_t page_no = NewPageNo();
  AllocatePage(page_no);
  page->SetPageNo(page_no);
  // The page works directly on the stored buffer, so its changes reach the store without a copy.
  page->SetBorrowedBuffer(data_ptrs_[static_cast<size_t>(page_no)], page_size_);
}

void MemoryPageManager::InternalRemovePage(int32_t page_no) { ReleasePage(page_no); }

bool MemoryPageManager::InternalReadPage(Page* page) {
  page->SetBorrowedBuffer(StoredBuffer(page->PageNo()), page_size_);
  return true;
}

void MemoryPageManager::InternalWritePage(Page* page) {
  uint8_t* stored = StoredBuffer(page->PageNo());
  // A borrowed buffer is already the stored one; only a page with its own buffer is copied.
  if (page->PageBuffer() != stored) std::memcpy(stored, page->PageBuffer(), page_size_);
}

void MemoryPageManager::SaveToStream(Stream& stream) {
  uint8_t fixed[kStoreFixedSize];
  uint8_t* p = fixed;
  StoreLE<int32_t>(p, allocated_page_count_);
  StoreLE<int32_t>(p + 4, last_allocated_page_no_);
  StoreLE<int32_t>(p + 8, allocate_by_);
  StoreLE<uint16_t>(p + 12, page_size_);
  StoreLE<uint16_t>(p + 14, page_header_size_);
  StoreLE<int32_t>(p + 16, GetPageCount());
  // The map's bit count is written as the allocated count, which LoadFromStream requires them to
  // match.
  StoreLE<int32_t>(p + 20, allocated_page_count_);
  WriteBufferChecked(stream, fixed, sizeof(fixed), memory_error::kStoreStreamWrite);
  WriteBufferChecked(stream, allocated_page_map_.data(),
                     static_cast<int64_t>(allocated_page_map_.size()),
                     memory_error::kStoreStreamWrite);
  for (int32_t i = 0; i < allocated_page_count_; ++i) {
    WriteBufferChecked(stream, data_ptrs_[static_cast<size_t>(i)], page_size_,
                       memory_error::kStoreStreamWrite);
  }
}

void MemoryPageManager::LoadFromStream(Stream& stream) {
  // The store is not replaced while any cached page is in use or any session has pending changes,
  // since both refer to the current buffers.
  for (int32_t i = 0; i < shared_pages_.ItemCount(); ++i) {
    if (shared_pages_.PageAt(i)->UseCount() > 0) {
      throw EngineException(kErrSessionPagesNotReleased, "Some session pages not released");
    }
  }
  for (const auto& info : sessions_) {
    if (info && SessionHasChanges(info->session_id)) {
      throw EngineException(kErrNonCommittedPages, "Cannot free non-committed pages");
    }
  }

  uint8_t fixed[kStoreFixedSize];
  ReadBufferChecked(stream, fixed, sizeof(fixed), memory_error::kStoreStreamRead);
  const int32_t allocated_count = LoadLE<int32_t>(fixed);
  const int32_t last_page_no = LoadLE<int32_t>(fixed + 4);
  const int32_t allocate_by = LoadLE<int32_t>(fixed + 8);
  const uint16_t page_size = LoadLE<uint16_t>(fixed + 12);
  const uint16_t header_size = LoadLE<uint16_t>(fixed + 14);
  const int32_t page_count = LoadLE<int32_t>(fixed + 16);
  const int32_t bit_count = LoadLE<int32_t>(fixed + 20);
  if (page_size != page_size_) InvalidStore("page size");
  if (header_size != page_header_size_) InvalidStore("page header size");
  // The page geometry must match this store, and every count is checked against the others before
  // anything is allocated.
  if (allocate_by < 1 || allocate_by > kMaxAllocateBy) InvalidStore("allocation step");
  if (allocated_count < 0) InvalidStore("allocated page count");
  if (last_page_no < -1 || last_page_no >= allocated_count) InvalidStore("last page number");
  if (page_count != last_page_no + 1) InvalidStore("page count");
  if (bit_count != allocated_count) InvalidStore("allocation map size");

  // What the counts call for must be in the stream before anything is allocated for it.
  const int64_t map_bytes = (static_cast<int64_t>(allocated_count) + 7) / 8;
  const int64_t needed = map_bytes + static_cast<int64_t>(allocated_count) * page_size;
  const int64_t position = stream.Position();
  const int64_t available = std::max<int64_t>(stream.Size() - position, 0);
  // For example, 20 allocated pages need a 3-byte map plus 20 page buffers, and all of it must
  // remain in the stream.
  if (needed > available) {
    throw EngineException(memory_error::kStoreStreamRead,
                          "Cannot read from stream. Position = %d, Stream size = %d, Block size "
                          "= %d, Bytes Read = %d",
                          {position, stream.Size(), needed, available});
  }

  std::vector<uint8_t> map(static_cast<size_t>(map_bytes));
  ReadBufferChecked(stream, map.data(), map_bytes, memory_error::kStoreStreamRead);
  int32_t used = 0;
  for (int32_t bit = 0; bit < static_cast<int32_t>(map_bytes * 8); ++bit) {
    if (!TestBit(map, bit)) continue;
    // Each set bit counts as a used page, and no set bit may lie past the last page number.
    if (bit > last_page_no) InvalidStore("page in use beyond the last page number");
    ++used;
  }

  std::unique_ptr<uint8_t[]> block;
  std::vector<uint8_t*> ptrs;
  if (allocated_count > 0) {
    // All loaded pages sit in one block; later growth adds blocks as GrowTo does.
    block = std::make_unique<uint8_t[]>(static_cast<size_t>(allocated_count) * page_size_);
    ReadBufferChecked(stream, block.get(), static_cast<int64_t>(allocated_count) * page_size_,
                      memory_error::kStoreStreamRead);
    ptrs.reserve(static_cast<size_t>(allocated_count));
    for (int32_t i = 0; i < allocated_count; ++i) {
      ptrs.push_back(block.get() + static_cast<size_t>(i) * page_size_);
    }
  }

  // Nothing below fails: the cached pages that borrow the old buffers go, then the new store
  // takes the old one's place.
  shared_pages_.Clear();
  blocks_.clear();
  if (block) blocks_.push_back(std::move(block));
  data_ptrs_ = std::move(ptrs);
  allocated_page_map_ = std::move(map);
  allocated_page_count_ = allocated_count;
  allocate_by_ = allocate_by;
  last_allocated_page_no_ = last_page_no;
  page_count_ = page_count;
  used_page_count_ = used;
  // The hint restarts at 0, so the first NewPageNo scans the loaded map from the beginning.
  lowest_free_hint_ = 0;
}

}  // namespace engine

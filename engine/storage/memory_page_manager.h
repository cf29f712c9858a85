// MemoryPageManager: the page store of in-memory databases, and the memory part of temporary page
// stores (TemporaryPageManager).
//
// Pages are 4096 bytes with no page header: the whole page is data, so nothing reads or writes a
// type, State or chain link in them. Page buffers are allocated kMemoryAllocateBy at a time in one
// block each and stay where they are for the life of the manager (or until LoadFromStream replaces
// the whole store, which it refuses while any page is pinned or uncommitted), so a page handed out
// by GetPage borrows the stored buffer: a read copies nothing, and a write of a borrowed buffer
// copies nothing either. A page that owns its buffer (one that was enlarged) is copied into the
// store when written.
//
// Because pages borrow the stored buffers, a change is in the store as soon as it is made:
// CancelChanges releases added page numbers but cannot restore changed contents. The stores serve
// work tables and indexes that are dropped, not rolled back.
//
// A new page takes the lowest clear bit of the allocation map, else the number after
// LastAllocatedPageNo(). Reading or writing a page whose bit is clear raises "Page allocation not
// released". GetPageCount() is LastAllocatedPageNo() + 1.
//
// Stream form (SaveToStream / LoadFromStream), all integers little-endian:
//   Int32 allocated page count A (buffers, a multiple of the allocation step while the store grows
//   by itself)  Int32 LastAllocatedPageNo  Int32 allocation step  UInt16 page size (4096)
//   UInt16 page header size (0)  Int32 page count (LastAllocatedPageNo + 1)
//   the allocation map: Int32 bit count (= A), then ceil(A / 8) bytes, bit p of byte p div 8
//   (least significant first) set = page p in use
//   A raw pages of 4096 bytes, page 0 first
// Loading checks every count and size against the stream and the others before it allocates
// anything; a stream that does not fit raises and leaves the store as it was.
//
// Callers hold the owning database's or table's critical section (see PageManager).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/pager/page_manager.h"
#include "engine/types/stream.h"

namespace engine {

inline constexpr uint16_t kMemoryPageSize = 4096;
inline constexpr uint16_t kMemoryPageHeaderSize = 0;
// Buffers are allocated this many at a time.
inline constexpr int32_t kMemoryAllocateBy = 50;

class MemoryPageManager : public PageManager {
 public:
  MemoryPageManager();
  ~MemoryPageManager() override;

  int32_t GetPageCount() override { return last_allocated_page_no_ + 1; }
  void InternalAddPage(Page* page) override;
  void InternalRemovePage(int32_t page_no) override;
  bool InternalReadPage(Page* page) override;
  void InternalWritePage(Page* page) override;
  void SaveToStream(Stream& stream) override;
  // REQUIRES: no page pinned and no session with uncommitted changes ("Some session pages not
  // released" / "Cannot free non-committed pages" otherwise). Drops every cached page.
  void LoadFromStream(Stream& stream) override;

  // ---- the store itself (also used by TemporaryPageManager for its memory pages) ----
  // The number a new page gets: the lowest clear bit, else LastAllocatedPageNo() + 1.
  int32_t NewPageNo() const;
  // Marks `page_no` in use, growing the buffers to hold it, and zeroes its buffer.
  void AllocatePage(int32_t page_no);
  // Marks `page_no` free (nothing when it is not in use).
  void ReleasePage(int32_t page_no);
  bool IsPageAllocated(int32_t page_no) const;
  // The stored buffer of an allocated page; "Page allocation not released" otherwise.
  uint8_t* StoredBuffer(int32_t page_no);

  int32_t AllocatedPageCount() const { return allocated_page_count_; }
  int32_t UsedPageCount() const { return used_page_count_; }
  int32_t LastAllocatedPageNo() const { return last_allocated_page_no_; }
  int32_t AllocateBy() const { return allocate_by_; }

 protected:
  // Pages borrow the stored buffers: a read allocates nothing.
  bool ReadsIntoOwnBuffer() const override { return false; }

 private:
  // Adds buffers (whole allocation steps) until page `page_no` has one.
  void GrowTo(int32_t page_no);

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // the buffers, one block per growth step
  std::vector<uint8_t*> data_ptrs_;                 // buffer of each page number
  std::vector<uint8_t> allocated_page_map_;         // one bit per buffer
  int32_t allocated_page_count_ = 0;                // buffers
  int32_t allocate_by_ = kMemoryAllocateBy;
  int32_t last_allocated_page_no_ = -1;
  int32_t used_page_count_ = 0;
  int32_t lowest_free_hint_ = 0;  // no clear bit below this one
};

}  // namespace engine

/*
 * Implements an in-memory page manager for tests. Pages live as byte vectors keyed by page number,
 * and a set records which numbers are taken. Counters, a list of removed pages, failing-read
 * numbers and an allocation-failure flag let tests watch and steer its behaviour.
 * MemoryDirectAccess reads and writes byte ranges straight into the stored pages.
 */
#include "support/memory_page_manager.h"

#include <cstring>

namespace engine::testing {

// Takes the lowest free number: with 0 and 1 taken, the page gets 2. When allocation_fails is set,
// the page is left unnumbered and without a buffer.
void MemoryPageManager::InternalAddPage(Page* page) {
  if (allocation_fails) return;
  int32_t page_no = 0;
  while (allocated_.count(page_no) != 0) ++page_no;
  allocated_.insert(page_no);
  page->SetPageNo(page_no);
  page->AllocPageBuffer();
}

void MemoryPageManager::InternalRemovePage(int32_t page_no) {
  allocated_.erase(page_no);
  store_.erase(page_no);
  removed.push_back(page_no);
}

// A missing or failing page is marked freed and its buffer is not copied into.
bool MemoryPageManager::InternalReadPage(Page* page) {
  ++reads;
  auto it = store_.find(page->PageNo());
  if (failing_reads.count(page->PageNo()) != 0 || it == store_.end()) {
    page->SetState(kFreedPageState);
    return false;
  }
  std::memcpy(page->PageBuffer(), it->second.data(), PageSize());
  page->SetReloaded(true);
  return true;
}

void MemoryPageManager::InternalWritePage(Page* page) {
  ++writes;
  page->SetState(NextPageState(page->State()));
  store_[page->PageNo()].assign(page->PageBuffer(), page->PageBuffer() + PageSize());
}

// Writes a default header carrying the given type only when the header size can hold one. Marking
// the number allocated keeps InternalAddPage from handing it out again.
void MemoryPageManager::StorePage(int32_t page_no, uint16_t page_type, uint8_t fill) {
  std::vector<uint8_t> bytes(PageSize(), fill);
  if (PageHeaderSize() >= kPageHeaderSize) {
    DiskPageHeader header;
    header.page_type = page_type;
    header.Write(bytes.data());
  }
  store_[page_no] = bytes;
  allocated_.insert(page_no);
}

}  // namespace engine::testing

namespace engine::testing {

// Copies count bytes starting at offset inside the stored page; the page must already be in the
// store.
void MemoryDirectAccess::ReadPageRegion(uint8_t* buffer, int32_t page_no, int32_t count,
                                        int32_t offset) {
  const std::vector<uint8_t>& bytes = manager_->StoredBytes(page_no);
  std::memcpy(buffer, bytes.data() + offset, count);
}

void MemoryDirectAccess::WritePageRegion(const uint8_t* buffer, int32_t page_no, int32_t count,
                                         int32_t offset) {
  std::vector<uint8_t>& bytes = manager_->MutableStoredBytes(page_no);
  std::memcpy(bytes.data() + offset, buffer, count);
}

}  // namespace engine::testing

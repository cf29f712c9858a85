// The abstract page cache shared by the disk, in-memory and temporary engines.
//
// A page manager hands pages to sessions by number, keeps a shared list of clean (or pinned) pages
// bounded by the cache capacity, and keeps each session's modified and added pages in that
// session's private dirty list, together with the numbers of pages it added and removed, until the
// session commits (ApplyChanges) or rolls back (CancelChanges). Subclasses bind it to storage
// through InternalAddPage / InternalRemovePage / InternalReadPage / InternalWritePage.
//
// Page geometry: disk pages start with the 40-byte page header (kPageHeaderSize); the in-memory
// and temporary stores use a header size of 0, so their pages are all data. Everything here
// that touches the header (initialising a buffer, the type and State of an added page, the type
// check of a read page) does so only for pages that have one.
//
// Sessions are numbered 0 .. max connections - 1; kSystemSessionID (-2) is the system session
// used for database-level internal files and creation; -1 is invalid.
//
// Concurrency: the manager takes no lock of its own. Callers hold the critical section of the
// owning database or table object for every call. A page is pinned by one session at a time; the
// use count nests within that session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/pager/page.h"
#include "engine/pager/sorted_page_list.h"
#include "engine/platform/error_codes.h"
#include "engine/types/stream.h"

namespace engine {

// The shared list never holds more clean pages than this.
inline constexpr int32_t kMaxCacheCapacity = 1000;

// One session's uncommitted work.
struct SessionPageInfo {
  int32_t session_id = kInvalidSessionID;
  SortedPageList dirty_pages;
  std::vector<int32_t> added_page_numbers;
  std::vector<int32_t> removed_page_numbers;
  // How many of added_page_numbers an early write has looked at (see
  // DiskPageManager::DirtyPageReleased); only ever an index into the vector as it stands.
  size_t added_pages_written_early = 0;
};

class PageManager;

// A pin held for its scope: gives the page back with PutPage when destroyed.
class PinnedPage {
 public:
  PinnedPage() = default;
  PinnedPage(PageManager* manager, Page* page) : manager_(manager), page_(page) {}
  PinnedPage(PinnedPage&& other) noexcept : manager_(other.manager_), page_(other.page_) {
    other.page_ = nullptr;
  }
  PinnedPage& operator=(PinnedPage&& other) noexcept {
    if (this != &other) {
      Reset();
      manager_ = other.manager_;
      page_ = other.page_;
      other.page_ = nullptr;
    }
    return *this;
  }
  ~PinnedPage() { Reset(); }

  Page* get() const { return page_; }
  Page* operator->() const { return page_; }
  explicit operator bool() const { return page_ != nullptr; }
  // Gives the pin back now.
  void Reset();
  // Hands the pin to the caller, who gives it back with PageManager::PutPage.
  Page* Release() {
    Page* page = page_;
    page_ = nullptr;
    return page;
  }

 private:
  PageManager* manager_ = nullptr;
  Page* page_ = nullptr;
};

class PageManager {
 public:
  // `cache_capacity` bounds the shared list; use CacheCapacityFor() to derive it from memory.
  PageManager(uint16_t page_size, uint16_t page_header_size, int32_t cache_capacity);
  // Frees every page, committed or not; call FreeAllPages() first to have uncommitted pages
  // reported.
  virtual ~PageManager();
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // Cache capacity for `available_memory` bytes of free memory: one page per 64 KiB, at most
  // kMaxCacheCapacity (at least 1).
  static int32_t CacheCapacityFor(uint64_t available_memory);

  // ---- virtual operations ----
  virtual int32_t GetPageCount() { return page_count_; }
  // Whether the cached page may be used by the session without asking the file (base: never).
  virtual bool IsPageCurrentForSession(int32_t session_id, Page* page);
  // Records that the page was validated for the session (base: nothing).
  virtual void MarkPageCurrentForSession(int32_t session_id, Page* page);
  // In-memory databases persist through these; empty here.
  virtual void LoadFromStream(Stream& stream);
  virtual void SaveToStream(Stream& stream);
  // Gives the page a new page number and a buffer with an initialised header.
  virtual void InternalAddPage(Page* page) = 0;
  // Releases a page number (committed removal, or rollback of an added page).
  virtual void InternalRemovePage(int32_t page_no) = 0;
  // Fills the (allocated) page buffer from storage; false when the read failed.
  virtual bool InternalReadPage(Page* page) = 0;
  // Writes the page to storage.
  virtual void InternalWritePage(Page* page) = 0;
  // Schedules the page for release when the session commits.
  virtual void RemovePage(int32_t session_id, int32_t page_no);
  // The page pinned for the session (see GetPage); the caller owns the pin. Subclasses refine
  // which numbers may be asked for.
  virtual Page* FetchPage(int32_t session_id, int32_t page_no, bool synchronize,
                          uint16_t page_type);
  // Commits the session's page changes (the base write-back).
  virtual void ApplyChanges(int32_t session_id);
  // Brings a cached page up to date with storage when another process may have changed it.
  // Called by Page::Synchronize; the base has nothing to compare against and keeps the page.
  virtual void SynchronizePage(Page* page);

  // ---- non-virtual operations ----
  // Returns the page pinned for the session; the pin goes back when the guard goes (or with
  // its Reset). `page_type` kAnyPageType accepts any type.
  [[nodiscard]] PinnedPage GetPage(int32_t session_id, int32_t page_no, bool synchronize,
                                   uint16_t page_type);
  // Allocates a new page for the session: pinned, dirty, with the type set and a random State
  // (when the page has a header).
  [[nodiscard]] PinnedPage AddPage(int32_t session_id, uint16_t page_type);
  // Releases one pin. Writers mark the page dirty before releasing it. PinnedPage calls it.
  void PutPage(Page* page);
  // Discards the session's page changes; added page numbers are released at once.
  void CancelChanges(int32_t session_id);
  // Frees all shared pages; raises "Cannot free non-committed pages" when a session still has
  // dirty pages.
  void FreeAllPages();

  // ---- properties ----
  uint16_t PageSize() const { return page_size_; }
  uint16_t PageHeaderSize() const { return page_header_size_; }
  uint16_t PageDataSize() const { return page_data_size_; }
  int32_t CacheCapacity() const { return cache_capacity_; }
  void SetCacheCapacity(int32_t capacity) { cache_capacity_ = capacity; }
  bool MultiUser() const { return multi_user_; }
  void SetMultiUser(bool multi_user) { multi_user_ = multi_user; }
  bool IgnoreCRCErrors() const { return ignore_crc_errors_; }
  void SetIgnoreCRCErrors(bool ignore) { ignore_crc_errors_ = ignore; }

  const SortedPageList& SharedPages() const { return shared_pages_; }
  // The session's info, or nullptr when the session never used this manager.
  const SessionPageInfo* FindSessionInfo(int32_t session_id) const;
  // True when the session has removed, added or dirty pages waiting for commit.
  bool SessionHasChanges(int32_t session_id) const;

 protected:
  // Takes a page out of the shared list; a copy still pinned by some session is kept alive,
  // detached from every list, until its last pin is released.
  void DropSharedPage(int32_t page_no);
  // Sets the page geometry (subclasses that learn it only when a file is opened).
  void SetPageGeometry(uint16_t page_size, uint16_t page_header_size);
  SessionPageInfo* FindSessionInfoMutable(int32_t session_id);
  SessionPageInfo& GetOrCreateSessionInfo(int32_t session_id);
  // A random initial State in 0 .. kMaxInitialPageState.
  virtual int32_t RandomPageState();
  // Whether InternalReadPage reads into a buffer the page owns (given to it before the read).
  // Stores whose pages borrow their buffers say no and give the page its buffer themselves.
  virtual bool ReadsIntoOwnBuffer() const { return true; }
  // Told when a session releases the last pin of a page in its dirty list (base: nothing).
  virtual void DirtyPageReleased(SessionPageInfo* /*info*/) {}

  int32_t cache_capacity_;
  SortedPageList shared_pages_;
  std::vector<std::unique_ptr<SessionPageInfo>> sessions_;  // indexed by SessionSlot()
  uint16_t page_size_;
  uint16_t page_header_size_;
  uint16_t page_data_size_;
  int32_t page_count_ = 0;
  bool multi_user_ = false;
  bool ignore_crc_errors_ = false;

 private:
  void EvictIfOverCapacity();
  // Raises "Page is used by other session" when another session pins the page.
  static void CheckNotPinnedByOtherSession(const Page* page, int32_t session_id);

  std::vector<std::unique_ptr<Page>> detached_pages_;
};

inline void PinnedPage::Reset() {
  if (page_ != nullptr) {
    Page* page = page_;
    page_ = nullptr;
    manager_->PutPage(page);
  }
}

}  // namespace engine

#include "engine/pager/page_manager.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/platform/debug_check.h"
#include "engine/platform/engine_exception.h"

namespace engine {

PageManager::PageManager(uint16_t page_size, uint16_t page_header_size, int32_t cache_capacity)
    : cache_capacity_(cache_capacity),
      page_size_(page_size),
      page_header_size_(page_header_size),
      page_data_size_(static_cast<uint16_t>(page_size - page_header_size)) {}

PageManager::~PageManager() {
  // Dirty pages go before shared ones; both lists own their pages.
  sessions_.clear();
  shared_pages_.Clear();
}

int32_t PageManager::CacheCapacityFor(uint64_t available_memory) {
  const uint64_t pages = available_memory / 65536;
  return static_cast<int32_t>(std::clamp<uint64_t>(pages, 1, kMaxCacheCapacity));
}

void PageManager::SetPageGeometry(uint16_t page_size, uint16_t page_header_size) {
  page_size_ = page_size;
  page_header_size_ = page_header_size;
  page_data_size_ = static_cast<uint16_t>(page_size - page_header_size);
}

bool PageManager::IsPageCurrentForSession(int32_t, Page*) { return false; }
void PageManager::MarkPageCurrentForSession(int32_t, Page*) {}
void PageManager::LoadFromStream(Stream&) {}
void PageManager::SaveToStream(Stream&) {}
void PageManager::SynchronizePage(Page*) {}

int32_t PageManager::RandomPageState() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int32_t> distribution(0, kMaxInitialPageState);
  return distribution(generator);
}

const SessionPageInfo* PageManager::FindSessionInfo(int32_t session_id) const {
  if (session_id < kSystemSessionID) return nullptr;
  const size_t index = SessionSlot(session_id);
  if (index >= sessions_.size()) return nullptr;
  return sessions_[index].get();
}

SessionPageInfo* PageManager::FindSessionInfoMutable(int32_t session_id) {
  return const_cast<SessionPageInfo*>(FindSessionInfo(session_id));
}

SessionPageInfo& PageManager::GetOrCreateSessionInfo(int32_t session_id) {
  if (session_id == kInvalidSessionID || session_id < kSystemSessionID) {
    throw EngineException(kErrInvalidSessionID, "Invalid Session ID");
  }
  const size_t index = SessionSlot(session_id);
  if (index >= sessions_.size()) sessions_.resize(index + 1);
  if (!sessions_[index]) {
    sessions_[index] = std::make_unique<SessionPageInfo>();
    sessions_[index]->session_id = session_id;
  }
  return *sessions_[index];
}

bool PageManager::SessionHasChanges(int32_t session_id) const {
  const SessionPageInfo* info = FindSessionInfo(session_id);
  return info != nullptr && (!info->removed_page_numbers.empty() ||
                             !info->added_page_numbers.empty() || !info->dirty_pages.Empty());
}

PinnedPage PageManager::GetPage(int32_t session_id, int32_t page_no, bool synchronize,
                                uint16_t page_type) {
  return PinnedPage(this, FetchPage(session_id, page_no, synchronize, page_type));
}

Page* PageManager::FetchPage(int32_t session_id, int32_t page_no, bool synchronize,
                             uint16_t page_type) {
  SessionPageInfo& info = GetOrCreateSessionInfo(session_id);

  // The session's own uncommitted copy wins.
  if (Page* dirty = info.dirty_pages.Find(page_no)) {
    ENGINE_DCHECK(dirty->SessionID() == session_id);  // a dirty list holds its session's pages
    ENGINE_DCHECK(dirty->UseCount() >= 0);
    dirty->SetUseCount(dirty->UseCount() + 1);
    return dirty;
  }

  Page* page = shared_pages_.Find(page_no);
  if (page == nullptr) {
    auto fresh = std::make_unique<Page>(this, page_no, session_id);
    if (ReadsIntoOwnBuffer()) fresh->AllocPageBuffer();
    page = shared_pages_.Insert(std::move(fresh));
    // A page that could not be read, or is not what the caller expects, must not stay in the
    // cache: a later request would otherwise be served the bad copy without any check.
    bool read = false;
    try {
      read = InternalReadPage(page);
    } catch (...) {
      shared_pages_.Delete(page_no);  // e.g. data that fails its check after decryption
      throw;
    }
    if (!read) {
      shared_pages_.Delete(page_no);
      throw EngineException(kErrPageReadFailed,
                            "Error reading database file page. Page No: %d, type %d",
                            {page_no, static_cast<int>(page_type)});
    }
    // A headerless page (in-memory and temporary stores) records no type to check.
    const uint16_t found_type = page->PageTypeCode();
    if (!ignore_crc_errors_ && page_type != kAnyPageType && page->HasHeader() &&
        found_type != page_type) {
      shared_pages_.Delete(page_no);
      throw EngineException(kErrInvalidPageType,
                            "Invalid page type. Possible data corruption. Expecting type %d, but "
                            "found %d",
                            {static_cast<int>(page_type), static_cast<int>(found_type)});
    }
    MarkPageCurrentForSession(session_id, page);
  } else {
    // Refused before any synchronisation: re-reading a page another session pins would
    // overwrite the change that session may be making in the buffer.
    CheckNotPinnedByOtherSession(page, session_id);
    if (synchronize && !IsPageCurrentForSession(session_id, page)) {
      try {
        page->Synchronize();
      } catch (...) {
        // A failed re-read leaves the buffer half-replaced; an unpinned copy goes, so that the
        // next request reads and checks the page again.
        if (page->UseCount() == 0) shared_pages_.Delete(page_no);
        throw;
      }
      MarkPageCurrentForSession(session_id, page);
    }
  }

  // A pinned shared page belongs to the session that pinned it (checked above).
  ENGINE_DCHECK(page->UseCount() == 0 || page->SessionID() == session_id);
  page->SetSessionID(session_id);
  page->SetUseCount(page->UseCount() + 1);
  return page;
}

void PageManager::CheckNotPinnedByOtherSession(const Page* page, int32_t session_id) {
  if (page->UseCount() > 0 && page->SessionID() != session_id) {
    throw EngineException(kErrPageUsedByOtherSession, "Page is used by other session");
  }
}

void PageManager::DropSharedPage(int32_t page_no) {
  std::unique_ptr<Page> page = shared_pages_.Delete(page_no);
  if (page->UseCount() > 0) detached_pages_.push_back(std::move(page));
}

void PageManager::PutPage(Page* page) {
  ENGINE_DCHECK(page->UseCount() > 0);  // released more often than pinned
  page->SetUseCount(page->UseCount() - 1);
  const bool released = page->UseCount() <= 0;
  if (released) {
    page->SetUseCount(0);
    page->SetReloaded(false);
  }
  if (page->ParentList() == nullptr) {
    // A detached copy (replaced or removed while pinned) goes with its last pin.
    if (released) {
      auto it = std::find_if(detached_pages_.begin(), detached_pages_.end(),
                             [page](const std::unique_ptr<Page>& p) { return p.get() == page; });
      if (it != detached_pages_.end()) detached_pages_.erase(it);
    }
    return;
  }
  if (page->ParentList() != &shared_pages_) {
    if (released) DirtyPageReleased(FindSessionInfoMutable(page->SessionID()));
    return;
  }
  if (released) {
    if (page->IsDirty()) {
      SessionPageInfo& info = GetOrCreateSessionInfo(page->SessionID());
      info.dirty_pages.Insert(shared_pages_.Delete(page->PageNo()));
      return;
    }
    shared_pages_.UpdateLRU(page);
  }
  EvictIfOverCapacity();
}

void PageManager::EvictIfOverCapacity() {
  int32_t excess = shared_pages_.ItemCount() - cache_capacity_;
  if (excess <= 0) return;
  std::vector<int32_t> victims;
  for (int32_t i = shared_pages_.FirstByLRU(); i >= 0; i = shared_pages_.NextByLRU(i)) {
    if (shared_pages_.PageAt(i)->UseCount() == 0) {
      victims.push_back(shared_pages_.KeyAt(i));
      if (--excess == 0) break;
    }
  }
  for (int32_t page_no : victims) shared_pages_.Delete(page_no);
}

PinnedPage PageManager::AddPage(int32_t session_id, uint16_t page_type) {
  SessionPageInfo& info = GetOrCreateSessionInfo(session_id);
  auto page = std::make_unique<Page>(this, -1, session_id);
  InternalAddPage(page.get());
  if (page->PageNo() == -1) {
    throw EngineException(kErrInvalidPageNumber, "Invalid page number");
  }
  if (page->PageBuffer() == nullptr) page->AllocPageBuffer();
  page->SetUseCount(1);
  page->SetIsDirty(true);
  page->SetPageTypeCode(page_type);
  page->SetState(RandomPageState());
  const int32_t page_no = page->PageNo();
  if (shared_pages_.Find(page_no) != nullptr) DropSharedPage(page_no);
  if (info.dirty_pages.Find(page_no) != nullptr) info.dirty_pages.Delete(page_no);
  Page* raw = info.dirty_pages.Insert(std::move(page));
  info.added_page_numbers.push_back(page_no);
  return PinnedPage(this, raw);
}

void PageManager::RemovePage(int32_t session_id, int32_t page_no) {
  GetOrCreateSessionInfo(session_id).removed_page_numbers.push_back(page_no);
}

void PageManager::ApplyChanges(int32_t session_id) {
  if (session_id == kInvalidSessionID) {
    throw EngineException(kErrInvalidSessionID, "Invalid Session ID");
  }
  for (int32_t i = 0; i < shared_pages_.ItemCount(); ++i) {
    const Page* page = shared_pages_.PageAt(i);
    if (page->SessionID() == session_id && page->UseCount() > 0) {
      throw EngineException(kErrSessionPagesNotReleased, "Some session pages not released");
    }
  }
  SessionPageInfo* info = FindSessionInfoMutable(session_id);
  if (info == nullptr) return;

  // Removals first: the numbers are released and every cached copy is dropped. On a failure
  // part-way only the numbers not yet released stay scheduled.
  size_t released = 0;
  try {
    for (; released < info->removed_page_numbers.size(); ++released) {
      const int32_t page_no = info->removed_page_numbers[released];
      InternalRemovePage(page_no);
      if (info->dirty_pages.Find(page_no) != nullptr) info->dirty_pages.Delete(page_no);
      if (shared_pages_.Find(page_no) != nullptr) DropSharedPage(page_no);
    }
  } catch (...) {
    info->removed_page_numbers.erase(info->removed_page_numbers.begin(),
                                     info->removed_page_numbers.begin() + released);
    throw;
  }
  info->removed_page_numbers.clear();
  info->added_page_numbers.clear();
  info->added_pages_written_early = 0;

  // Then the dirty pages in page-number order. The written pages leave the dirty list together
  // (one shift of the arrays, not one per page) on every path, so that a failure part-way leaves
  // only the unwritten ones behind.
  int32_t written = 0;
  auto publish_written = [&] {
    for (std::unique_ptr<Page>& owned : info->dirty_pages.TakeFront(written)) {
      // Another session may have read the old version into the shared list meanwhile; that copy
      // is now stale and must not outlive the commit.
      if (shared_pages_.Find(owned->PageNo()) != nullptr) DropSharedPage(owned->PageNo());
      if (shared_pages_.ItemCount() < cache_capacity_) shared_pages_.Insert(std::move(owned));
    }
  };
  try {
    for (; written < info->dirty_pages.ItemCount(); ++written) {
      Page* page = info->dirty_pages.PageAt(written);
      if (!page->IsDirty()) throw EngineException(kErrInvalidPage, "Invalid page");
      if (page->UseCount() > 0) {
        throw EngineException(kErrCannotWriteUsedPage, "Cannot write used page");
      }
      InternalWritePage(page);
      page->SetIsDirty(false);
    }
  } catch (...) {
    publish_written();
    throw;
  }
  publish_written();
}

void PageManager::CancelChanges(int32_t session_id) {
  SessionPageInfo* info = FindSessionInfoMutable(session_id);
  if (info == nullptr) return;
  for (int32_t i = 0; i < info->dirty_pages.ItemCount(); ++i) {
    const Page* page = info->dirty_pages.PageAt(i);
    if (!page->IsDirty()) throw EngineException(kErrInvalidIndexPage, "Invalid index page");
    if (page->UseCount() > 0) {
      throw EngineException(kErrCannotRemoveUsedPage, "Cannot remove used page");
    }
  }
  info->dirty_pages.Clear();
  const std::vector<int32_t> added = std::move(info->added_page_numbers);
  info->added_page_numbers.clear();
  info->added_pages_written_early = 0;
  info->removed_page_numbers.clear();
  for (size_t i = 0; i < added.size(); ++i) {
    try {
      InternalRemovePage(added[i]);
    } catch (...) {
      // The pages not given back stay the session's: a later cancel (the disconnection's) tries
      // them again, and until then their slot's record keeps covering them, so that a slot
      // released or abandoned meanwhile never leaves them marked used with nothing to find them.
      info->added_page_numbers.assign(added.begin() + static_cast<std::ptrdiff_t>(i), added.end());
      throw;
    }
  }
}

void PageManager::FreeAllPages() {
  for (const auto& info : sessions_) {
    if (info && !info->dirty_pages.Empty()) {
      throw EngineException(kErrNonCommittedPages, "Cannot free non-committed pages");
    }
  }
  shared_pages_.Clear();
}

}  // namespace engine

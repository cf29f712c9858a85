#include "engine/pager/disk_page_manager.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "engine/crypto/crc32.h"
#include "engine/pager/journal.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/scope_guard.h"

namespace engine {
// The journal of one commit, and the observer that journals a write it does not yet cover
// before the write reaches the file.
class DiskPageManager::CommitJournal final : public PageFileWriteObserver {
 public:
  explicit CommitJournal(DiskPageManager* pm)
      : pm_(pm),
        file_(&pm->file_),
        writer_(pm->env_, pm->file_.JournalName(), pm->file_.SynchronousWrites()) {}

  void Begin(const std::vector<int32_t>& allocated) {
    original_size_ = file_->FileSize();
    allocated_.insert(allocated.begin(), allocated.end());
    writer_.Begin(file_->PageSize(), file_->HeaderOffset(), original_size_);
  }
  void SaveHeader() {
    if (header_saved_) return;
    uint8_t image[kDBHeaderSize];
    Read(image, file_->HeaderOffset(), kDBHeaderSize);
    writer_.Add(file_->HeaderOffset(), image, kDBHeaderSize);
    header_saved_ = true;
  }
  // Journals the page unless it is done, was allocated by this session (nothing refers to its
  // old bytes) or did not exist before the commit.
  void SavePage(int64_t page_no) {
    const int64_t offset = file_->PageOffset(page_no);
    if (offset >= original_size_ || allocated_.count(page_no) != 0 ||
        !saved_.insert(page_no).second) {
      return;
    }
    const int64_t n = std::min<int64_t>(file_->PageSize(), original_size_ - offset);
    image_.resize(static_cast<size_t>(n));
    Read(image_.data(), offset, n);
    writer_.Add(offset, image_.data(), static_cast<uint32_t>(n));
  }
  // Journals bytes of a page this session allocated (its owner mark), which SavePage skips.
  void SaveRegion(int64_t offset, int64_t n) {
    if (offset + n > original_size_) return;
    image_.resize(static_cast<size_t>(n));
    Read(image_.data(), offset, n);
    writer_.Add(offset, image_.data(), static_cast<uint32_t>(n));
  }
  void SaveMapPagesOf(int32_t page_no) {
    DatabaseFreeSpaceManager* maps = pm_->free_space_manager_.get();
    SavePage(maps->PFSPageFor(page_no));
    const int64_t extent = page_no / file_->Header().page_count_in_extent;
    SavePage(maps->EAMPageForGroup(extent / maps->EAMExtentsAddressed()));
  }
  void Flush() { writer_.Flush(); }
  void Finish() { writer_.Finish(); }
  void Close() { writer_.Close(); }
  bool InvalidationWritten() const { return writer_.InvalidationWritten(); }

  void BeforeWrite(int64_t offset, int64_t count) override {
    const int64_t h = file_->HeaderOffset();
    if (offset < h + kDBHeaderSize && offset + count > h) SaveHeader();
    const int64_t page0 = file_->PageOffset(0);
    const int64_t end = std::min(offset + count, original_size_);
    if (end > page0 && count > 0) {
      const int64_t first = (std::max(offset, page0) - page0) / file_->PageSize();
      const int64_t last = (end - 1 - page0) / file_->PageSize();
      for (int64_t p = first; p <= last; ++p) SavePage(p);
    }
    writer_.Flush();
  }
  void BeforeResize(int64_t new_size) override {
    // Pages cut off are free (or removed by this commit, and journaled as such); only the map
    // pages among them carry content that the state before the commit needs.
    const int64_t page0 = file_->PageOffset(0);
    if (new_size >= original_size_) return;
    DatabaseFreeSpaceManager* maps = pm_->free_space_manager_.get();
    const int64_t first = std::max<int64_t>(0, (new_size - page0) / file_->PageSize());
    const int64_t last = (original_size_ - 1 - page0) / file_->PageSize();
    for (int64_t p = first; p <= last; ++p) {
      if (maps->IsSystemPage(p)) SavePage(p);
    }
    writer_.Flush();
  }

 private:
  void Read(uint8_t* buffer, int64_t offset, int64_t n) {
    if (!file_->ReadRaw(buffer, offset, n)) {
      throw EngineException(journal_error::kRead,
                            "Cannot read journal file: '%s' Error code: %d. ErrorMessage: %s",
                            {writer_.FileName(), EIO, pm_->env_->ErrorText(EIO)});
    }
  }

  DiskPageManager* pm_;
  PageFile* file_;
  JournalWriter writer_;
  int64_t original_size_ = 0;
  bool header_saved_ = false;
  std::unordered_set<int64_t> saved_;
  std::unordered_set<int64_t> allocated_;
  std::vector<uint8_t> image_;
};

DiskPageManager::DiskPageManager(Env* env)
    : PageManager(4096, kPageHeaderSize, CacheCapacityFor(env->AvailablePhysicalMemory())),
      env_(env),
      file_(env) {
  file_.SetRecoveryListener([this] { DropCachesAfterRecovery(); });
}

void DiskPageManager::DropCachesAfterRecovery() {
  if (free_space_manager_) free_space_manager_->AfterRecovery();
  for (int32_t i = shared_pages_.ItemCount() - 1; i >= 0; --i) {
    const Page* page = shared_pages_.PageAt(i);
    if (page->UseCount() == 0) DropSharedPage(page->PageNo());
  }
}

DiskPageManager::~DiskPageManager() { CloseDatabase(); }

void DiskPageManager::CheckOpened() const {
  if (!file_.IsOpened())
    throw EngineException(db_error::kNotOpened, "Error - database file is not opened.");
}

void DiskPageManager::CreateAndOpenDatabase(const std::string& file_name, const Password& password,
                                            uint16_t page_count_in_extent, uint16_t page_size) {
  file_.Create(file_name, password, page_count_in_extent, page_size);
  SetPageGeometry(page_size, kPageHeaderSize);
  free_space_manager_ = std::make_unique<DatabaseFreeSpaceManager>(&file_);
}

void DiskPageManager::OpenDatabase(const std::string& file_name, const Password& password,
                                   bool* multi_user, bool exclusive, bool* repair_needed,
                                   bool* read_only) {
  file_.Open(file_name, password, multi_user, exclusive, repair_needed, read_only);
  SetPageGeometry(file_.PageSize(), kPageHeaderSize);
  free_space_manager_ = std::make_unique<DatabaseFreeSpaceManager>(&file_);
  SetMultiUser(*multi_user);
}

void DiskPageManager::CloseDatabase() {
  DetachSessionAllocations();
  free_space_manager_.reset();
  shared_pages_.Clear();
  file_.Close();
}

void DiskPageManager::TruncateDatabase() {
  CheckOpened();
  free_space_manager_->Truncate();
  page_count_ = file_.Header().total_page_count;
}

int32_t DiskPageManager::GetPageCount() {
  CheckOpened();
  PageFile::HeaderLock lock(&file_);
  // With exclusive access the header in memory is the file's, with the counters of allocations
  // not yet committed.
  file_.RefreshHeader();
  page_count_ = file_.Header().total_page_count;
  return page_count_;
}

// ---- cache side ----

bool DiskPageManager::IsPageCurrentForSession(int32_t session_id, Page* page) {
  if (!multi_user_) return true;
  int32_t work_state = 0;
  int32_t page_state = 0;
  return tables_cache_.GetWorkTableState(session_id, &work_state) &&
         page->GetTableState(session_id, &page_state) && page_state == work_state;
}

void DiskPageManager::MarkPageCurrentForSession(int32_t session_id, Page* page) {
  if (!multi_user_) return;
  int32_t work_state = 0;
  if (tables_cache_.GetWorkTableState(session_id, &work_state)) {
    page->SetTableState(session_id, work_state);
  }
}

void DiskPageManager::InternalAddPage(Page* page) {
  CheckOpened();
  allocating_slot_ = RecordingSlotFor(page->SessionID());
  mark_undo_ = MarkUndo();
  ScopeGuard done([this] { allocating_slot_ = -1; });
  // A failed allocation leaves the maps as before; the mark and the record go back too.
  FailureGuard undo([this] { UndoMark(); });
  const int32_t page_no = free_space_manager_->GetPage();
  page_count_ = file_.Header().total_page_count;
  page->SetPageNo(page_no);
  if (page->PageBuffer() == nullptr) {
    page->AllocPageBuffer();
  } else {
    page->InitHeader();
  }
}

void DiskPageManager::InternalRemovePage(int32_t page_no) {
  CheckOpened();
  // Checked before the freed State is written: a number outside the file would otherwise have
  // the State written there first, growing the file.
  PageFile::HeaderLock lock(&file_);
  free_space_manager_->CheckPageCanBeFreed(page_no);
  // The freed State tells other processes' caches; with batched map writes there are none, and
  // the page (allocated and never written) may lie past the file's end.
  if (!free_space_manager_->DefersWrites()) InternalWritePageState(page_no, kFreedPageState);
  free_space_manager_->FreePage(page_no);
  page_count_ = file_.Header().total_page_count;
}

void DiskPageManager::DecryptPageData(Page* page) {
  const uint8_t cipher = page->PageBuffer()[DiskPageHeader::kOffsetCipherType];
  if (!IsValidCryptoAlgorithm(cipher) ||
      !DecryptBuffer(static_cast<CryptoAlgorithm>(cipher), page->GetPageData(), page_data_size_,
                     file_.GetPassword().password)) {
    throw EngineException(db_error::kDecryptCRC, "Decrypt page error. Check CRC failed. PageNo: %d",
                          {page->PageNo()});
  }
}

bool DiskPageManager::EncryptsPage(const Page* page) const {
  return file_.Encrypted() && !free_space_manager_->IsSystemPage(page->PageNo()) &&
         page->EncryptionEnabled();
}

bool DiskPageManager::InternalReadPage(Page* page) {
  CheckOpened();
  if (page->PageBuffer() == nullptr) page->AllocPageBuffer();
  if (!file_.ReadPage(page->PageBuffer(), page->PageNo())) {
    page->SetState(kFreedPageState);
    return false;
  }
  if (EncryptsPage(page)) {
    DecryptPageData(page);
    if (!ignore_crc_errors_ &&
        Crc32(page->GetPageData(), page_data_size_) !=
            LoadLE<uint32_t>(page->PageBuffer() + DiskPageHeader::kOffsetCRC32)) {
      throw EngineException(db_error::kDecryptCRC,
                            "Decrypt page error. Check CRC failed. PageNo: %d", {page->PageNo()});
    }
  }
  page->SetReloaded(true);
  return true;
}

void DiskPageManager::PreparePageImage(Page* page, uint8_t* out, bool keep_mark) {
  page->SetState(NextPageState(page->State()));
  uint8_t* buf = page->PageBuffer();
  const bool encrypt = EncryptsPage(page);
  if (encrypt) {
    buf[DiskPageHeader::kOffsetCipherType] =
        static_cast<uint8_t>(file_.GetPassword().crypto_algorithm);
    StoreLE<uint32_t>(buf + DiskPageHeader::kOffsetCRC32,
                      Crc32(page->GetPageData(), page_data_size_));
  }
  std::memcpy(out, buf, page_size_);
  // Committed pages carry no owner mark (journal.h A3); a page written before its commit keeps
  // its session's (A4). A page read back after such a write has the mark in its buffer.
  const int32_t slot = keep_mark ? RecordingSlotFor(page->SessionID()) : -1;
  if (slot >= 0) {
    MarkOf(slot).Write(out + kOwnerMarkOffset);
  } else {
    std::memset(out + kOwnerMarkOffset, 0, kOwnerMarkSize);
  }
  if (encrypt && !EncryptBuffer(file_.GetPassword().crypto_algorithm, out + page_header_size_,
                                page_data_size_, file_.GetPassword().password)) {
    throw EngineException(db_error::kEncrypt, "Cannot encrypt page. PageNo: %d", {page->PageNo()});
  }
}

void DiskPageManager::InternalWritePage(Page* page) {
  CheckOpened();
  write_buffer_.resize(page_size_);
  PreparePageImage(page, write_buffer_.data());
  file_.WritePage(write_buffer_.data(), page->PageNo());
}

void DiskPageManager::WriteDirtyPages(SessionPageInfo* info) {
  const int32_t count = info->dirty_pages.ItemCount();
  for (int32_t i = 0; i < count;) {
    const int32_t first = info->dirty_pages.PageAt(i)->PageNo();
    int32_t run = 1;
    while (i + run < count && run < kMaxPagesPerWrite &&
           info->dirty_pages.PageAt(i + run)->PageNo() == first + run) {
      ++run;
    }
    write_buffer_.resize(static_cast<size_t>(run) * page_size_);
    for (int32_t k = 0; k < run; ++k) {
      PreparePageImage(info->dirty_pages.PageAt(i + k),
                       write_buffer_.data() + static_cast<size_t>(k) * page_size_);
    }
    file_.WritePages(write_buffer_.data(), first, run);
    i += run;
  }
}

void DiskPageManager::DirtyPageReleased(SessionPageInfo* info) {
  if (info == nullptr || spill_threshold_ <= 0 ||
      info->dirty_pages.ItemCount() < spill_threshold_ || !free_space_manager_) {
    return;
  }
  std::vector<int32_t> written;
  if (free_space_manager_->DefersWrites()) {
    // Batched: the new pages are those past the committed end of the file, the highest numbers,
    // at the end of the sorted list.
    const int32_t committed_end = free_space_manager_->CommittedPageCount();
    int32_t first = info->dirty_pages.ItemCount();
    while (first > 0 && info->dirty_pages.PageAt(first - 1)->PageNo() >= committed_end) --first;
    std::vector<int32_t> candidates;
    for (int32_t i = first; i < info->dirty_pages.ItemCount(); ++i) {
      candidates.push_back(info->dirty_pages.PageAt(i)->PageNo());
    }
    WriteEarly(info, candidates, &written);
  } else {
    // Shared: the pages the session allocated since its last commit (their map bits are in the
    // file, so no other session or process takes them, and nothing committed refers to them),
    // those allocated since the last early write. One skipped now (pinned) stays in memory.
    const size_t from = std::min(info->added_pages_written_early, info->added_page_numbers.size());
    std::vector<int32_t> candidates(info->added_page_numbers.begin() + static_cast<ptrdiff_t>(from),
                                    info->added_page_numbers.end());
    info->added_pages_written_early = info->added_page_numbers.size();
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    WriteEarly(info, candidates, &written);
  }
  // The written pages leave the list.
  for (auto it = written.rbegin(); it != written.rend(); ++it) info->dirty_pages.Delete(*it);
}

void DiskPageManager::WriteEarly(SessionPageInfo* info, const std::vector<int32_t>& candidates,
                                 std::vector<int32_t>* written) {
  auto eligible = [&](size_t k) -> Page* {
    Page* page = info->dirty_pages.Find(candidates[k]);
    return page != nullptr && page->UseCount() == 0 && page->IsDirty() ? page : nullptr;
  };
  for (size_t i = 0; i < candidates.size();) {
    if (eligible(i) == nullptr) {
      ++i;
      continue;
    }
    const int32_t start = candidates[i];
    int32_t run = 1;
    while (i + static_cast<size_t>(run) < candidates.size() && run < kMaxPagesPerWrite &&
           candidates[i + static_cast<size_t>(run)] == start + run &&
           eligible(i + static_cast<size_t>(run)) != nullptr) {
      ++run;
    }
    write_buffer_.resize(static_cast<size_t>(run) * page_size_);
    std::vector<int32_t> states(static_cast<size_t>(run));
    for (int32_t k = 0; k < run; ++k) {
      Page* page = info->dirty_pages.Find(start + k);
      states[static_cast<size_t>(k)] = page->State();
      PreparePageImage(page, write_buffer_.data() + static_cast<size_t>(k) * page_size_,
                       /*keep_mark=*/true);
    }
    try {
      file_.WritePages(write_buffer_.data(), start, run);
    } catch (const EngineException&) {
      // Nothing lost: the pages stay dirty in memory and the commit writes them.
      for (int32_t k = 0; k < run; ++k) {
        info->dirty_pages.Find(start + k)->SetState(states[static_cast<size_t>(k)]);
      }
      break;
    }
    for (int32_t k = 0; k < run; ++k) written->push_back(start + k);
    i += static_cast<size_t>(run);
  }
  std::sort(written->begin(), written->end());
}

void DiskPageManager::PublishCommitted(SessionPageInfo* info) {
  for (int32_t page_no : info->removed_page_numbers) {
    if (info->dirty_pages.Find(page_no) != nullptr) info->dirty_pages.Delete(page_no);
    if (shared_pages_.Find(page_no) != nullptr) DropSharedPage(page_no);
  }
  info->removed_page_numbers.clear();
  info->added_page_numbers.clear();
  info->added_pages_written_early = 0;
  const int32_t count = info->dirty_pages.ItemCount();
  for (int32_t i = 0; i < count; ++i) info->dirty_pages.PageAt(i)->SetIsDirty(false);
  for (std::unique_ptr<Page>& owned : info->dirty_pages.TakeFront(count)) {
    // Another session may have read the old version into the shared list meanwhile; that copy
    // is now stale and must not outlive the commit.
    if (shared_pages_.Find(owned->PageNo()) != nullptr) DropSharedPage(owned->PageNo());
    if (shared_pages_.ItemCount() < cache_capacity_) shared_pages_.Insert(std::move(owned));
  }
}

void DiskPageManager::RemovePage(int32_t session_id, int32_t page_no) {
  CheckOpened();
  // Refused now rather than at the commit: a number that cannot be released would stop the
  // write-back half-way.
  free_space_manager_->CheckPageCanBeFreed(page_no);
  PageManager::RemovePage(session_id, page_no);
}

Page* DiskPageManager::FetchPage(int32_t session_id, int32_t page_no, bool synchronize,
                                 uint16_t page_type) {
  CheckOpened();
  if (page_no < 0)
    throw EngineException(db_error::kInvalidPageNo, "Invalid PageNo = %d", {page_no});
  free_space_manager_->CheckPageNoForSystemPages(page_no);
  return PageManager::FetchPage(session_id, page_no, synchronize, page_type);
}

void DiskPageManager::ApplyChanges(int32_t session_id) {
  CheckOpened();
  if (session_id == kInvalidSessionID) {
    throw EngineException(kErrInvalidSessionID, "Invalid Session ID");
  }
  if (!SessionHasChanges(session_id)) return;
  for (int32_t i = 0; i < shared_pages_.ItemCount(); ++i) {
    const Page* page = shared_pages_.PageAt(i);
    if (page->SessionID() == session_id && page->UseCount() > 0) {
      throw EngineException(kErrSessionPagesNotReleased, "Some session pages not released");
    }
  }
  SessionPageInfo* info = FindSessionInfoMutable(session_id);
  const int32_t dirty_count = info->dirty_pages.ItemCount();
  std::vector<int32_t> states(static_cast<size_t>(dirty_count));
  for (int32_t i = 0; i < dirty_count; ++i) {
    Page* page = info->dirty_pages.PageAt(i);
    if (!page->IsDirty()) throw EngineException(kErrInvalidPage, "Invalid page");
    if (page->UseCount() > 0)
      throw EngineException(kErrCannotWriteUsedPage, "Cannot write used page");
    states[static_cast<size_t>(i)] = page->State();
  }

  // A read-only file refuses here, before the journal is started: a journal written for a
  // commit that cannot reach the file would make every later reader refuse the file.
  file_.CheckWritable();
  PageFile::HeaderLock lock(&file_);
  file_.RefreshHeader();
  WriteBack(info, states, FindAbandoned({}));
}

void DiskPageManager::WriteBack(SessionPageInfo* info, const std::vector<int32_t>& states,
                                const Abandoned& abandoned) {
  const int32_t dirty_count = info->dirty_pages.ItemCount();
  // A number that cannot be released would stop the write-back half-way: refused first.
  for (int32_t page_no : info->removed_page_numbers) {
    free_space_manager_->CheckPageCanBeFreed(page_no);
  }
  file_.RefreshHeader();
  const DBHeader header_before = file_.Header();
  DatabaseFreeSpaceManager* maps = free_space_manager_.get();
  const bool batched = maps->DefersWrites();
  const bool marked = RecordsAllocations();
  // Pages the session allocated and wrote early, which the commit does not write again: their
  // owner marks are cleared (A3). Sorted, without the removed ones.
  std::vector<int32_t> early;
  if (marked) {
    std::vector<int32_t> removed(info->removed_page_numbers);
    std::sort(removed.begin(), removed.end());
    for (int32_t page_no : info->added_page_numbers) {
      if (info->dirty_pages.Find(page_no) == nullptr &&
          !std::binary_search(removed.begin(), removed.end(), page_no)) {
        early.push_back(page_no);
      }
    }
    std::sort(early.begin(), early.end());
    early.erase(std::unique(early.begin(), early.end()), early.end());
  }
  bool journal_started = false;
  bool maps_committing = false;
  CommitJournal journal(this);
  try {
    journal.Begin(info->added_page_numbers);
    journal_started = true;
    journal.SaveHeader();
    // Batched allocations changed map pages in memory only: they go out with this commit.
    if (batched) {
      for (int64_t page_no : maps->DeferredMapPages()) journal.SavePage(page_no);
    }
    for (int32_t page_no : info->removed_page_numbers) {
      journal.SavePage(page_no);
      journal.SaveMapPagesOf(page_no);
    }
    for (int32_t i = 0; i < dirty_count; ++i)
      journal.SavePage(info->dirty_pages.PageAt(i)->PageNo());
    // The marks the commit clears, or cuts off with the file's end (pages added and removed
    // again), come back with a rollback, so that the pages are found again as the uncommitted
    // allocations they then are (A3).
    if (marked) {
      for (int32_t page_no : info->added_page_numbers) {
        journal.SaveRegion(file_.PageOffset(page_no) + kOwnerMarkOffset, kOwnerMarkSize);
      }
    }
    // Their marks too: a release that shrinks the file cuts the pages off, and a rollback that
    // grows it again must find them marked (A5).
    for (int32_t page_no : abandoned.pages) {
      journal.SaveMapPagesOf(page_no);
      journal.SaveRegion(file_.PageOffset(page_no) + kOwnerMarkOffset, kOwnerMarkSize);
    }
    journal.Flush();

    maps->BeginCommit();
    maps_committing = true;
    file_.SetWriteObserver(&journal);
    file_.SetWriteChangesState(kWriteChangesInProgress);
    file_.WriteHeader();
    for (int32_t page_no : info->removed_page_numbers) {
      InternalWritePageState(page_no, kFreedPageState);
      maps->FreePage(page_no);
    }
    // Pages of dead sessions go back to the maps and their records are emptied (A5).
    maps->FreePages(abandoned.pages);
    for (int32_t slot : abandoned.slots) allocations_->WriteRecord(slot, SessionAllocationRecord());
    if (batched) maps->WriteDeferred();
    WriteDirtyPages(info);
    const uint8_t no_mark[kOwnerMarkSize] = {};
    for (int32_t page_no : early) {
      file_.WritePageRegion(no_mark, page_no, kOwnerMarkSize, kOwnerMarkOffset);
    }
    // The free-space maps may have rewritten the header meanwhile; take their counters.
    file_.RefreshHeader();
    file_.IncrementState();
    file_.SetWriteChangesState(kWriteChangesConsistent);
    file_.WriteHeader();
    if (file_.SynchronousWrites()) file_.Flush();
    file_.SetWriteObserver(nullptr);
    journal.Finish();
  } catch (...) {
    file_.SetWriteObserver(nullptr);
    journal.Close();
    if (journal.InvalidationWritten()) {
      // The journal may no longer count as valid: the commit stands, on disk and in memory,
      // although the journal's deletion or sync failed.
      if (maps_committing) maps->CommitSucceeded();
      PublishCommitted(info);
      page_count_ = file_.Header().total_page_count;
      throw;
    }
    for (int32_t i = 0; i < dirty_count; ++i) {
      info->dirty_pages.PageAt(i)->SetState(states[static_cast<size_t>(i)]);
    }
    // Before the file is rolled back: recovery hands the maps' counters back to the header.
    if (maps_committing) maps->CommitFailed();
    bool rolled_back = false;
    if (journal_started) {
      try {
        // The journal written so far covers every byte the commit changed.
        rolled_back = file_.RecoverFromJournal();
      } catch (const EngineException&) {
        // The commit's own failure is the one reported; the journal stays on disk and the
        // next taker of the header lock (or the next open) rolls it back.
        file_.MarkRecoveryDue();
      }
    }
    // Rolled back, the header was read again; otherwise nothing reached the file, or the
    // recovery is due: either way memory goes back to the header before the call (batched: with
    // the counters of the allocations not yet committed, whatever the file holds).
    if (!rolled_back || batched) file_.RestoreHeader(header_before);
    throw;
  }
  maps->CommitSucceeded();
  PublishCommitted(info);
  page_count_ = file_.Header().total_page_count;
  abandoned_pages_recovered_ += static_cast<int64_t>(abandoned.pages.size());
}

// ---- uncommitted allocations ----

bool DiskPageManager::RecordsAllocations() const {
  return allocations_ != nullptr && free_space_manager_ && !free_space_manager_->DefersWrites();
}

void DiskPageManager::AttachSessionAllocations(SessionAllocationsFile* file,
                                               std::function<bool(int32_t)> slot_locked) {
  CheckOpened();
  allocations_ = file;
  slot_locked_ = std::move(slot_locked);
  free_space_manager_->SetBeforeAllocate([this](int32_t page_no) { MarkAllocation(page_no); });
}

void DiskPageManager::DetachSessionAllocations() {
  if (free_space_manager_) free_space_manager_->SetBeforeAllocate(nullptr);
  allocations_ = nullptr;
  slot_locked_ = nullptr;
  held_slots_.clear();
  system_session_slot_ = -1;
}

void DiskPageManager::HoldSlot(int32_t slot) {
  if (allocations_ == nullptr || slot < 0 || slot >= allocations_->SlotCount()) return;
  // The record on disk is empty (a predecessor's was recovered); the incarnation is new, so that
  // marks an earlier holder of the slot left on pages never count as this one's.
  SessionAllocationRecord record;
  record.incarnation = env_->Random(0xFFFFFFFEu) + 1;
  held_slots_[slot] = record;
}

void DiskPageManager::ReleaseSlot(int32_t slot) {
  auto it = held_slots_.find(slot);
  if (it == held_slots_.end()) return;
  const bool written = it->second.first_page >= 0;
  held_slots_.erase(it);
  if (system_session_slot_ == slot) system_session_slot_ = -1;
  if (!written || allocations_ == nullptr) return;
  // Every allocation of the slot's sessions is committed or given back: the record goes.
  PageFile::HeaderLock lock(&file_);
  allocations_->WriteRecord(slot, SessionAllocationRecord());
}

int32_t DiskPageManager::RecordingSlotFor(int32_t session_id) const {
  if (!RecordsAllocations()) return -1;
  const int32_t slot = session_id == kSystemSessionID ? system_session_slot_ : session_id;
  return held_slots_.count(slot) != 0 ? slot : -1;
}

OwnerMark DiskPageManager::MarkOf(int32_t slot) const {
  OwnerMark mark;
  mark.slot = slot;
  mark.incarnation = held_slots_.at(slot).incarnation;
  return mark;
}

void DiskPageManager::MarkAllocation(int32_t page_no) {
  const int32_t slot = allocating_slot_;
  if (slot < 0 || held_slots_.count(slot) == 0) return;
  // A1: the record covers the page before its mark is written, and the mark is written before
  // the page's PFS bit is set (the caller sets it after this returns).
  SessionAllocationRecord record = held_slots_[slot];
  mark_undo_.slot = slot;
  mark_undo_.record = record;
  if (record.first_page < 0 || page_no < record.first_page || page_no > record.last_page) {
    mark_undo_.record_written = true;
    record.first_page = record.first_page < 0 ? page_no : std::min(record.first_page, page_no);
    record.last_page = std::max(record.last_page, page_no);
    allocations_->WriteRecord(slot, record);
    held_slots_[slot] = record;
  }
  uint8_t mark[kOwnerMarkSize];
  MarkOf(slot).Write(mark);
  mark_undo_.page_no = page_no;
  mark_undo_.had_mark =
      file_.ReadRaw(mark_undo_.mark, file_.PageOffset(page_no) + kOwnerMarkOffset, kOwnerMarkSize);
  file_.WritePageRegion(mark, page_no, kOwnerMarkSize, kOwnerMarkOffset);
}

void DiskPageManager::UndoMark() {
  // Only reached while the allocation's failure propagates: each step is tried.
  const MarkUndo undo = mark_undo_;
  mark_undo_ = MarkUndo();
  if (undo.slot < 0) return;
  try {
    // The page may have gone with the file's growth, which the failed allocation undid.
    if (undo.had_mark && file_.PageOffset(undo.page_no + 1) <= file_.FileSize()) {
      file_.WritePageRegion(undo.mark, undo.page_no, kOwnerMarkSize, kOwnerMarkOffset);
    }
  } catch (const EngineException&) {
  }
  if (!undo.record_written) return;
  try {
    PageFile::HeaderLock lock(&file_);
    if (undo.record.first_page < 0) {
      allocations_->WriteRecord(undo.slot, SessionAllocationRecord());
    } else {
      allocations_->WriteRecord(undo.slot, undo.record);
    }
    held_slots_[undo.slot] = undo.record;
  } catch (const EngineException&) {
    // The wider record stays, in the file and in memory: it only widens the pages looked at.
  }
}

DiskPageManager::Abandoned DiskPageManager::FindAbandoned(const std::vector<int32_t>& taken) {
  Abandoned found;
  if (allocations_ == nullptr || file_.ReadOnly()) return found;
  const std::vector<SessionAllocationRecord> records = allocations_->ReadAll();
  const int32_t total = file_.Header().total_page_count;
  for (int32_t slot = 0; slot < static_cast<int32_t>(records.size()); ++slot) {
    const SessionAllocationRecord& record = records[static_cast<size_t>(slot)];
    if (record.Empty()) continue;
    const bool forced = std::find(taken.begin(), taken.end(), slot) != taken.end();
    if (!forced && (held_slots_.count(slot) != 0 || !slot_locked_ || slot_locked_(slot))) continue;
    found.slots.push_back(slot);
    // A2: a page is the dead session's when its bit is set and it carries the slot's mark.
    const int32_t last = std::min(record.last_page, total - 1);
    uint8_t mark[kOwnerMarkSize];
    for (int32_t page_no = record.first_page; page_no <= last; ++page_no) {
      if (free_space_manager_->IsSystemPage(page_no)) continue;
      if (!file_.ReadRaw(mark, file_.PageOffset(page_no) + kOwnerMarkOffset, kOwnerMarkSize)) {
        continue;
      }
      if (!OwnerMark::Read(mark).Matches(slot, record)) continue;
      if (free_space_manager_->GetPageUsageFromPFS(page_no)) found.pages.push_back(page_no);
    }
  }
  std::sort(found.pages.begin(), found.pages.end());
  found.pages.erase(std::unique(found.pages.begin(), found.pages.end()), found.pages.end());
  return found;
}

std::vector<int32_t> DiskPageManager::RecoverAbandonedAllocations(
    const std::vector<int32_t>& taken) {
  CheckOpened();
  if (allocations_ == nullptr || file_.ReadOnly()) return {};
  PageFile::HeaderLock lock(&file_);
  file_.RefreshHeader();
  Abandoned abandoned = FindAbandoned(taken);
  if (abandoned.slots.empty()) return {};
  SessionPageInfo none;
  WriteBack(&none, {}, abandoned);
  return abandoned.pages;
}

void DiskPageManager::RecoverInterruptedCommit() {
  CheckOpened();
  if (file_.ExclusiveAccess() || !env_->FileExists(file_.JournalName())) return;
  // The first header lock recovers; a read-only process that finds a journal to roll back
  // refuses to read on.
  PageFile::HeaderLock lock(&file_);
}

void DiskPageManager::SynchronizePage(Page* page) {
  if (!multi_user_) return;
  const int32_t disk_state = InternalReadPageState(page->PageNo());
  if (disk_state == page->State() || disk_state == kFreedPageState) {
    page->SetState(disk_state);
    return;
  }
  if (!InternalReadPage(page)) {
    throw EngineException(kErrPageReadFailed,
                          "Error reading database file page. Page No: %d, type %d",
                          {page->PageNo(), static_cast<int>(page->PageTypeCode())});
  }
  page->ClearTableStates();
}

int32_t DiskPageManager::InternalReadPageState(int32_t page_no) {
  if (!multi_user_) return 0;
  CheckOpened();
  return file_.ReadPageState(page_no);
}

void DiskPageManager::InternalWritePageState(int32_t page_no, int32_t page_state) {
  CheckOpened();
  file_.WritePageState(page_no, page_state);
}

void DiskPageManager::WriteEmptyPage(int32_t page_no) {
  CheckOpened();
  if (free_space_manager_->IsSystemPage(page_no)) free_space_manager_->ForgetMapPage(page_no);
  file_.WriteEmptyPage(page_no);
}

}  // namespace engine

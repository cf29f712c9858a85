// DiskPageManager: the page cache bound to a database file.
//
// It owns the PageFile (prologue, header and its lock, raw page I/O), the free-space maps built
// on it and the per-session table currency, and binds the PageManager base to them: pages are
// read and written whole through the PageFile (with page encryption and the CRC-32 check),
// page numbers come from and go back to the free-space maps, a session's changes are committed
// with the write-back protocol below, and in multi-user mode a cached page is re-read when
// another process changed its State.
//
// Write-back protocol (ApplyChanges). These hold for every commit of a session's changes:
//   1. The whole write-back runs under the database-header lock, so two processes never write
//      back at the same time and allocation and release (which take the same lock) never
//      interleave with it.
//   2. Nothing is written for a commit that cannot be made (a page still pinned, a clean page in
//      the dirty list): those are refused first.
//   3. Before the database changes, the rollback journal (journal.h) holds, durably, the header
//      and every page the commit overwrites that existed before it: changed pages, removed
//      pages and the map pages of removed pages. Pages the session allocated are not journaled
//      (nothing refers to them before the commit), only their owner marks (journal.h A3). A
//      write the journal does not yet cover (maps reached by the release of pages, map pages cut
//      off by shrinking, the session allocations file) is journaled first, as it happens.
//   4. The header is re-read, WriteChangesState set to 1 and the header written; removed pages
//      get the freed State (kFreedPageState) and are released in the maps; with exclusive access
//      the map pages and page counters that allocations since the last commit changed in memory
//      only (batched writes, free_space_manager.h) are written, journaled like any page the
//      commit overwrites, and the file's length set; dirty pages are
//      written in ascending page-number order (runs of adjacent pages in one transfer), each
//      with its State incremented, so another process's synchronising GetPage sees every
//      changed page as changed.
//      In a shared file the same write-back gives back what dead sessions had allocated
//      (journal.h A5) and zeroes the owner marks of the session's pages written early (A3).
//   5. After the last page the header's State is incremented and WriteChangesState set to 2 in
//      one header write; the database is synced; then the journal is invalidated (synced) and
//      kept, idle, for the next commit (journal.h). Invalidating the journal is the commit point: a
//      crash before it is rolled back by the next process that takes the header lock
//      (PageFile::RecoverFromJournal), one after it leaves the commit whole.
//      A sync that fails is never tried again (DatabaseFile::FlushFileBuffers): the writes it
//      could not store may be gone, so the commit fails like one whose write failed.
//   6. A failure anywhere rolls the file back from the journal at once and leaves memory as
//      before the call (the session's lists, the pages' States, the batched maps and counters);
//      the caller may retry or
//      cancel. When even the rollback fails, the journal stays and the next taker of the header
//      lock (or the next open) completes it.
//   7. A cached copy never outlives a change to its page: committing a page, removing it, or
//      allocating its number again drops every other copy from the shared list (a copy still
//      pinned is detached and freed with its last pin). A journal rolled back drops every
//      unpinned shared page.
//   8. An encrypted page is encrypted into a separate buffer: the cached copy stays plain, so a
//      failed write cannot leave scrambled data in the cache.
// A file found with WriteChangesState 1 and no valid journal (an interrupted write-back of
// another implementation, or a damaged journal) still opens with RepairNeeded.
//
// The caller holds the owning database object's critical section for every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/pager/disk_table_pages_cache_manager.h"
#include "engine/pager/free_space_manager.h"
#include "engine/pager/page_file.h"
#include "engine/pager/page_manager.h"
#include "engine/pager/session_allocations.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"

namespace engine {

class DiskPageManager : public PageManager {
 public:
  // The Env must outlive the manager.
  explicit DiskPageManager(Env* env = Env::Default());
  ~DiskPageManager() override;

  // ---- the file ----
  // Creates a new database file (replacing any file of that name), writes the prologue and
  // leaves it open exclusively with an empty free-space map. An empty password means none.
  void CreateAndOpenDatabase(const std::string& file_name, const Password& password,
                             uint16_t page_count_in_extent, uint16_t page_size);
  // Opens an existing database (see PageFile::Open).
  void OpenDatabase(const std::string& file_name, const Password& password, bool* multi_user,
                    bool exclusive, bool* repair_needed, bool* read_only);
  void CloseDatabase();
  // Cuts the file after LastUsedPageNo.
  void TruncateDatabase();
  bool GetIsOpened() const { return file_.IsOpened(); }
  // Re-reads the header under the header lock.
  int32_t GetPageCount() override;
  // With false (the default is true) commits do not wait for the disk: the journal and the
  // database are never flushed (no fdatasync). For bulk loads and tests only: a crash of the
  // process is still rolled back from the journal, but a crash of the machine or a power loss
  // may lose commits that returned, and may leave the file damaged beyond what the journal can
  // undo (its images may not have reached the disk before the pages they protect).
  void SetSynchronousWrites(bool sync) { file_.SetSynchronousWrites(sync); }
  bool SynchronousWrites() const { return file_.SynchronousWrites(); }

  // The file below the cache: prologue, header, locks, object identifiers, raw page I/O. Raw
  // writes bypass the cache and the maps' kept pages: they are for direct internal files and
  // for tools that repair or inspect a file.
  PageFile& File() { return file_; }
  const PageFile& File() const { return file_; }
  const DBHeader& GetDBHeader() const { return file_.Header(); }
  bool GetEncrypted() const { return file_.Encrypted(); }
  bool ReadOnly() const { return file_.ReadOnly(); }

  // ---- cache side ----
  bool IsPageCurrentForSession(int32_t session_id, Page* page) override;
  void MarkPageCurrentForSession(int32_t session_id, Page* page) override;
  void InternalAddPage(Page* page) override;
  void InternalRemovePage(int32_t page_no) override;
  bool InternalReadPage(Page* page) override;
  void InternalWritePage(Page* page) override;
  void RemovePage(int32_t session_id, int32_t page_no) override;
  Page* FetchPage(int32_t session_id, int32_t page_no, bool synchronize,
                  uint16_t page_type) override;
  void ApplyChanges(int32_t session_id) override;
  void SynchronizePage(Page* page) override;

  // Rolls back a commit another process left half-done (a journal beside the file) before the
  // caller reads pages that process may have written: takes the header lock, which recovers (a
  // process with the file open read-only fails instead, see PageFile::RecoverFromJournal).
  // Nothing to do (one look for the journal's file) in the usual case.
  void RecoverInterruptedCommit();
  // Drops every unpinned page of the shared list and the kept copies of map pages, so that what
  // is read next comes from the file (for a reader that may have missed other processes'
  // commits).
  void DropCachedPages() { DropCachesAfterRecovery(); }

  // The on-disk State of a page (multi-user only, else 0); kFreedPageState when unreadable.
  int32_t InternalReadPageState(int32_t page_no);
  void InternalWritePageState(int32_t page_no, int32_t page_state);
  // Writes an empty page ("DBP1", type 1) straight to the file.
  void WriteEmptyPage(int32_t page_no);

  // Once a session's dirty list holds this many pages, the pages it allocated in its running
  // transaction are written early and dropped from memory (see DirtyPageReleased): with batched
  // (exclusive) files those past the committed end of the file, with shared ones those it
  // allocated since its last commit. 0 turns it off.
  void SetSpillThreshold(int32_t pages) { spill_threshold_ = pages; }
  int32_t SpillThreshold() const { return spill_threshold_; }
  static constexpr int32_t kDefaultSpillThreshold = 4096;
  // The longest run of adjacent pages written in one transfer.
  static constexpr int32_t kMaxPagesPerWrite = 256;

  // ---- uncommitted allocations of a shared file (session_allocations.h, journal.h A1-A6) ----
  // Attaches the opened session allocations file of a writable open; `slot_locked` tells
  // whether a connection slot's byte is locked now (by any handle, this one included). Without
  // it allocations are not recorded and nothing is recovered. The file must outlive the
  // attachment (DetachSessionAllocations, or closing).
  void AttachSessionAllocations(SessionAllocationsFile* file,
                                std::function<bool(int32_t slot)> slot_locked);
  void DetachSessionAllocations();
  // This process now holds the slot (a connection): its sessions mark pages with it and a new
  // incarnation. Call after RecoverAbandonedAllocations has dealt with the slot's predecessor.
  void HoldSlot(int32_t slot);
  // The slot is given up (its sessions' changes cancelled first): its record is emptied.
  void ReleaseSlot(int32_t slot);
  // The slot whose record and mark the system session's allocations use (one this process
  // holds). REQUIRES: the system session has no uncommitted allocations.
  void SetSystemSessionSlot(int32_t slot) { system_session_slot_ = slot; }
  int32_t SystemSessionSlot() const { return system_session_slot_; }
  // Gives back, in one journaled commit, every page that a slot's record and mark show as
  // allocated and not committed by a session that is gone: slots whose byte nobody locks, and
  // the slots in `taken` (just connected to by this process: what their records hold is a
  // predecessor's). Empties those records. Nothing to do (one read of the records) when none is
  // found. Returns the pages given back.
  std::vector<int32_t> RecoverAbandonedAllocations(const std::vector<int32_t>& taken);
  // True when allocations are recorded (a shared, writable open of a file that has the file).
  bool RecordsAllocations() const;
  // Pages of dead sessions this manager has given back so far (at connections and commits).
  int64_t AbandonedPagesRecovered() const { return abandoned_pages_recovered_; }

  DatabaseFreeSpaceManager* FreeSpaceManager() { return free_space_manager_.get(); }
  DiskTablePagesCacheManager* TablePagesCacheManager() { return &tables_cache_; }

 private:
  class CommitJournal;
  // The page as it goes to the file: State incremented, data encrypted when it must be. The
  // owner mark is the session's when `keep_mark` (a page written before its commit), else zero.
  void PreparePageImage(Page* page, uint8_t* out, bool keep_mark = false);
  // Pages of dead slots' records to give back, and the records to empty (journal.h A5).
  struct Abandoned {
    std::vector<int32_t> pages;
    std::vector<int32_t> slots;
  };
  // REQUIRES: the header lock.
  Abandoned FindAbandoned(const std::vector<int32_t>& taken);
  // The write-back of ApplyChanges (rules 3-6), which also gives back `abandoned`.
  // REQUIRES: the header lock; `states` are the dirty pages' States before the call.
  void WriteBack(SessionPageInfo* info, const std::vector<int32_t>& states,
                 const Abandoned& abandoned);
  // The slot whose mark and record a session's allocations carry; -1 when not recorded.
  int32_t RecordingSlotFor(int32_t session_id) const;
  void MarkAllocation(int32_t page_no);
  // Puts back the mark and the record a failed allocation wrote.
  void UndoMark();
  OwnerMark MarkOf(int32_t slot) const;
  // Writes the dirty pages of the session in runs of adjacent page numbers.
  void WriteDirtyPages(SessionPageInfo* info);
  // Moves the committed pages of the session to the shared list (memory only, cannot fail).
  void PublishCommitted(SessionPageInfo* info);
  // A transaction that adds more pages than memory should hold: the session's unpinned dirty
  // pages that it allocated in the transaction are written now (they belong to nothing
  // committed, the journal never saves them, and a crash or a rollback leaves them past the end
  // or in pages the maps free or count as leaked) and leave the cache; a later GetPage reads
  // them back. The commit's sync makes them durable with the rest. Batched, the new pages are
  // those past the committed end of the file; shared, those of added_page_numbers.
  void DirtyPageReleased(SessionPageInfo* info) override;
  // Writes the eligible candidates (ascending page numbers of unpinned dirty pages of the
  // session) in runs of adjacent numbers; appends the written ones to *written, ascending. A
  // failed write stops it, leaving those pages dirty.
  void WriteEarly(SessionPageInfo* info, const std::vector<int32_t>& candidates,
                  std::vector<int32_t>* written);
  // After a journal was rolled back: cached pages and kept map pages may be stale.
  void DropCachesAfterRecovery();
  int32_t RandomPageState() override {
    return static_cast<int32_t>(env_->Random(kMaxInitialPageState + 1u));
  }
  void CheckOpened() const;
  void DecryptPageData(Page* page);
  bool EncryptsPage(const Page* page) const;

  Env* env_;
  PageFile file_;
  // Pages are written from this copy (encrypted when they must be), so the cached page stays
  // plain throughout; a run of adjacent pages goes out in one transfer.
  std::vector<uint8_t> write_buffer_;
  std::unique_ptr<DatabaseFreeSpaceManager> free_space_manager_;
  DiskTablePagesCacheManager tables_cache_;
  int32_t spill_threshold_ = kDefaultSpillThreshold;

  // Uncommitted allocations (see AttachSessionAllocations).
  SessionAllocationsFile* allocations_ = nullptr;
  std::function<bool(int32_t)> slot_locked_;
  // Slots this process holds and their records as the file holds them.
  std::map<int32_t, SessionAllocationRecord> held_slots_;
  int32_t system_session_slot_ = -1;
  int32_t allocating_slot_ = -1;  // the slot of the allocation InternalAddPage is making
  int64_t abandoned_pages_recovered_ = 0;
  // What the running allocation's mark replaced (see UndoMark).
  struct MarkUndo {
    int32_t slot = -1;
    int32_t page_no = -1;
    bool had_mark = false;
    uint8_t mark[kOwnerMarkSize] = {};
    bool record_written = false;
    SessionAllocationRecord record;
  };
  MarkUndo mark_undo_;
};

}  // namespace engine

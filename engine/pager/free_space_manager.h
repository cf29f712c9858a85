// DatabaseFreeSpaceManager: the page-allocation maps of a database file.
//
// Two kinds of map pages sit at fixed positions in the page array (stored in files: the
// formulas below must never change). With D = page size - 40:
//   PFS page k at page k*P, P = 8*D pages per PFS page, one bit per page (set = in use):
//     page n is bit (n mod P) mod 8 of data byte (n mod P) div 8 of PFS page (n div P)*P.
//   EAM page k at page k*E, or k*E + 1 when k*E is also a PFS position; X = 4*D extents per EAM
//     page, E = X * PageCountInExtent pages; extent e is the 2-bit entry 2*(e mod 4) of data byte
//     (e mod X) div 4: 3 = every page used, 1 = at least one free page, 0 = nothing examined.
// Map pages are read and written straight to the file, never through the page cache, and
// allocation and release are immediately persistent (outside every session's transaction).
// Both run under the database-header lock of the PageFile, which the caller does not need to
// hold, and both are all or nothing: the header (its page counters) is written last, and a
// failure before or at that write puts back every map byte written and the file's length, so
// the file and the counters are as before the call.
//
// Batched writes (a file open exclusively). No other process reads the maps, so allocation and
// release change only the kept copies of the map pages and the counters in memory; the file's
// length, the map pages and the header's counters reach the file at the next commit of the page
// manager (BeginCommit ... WriteDeferred ... CommitSucceeded or CommitFailed), which journals
// them as it journals data pages. Until then the file holds the maps and counters of the last
// commit, so a crash in between leaves nothing allocated that nothing refers to. These hold:
//   1. A kept copy changed since the last commit is never dropped (only clean copies are
//      forgotten); it keeps the bytes the file holds (its on-disk image) beside its own.
//   2. The counters in memory are the manager's own, never taken again from the header.
//   3. When the pages allocated since the last commit have all been released again (a session
//      cancelled its changes) and nothing else changed, memory goes back to the file's maps and
//      counters: a cancelled allocation leaves them exactly as before.
//   4. A commit that fails puts memory back as it was when the commit began (CommitFailed): the
//      file was rolled back from the journal to the maps and counters of the last commit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/pager/page_file.h"
#include "engine/platform/error_codes.h"

namespace engine {

class DatabaseFreeSpaceManager {
 public:
  // Takes the extent size and the page counters from the file's header. The file must outlive
  // the manager.
  explicit DatabaseFreeSpaceManager(PageFile* file);

  // Allocates a page number (the argument is not used) and marks it used; grows the file when no
  // free page is left. Never returns a map page: a map that offers one is damaged
  // ("Free-space map damaged ...").
  int32_t GetPage(int32_t desired_start_page_no = -1);
  // Marks the page free, recomputes LastUsedPageNo and shrinks the file by whole steps.
  void FreePage(int32_t page_no);
  // Frees every page of the list (each must be in use and not a map page) in one operation:
  // LastUsedPageNo is recomputed and the file shrunk once. For giving back many pages at once
  // (the uncommitted allocations of a session that died).
  void FreePages(const std::vector<int32_t>& page_nos);
  // Called with the page number an allocation chose, once the file holds the page and before
  // its PFS bit is set (only for allocations written through, not batched ones). A failure
  // fails the allocation, which then leaves the maps as before.
  void SetBeforeAllocate(std::function<void(int32_t page_no)> hook) {
    before_allocate_ = std::move(hook);
  }
  // Raises unless the page lies inside the file, is not a map page and is in use: the checks
  // FreePage makes, for callers that must refuse a page before they write anything for it.
  void CheckPageCanBeFreed(int32_t page_no);
  // Cuts the file after LastUsedPageNo (keeping the map pages that cover the pages kept).
  void Truncate();
  // Reads the PFS bit of a page.
  bool GetPageUsageFromPFS(int32_t page_no);
  // Raises "Cannot delete PFS or EAM page. PageNo=%d" for a map page.
  void CheckPageNoForSystemPages(int32_t page_no) const;
  bool IsSystemPage(int64_t page_no) const;
  int32_t GetAddPagesStep() const;
  int32_t GetDelPagesStep() const { return GetAddPagesStep(); }
  // The next growth of the file adds at least `pages` pages instead of GetAddPagesStep(): a bulk
  // load that knows about how many pages it will take grows the file (and syncs the growth)
  // once rather than step by step. Taken by that one growth; 0 clears it.
  void SetGrowthHint(int64_t pages) { growth_hint_ = std::max<int64_t>(pages, 0); }

  bool SuppressDBHeaderErrors() const { return suppress_db_header_errors_; }
  void SetSuppressDBHeaderErrors(bool v) { suppress_db_header_errors_ = v; }

  int64_t PFSPagesAddressed() const { return pfs_pages_addressed_; }
  int64_t EAMExtentsAddressed() const { return eam_extents_addressed_; }
  int64_t EAMPagesAddressed() const { return eam_pages_addressed_; }
  // Page number of the PFS page covering page n, and of the EAM page covering extent e.
  int64_t PFSPageFor(int64_t page_no) const;
  int64_t EAMPageForGroup(int64_t group) const;
  // Drops kept copies of map pages (see MapCacheScope); the page manager calls these when map
  // pages are written by anyone else.
  void ForgetMapPages();
  void ForgetMapPage(int64_t page_no);
  int32_t LastUsedPageNo() const { return last_used_page_no_; }
  int32_t TotalPageCount() const { return total_page_count_; }

  // ---- batched writes (see the top of this file) ----
  // True when map and counter changes wait for the commit (the file is open exclusively).
  bool DefersWrites() const { return defer_writes_; }
  // Writes allocations through to the file even with exclusive access (as shared access does).
  // REQUIRES: no deferred changes.
  void SetDeferWrites(bool defer) { defer_writes_ = defer; }
  // The page count the file's header holds (batched: of the last commit); pages from here on
  // are new since then and referred to by nothing committed.
  int32_t CommittedPageCount() const { return disk_total_page_count_; }
  // True when memory holds map or counter changes the file does not.
  bool HasDeferredChanges() const;
  // Map pages inside the file whose kept copy differs from it: the commit journals them first.
  std::vector<int64_t> DeferredMapPages() const;
  // Called by every commit under the header lock, before it releases removed pages: remembers
  // the state to go back to should the commit fail (batched), and leaves the syncs of its
  // releases to the commit.
  void BeginCommit();
  // Writes every changed map page and sets the file's length to the page count; the header's
  // counters are set in memory, for the commit's last header write. REQUIRES: BeginCommit.
  void WriteDeferred();
  // The commit holds: the file now holds what memory holds.
  void CommitSucceeded();
  // The commit failed (the file is rolled back, or will be, to the last commit): memory goes
  // back to the state BeginCommit remembered.
  void CommitFailed();
  // After a journal was rolled back: forgets the clean copies and puts the counters back into
  // the header in memory.
  void AfterRecovery();

 private:
  class MapCacheScope;
  // Runs one allocation or release: under the header lock, from fresh counters, with every map
  // byte written recorded so that a failure puts them back (RollBack).
  template <typename Body>
  auto Mutate(Body body);
  void RefreshFromHeader();
  // Writes the counters to the header when they changed: the point at which a change holds.
  void StoreToHeader();
  void RollBack(int32_t old_total, int32_t old_last_used);
  // Sets the file's length to hold `page_count` pages, remembering the length before the first
  // change of an operation for RollBack.
  void ResizeFile(int32_t page_count);
  // Cuts the file to `new_total` pages: map bits of the map pages cut off and the entries of
  // the extents cut off are cleared first, so that growing again finds clean maps.
  void ShrinkTo(int64_t new_total);
  int32_t SearchFreePage();
  // Clears the bits and extent entries the map pages inside the file hold for pages past its end.
  void ClearMapsPastPageCount();
  int32_t GrowAndAllocate();
  // Sets or clears the page's PFS bit; a bit already in that state raises, except for a map
  // page being (re)created by growth (`own_map_page`).
  void SetPageUsage(int32_t page_no, bool used, bool own_map_page = false);
  void UpdateEAMEntry(int64_t extent);
  void RecomputeLastUsedPageNo();
  // Returns the kept copy of a map page (read on first use), which callers change in place
  // before writing the changed byte with WriteMapByte. The pointer stays valid until the copy is
  // forgotten, which never happens inside an operation.
  uint8_t* ReadMapPage(int64_t page_no, uint16_t expected_type);
  // Sets byte `index` of a map page whose kept copy is `page` to `value`, in the copy and in the
  // file; the old value is recorded for RollBack.
  void SetMapByte(int64_t page_no, uint8_t* page, int32_t index, uint8_t value);
  uint8_t* FindCachedMapPage(int64_t page_no);
  uint8_t* KeepMapPage(int64_t page_no, std::vector<uint8_t> page);
  void WriteFreshMapPage(int64_t page_no, uint16_t type);
  // Batched writes: goes back to the file's maps and counters (rule 3).
  void RevertDeferred();
  // Writes the pending changes straight to the file, without a journal (the unbatched way), for
  // operations outside a commit that must reach the file.
  void WriteDeferredDirect();

  // A kept copy of a map page.
  struct MapPage {
    int64_t page_no = 0;
    std::vector<uint8_t> page;
    // Batched writes: changed since the last commit; `on_disk` is the page as the file holds it,
    // empty when the page is new (not in the file yet).
    bool dirty = false;
    bool fresh = false;
    std::vector<uint8_t> on_disk;
  };

  struct MapByteUndo {
    int64_t page_no;
    int32_t index;
    uint8_t old_value;
  };

  PageFile* file_;
  int32_t page_count_in_extent_;
  int64_t pfs_pages_addressed_;    // P
  int64_t eam_extents_addressed_;  // X
  int64_t eam_pages_addressed_;    // E
  int32_t last_used_page_no_ = -1;
  int32_t total_page_count_ = 0;
  int32_t header_last_used_page_no_ = -1;
  int32_t header_total_page_count_ = 0;
  bool suppress_db_header_errors_ = false;
  std::vector<MapPage> map_cache_;  // see MapCacheScope
  std::vector<MapByteUndo> undo_;   // map bytes written by the running operation
  std::vector<int64_t> dirtied_;    // batched: copies the running operation made dirty
  int64_t file_size_before_ = -1;   // the file's length before the operation resized it
  int64_t growth_hint_ = 0;         // see SetGrowthHint
  std::function<void(int32_t)> before_allocate_;  // see SetBeforeAllocate

  // Batched writes.
  bool defer_writes_ = false;
  bool in_commit_ = false;
  int32_t disk_total_page_count_ = 0;  // the counters the file holds
  int32_t disk_last_used_page_no_ = -1;
  std::unordered_set<int32_t> deferred_allocations_;  // pages allocated since the last commit
  bool deferred_other_ = false;  // a change other than those allocations is pending
  struct CommitSnapshot {
    std::vector<MapPage> dirty_pages;
    int32_t total_page_count = 0;
    int32_t last_used_page_no = -1;
    std::unordered_set<int32_t> allocations;
    bool other = false;
  } snapshot_;
};

}  // namespace engine

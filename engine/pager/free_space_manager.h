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
// Both run under the database-header lock of the owning DiskPageManager, which the caller
// does not need to hold.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

class DiskPageManager;

// Native error codes of the free-space maps.
namespace fsm_error {
inline constexpr int kWrongMapPageType = 30501;
inline constexpr int kPageNotAddressable = 30502;
inline constexpr int kPageAlreadyUsed = 30503;
inline constexpr int kPageAlreadyFree = 30504;
inline constexpr int kSystemPage = 30505;
}  // namespace fsm_error

class DatabaseFreeSpaceManager {
 public:
  // Takes the extent size and the page counters from the page manager's header.
  explicit DatabaseFreeSpaceManager(DiskPageManager* page_manager);

  // Allocates a page number (the argument is not used) and marks it used; grows the file when no
  // free page is left.
  int32_t GetPage(int32_t desired_start_page_no = -1);
  // Marks the page free, recomputes LastUsedPageNo and shrinks the file by whole steps.
  void FreePage(int32_t page_no);
  // Reads the PFS bit of a page.
  bool GetPageUsageFromPFS(int32_t page_no);
  // Raises "Cannot delete PFS or EAM page. PageNo=%d" for a map page.
  void CheckPageNoForSystemPages(int32_t page_no) const;
  bool IsSystemPage(int64_t page_no) const;
  int32_t GetAddPagesStep() const;
  int32_t GetDelPagesStep() const { return GetAddPagesStep(); }

  bool SuppressDBHeaderErrors() const { return suppress_db_header_errors_; }
  void SetSuppressDBHeaderErrors(bool v) { suppress_db_header_errors_ = v; }

  int64_t PFSPagesAddressed() const { return pfs_pages_addressed_; }
  int64_t EAMExtentsAddressed() const { return eam_extents_addressed_; }
  int64_t EAMPagesAddressed() const { return eam_pages_addressed_; }
  // Page number of the PFS page covering page n, and of the EAM page covering extent e.
  int64_t PFSPageFor(int64_t page_no) const;
  int64_t EAMPageForGroup(int64_t group) const;
  // Drops kept copies of map pages (see MapCacheScope); the page manager calls these when map
  // pages are written or cut off by anyone else.
  void ForgetMapPages();
  void ForgetMapPage(int64_t page_no);
  int32_t LastUsedPageNo() const { return last_used_page_no_; }
  int32_t TotalPageCount() const { return total_page_count_; }

 private:
  class MapCacheScope;
  void RefreshFromHeader();
  void StoreToHeader();
  int32_t SearchFreePage();
  int32_t GrowAndAllocate();
  void SetPageUsage(int32_t page_no, bool used);
  void UpdateEAMEntry(int64_t extent);
  void RecomputeLastUsedPageNo();
  // Returns the kept copy of a map page (read on first use), which callers change in place
  // before writing the changed byte with WriteMapByte. The pointer stays valid until the copy is
  // forgotten, which never happens inside an operation.
  uint8_t* ReadMapPage(int64_t page_no, uint16_t expected_type);
  // Writes the single byte page[index] of a map page whose kept copy is `page`.
  void WriteMapByte(int64_t page_no, const uint8_t* page, int32_t index);
  uint8_t* FindCachedMapPage(int64_t page_no);
  uint8_t* KeepMapPage(int64_t page_no, std::vector<uint8_t> page);
  void WriteFreshMapPage(int64_t page_no, uint16_t type);

  DiskPageManager* page_manager_;
  int32_t page_count_in_extent_;
  int64_t pfs_pages_addressed_;    // P
  int64_t eam_extents_addressed_;  // X
  int64_t eam_pages_addressed_;    // E
  int32_t last_used_page_no_ = -1;
  int32_t total_page_count_ = 0;
  int32_t header_last_used_page_no_ = -1;
  int32_t header_total_page_count_ = 0;
  bool suppress_db_header_errors_ = false;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> map_cache_;  // see MapCacheScope
};

}  // namespace engine

#include "engine/pager/free_space_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/platform/engine_exception.h"
#include "engine/platform/scope_guard.h"

namespace engine {
namespace {

// Index of the first byte in p[from, n) that is not 0xFF, or n. Full bytes are skipped eight
// at a time: most of a busy map is full.
int32_t FirstNonFullByte(const uint8_t* p, int32_t from, int32_t n) {
  int32_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word != ~uint64_t{0}) break;
  }
  while (i < n && p[i] == 0xFF) ++i;
  return i;
}

}  // namespace

// Map pages read during one operation are kept until it ends: the header lock is held
// throughout, so no other process changes them meanwhile. With exclusive access no other handle
// can change them at all and they are kept across operations (writes to map pages through the
// page manager drop them). A failure part-way forgets them in any case, except the copies that
// hold batched changes (which the failed operation's RollBack has already put right).
class DatabaseFreeSpaceManager::MapCacheScope {
 public:
  explicit MapCacheScope(DatabaseFreeSpaceManager* m)
      : m_(m), exceptions_(std::uncaught_exceptions()) {
    if (!m_->file_->ExclusiveAccess()) m_->ForgetMapPages();
  }
  ~MapCacheScope() {
    if (!m_->file_->ExclusiveAccess() || std::uncaught_exceptions() > exceptions_ ||
        m_->map_cache_.size() > kMaxCachedMapPages) {
      m_->ForgetMapPages();
    }
  }
  MapCacheScope(const MapCacheScope&) = delete;
  MapCacheScope& operator=(const MapCacheScope&) = delete;

 private:
  static constexpr size_t kMaxCachedMapPages = 64;
  DatabaseFreeSpaceManager* m_;
  int exceptions_;
};

void DatabaseFreeSpaceManager::ForgetMapPages() {
  map_cache_.erase(std::remove_if(map_cache_.begin(), map_cache_.end(),
                                  [](const MapPage& m) { return !m.dirty; }),
                   map_cache_.end());
}

void DatabaseFreeSpaceManager::ForgetMapPage(int64_t page_no) {
  for (auto it = map_cache_.begin(); it != map_cache_.end(); ++it) {
    if (it->page_no == page_no) {
      map_cache_.erase(it);
      return;
    }
  }
}

DatabaseFreeSpaceManager::DatabaseFreeSpaceManager(PageFile* file) : file_(file) {
  const DBHeader& h = file_->Header();
  const int64_t data_size = static_cast<int64_t>(h.page_size) - kPageHeaderSize;
  page_count_in_extent_ = h.page_count_in_extent;
  pfs_pages_addressed_ = data_size * 8;
  eam_extents_addressed_ = data_size * 4;
  eam_pages_addressed_ = eam_extents_addressed_ * page_count_in_extent_;
  last_used_page_no_ = disk_last_used_page_no_ = h.last_used_page_no;
  total_page_count_ = disk_total_page_count_ = h.total_page_count;
  defer_writes_ = file_->ExclusiveAccess();
}

bool DatabaseFreeSpaceManager::IsSystemPage(int64_t n) const {
  // Checked on every page fetch: below the first map page after pages 0 and 1 (the first PFS and
  // EAM pages) no page is one, without a division.
  if (n >= 2 && n < std::min(pfs_pages_addressed_, eam_pages_addressed_)) return false;
  if (n % pfs_pages_addressed_ == 0 || n % eam_pages_addressed_ == 0) return true;
  return n >= 1 && (n - 1) % pfs_pages_addressed_ == 0 && (n - 1) % eam_pages_addressed_ == 0;
}

void DatabaseFreeSpaceManager::CheckPageNoForSystemPages(int32_t page_no) const {
  if (page_no >= 0 && IsSystemPage(page_no)) {
    throw EngineException(fsm_error::kSystemPage, "Cannot delete PFS or EAM page. PageNo=%d",
                          {page_no});
  }
}

int32_t DatabaseFreeSpaceManager::GetAddPagesStep() const {
  if (total_page_count_ == 0) return 6;
  return std::max<int32_t>(page_count_in_extent_, total_page_count_ / 10);
}

int64_t DatabaseFreeSpaceManager::PFSPageFor(int64_t page_no) const {
  return (page_no / pfs_pages_addressed_) * pfs_pages_addressed_;
}

int64_t DatabaseFreeSpaceManager::EAMPageForGroup(int64_t group) const {
  const int64_t pos = group * eam_pages_addressed_;
  return pos % pfs_pages_addressed_ == 0 ? pos + 1 : pos;
}

void DatabaseFreeSpaceManager::RefreshFromHeader() {
  if (defer_writes_) {
    // Batched: the counters in memory are the manager's own (rule 2).
    header_last_used_page_no_ = last_used_page_no_;
    header_total_page_count_ = total_page_count_;
    return;
  }
  file_->RefreshHeader();
  const DBHeader& h = file_->Header();
  last_used_page_no_ = header_last_used_page_no_ = h.last_used_page_no;
  total_page_count_ = header_total_page_count_ = h.total_page_count;
}

void DatabaseFreeSpaceManager::StoreToHeader() {
  file_->SetPageCounters(total_page_count_, last_used_page_no_);
  if (defer_writes_) return;  // written by the next commit
  if (total_page_count_ != header_total_page_count_ ||
      last_used_page_no_ != header_last_used_page_no_) {
    file_->WriteHeader();
    header_total_page_count_ = total_page_count_;
    header_last_used_page_no_ = last_used_page_no_;
  }
}

void DatabaseFreeSpaceManager::ResizeFile(int32_t page_count) {
  if (defer_writes_) return;  // the commit sets the length (WriteDeferred)
  if (file_size_before_ < 0) file_size_before_ = file_->FileSize();
  file_->ResizeToPages(page_count);
}

void DatabaseFreeSpaceManager::RollBack(int32_t old_total, int32_t old_last_used) {
  if (defer_writes_) {
    // Nothing reached the file: the kept copies are put back, and the map pages the operation
    // created (past the old page count) go.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      if (it->page_no >= old_total) continue;
      if (uint8_t* page = FindCachedMapPage(it->page_no)) page[it->index] = it->old_value;
    }
    for (MapPage& m : map_cache_) {
      if (std::find(dirtied_.begin(), dirtied_.end(), m.page_no) != dirtied_.end()) {
        m.dirty = false;
        m.on_disk.clear();
      }
    }
    map_cache_.erase(
        std::remove_if(map_cache_.begin(), map_cache_.end(),
                       [old_total](const MapPage& m) { return m.page_no >= old_total; }),
        map_cache_.end());
    undo_.clear();
    dirtied_.clear();
    total_page_count_ = old_total;
    last_used_page_no_ = old_last_used;
    file_->SetPageCounters(old_total, old_last_used);
    return;
  }
  // Every step is tried even when an earlier one fails: the operation's own failure is already
  // on its way, and each byte put back brings the file nearer to its state before the call.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (it->page_no >= old_total) continue;  // in pages the file is about to lose again
    try {
      file_->WritePageRegion(&it->old_value, static_cast<int32_t>(it->page_no), 1, it->index);
    } catch (const EngineException&) {
    }
  }
  undo_.clear();
  if (file_size_before_ >= 0) {
    try {
      file_->SetFileSize(file_size_before_);
    } catch (const EngineException&) {
    }
    file_size_before_ = -1;
  }
  total_page_count_ = old_total;
  last_used_page_no_ = old_last_used;
  file_->SetPageCounters(old_total, old_last_used);
  try {
    file_->WriteHeader();
  } catch (const EngineException&) {
  }
  header_total_page_count_ = old_total;
  header_last_used_page_no_ = old_last_used;
}

template <typename Body>
auto DatabaseFreeSpaceManager::Mutate(Body body) {
  PageFile::HeaderLock lock(file_);
  MapCacheScope cache(this);
  RefreshFromHeader();
  undo_.clear();
  dirtied_.clear();
  file_size_before_ = -1;
  const int32_t old_total = total_page_count_;
  const int32_t old_last_used = last_used_page_no_;
  FailureGuard rollback([&] { RollBack(old_total, old_last_used); });
  auto result = body();
  // Written through, the file's length and the new map pages reach the disk before a header
  // that counts them, and a header that no longer counts pages before they are cut off: a
  // machine that crashes loses writes not yet synced in any order, and a header counting pages
  // the file lacks could not be opened. (A commit's own journal and syncs cover its releases.)
  const bool sync = !defer_writes_ && !in_commit_ && file_->SynchronousWrites();
  if (sync && total_page_count_ > old_total) file_->Flush();
  StoreToHeader();
  if (total_page_count_ < old_total) {
    if (sync) file_->Flush();
    ResizeFile(total_page_count_);  // cut after the header
  }
  if (defer_writes_) {
    // Copies of map pages cut off go with them (kept until now for RollBack).
    const int64_t total = total_page_count_;
    map_cache_.erase(std::remove_if(map_cache_.begin(), map_cache_.end(),
                                    [total](const MapPage& m) { return m.page_no >= total; }),
                     map_cache_.end());
  }
  undo_.clear();
  dirtied_.clear();
  file_size_before_ = -1;
  return result;
}

uint8_t* DatabaseFreeSpaceManager::ReadMapPage(int64_t page_no, uint16_t expected_type) {
  if (page_no < 0 || page_no >= total_page_count_) {
    throw EngineException(fsm_error::kPageNotAddressable,
                          "Page: %d cannot be addressed. TotalPageCount=%d",
                          {static_cast<long long>(page_no), total_page_count_});
  }
  uint8_t* page = FindCachedMapPage(page_no);
  if (page == nullptr) {
    std::vector<uint8_t> buf(file_->PageSize(), 0);
    file_->ReadPageRegion(buf.data(), static_cast<int32_t>(page_no), file_->PageSize(), 0);
    page = KeepMapPage(page_no, std::move(buf));
  }
  const uint16_t type = LoadLE<uint16_t>(page + DiskPageHeader::kOffsetPageType);
  if (type != expected_type) {
    auto name = [](uint16_t t) {
      if (t <= kMaxPageType) return PageTypeName(t);
      // Appended, not prepended: GCC 12 at -O3 misreads "(" + std::string (-Wrestrict).
      std::string text = "(";
      text += std::to_string(t);
      text += ')';
      return text;
    };
    throw EngineException(fsm_error::kWrongMapPageType,
                          "Wrong page type. Found '%s', but expecting: '%s'",
                          {name(type), name(expected_type)});
  }
  return page;
}

uint8_t* DatabaseFreeSpaceManager::FindCachedMapPage(int64_t page_no) {
  for (auto& entry : map_cache_) {
    if (entry.page_no == page_no) return entry.page.data();
  }
  return nullptr;
}

uint8_t* DatabaseFreeSpaceManager::KeepMapPage(int64_t page_no, std::vector<uint8_t> page) {
  for (auto& entry : map_cache_) {
    if (entry.page_no == page_no) {
      entry.page = std::move(page);
      return entry.page.data();
    }
  }
  // Growing map_cache_ moves the kept vectors, which leaves their buffers where they are.
  MapPage kept;
  kept.page_no = page_no;
  kept.page = std::move(page);
  map_cache_.push_back(std::move(kept));
  return map_cache_.back().page.data();
}

void DatabaseFreeSpaceManager::SetMapByte(int64_t page_no, uint8_t* page, int32_t index,
                                          uint8_t value) {
  undo_.push_back(MapByteUndo{page_no, index, page[index]});
  if (defer_writes_) {
    for (MapPage& m : map_cache_) {
      if (m.page_no != page_no || m.dirty) continue;
      m.on_disk = m.page;
      m.dirty = true;
      dirtied_.push_back(page_no);
    }
    page[index] = value;
    return;
  }
  // The kept copy changes first; should the write fail, the operation's MapCacheScope drops it.
  page[index] = value;
  file_->WritePageRegion(page + index, static_cast<int32_t>(page_no), 1, index);
}

void DatabaseFreeSpaceManager::WriteFreshMapPage(int64_t page_no, uint16_t type) {
  std::vector<uint8_t> buf(file_->PageSize(), 0);
  StoreLE<uint16_t>(buf.data() + DiskPageHeader::kOffsetPageType, type);
  buf[kPageHeaderSize] = 1;
  if (defer_writes_) {
    map_cache_.push_back(MapPage{page_no, std::move(buf), /*dirty=*/true, /*fresh=*/true, {}});
    return;
  }
  // Written first: a failed write keeps nothing.
  file_->WritePage(buf.data(), static_cast<int32_t>(page_no));
  KeepMapPage(page_no, std::move(buf));
}

bool DatabaseFreeSpaceManager::GetPageUsageFromPFS(int32_t page_no) {
  MapCacheScope cache(this);
  const uint8_t* pfs = ReadMapPage(PFSPageFor(page_no), ptPFS);
  const int64_t bit = page_no % pfs_pages_addressed_;
  return (pfs[kPageHeaderSize + bit / 8] >> (bit % 8)) & 1;
}

void DatabaseFreeSpaceManager::SetPageUsage(int32_t page_no, bool used, bool own_map_page) {
  if (page_no < 0 || page_no >= total_page_count_) {
    throw EngineException(fsm_error::kPageNotAddressable,
                          "Page: %d cannot be addressed. TotalPageCount=%d",
                          {page_no, total_page_count_});
  }
  const int64_t pfs_no = PFSPageFor(page_no);
  uint8_t* pfs = ReadMapPage(pfs_no, ptPFS);
  const int64_t bit = page_no % pfs_pages_addressed_;
  const int32_t index = static_cast<int32_t>(kPageHeaderSize + bit / 8);
  const uint8_t byte = pfs[index];
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  if (used && (byte & mask)) {
    // A map page cut off by an older shrink may have left its bit set: growth re-creating it
    // finds the bit as it wants it.
    if (!own_map_page) {
      throw EngineException(fsm_error::kPageAlreadyUsed, "Page: %d already used", {page_no});
    }
  } else if (!used && !(byte & mask)) {
    throw EngineException(fsm_error::kPageAlreadyFree, "Page: %d already free", {page_no});
  } else {
    SetMapByte(pfs_no, pfs, index, static_cast<uint8_t>(used ? (byte | mask) : (byte & ~mask)));
  }
  // A page just taken counts as used in its extent's entry even when it lies beyond the old
  // LastUsedPageNo; otherwise an extent filled from the end of the file would never be marked
  // full and every search would fall through to the PFS pages.
  if (used && page_no > last_used_page_no_ && !IsSystemPage(page_no)) last_used_page_no_ = page_no;
  UpdateEAMEntry(page_no / page_count_in_extent_);
}

void DatabaseFreeSpaceManager::UpdateEAMEntry(int64_t extent) {
  const int64_t eam_no = EAMPageForGroup(extent / eam_extents_addressed_);
  if (eam_no >= total_page_count_) return;  // the map page is not in the file yet
  bool seen_used = false;
  bool seen_free = false;
  const uint8_t* pfs = nullptr;
  int64_t pfs_loaded = -1;
  const int64_t first = extent * page_count_in_extent_;
  const int64_t end = std::min<int64_t>(first + page_count_in_extent_, total_page_count_);
  for (int64_t n = first; n < end && !(seen_used && seen_free); ++n) {
    bool used = false;
    if (n <= last_used_page_no_) {
      const int64_t pfs_no = PFSPageFor(n);
      if (pfs_no != pfs_loaded) {
        pfs = ReadMapPage(pfs_no, ptPFS);
        pfs_loaded = pfs_no;
      }
      const int64_t bit = n % pfs_pages_addressed_;
      used = (pfs[kPageHeaderSize + bit / 8] >> (bit % 8)) & 1;
    }
    (used ? seen_used : seen_free) = true;
  }
  const uint8_t value = seen_used && !seen_free ? 3 : (seen_used || seen_free ? 1 : 0);
  uint8_t* eam = ReadMapPage(eam_no, ptEAM);
  const int64_t index = extent % eam_extents_addressed_;
  const int32_t byte_index = static_cast<int32_t>(kPageHeaderSize + index / 4);
  const uint8_t byte = eam[byte_index];
  const int shift = static_cast<int>(2 * (index % 4));
  const uint8_t updated = static_cast<uint8_t>((byte & ~(3u << shift)) | (value << shift));
  if (updated != byte) SetMapByte(eam_no, eam, byte_index, updated);
}

int32_t DatabaseFreeSpaceManager::SearchFreePage() {
  const int64_t last_group =
      total_page_count_ > 0 ? (total_page_count_ - 1) / eam_pages_addressed_ : 0;
  const int32_t data_size = file_->PageDataSize();
  for (int64_t step = 0; step <= last_group; ++step) {
    const int64_t group = step == 0 ? last_group : step - 1;
    const int64_t eam_no = EAMPageForGroup(group);
    if (eam_no >= total_page_count_) continue;
    const uint8_t* eam_data = ReadMapPage(eam_no, ptEAM) + kPageHeaderSize;
    bool past_end = false;
    for (int32_t i = FirstNonFullByte(eam_data, 0, data_size); i < data_size && !past_end;
         i = FirstNonFullByte(eam_data, i + 1, data_size)) {
      const uint8_t byte = eam_data[i];
      for (int j = 0; j < 4; ++j) {
        if ((byte >> (2 * j + 1)) & 1) continue;
        const int64_t extent = group * eam_extents_addressed_ + i * 4 + j;
        const int64_t extent_start = extent * page_count_in_extent_;
        if (extent_start >= total_page_count_) {  // nothing free inside the file in this group
          past_end = true;
          break;
        }
        int64_t first = extent_start / pfs_pages_addressed_;
        int64_t last = (extent_start + page_count_in_extent_ - 1) / pfs_pages_addressed_;
        while (last >= first && last * pfs_pages_addressed_ >= total_page_count_) --last;
        int64_t found = -1;
        for (int64_t k = first; k <= last; ++k) {
          const uint8_t* pfs = ReadMapPage(k * pfs_pages_addressed_, ptPFS);
          const int32_t b = FirstNonFullByte(pfs + kPageHeaderSize, 0, data_size);
          if (b < data_size) {
            const uint8_t bits = pfs[kPageHeaderSize + b];
            int bit = 0;
            while ((bits >> bit) & 1) ++bit;
            found = k * pfs_pages_addressed_ + static_cast<int64_t>(b) * 8 + bit;
          }
        }
        if (found >= 0 && found < total_page_count_) {
          // A map page whose own bit is clear would be handed out and overwritten by the
          // commit, after which no allocation could read the maps again.
          if (IsSystemPage(found)) {
            throw EngineException(fsm_error::kMapDamaged,
                                  "Free-space map damaged: map page %d is marked free",
                                  {static_cast<long long>(found)});
          }
          return static_cast<int32_t>(found);
        }
      }
    }
  }
  return -1;
}

void DatabaseFreeSpaceManager::ClearMapsPastPageCount() {
  const int64_t total = total_page_count_;
  if (total <= 0) return;
  // The PFS page that holds the first page past the end, when it lies inside the file.
  const int64_t pfs_no = PFSPageFor(total);
  if (pfs_no < total) {
    uint8_t* pfs = ReadMapPage(pfs_no, ptPFS);
    const int64_t first_bit = total - pfs_no;
    const int64_t end_byte = (pfs_pages_addressed_ + 7) / 8;
    for (int64_t b = first_bit / 8; b < end_byte; ++b) {
      const int32_t index = static_cast<int32_t>(kPageHeaderSize + b);
      const uint8_t keep =
          b == first_bit / 8 ? static_cast<uint8_t>((1u << (first_bit % 8)) - 1) : 0;
      if (pfs[index] & ~keep)
        SetMapByte(pfs_no, pfs, index, static_cast<uint8_t>(pfs[index] & keep));
    }
  }
  // The entries of extents that start past the end, in the EAM page that holds the first one.
  const int64_t first_extent = (total + page_count_in_extent_ - 1) / page_count_in_extent_;
  const int64_t eam_no = EAMPageForGroup(first_extent / eam_extents_addressed_);
  if (eam_no < total) {
    uint8_t* eam = ReadMapPage(eam_no, ptEAM);
    const int64_t first_entry = first_extent % eam_extents_addressed_;
    const int64_t end_byte = (eam_extents_addressed_ + 3) / 4;
    for (int64_t b = first_entry / 4; b < end_byte; ++b) {
      const int32_t index = static_cast<int32_t>(kPageHeaderSize + b);
      const uint8_t keep =
          b == first_entry / 4 ? static_cast<uint8_t>((1u << (2 * (first_entry % 4))) - 1) : 0;
      if (eam[index] & ~keep)
        SetMapByte(eam_no, eam, index, static_cast<uint8_t>(eam[index] & keep));
    }
  }
}

int32_t DatabaseFreeSpaceManager::GrowAndAllocate() {
  // A process that died in the middle of an allocation leaves the maps ahead of the header:
  // bits and extent entries set past the page count (the file had grown, the header not yet),
  // or LastUsedPageNo short of a page whose bit it had set. Nothing refers to such pages: the
  // ones past the end were never counted, and one inside is found by the check as unreached.
  // Growth goes by what the maps hold, so it never takes a used page or trips on its bit.
  ClearMapsPastPageCount();
  int64_t new_page = static_cast<int64_t>(last_used_page_no_) + 1;
  while (IsSystemPage(new_page)) ++new_page;
  auto used = [this](int64_t n) {
    const uint8_t* pfs = ReadMapPage(PFSPageFor(n), ptPFS);
    const int64_t bit = n % pfs_pages_addressed_;
    return ((pfs[kPageHeaderSize + bit / 8] >> (bit % 8)) & 1) != 0;
  };
  if (new_page < total_page_count_ && used(new_page)) {
    RecomputeLastUsedPageNo();
    new_page = static_cast<int64_t>(last_used_page_no_) + 1;
    while (IsSystemPage(new_page)) ++new_page;
  }
  int64_t step = GetAddPagesStep();
  if (growth_hint_ > step) {
    step = std::min<int64_t>(growth_hint_, INT32_MAX / 2 - total_page_count_);
  }
  growth_hint_ = 0;
  if (new_page >= total_page_count_ + step) step = new_page - total_page_count_ + 1;
  while (IsSystemPage(total_page_count_ + step - 1)) ++step;
  const int64_t old_total = total_page_count_;
  ResizeFile(static_cast<int32_t>(old_total + step));
  total_page_count_ = static_cast<int32_t>(old_total + step);

  std::vector<int64_t> new_pfs, new_eam;
  for (int64_t p =
           ((old_total + pfs_pages_addressed_ - 1) / pfs_pages_addressed_) * pfs_pages_addressed_;
       p < total_page_count_; p += pfs_pages_addressed_) {
    WriteFreshMapPage(p, ptPFS);
    new_pfs.push_back(p);
  }
  for (int64_t g = 0;; ++g) {
    const int64_t e = EAMPageForGroup(g);
    if (e >= total_page_count_) break;
    if (e < old_total) continue;
    WriteFreshMapPage(e, ptEAM);
    new_eam.push_back(e);
  }
  for (int64_t e : new_eam) SetPageUsage(static_cast<int32_t>(e), true, /*own_map_page=*/true);
  for (int64_t p : new_pfs) UpdateEAMEntry(p / page_count_in_extent_);
  if (before_allocate_ && !defer_writes_) before_allocate_(static_cast<int32_t>(new_page));
  SetPageUsage(static_cast<int32_t>(new_page), true);
  return static_cast<int32_t>(new_page);
}

int32_t DatabaseFreeSpaceManager::GetPage(int32_t) {
  const int32_t page_no = Mutate([this] {
    int32_t result = -1;
    if (last_used_page_no_ != -1) {
      result = SearchFreePage();
      if (result >= 0) {
        if (before_allocate_ && !defer_writes_) before_allocate_(result);
        SetPageUsage(result, true);
      }
    }
    if (result < 0) result = GrowAndAllocate();
    last_used_page_no_ = std::max(last_used_page_no_, result);
    return result;
  });
  if (defer_writes_ && !in_commit_) deferred_allocations_.insert(page_no);
  return page_no;
}

void DatabaseFreeSpaceManager::RecomputeLastUsedPageNo() {
  last_used_page_no_ = -1;
  if (total_page_count_ <= 0) return;
  const int32_t data_size = file_->PageDataSize();
  for (int64_t k = (total_page_count_ - 1) / pfs_pages_addressed_; k >= 0; --k) {
    const uint8_t* pfs = ReadMapPage(k * pfs_pages_addressed_, ptPFS);
    for (int32_t b = data_size - 1; b >= 0; --b) {
      const uint8_t bits = pfs[kPageHeaderSize + b];
      if (bits == 0) continue;
      for (int bit = 7; bit >= 0; --bit) {
        if (!((bits >> bit) & 1)) continue;
        const int64_t n = k * pfs_pages_addressed_ + static_cast<int64_t>(b) * 8 + bit;
        if (n < total_page_count_ && !IsSystemPage(n)) {
          last_used_page_no_ = static_cast<int32_t>(n);
          return;
        }
      }
    }
  }
}

void DatabaseFreeSpaceManager::ShrinkTo(int64_t new_total) {
  const int64_t old_total = total_page_count_;
  total_page_count_ = static_cast<int32_t>(new_total);
  // Map pages cut off keep no bit in the PFS pages that stay ...
  for (int64_t n = new_total; n < old_total; ++n) {
    if (!IsSystemPage(n) || PFSPageFor(n) >= new_total) continue;
    const int64_t pfs_no = PFSPageFor(n);
    uint8_t* pfs = ReadMapPage(pfs_no, ptPFS);
    const int64_t bit = n % pfs_pages_addressed_;
    const int32_t index = static_cast<int32_t>(kPageHeaderSize + bit / 8);
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (pfs[index] & mask) SetMapByte(pfs_no, pfs, index, static_cast<uint8_t>(pfs[index] & ~mask));
  }
  // Kept copies of map pages cut off go with them (batched: at the end of the operation, which
  // may still have to put them back).
  if (!defer_writes_) {
    map_cache_.erase(
        std::remove_if(map_cache_.begin(), map_cache_.end(),
                       [new_total](const MapPage& m) { return m.page_no >= new_total; }),
        map_cache_.end());
  }
  // The extents cut off, wholly or in part, are examined again from what is left.
  const int64_t first_extent = new_total / page_count_in_extent_;
  const int64_t end_extent = (old_total + page_count_in_extent_ - 1) / page_count_in_extent_;
  for (int64_t e = first_extent; e < end_extent; ++e) {
    const int64_t eam_no = EAMPageForGroup(e / eam_extents_addressed_);
    if (eam_no >= new_total) continue;  // the entry goes with its map page
    UpdateEAMEntry(e);
  }
}

void DatabaseFreeSpaceManager::CheckPageCanBeFreed(int32_t page_no) {
  CheckPageNoForSystemPages(page_no);
  PageFile::HeaderLock lock(file_);
  MapCacheScope cache(this);
  RefreshFromHeader();
  if (page_no < 0 || page_no >= total_page_count_) {
    throw EngineException(fsm_error::kPageNotAddressable,
                          "Page: %d cannot be addressed. TotalPageCount=%d",
                          {page_no, total_page_count_});
  }
  const uint8_t* pfs = ReadMapPage(PFSPageFor(page_no), ptPFS);
  const int64_t bit = page_no % pfs_pages_addressed_;
  if (!((pfs[kPageHeaderSize + bit / 8] >> (bit % 8)) & 1)) {
    throw EngineException(fsm_error::kPageAlreadyFree, "Page: %d already free", {page_no});
  }
}

void DatabaseFreeSpaceManager::FreePage(int32_t page_no) {
  CheckPageNoForSystemPages(page_no);
  Mutate([&] {
    SetPageUsage(page_no, false);
    RecomputeLastUsedPageNo();
    const int64_t step = GetDelPagesStep();
    const int64_t free_tail = static_cast<int64_t>(total_page_count_) - last_used_page_no_ - 1;
    if (free_tail >= step) ShrinkTo(total_page_count_ - (free_tail / step) * step);
    return 0;
  });
  if (!defer_writes_ || in_commit_) return;
  // Released outside a commit: a session cancelled an allocation (rule 3).
  if (deferred_allocations_.erase(page_no) == 0) {
    // The allocation already reached the file (a truncation or another session's commit wrote
    // it through), so the release is written through as well: waiting for a commit that may
    // never come would leave the page marked used in the file with nothing referring to it.
    deferred_other_ = true;
    WriteDeferredDirect();
    return;
  }
  if (deferred_allocations_.empty() && !deferred_other_) RevertDeferred();
}

void DatabaseFreeSpaceManager::FreePages(const std::vector<int32_t>& page_nos) {
  if (page_nos.empty()) return;
  for (int32_t page_no : page_nos) CheckPageNoForSystemPages(page_no);
  Mutate([&] {
    for (int32_t page_no : page_nos) SetPageUsage(page_no, false);
    RecomputeLastUsedPageNo();
    const int64_t step = GetDelPagesStep();
    const int64_t free_tail = static_cast<int64_t>(total_page_count_) - last_used_page_no_ - 1;
    if (free_tail >= step) ShrinkTo(total_page_count_ - (free_tail / step) * step);
    return 0;
  });
  if (defer_writes_ && !in_commit_) {
    for (int32_t page_no : page_nos) deferred_allocations_.erase(page_no);
    deferred_other_ = true;
    WriteDeferredDirect();
  }
}

void DatabaseFreeSpaceManager::Truncate() {
  // Cutting the file is written through, not batched: the changes waiting for a commit go first.
  const bool defer = defer_writes_;
  if (defer) {
    PageFile::HeaderLock lock(file_);
    WriteDeferredDirect();
  }
  defer_writes_ = false;
  ScopeGuard restore([&] { defer_writes_ = defer; });
  Mutate([&] {
    const int64_t keep = static_cast<int64_t>(last_used_page_no_) + 1;
    if (total_page_count_ > keep) ShrinkTo(keep);
    return 0;
  });
  disk_total_page_count_ = total_page_count_;
  disk_last_used_page_no_ = last_used_page_no_;
}

// ---- batched writes ----

bool DatabaseFreeSpaceManager::HasDeferredChanges() const {
  if (total_page_count_ != disk_total_page_count_ ||
      last_used_page_no_ != disk_last_used_page_no_) {
    return true;
  }
  return std::any_of(map_cache_.begin(), map_cache_.end(),
                     [](const MapPage& m) { return m.dirty; });
}

std::vector<int64_t> DatabaseFreeSpaceManager::DeferredMapPages() const {
  std::vector<int64_t> pages;
  for (const MapPage& m : map_cache_) {
    if (m.dirty && !m.fresh) pages.push_back(m.page_no);
  }
  return pages;
}

void DatabaseFreeSpaceManager::BeginCommit() {
  snapshot_ = CommitSnapshot();
  for (const MapPage& m : map_cache_) {
    if (m.dirty) snapshot_.dirty_pages.push_back(m);
  }
  snapshot_.total_page_count = total_page_count_;
  snapshot_.last_used_page_no = last_used_page_no_;
  snapshot_.allocations = std::move(deferred_allocations_);
  deferred_allocations_.clear();
  snapshot_.other = deferred_other_;
  in_commit_ = true;
}

void DatabaseFreeSpaceManager::WriteDeferred() {
  if (total_page_count_ != disk_total_page_count_) file_->ResizeToPages(total_page_count_);
  for (const MapPage& m : map_cache_) {
    if (m.dirty && m.page_no < total_page_count_) {
      file_->WritePage(m.page.data(), static_cast<int32_t>(m.page_no));
    }
  }
  file_->SetPageCounters(total_page_count_, last_used_page_no_);
}

void DatabaseFreeSpaceManager::CommitSucceeded() {
  for (MapPage& m : map_cache_) {
    m.dirty = false;
    m.fresh = false;
    m.on_disk.clear();
    m.on_disk.shrink_to_fit();
  }
  disk_total_page_count_ = total_page_count_;
  disk_last_used_page_no_ = last_used_page_no_;
  deferred_allocations_.clear();
  deferred_other_ = false;
  snapshot_ = CommitSnapshot();
  in_commit_ = false;
}

void DatabaseFreeSpaceManager::CommitFailed() {
  map_cache_ = std::move(snapshot_.dirty_pages);
  total_page_count_ = snapshot_.total_page_count;
  last_used_page_no_ = snapshot_.last_used_page_no;
  file_->SetPageCounters(total_page_count_, last_used_page_no_);
  deferred_allocations_ = std::move(snapshot_.allocations);
  deferred_other_ = snapshot_.other;
  snapshot_ = CommitSnapshot();
  in_commit_ = false;
}

void DatabaseFreeSpaceManager::AfterRecovery() {
  ForgetMapPages();
  if (!defer_writes_) return;
  // The journal puts back the counters of the last commit; the batched ones stay.
  disk_total_page_count_ = file_->Header().total_page_count;
  disk_last_used_page_no_ = file_->Header().last_used_page_no;
  file_->SetPageCounters(total_page_count_, last_used_page_no_);
}

void DatabaseFreeSpaceManager::RevertDeferred() {
  map_cache_.erase(std::remove_if(map_cache_.begin(), map_cache_.end(),
                                  [](const MapPage& m) { return m.dirty && m.fresh; }),
                   map_cache_.end());
  for (MapPage& m : map_cache_) {
    if (!m.dirty) continue;
    m.page = std::move(m.on_disk);
    m.on_disk = {};
    m.dirty = false;
  }
  total_page_count_ = disk_total_page_count_;
  last_used_page_no_ = disk_last_used_page_no_;
  file_->SetPageCounters(total_page_count_, last_used_page_no_);
  deferred_allocations_.clear();
  deferred_other_ = false;
}

void DatabaseFreeSpaceManager::WriteDeferredDirect() {
  if (!HasDeferredChanges()) return;
  // A failure puts back what reached the file (the maps as the last commit left them, its length
  // and counters), so that the changes stay batched in memory only, as before the call. Every
  // step is tried: the failure is already on its way.
  const int64_t size_before = file_->FileSize();
  FailureGuard undo([&] {
    for (const MapPage& m : map_cache_) {
      if (!m.dirty || m.fresh || m.page_no >= disk_total_page_count_) continue;
      try {
        file_->WritePage(m.on_disk.data(), static_cast<int32_t>(m.page_no));
      } catch (const EngineException&) {
      }
    }
    try {
      file_->SetFileSize(size_before);
    } catch (const EngineException&) {
    }
    file_->SetPageCounters(disk_total_page_count_, disk_last_used_page_no_);
    try {
      file_->WriteHeader();
    } catch (const EngineException&) {
    }
    file_->SetPageCounters(total_page_count_, last_used_page_no_);
  });
  // As the unbatched allocation writes them: the file's length and the maps, then the header.
  if (total_page_count_ > disk_total_page_count_) file_->ResizeToPages(total_page_count_);
  for (const MapPage& m : map_cache_) {
    if (m.dirty && m.page_no < total_page_count_) {
      file_->WritePage(m.page.data(), static_cast<int32_t>(m.page_no));
    }
  }
  // Synced around the header as the unbatched operations are (see Mutate).
  const bool sync = file_->SynchronousWrites();
  if (sync) file_->Flush();
  file_->SetPageCounters(total_page_count_, last_used_page_no_);
  file_->WriteHeader();
  if (total_page_count_ < disk_total_page_count_) {
    if (sync) file_->Flush();
    file_->ResizeToPages(total_page_count_);
  }
  CommitSucceeded();
}

}  // namespace engine

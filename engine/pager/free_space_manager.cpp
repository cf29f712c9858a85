#include "engine/pager/free_space_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/engine_exception.h"

namespace engine {
namespace {

// Restores the header lock count and writes the manager's counters on every way out.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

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
// page manager drop them). A failure part-way forgets them in any case.
class DatabaseFreeSpaceManager::MapCacheScope {
 public:
  explicit MapCacheScope(DatabaseFreeSpaceManager* m)
      : m_(m), exceptions_(std::uncaught_exceptions()) {
    if (!m_->page_manager_->ExclusiveAccess()) m_->ForgetMapPages();
  }
  ~MapCacheScope() {
    if (!m_->page_manager_->ExclusiveAccess() || std::uncaught_exceptions() > exceptions_ ||
        m_->map_cache_.size() > kMaxCachedMapPages) {
      m_->ForgetMapPages();
    }
  }

 private:
  static constexpr size_t kMaxCachedMapPages = 64;
  DatabaseFreeSpaceManager* m_;
  int exceptions_;
};

void DatabaseFreeSpaceManager::ForgetMapPages() { map_cache_.clear(); }

void DatabaseFreeSpaceManager::ForgetMapPage(int64_t page_no) {
  for (auto it = map_cache_.begin(); it != map_cache_.end(); ++it) {
    if (it->first == page_no) {
      map_cache_.erase(it);
      return;
    }
  }
}

DatabaseFreeSpaceManager::DatabaseFreeSpaceManager(DiskPageManager* page_manager)
    : page_manager_(page_manager) {
  const DBHeader& h = page_manager_->GetDBHeader();
  const int64_t data_size = static_cast<int64_t>(h.page_size) - kPageHeaderSize;
  page_count_in_extent_ = h.page_count_in_extent;
  pfs_pages_addressed_ = data_size * 8;
  eam_extents_addressed_ = data_size * 4;
  eam_pages_addressed_ = eam_extents_addressed_ * page_count_in_extent_;
  last_used_page_no_ = h.last_used_page_no;
  total_page_count_ = h.total_page_count;
}

bool DatabaseFreeSpaceManager::IsSystemPage(int64_t n) const {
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
  page_manager_->RefreshDBHeader();
  const DBHeader& h = page_manager_->GetDBHeader();
  last_used_page_no_ = header_last_used_page_no_ = h.last_used_page_no;
  total_page_count_ = header_total_page_count_ = h.total_page_count;
}

void DatabaseFreeSpaceManager::StoreToHeader() {
  DBHeader& h = page_manager_->MutableHeader();
  h.total_page_count = total_page_count_;
  h.last_used_page_no = last_used_page_no_;
  if (total_page_count_ != header_total_page_count_ ||
      last_used_page_no_ != header_last_used_page_no_) {
    page_manager_->WriteDBHeader();
    header_total_page_count_ = total_page_count_;
    header_last_used_page_no_ = last_used_page_no_;
  }
}

uint8_t* DatabaseFreeSpaceManager::ReadMapPage(int64_t page_no, uint16_t expected_type) {
  if (page_no < 0 || page_no >= total_page_count_) {
    throw EngineException(fsm_error::kPageNotAddressable,
                          "Page: %d cannot be addressed. TotalPageCount=%d",
                          {static_cast<long long>(page_no), total_page_count_});
  }
  uint8_t* page = FindCachedMapPage(page_no);
  if (page == nullptr) {
    std::vector<uint8_t> buf(page_manager_->PageSize(), 0);
    page_manager_->ReadPageRegion(buf.data(), static_cast<int32_t>(page_no),
                                  page_manager_->PageSize(), 0);
    page = KeepMapPage(page_no, std::move(buf));
  }
  const uint16_t type = GetLE16(page + DiskPageHeader::kOffsetPageType);
  if (type != expected_type) {
    auto name = [](uint16_t t) {
      return t <= kMaxPageType ? PageTypeName(t) : "(" + std::to_string(t) + ")";
    };
    throw EngineException(fsm_error::kWrongMapPageType,
                          "Wrong page type. Found '%s', but expecting: '%s'",
                          {name(type), name(expected_type)});
  }
  return page;
}

uint8_t* DatabaseFreeSpaceManager::FindCachedMapPage(int64_t page_no) {
  for (auto& entry : map_cache_) {
    if (entry.first == page_no) return entry.second.data();
  }
  return nullptr;
}

uint8_t* DatabaseFreeSpaceManager::KeepMapPage(int64_t page_no, std::vector<uint8_t> page) {
  for (auto& entry : map_cache_) {
    if (entry.first == page_no) {
      entry.second = std::move(page);
      return entry.second.data();
    }
  }
  // Growing map_cache_ moves the kept vectors, which leaves their buffers where they are.
  map_cache_.emplace_back(page_no, std::move(page));
  return map_cache_.back().second.data();
}

void DatabaseFreeSpaceManager::WriteMapByte(int64_t page_no, const uint8_t* page, int32_t index) {
  page_manager_->WriteMapPageRegion(page + index, static_cast<int32_t>(page_no), 1, index);
}

void DatabaseFreeSpaceManager::WriteFreshMapPage(int64_t page_no, uint16_t type) {
  std::vector<uint8_t> buf(page_manager_->PageSize(), 0);
  PutLE16(buf.data() + DiskPageHeader::kOffsetPageType, type);
  buf[kPageHeaderSize] = 1;
  // Written first: a failed write keeps nothing.
  page_manager_->WriteMapPageRegion(buf.data(), static_cast<int32_t>(page_no),
                                    page_manager_->PageSize(), 0);
  KeepMapPage(page_no, std::move(buf));
}

bool DatabaseFreeSpaceManager::GetPageUsageFromPFS(int32_t page_no) {
  MapCacheScope cache(this);
  const uint8_t* pfs = ReadMapPage(PFSPageFor(page_no), ptPFS);
  const int64_t bit = page_no % pfs_pages_addressed_;
  return (pfs[kPageHeaderSize + bit / 8] >> (bit % 8)) & 1;
}

void DatabaseFreeSpaceManager::SetPageUsage(int32_t page_no, bool used) {
  if (page_no < 0 || page_no >= total_page_count_) {
    throw EngineException(fsm_error::kPageNotAddressable,
                          "Page: %d cannot be addressed. TotalPageCount=%d",
                          {page_no, total_page_count_});
  }
  const int64_t pfs_no = PFSPageFor(page_no);
  uint8_t* pfs = ReadMapPage(pfs_no, ptPFS);
  const int64_t bit = page_no % pfs_pages_addressed_;
  uint8_t& byte = pfs[kPageHeaderSize + bit / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  if (used && (byte & mask)) {
    throw EngineException(fsm_error::kPageAlreadyUsed, "Page: %d already used", {page_no});
  }
  if (!used && !(byte & mask)) {
    throw EngineException(fsm_error::kPageAlreadyFree, "Page: %d already free", {page_no});
  }
  // The kept copy changes first; should the write fail, the operation's MapCacheScope drops it.
  byte = used ? (byte | mask) : (byte & ~mask);
  WriteMapByte(pfs_no, pfs, static_cast<int32_t>(kPageHeaderSize + bit / 8));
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
  uint8_t& byte = eam[kPageHeaderSize + index / 4];
  const int shift = static_cast<int>(2 * (index % 4));
  const uint8_t updated = static_cast<uint8_t>((byte & ~(3u << shift)) | (value << shift));
  if (updated != byte) {
    byte = updated;
    WriteMapByte(eam_no, eam, static_cast<int32_t>(kPageHeaderSize + index / 4));
  }
}

int32_t DatabaseFreeSpaceManager::SearchFreePage() {
  const int64_t last_group =
      total_page_count_ > 0 ? (total_page_count_ - 1) / eam_pages_addressed_ : 0;
  const int32_t data_size = page_manager_->PageDataSize();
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
        if (found >= 0 && found < total_page_count_) return static_cast<int32_t>(found);
      }
    }
  }
  return -1;
}

int32_t DatabaseFreeSpaceManager::GrowAndAllocate() {
  int64_t new_page = static_cast<int64_t>(last_used_page_no_) + 1;
  while (IsSystemPage(new_page)) ++new_page;
  int64_t step = GetAddPagesStep();
  if (new_page >= total_page_count_ + step) step = new_page - total_page_count_ + 1;
  while (IsSystemPage(total_page_count_ + step - 1)) ++step;
  const int64_t old_total = total_page_count_;
  page_manager_->ExtendFile(static_cast<int32_t>(step));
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
  for (int64_t e : new_eam) SetPageUsage(static_cast<int32_t>(e), true);
  for (int64_t p : new_pfs) UpdateEAMEntry(p / page_count_in_extent_);
  SetPageUsage(static_cast<int32_t>(new_page), true);
  return static_cast<int32_t>(new_page);
}

int32_t DatabaseFreeSpaceManager::GetPage(int32_t) {
  page_manager_->LockDBHeader();
  ScopeExit unlock([this] { page_manager_->UnlockDBHeader(); });
  MapCacheScope cache(this);
  RefreshFromHeader();
  int32_t result = -1;
  {
    // The counters reach the header on every way out, also after a failure part-way.
    ScopeExit store([this] {
      try {
        StoreToHeader();
      } catch (const EngineException&) {
        // The original failure is the one to report.
      }
    });
    if (last_used_page_no_ != -1) {
      result = SearchFreePage();
      if (result >= 0) SetPageUsage(result, true);
    }
    if (result < 0) result = GrowAndAllocate();
    last_used_page_no_ = std::max(last_used_page_no_, result);
  }
  return result;
}

void DatabaseFreeSpaceManager::RecomputeLastUsedPageNo() {
  last_used_page_no_ = -1;
  if (total_page_count_ <= 0) return;
  const int32_t data_size = page_manager_->PageDataSize();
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

void DatabaseFreeSpaceManager::FreePage(int32_t page_no) {
  page_manager_->LockDBHeader();
  ScopeExit unlock([this] { page_manager_->UnlockDBHeader(); });
  MapCacheScope cache(this);
  RefreshFromHeader();
  ScopeExit store([this] {
    try {
      StoreToHeader();
    } catch (const EngineException&) {
    }
  });
  CheckPageNoForSystemPages(page_no);
  SetPageUsage(page_no, false);
  RecomputeLastUsedPageNo();
  const int64_t step = GetDelPagesStep();
  const int64_t free_tail = static_cast<int64_t>(total_page_count_) - last_used_page_no_ - 1;
  if (free_tail >= step) {
    const int64_t cut = (free_tail / step) * step;
    page_manager_->MutableHeader().last_used_page_no = last_used_page_no_;
    page_manager_->TruncateFile(static_cast<int32_t>(cut));
    total_page_count_ = page_manager_->GetDBHeader().total_page_count;
    header_total_page_count_ = total_page_count_;
    header_last_used_page_no_ = last_used_page_no_;
  }
}

}  // namespace engine

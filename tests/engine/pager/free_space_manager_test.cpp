#include "engine/pager/free_space_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "engine/pager/disk_page_manager.h"
#include "engine/platform/engine_exception.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::MessageOf;

class FreeSpaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pm_.reset();
    if (!real_path_.empty()) Env::Default()->DeleteFile(real_path_);
  }
  void Create(uint16_t page_size, uint16_t extent) {
    pm_.reset();
    pm_ = std::make_unique<DiskPageManager>(env_.get());
    pm_->CreateAndOpenDatabase("/db", Password{}, extent, page_size);
    fsm_ = pm_->FreeSpaceManager();
    // These tests read the maps from the file as each allocation leaves them: written through,
    // as with shared access (batched writes are tested through commits).
    fsm_->SetDeferWrites(false);
  }
  // A real file in the temporary folder: allocation only writes map pages, so a file of
  // hundreds of megabytes stays sparse on disk.
  void CreateOnDisk(uint16_t page_size, uint16_t extent) {
    pm_.reset();
    ASSERT_EQ(0, Env::Default()->CreateTempFile("fsmtest", &real_path_));
    pm_ = std::make_unique<DiskPageManager>(Env::Default());
    pm_->CreateAndOpenDatabase(real_path_, Password{}, extent, page_size);
    fsm_ = pm_->FreeSpaceManager();
    fsm_->SetDeferWrites(false);
  }
  std::string real_path_;
  uint16_t PageType(int64_t page_no) {
    uint8_t buf[2];
    pm_->File().ReadPageRegion(buf, static_cast<int32_t>(page_no), 2,
                               DiskPageHeader::kOffsetPageType);
    return LoadLE<uint16_t>(buf);
  }
  // The 2-bit EAM entry of an extent, read from the file.
  int EAMEntry(int64_t extent) {
    int64_t group = extent / fsm_->EAMExtentsAddressed();
    int64_t index = extent % fsm_->EAMExtentsAddressed();
    uint8_t byte;
    pm_->File().ReadPageRegion(&byte, static_cast<int32_t>(fsm_->EAMPageForGroup(group)), 1,
                               kPageHeaderSize + static_cast<int32_t>(index / 4));
    return (byte >> (2 * (index % 4))) & 3;
  }
  int32_t DiskTotal() { return pm_->GetPageCount(); }

  std::unique_ptr<Env> env_ = NewMemEnv();
  std::unique_ptr<DiskPageManager> pm_;
  DatabaseFreeSpaceManager* fsm_ = nullptr;
};

TEST_F(FreeSpaceTest, FirstAllocationCreatesTheMapsAndGrowsToSixPages) {
  Create(4096, 8);
  EXPECT_EQ(0, DiskTotal());
  EXPECT_EQ(2, fsm_->GetPage());
  EXPECT_EQ(6, DiskTotal());
  EXPECT_EQ(2, pm_->GetDBHeader().last_used_page_no);
  EXPECT_EQ(pm_->File().PageOffset(6), pm_->File().FileSize());
  EXPECT_EQ(ptPFS, PageType(0));
  EXPECT_EQ(ptEAM, PageType(1));
  uint8_t pfs_byte;
  pm_->File().ReadPageRegion(&pfs_byte, 0, 1, kPageHeaderSize);
  EXPECT_EQ(0x07, pfs_byte) << "PFS, EAM and page 2 in use";
  EXPECT_EQ(1, EAMEntry(0));
  for (int32_t expected : {3, 4, 5}) EXPECT_EQ(expected, fsm_->GetPage());
  EXPECT_EQ(6, DiskTotal());
  // The next growth adds max(extent, total / 10) pages.
  EXPECT_EQ(6, fsm_->GetPage());
  EXPECT_EQ(14, DiskTotal());
  EXPECT_EQ(1, EAMEntry(0)) << "page 7 is still free";
  EXPECT_TRUE(fsm_->GetPageUsageFromPFS(6));
  EXPECT_FALSE(fsm_->GetPageUsageFromPFS(7));
  EXPECT_EQ(7, fsm_->GetPage());
  EXPECT_EQ(3, EAMEntry(0)) << "pages 0..7 of extent 0 are all used";
  EXPECT_EQ(0, EAMEntry(1)) << "no page of extent 1 examined yet";
}

// A growth hint (a bulk load that knows its size) makes the next growth that large, once; a
// hint below the step changes nothing.
TEST_F(FreeSpaceTest, AGrowthHintSizesTheNextGrowthOnce) {
  Create(4096, 8);
  for (int i = 0; i < 4; ++i) fsm_->GetPage();
  ASSERT_EQ(6, DiskTotal());
  fsm_->SetGrowthHint(3);
  EXPECT_EQ(6, fsm_->GetPage());
  EXPECT_EQ(14, DiskTotal()) << "a hint below the step changes nothing";
  for (int32_t expected = 7; expected < 14; ++expected) EXPECT_EQ(expected, fsm_->GetPage());
  fsm_->SetGrowthHint(500);
  EXPECT_EQ(14, fsm_->GetPage());
  EXPECT_EQ(514, DiskTotal());
  for (int32_t expected = 15; expected < 514; ++expected) ASSERT_EQ(expected, fsm_->GetPage());
  EXPECT_EQ(514, fsm_->GetPage());
  EXPECT_EQ(514 + 51, DiskTotal()) << "the hint was taken: the step is a tenth again";
}

struct Geometry {
  uint16_t page_size;
  uint16_t extent;
};

class MapPositionTest : public FreeSpaceTest, public ::testing::WithParamInterface<Geometry> {};

TEST_P(MapPositionTest, MapsSitAtTheirPositionsAndAllocationSkipsThem) {
  const Geometry g = GetParam();
  CreateOnDisk(g.page_size, g.extent);
  if (g.extent == 8) {
    // Shared by several processes: every allocation reads the header and the maps afresh.
    pm_->CloseDatabase();
    bool multi_user = true, repair = false, read_only = false;
    pm_->OpenDatabase(real_path_, Password{}, &multi_user, false, &repair, &read_only);
    ASSERT_FALSE(pm_->File().ExclusiveAccess());
    fsm_ = pm_->FreeSpaceManager();
  }
  const int64_t d = g.page_size - 40;
  const int64_t p = d * 8, x = d * 4, e = x * g.extent;
  EXPECT_EQ(p, fsm_->PFSPagesAddressed());
  EXPECT_EQ(x, fsm_->EAMExtentsAddressed());
  EXPECT_EQ(e, fsm_->EAMPagesAddressed());
  for (int64_t k = 0; k < 5; ++k) {
    EXPECT_EQ(k * e % p == 0 ? k * e + 1 : k * e, fsm_->EAMPageForGroup(k));
    EXPECT_TRUE(fsm_->IsSystemPage(k * p));
    EXPECT_TRUE(fsm_->IsSystemPage(fsm_->EAMPageForGroup(k)));
    EXPECT_FALSE(fsm_->IsSystemPage(k * p + 2));
  }
  if (g.page_size == 4096 && g.extent == 8) {
    EXPECT_EQ(32448, p);
    EXPECT_EQ(129792, e);
    EXPECT_EQ(129793, fsm_->EAMPageForGroup(1));
    EXPECT_FALSE(fsm_->IsSystemPage(32449));
  }
  // Allocate past the first PFS group and check every map page and every bit.
  const int64_t target = p + 2 * g.extent + 50;
  // The search looks in the last EAM group first, so numbers need not come in order; each one
  // is new, inside the file, no map page, and marked used. The file grows only when every
  // non-map page inside it is in use.
  std::set<int32_t> got;
  auto non_map_below = [&](int64_t end) {
    int64_t count = 0;
    for (int64_t n = 0; n < end; ++n) count += fsm_->IsSystemPage(n) ? 0 : 1;
    return count;
  };
  while (static_cast<int64_t>(got.size()) < target) {
    const int32_t total_before = pm_->GetDBHeader().total_page_count;
    int32_t n = fsm_->GetPage();
    ASSERT_FALSE(fsm_->IsSystemPage(n)) << n;
    ASSERT_LT(n, pm_->GetDBHeader().total_page_count);
    if (pm_->GetDBHeader().total_page_count != total_before) {
      ASSERT_EQ(non_map_below(total_before), static_cast<int64_t>(got.size()))
          << "grew to " << pm_->GetDBHeader().total_page_count << " with free pages left";
    }
    ASSERT_TRUE(got.insert(n).second) << "page " << n << " handed out twice";
  }
  const int64_t expected = *got.rbegin();
  EXPECT_EQ(expected, pm_->GetDBHeader().last_used_page_no);
  const int32_t total = DiskTotal();
  EXPECT_LE(*got.rbegin(), total - 1);
  EXPECT_FALSE(fsm_->IsSystemPage(total - 1)) << "a file never ends on a map page";
  for (int64_t k = 0; k * p < total; ++k) {
    EXPECT_EQ(ptPFS, PageType(k * p)) << k;
    EXPECT_TRUE(fsm_->GetPageUsageFromPFS(static_cast<int32_t>(k * p)));
  }
  for (int64_t k = 0; fsm_->EAMPageForGroup(k) < total; ++k) {
    EXPECT_EQ(ptEAM, PageType(fsm_->EAMPageForGroup(k))) << k;
  }
  for (int32_t n : got) ASSERT_TRUE(fsm_->GetPageUsageFromPFS(n)) << n;
  // Extents below the last allocated page are recorded full exactly when all their pages are.
  const int64_t extents = (expected + 1) / g.extent - 1;
  for (int64_t ext = 0; ext < extents; ext += std::max<int64_t>(1, extents / 200)) {
    bool holds_map_page = false, all_used = true;
    for (int64_t n = ext * g.extent; n < (ext + 1) * g.extent; ++n) {
      holds_map_page |= fsm_->IsSystemPage(n);
      all_used &= fsm_->IsSystemPage(n) || got.count(static_cast<int32_t>(n)) > 0;
    }
    // An extent made only of map pages is recorded when its maps are written, before any page
    // of the file counts as used, and keeps "has free pages": harmless, the PFS scan decides.
    if (holds_map_page && g.extent == 1) continue;
    if (all_used) {
      EXPECT_EQ(3, EAMEntry(ext)) << "extent " << ext;
    } else {
      EXPECT_NE(3, EAMEntry(ext)) << "extent " << ext;
    }
  }
  // A page freed in the middle of the file is found again by the map search.
  const int32_t middle = *std::next(got.begin(), static_cast<long>(got.size() / 2));
  fsm_->FreePage(middle);
  EXPECT_EQ(1, EAMEntry(middle / g.extent));
  // The search prefers free pages of the last EAM group, then the earlier groups; the file
  // grows only when neither has one, so the freed page comes back before any growth.
  const int32_t total_before = DiskTotal();
  bool reused = false;
  for (int i = 0; i <= total_before && !reused; ++i) reused = fsm_->GetPage() == middle;
  EXPECT_TRUE(reused);
  EXPECT_EQ(total_before, DiskTotal());
}

INSTANTIATE_TEST_SUITE_P(Sizes, MapPositionTest,
                         ::testing::Values(Geometry{1024, 1}, Geometry{1024, 8}, Geometry{1024, 16},
                                           Geometry{4096, 1}, Geometry{4096, 8}, Geometry{4096, 16},
                                           Geometry{8192, 1}, Geometry{8192, 8},
                                           Geometry{8192, 16}),
                         [](const auto& info) {
                           return std::to_string(info.param.page_size) + "x" +
                                  std::to_string(info.param.extent);
                         });

TEST_F(FreeSpaceTest, ReleaseShrinksOnlyByWholeSteps) {
  Create(4096, 8);
  for (int i = 2; i <= 13; ++i) ASSERT_EQ(i, fsm_->GetPage());
  ASSERT_EQ(14, DiskTotal());
  // Step is max(8, 14 / 10) = 8: trailing free pages below 8 stay in the file.
  for (int n = 13; n >= 7; --n) {
    fsm_->FreePage(n);
    EXPECT_EQ(n - 1, pm_->GetDBHeader().last_used_page_no);
    EXPECT_EQ(14, DiskTotal()) << "after freeing " << n;
  }
  fsm_->FreePage(6);
  EXPECT_EQ(5, pm_->GetDBHeader().last_used_page_no);
  EXPECT_EQ(6, DiskTotal());
  EXPECT_EQ(pm_->File().PageOffset(6), pm_->File().FileSize());
  // Freeing below the end recomputes LastUsedPageNo but keeps the size.
  fsm_->FreePage(3);
  EXPECT_EQ(5, pm_->GetDBHeader().last_used_page_no);
  fsm_->FreePage(5);
  EXPECT_EQ(4, pm_->GetDBHeader().last_used_page_no);
  EXPECT_EQ(6, DiskTotal());
  EXPECT_EQ(3, fsm_->GetPage());
}

TEST_F(FreeSpaceTest, Errors) {
  Create(4096, 8);
  fsm_->GetPage();
  EXPECT_EQ("Page: 4 already free", MessageOf([&] { fsm_->FreePage(4); }));
  EXPECT_EQ("Page: 99 cannot be addressed. TotalPageCount=6",
            MessageOf([&] { fsm_->FreePage(99); }));
  EXPECT_EQ("Cannot delete PFS or EAM page. PageNo=1", MessageOf([&] { fsm_->FreePage(1); }));
  EXPECT_EQ("Cannot delete PFS or EAM page. PageNo=0", MessageOf([&] { fsm_->FreePage(0); }));
  EXPECT_EQ(3, fsm_->GetPage());  // maps kept in memory while the file is exclusive
  // A map page of the wrong type is reported by name, also right after a successful use.
  uint8_t type[2];
  StoreLE<uint16_t>(type, ptTableRecord);
  pm_->File().WritePageRegion(type, 1, 2, DiskPageHeader::kOffsetPageType);
  fsm_->ForgetMapPages();  // raw writes bypass the maps' kept pages
  EXPECT_EQ("Wrong page type. Found 'TableRecord Page', but expecting: 'EAM Page'",
            MessageOf([&] { (void)fsm_->GetPage(); }));
  // A code beyond the known types has no name: it is shown as a number.
  StoreLE<uint16_t>(type, 99);
  pm_->File().WritePageRegion(type, 1, 2, DiskPageHeader::kOffsetPageType);
  fsm_->ForgetMapPages();
  EXPECT_EQ("Wrong page type. Found '(99)', but expecting: 'EAM Page'",
            MessageOf([&] { (void)fsm_->GetPage(); }));
}

TEST_F(FreeSpaceTest, AllocationWaitsForTheHeaderLockThenGivesUp) {
  Create(4096, 8);
  pm_->CloseDatabase();
  bool multi_user = true, repair = false, read_only = false;
  pm_->OpenDatabase("/db", Password{}, &multi_user, false, &repair, &read_only);
  fsm_ = pm_->FreeSpaceManager();
  std::unique_ptr<File> other;
  ASSERT_EQ(0, env_->OpenFile("/db", FileAccess::kReadWrite, FileShare::kDenyNone, false, &other));
  ASSERT_EQ(0, other->Lock(pm_->File().HeaderOffset() + kDBHeaderByteOffset, 1));
  const uint64_t t0 = env_->TickMs();
  try {
    fsm_->GetPage();
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ("Database is locked", e.Message());
    EXPECT_EQ(db_error::kDatabaseLocked, e.NativeError());
  }
  EXPECT_EQ(t0 + 4499 * 20, env_->TickMs()) << "4500 attempts, 20 ms apart";
  ASSERT_EQ(0, other->Unlock(pm_->File().HeaderOffset() + kDBHeaderByteOffset, 1));
  EXPECT_EQ(2, fsm_->GetPage());
}

// With 56-byte pages and 3-page extents the second EAM page sits at 192 and its PFS bit in the
// PFS page at 128: a shrink that ends between them cuts the EAM page off but keeps the PFS page.
TEST_F(FreeSpaceTest, TheFileGrowsBackPastAnEAMPageThatAShrinkCutOff) {
  Create(56, 3);
  while (fsm_->TotalPageCount() <= 200) fsm_->GetPage();
  ASSERT_TRUE(fsm_->IsSystemPage(192));
  ASSERT_EQ(192, fsm_->EAMPageForGroup(1));
  while (fsm_->TotalPageCount() >= 192) {
    const int32_t top = fsm_->LastUsedPageNo();
    ASSERT_FALSE(fsm_->IsSystemPage(top));
    fsm_->FreePage(top);
  }
  ASSERT_GT(fsm_->TotalPageCount(), 129) << "the PFS page at 128 stays";
  EXPECT_FALSE(fsm_->GetPageUsageFromPFS(192)) << "the cut-off map page keeps no bit";
  std::set<int32_t> handed_out;
  while (fsm_->TotalPageCount() <= 260) handed_out.insert(fsm_->GetPage());
  EXPECT_EQ(0u, handed_out.count(192));
  EXPECT_EQ(ptEAM, PageType(192));
  EXPECT_TRUE(fsm_->GetPageUsageFromPFS(192));
  EXPECT_EQ(DiskTotal(), fsm_->TotalPageCount());
}

// A file written before shrinking cleared cut-off map bits still grows: growth finds its own map
// page's bit already set and takes it as it is.
TEST_F(FreeSpaceTest, GrowthToleratesAStaleBitOfItsOwnMapPage) {
  Create(56, 3);
  while (fsm_->TotalPageCount() <= 150) fsm_->GetPage();
  ASSERT_LT(fsm_->TotalPageCount(), 192);
  // The bit of page 192 set as an older shrink would have left it.
  uint8_t byte;
  pm_->File().ReadPageRegion(&byte, 128, 1, kPageHeaderSize + (192 - 128) / 8);
  byte |= 1;
  pm_->File().WritePageRegion(&byte, 128, 1, kPageHeaderSize + (192 - 128) / 8);
  fsm_->ForgetMapPages();  // raw writes bypass the maps' kept pages
  while (fsm_->TotalPageCount() <= 260) EXPECT_NE(192, fsm_->GetPage());
  EXPECT_EQ(ptEAM, PageType(192));
}

// A map whose PFS bit of a map page is clear (damage) would hand that map page out, and the
// commit would overwrite it: allocation refuses instead and changes nothing.
TEST_F(FreeSpaceTest, AllocationNeverHandsOutAMapPage) {
  for (int32_t map_page : {0, 1}) {
    SCOPED_TRACE(map_page);
    Create(4096, 8);
    fsm_->GetPage();
    uint8_t byte;
    pm_->File().ReadPageRegion(&byte, 0, 1, kPageHeaderSize);
    byte = static_cast<uint8_t>(byte & ~(1u << map_page));
    pm_->File().WritePageRegion(&byte, 0, 1, kPageHeaderSize);
    fsm_->ForgetMapPages();
    const DBHeader before = pm_->GetDBHeader();
    EXPECT_EQ(fsm_error::kMapDamaged, testing::CodeOf([&] { (void)fsm_->GetPage(); }));
    EXPECT_EQ("Free-space map damaged: map page " + std::to_string(map_page) + " is marked free",
              MessageOf([&] { (void)fsm_->GetPage(); }));
    EXPECT_EQ(before.total_page_count, DiskTotal());
    EXPECT_EQ(ptPFS, PageType(0));
    EXPECT_EQ(ptEAM, PageType(1));
  }
}

}  // namespace
}  // namespace engine

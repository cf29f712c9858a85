// The temporary page store: the memory share, the "DBT" page file created on first need and
// enlarged by half again, its removal with the manager, all pages in memory when temporary files
// are disabled, the two refusals, and failures of the page file.
#include "engine/storage/temporary_page_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;

constexpr int32_t kSession = 0;

// Free memory that gives a memory share of `pages` pages.
constexpr uint64_t FreeMemoryFor(int pages) { return static_cast<uint64_t>(pages) * 4096 * 10; }

int32_t AddFilled(TemporaryPageManager& pm, uint8_t fill) {
  PinnedPage page = pm.AddPage(kSession, ptTableIndex);
  std::memset(page->GetPageData(), fill, page->GetPageDataSize());
  return page->PageNo();
}

uint64_t FileSize(Env* env, const std::string& name) {
  uint64_t size = 0;
  EXPECT_EQ(env->GetFileSize(name, &size), 0);
  return size;
}

TEST(TemporaryPageManagerTest, TheMemoryShareIsATenthOfTheFreeMemoryInPages) {
  struct Case {
    uint64_t free_memory;
    int32_t pages;
  };
  const Case cases[] = {
      {.free_memory = 0, .pages = 0},
      {.free_memory = 40959, .pages = 0},
      {.free_memory = 40960, .pages = 1},
      {.free_memory = 7 * 40960 + 40959, .pages = 7},
      {.free_memory = 1ull << 30, .pages = 26214},
      {.free_memory = ~0ull, .pages = 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemporaryPageManager::MaxMemoryPageCountFor(c.free_memory), c.pages) << c.free_memory;
  }
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryPageManager pm(env.get(), false);
  EXPECT_EQ(pm.MaxMemoryPageCount(),
            TemporaryPageManager::MaxMemoryPageCountFor(env->AvailablePhysicalMemory()));
  EXPECT_EQ(pm.PageSize(), 4096);
  EXPECT_EQ(pm.PageHeaderSize(), 0);
}

TEST(TemporaryPageManagerTest, PagesBeyondTheShareGoToAPageFileCreatedOnFirstNeed) {
  std::unique_ptr<Env> env = NewMemEnv();
  std::string name;
  {
    TemporaryPageManager pm(env.get(), false, FreeMemoryFor(3));
    for (uint8_t i = 0; i < 3; ++i) AddFilled(pm, static_cast<uint8_t>(0x10 + i));
    EXPECT_FALSE(pm.HasTempPageFile());
    EXPECT_EQ(pm.MemoryPages().UsedPageCount(), 3);

    // Page 3 needs 4 pages of file: the file is made half as large again, 6 pages.
    EXPECT_EQ(AddFilled(pm, 0x13), 3);
    ASSERT_TRUE(pm.HasTempPageFile());
    name = pm.TempPageFileName();
    EXPECT_EQ(name.rfind("/memtmp/DBT", 0), 0u) << name;
    EXPECT_EQ(FileSize(env.get(), name), 6u * 4096);
    EXPECT_EQ(pm.MemoryPages().UsedPageCount(), 3);
    EXPECT_EQ(AddFilled(pm, 0x14), 4);
    EXPECT_EQ(AddFilled(pm, 0x15), 5);
    EXPECT_EQ(FileSize(env.get(), name), 6u * 4096);
    EXPECT_EQ(AddFilled(pm, 0x16), 6);  // needs 7 pages: 11 (7 x 1.5, rounded up)
    EXPECT_EQ(FileSize(env.get(), name), 11u * 4096);

    // The file pages reach the file at commit and come back from it once the cache has let
    // them go (the file holds them exclusively; the manager is the only reader).
    pm.ApplyChanges(kSession);
    pm.SetCacheCapacity(1);
    for (int32_t page_no = 0; page_no < 7; ++page_no) {
      PinnedPage page = pm.GetPage(kSession, page_no, true, ptTableIndex);
      EXPECT_EQ(page->GetPageData()[4095], 0x10 + page_no) << page_no;
      EXPECT_EQ(page->OwnBuffer(), page_no >= 3) << page_no;
    }
    EXPECT_EQ(pm.AllocatedPageCount(), 7);
    EXPECT_TRUE(env->FileExists(name));
  }
  EXPECT_FALSE(env->FileExists(name));  // deleted with the manager
}

TEST(TemporaryPageManagerTest, WithTemporaryFilesDisabledEveryPageStaysInMemory) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryPageManager pm(env.get(), true, FreeMemoryFor(2));
  for (int i = 0; i < 120; ++i) EXPECT_EQ(AddFilled(pm, static_cast<uint8_t>(i)), i);
  pm.ApplyChanges(kSession);
  EXPECT_FALSE(pm.HasTempPageFile());
  EXPECT_EQ(pm.MemoryPages().UsedPageCount(), 120);
  pm.SetCacheCapacity(1);
  for (int32_t page_no = 0; page_no < 120; ++page_no) {
    EXPECT_EQ(pm.GetPage(kSession, page_no, true, ptTableIndex)->GetPageData()[7], page_no);
  }
}

TEST(TemporaryPageManagerTest, AFilePageWithoutAPageFileIsAnInvalidPointer) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryPageManager pm(env.get(), false, FreeMemoryFor(2));
  AddFilled(pm, 1);
  pm.ApplyChanges(kSession);
  ExpectEngineException([&] { (void)pm.GetPage(kSession, 2, true, ptTableIndex); },
                        memory_error::kInvalidPointer, "Invalid pointer");
  ExpectEngineException([&] { (void)pm.GetPage(kSession, 1, true, ptTableIndex); },
                        memory_error::kPageNotAllocated, "Page allocation not released");
  // Once there is a file, a file page that is not allocated is refused as such.
  AddFilled(pm, 1);
  AddFilled(pm, 1);
  pm.ApplyChanges(kSession);
  ExpectEngineException([&] { (void)pm.GetPage(kSession, 5, true, ptTableIndex); },
                        memory_error::kPageNotAllocated, "Page allocation not released");
  // Without temporary files no page ever needs one.
  TemporaryPageManager in_memory(env.get(), true, FreeMemoryFor(2));
  ExpectEngineException([&] { (void)in_memory.GetPage(kSession, 5, true, ptTableIndex); },
                        memory_error::kPageNotAllocated, "Page allocation not released");
}

TEST(TemporaryPageManagerTest, RemovedNumbersAreReusedLowestFirstInMemoryAndFile) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryPageManager pm(env.get(), false, FreeMemoryFor(2));
  for (int i = 0; i < 5; ++i) AddFilled(pm, 1);
  pm.ApplyChanges(kSession);
  pm.RemovePage(kSession, 3);
  pm.RemovePage(kSession, 1);
  pm.ApplyChanges(kSession);
  EXPECT_EQ(pm.AllocatedPageCount(), 3);
  EXPECT_EQ(pm.MemoryPages().UsedPageCount(), 1);
  EXPECT_EQ(AddFilled(pm, 2), 1);
  EXPECT_EQ(AddFilled(pm, 2), 3);
  EXPECT_EQ(AddFilled(pm, 2), 5);
  pm.CancelChanges(kSession);  // the three added numbers are released again
  EXPECT_EQ(pm.AllocatedPageCount(), 3);
  EXPECT_EQ(AddFilled(pm, 2), 1);
}

TEST(TemporaryPageManagerTest, AFailingPageFileTakesNoPageNumber) {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  TemporaryPageManager pm(&env, false, FreeMemoryFor(1));
  AddFilled(pm, 1);
  pm.ApplyChanges(kSession);
  // Opening the new file, then growing it, fail: the page is not added.
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kSetSize}) {
    env.AddFault({.op = op, .file_contains = "DBT"});
    EXPECT_EQ(CodeOf([&] { (void)pm.AddPage(kSession, ptTableIndex); }), kErrTemporaryFile);
    env.ClearFaults();
    EXPECT_EQ(pm.AllocatedPageCount(), 1);
    EXPECT_FALSE(pm.SessionHasChanges(kSession));
  }
  EXPECT_EQ(AddFilled(pm, 0x21), 1);
  EXPECT_EQ(AddFilled(pm, 0x22), 2);

  // A write that fails at commit leaves that page waiting; the next commit writes it.
  env.AddFault({.op = FaultOp::kWrite, .file_contains = "DBT", .skip = 1});
  EXPECT_EQ(CodeOf([&] { pm.ApplyChanges(kSession); }), kErrTemporaryFile);
  env.ClearFaults();
  EXPECT_TRUE(pm.SessionHasChanges(kSession));
  pm.ApplyChanges(kSession);
  EXPECT_FALSE(pm.SessionHasChanges(kSession));

  // Reads of file pages that fail or come up short are refused, and nothing bad stays cached.
  pm.SetCacheCapacity(0);
  (void)pm.GetPage(kSession, 0, true, ptTableIndex);  // its release empties the cache
  ASSERT_EQ(pm.SharedPages().ItemCount(), 0);
  env.AddFault({.op = FaultOp::kRead, .file_contains = "DBT"});
  EXPECT_EQ(CodeOf([&] { (void)pm.GetPage(kSession, 1, true, ptTableIndex); }), kErrTemporaryFile);
  env.ClearFaults();
  env.AddFault({.op = FaultOp::kRead, .file_contains = "DBT", .cut_bytes = 100});
  ExpectEngineException([&] { (void)pm.GetPage(kSession, 1, true, ptTableIndex); },
                        kErrPageReadFailed,
                        "Error reading database file page. Page No: 1, type 12");
  env.ClearFaults();
  EXPECT_EQ(pm.GetPage(kSession, 1, true, ptTableIndex)->GetPageData()[4095], 0x21);
  EXPECT_EQ(pm.GetPage(kSession, 2, true, ptTableIndex)->GetPageData()[0], 0x22);
}

}  // namespace
}  // namespace engine

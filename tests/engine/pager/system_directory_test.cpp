/*
 * Checks SystemDirectory over a MemoryPageManager of 128-byte pages: its page must be page 2, and
 * items saved and committed come back through a fresh LoadDirectory in the same stored form.
 */
#include "engine/pager/system_directory.h"

#include <gtest/gtest.h>

#include "engine/platform/engine_exception.h"
#include "support/memory_page_manager.h"

namespace engine {
namespace {

using testing::MemoryPageManager;

TEST(SystemDirectoryTest, MustLandOnPageTwo) {
  MemoryPageManager pm(128);
  pm.AddPage(kSystemSessionID, ptPFS).Reset();  // 0
  // Only page 0 exists, so the directory's new page gets number 1, which the message reports
  // against the required 2.
  SystemDirectory early(&pm);
  try {
    early.CreateDirectory();
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(),
              "Error creating SystemDirectory. SystemDirectoryPageNo=2. Real PageNo=1.");
  }
}

TEST(SystemDirectoryTest, ItemsRoundTripInTheirStoredForm) {
  MemoryPageManager pm(128);
  pm.AddPage(kSystemSessionID, ptPFS).Reset();
  pm.AddPage(kSystemSessionID, ptEAM).Reset();
  SystemDirectory directory(&pm);
  directory.CreateDirectory();
  directory.CreateFile(dbftActiveSessionsList, 3);
  directory.CreateFile(dbftTablesList, 0x01020304);
  directory.CreateFile(dbftTablesList, 9);  // a later duplicate is never the answer
  directory.SaveDirectory();
  pm.ApplyChanges(kSystemSessionID);

  // The fifteen bytes from offset 50 are three five-byte items in creation order: a one-byte kind,
  // then the page number low byte first, as 3 and 0x01020304 show.
  const std::vector<uint8_t>& page = pm.StoredBytes(2);
  EXPECT_EQ(page[DiskPageHeader::kOffsetPageType], ptFileSystemDirectory);
  const std::vector<uint8_t> content(page.begin() + 50, page.begin() + 65);
  EXPECT_EQ(content, (std::vector<uint8_t>{2, 3, 0, 0, 0, 1, 4, 3, 2, 1, 1, 9, 0, 0, 0}));

  SystemDirectory loaded(&pm);
  loaded.LoadDirectory();
  // The duplicate is kept as a third item; lookup returns the first match, and a kind with no item
  // gives -1.
  EXPECT_EQ(loaded.Items().size(), 3u);
  EXPECT_EQ(loaded.GetFileFirstPageNo(dbftActiveSessionsList), 3);
  EXPECT_EQ(loaded.GetFileFirstPageNo(dbftTablesList), 0x01020304);
  EXPECT_EQ(loaded.GetFileFirstPageNo(dbftUnknown), -1);
}

}  // namespace
}  // namespace engine

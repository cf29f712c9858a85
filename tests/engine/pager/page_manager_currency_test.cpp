// The per-session table currency bookkeeping behind the disk cache's trust in cached pages.
#include <gtest/gtest.h>

#include "engine/pager/disk_table_pages_cache_manager.h"
#include "engine/platform/engine_exception.h"

namespace engine {
namespace {

TEST(DiskTablePagesCacheManagerTest, StateIsValidOnlyUnderALockAfterLoading) {
  DiskTablePagesCacheManager m;
  int32_t state = 0;
  EXPECT_FALSE(m.GetWorkTableState(0, &state));  // no current table
  m.BeginWorkWithTable(0, 7);
  EXPECT_FALSE(m.GetWorkTableState(0, &state));  // not locked, not loaded
  m.SetIsMostUpdatedLoaded(0, 7, 100);
  EXPECT_FALSE(m.GetWorkTableState(0, &state));  // loaded but not locked
  m.TableIsSLocked(0, 7);                        // first lock resets what was loaded
  EXPECT_FALSE(m.GetIsMostUpdatedLoaded(0, 7, &state));
  EXPECT_EQ(state, -1);
  m.SetIsMostUpdatedLoaded(0, 7, 200);
  m.SetIsMostUpdatedLoaded(0, 7, 300);  // only the first report after a reset counts
  ASSERT_TRUE(m.GetWorkTableState(0, &state));
  EXPECT_EQ(state, 200);

  // A second shared lock changes nothing; either count rising from or falling to zero resets.
  m.TableIsSLocked(0, 7);
  m.TableIsSUnlocked(0, 7);
  ASSERT_TRUE(m.GetWorkTableState(0, &state));
  EXPECT_EQ(state, 200);
  m.TableIsRWLocked(0, 7);
  EXPECT_FALSE(m.GetWorkTableState(0, &state));
  m.SetIsMostUpdatedLoaded(0, 7, 400);
  ASSERT_TRUE(m.GetWorkTableState(0, &state));
  EXPECT_EQ(state, 400);
  m.TableIsSUnlocked(0, 7);
  EXPECT_FALSE(m.GetWorkTableState(0, &state));
  m.SetIsMostUpdatedLoaded(0, 7, 500);
  ASSERT_TRUE(m.GetWorkTableState(0, &state));  // the read-write lock alone still counts
  m.TableIsRWUnlocked(0, 7);
  EXPECT_FALSE(m.GetWorkTableState(0, &state));
  m.TableIsRWLocked(0, 7);
  EXPECT_FALSE(m.GetWorkTableState(0, &state));
}

TEST(DiskTablePagesCacheManagerTest, CurrentTableIsTheTopOfTheWorkStack) {
  DiskTablePagesCacheManager m;
  for (int32_t table : {1, 2}) {
    m.TableIsSLocked(3, table);
    m.SetIsMostUpdatedLoaded(3, table, table * 10);
  }
  int32_t state = 0;
  m.BeginWorkWithTable(3, 1);
  m.BeginWorkWithTable(3, 2);
  ASSERT_TRUE(m.GetWorkTableState(3, &state));
  EXPECT_EQ(state, 20);
  m.EndWorkWithTable(3, 2);
  ASSERT_TRUE(m.GetWorkTableState(3, &state));
  EXPECT_EQ(state, 10);
  // Another session shares nothing.
  EXPECT_FALSE(m.GetWorkTableState(4, &state));
  m.BeginWorkWithTable(4, 1);
  EXPECT_FALSE(m.GetWorkTableState(4, &state));
  m.EndWorkWithTable(3, 1);
  EXPECT_FALSE(m.GetWorkTableState(3, &state));
}

TEST(DiskTablePagesCacheManagerTest, SystemSessionIsValidAndMinusOneIsNot) {
  DiskTablePagesCacheManager m;
  m.BeginWorkWithTable(-2, 1);
  EXPECT_THROW(m.BeginWorkWithTable(-1, 1), EngineException);
  EXPECT_THROW(m.TableIsSLocked(-1, 1), EngineException);
}

}  // namespace
}  // namespace engine

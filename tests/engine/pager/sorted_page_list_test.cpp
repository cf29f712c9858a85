/*
 * Tests SortedPageList. The list owns Pages kept in page-number order and looks them up by
 * bisection. It also keeps a separate least-recently-used order that is walked by index. Delete
 * hands ownership back to the caller, and lookups or updates that miss raise engine exceptions.
 */
#include "engine/pager/sorted_page_list.h"

#include <gtest/gtest.h>

#include "engine/platform/engine_exception.h"
#include "support/memory_page_manager.h"

namespace engine {
namespace {

class SortedPageListTest : public ::testing::Test {
 protected:
  // Insert takes ownership of the new page and returns a raw pointer to it, which stays valid
  // while the list holds the page.
  Page* Add(int32_t page_no) { return list_.Insert(std::make_unique<Page>(&manager_, page_no, 0)); }
  testing::MemoryPageManager manager_{64};
  SortedPageList list_;
};

TEST_F(SortedPageListTest, KeepsPageNumbersSortedAndFindsByBisection) {
  for (int32_t n : {50, 3, 17, 99, 0, 42}) Add(n);
  ASSERT_EQ(list_.ItemCount(), 6);
  const int32_t expected[] = {0, 3, 17, 42, 50, 99};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list_.KeyAt(i), expected[i]);
  for (int32_t n : expected) {
    ASSERT_NE(list_.Find(n), nullptr);
    EXPECT_EQ(list_.Find(n)->PageNo(), n);
    EXPECT_EQ(list_.Find(n)->ParentList(), &list_);
  }
  EXPECT_EQ(list_.Find(4), nullptr);
  EXPECT_EQ(list_.Find(100), nullptr);
  EXPECT_EQ(list_.Find(-1), nullptr);
}

// Adds 25,000 even keys, then 50 odd keys (1, 1001, …, 49001) that land between them. The first
// key is 1 and the last is 50,000. 31234 is even and present; 31235 matches no inserted key.
TEST_F(SortedPageListTest, GrowsPastTheAllocationSteps) {
  for (int32_t n = 1; n <= 25000; ++n) Add(n * 2);
  for (int32_t n = 0; n < 50; ++n) Add(n * 1000 + 1);  // some inserts in the middle
  EXPECT_EQ(list_.ItemCount(), 25050);
  EXPECT_EQ(list_.KeyAt(0), 1);
  EXPECT_EQ(list_.KeyAt(25049), 50000);
  for (int32_t i = 1; i < list_.ItemCount(); ++i) ASSERT_LT(list_.KeyAt(i - 1), list_.KeyAt(i));
  EXPECT_NE(list_.Find(31234), nullptr);
  EXPECT_EQ(list_.Find(31235), nullptr);
}

// Deleting from an empty list and deleting a missing key raise different messages; a successful
// delete also clears the page's parent list.
TEST_F(SortedPageListTest, DeleteHandsThePageBackOrRaises) {
  try {
    list_.Delete(1);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(), "TSortedPageList.Delete - no elements in array!");
  }
  Page* p = Add(5);
  Add(9);
  std::unique_ptr<Page> taken = list_.Delete(5);
  EXPECT_EQ(taken.get(), p);
  EXPECT_EQ(taken->ParentList(), nullptr);
  EXPECT_EQ(list_.ItemCount(), 1);
  try {
    list_.Delete(5);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(), "TSortedPageList.Delete - element not found, key = 5, itemCount = 1");
  }
}

// Insertion order starts the LRU order, and UpdateLRU moves a page to the end; FirstByLRU gives -1
// on an empty list.
TEST_F(SortedPageListTest, LruOrderFollowsInsertAndUpdate) {
  Page* a = Add(10);
  Page* b = Add(20);
  Page* c = Add(30);
  list_.UpdateLRU(a);  // order now b, c, a
  std::vector<int32_t> order;
  for (int32_t i = list_.FirstByLRU(); i >= 0; i = list_.NextByLRU(i))
    order.push_back(list_.KeyAt(i));
  EXPECT_EQ(order, (std::vector<int32_t>{20, 30, 10}));
  list_.UpdateLRU(b);
  list_.UpdateLRU(c);
  EXPECT_EQ(list_.KeyAt(list_.FirstByLRU()), 10);

  // The LRU update matches the page object itself, not its number, so an equal page number is not
  // enough.
  Page stranger(&manager_, 20, 0);  // same number, different object
  try {
    list_.UpdateLRU(&stranger);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(), "Page not found");
  }
  list_.Clear();
  EXPECT_EQ(list_.FirstByLRU(), -1);
}

}  // namespace
}  // namespace engine

// Comparing two values of the same fixed-size type must not allocate: index searches compare
// keys in tight loops. The global allocation functions are replaced
// (support/allocation_counter.h) to count.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/types/value_codec.h"
#include "engine/types/variant.h"
#include "support/allocation_counter.h"

namespace engine {
namespace {

TEST(NoAllocationTest, SameTypeComparisonsAndInPlaceSettersDoNotAllocate) {
  // Values of every fixed-size type, set up before counting.
  std::vector<std::pair<Variant, Variant>> pairs(9);
  pairs[0].first.SetAsInteger(1), pairs[0].second.SetAsInteger(2);
  pairs[1].first.SetAsInt64(1), pairs[1].second.SetAsInt64(-2);
  pairs[2].first.SetAsDouble(1), pairs[2].second.SetAsDouble(2);
  pairs[3].first.SetAsExtended(1), pairs[3].second.SetAsExtended(2);
  pairs[4].first.SetAsEngineDateTime({1, 2}), pairs[4].second.SetAsEngineDateTime({1, 3});
  pairs[5].first.SetAsBoolean(true), pairs[5].second.SetAsBoolean(false);
  pairs[6].first.SetAsCurrency(1), pairs[6].second.SetAsCurrency(1);
  pairs[7].first.SetAsWord(1), pairs[7].second.SetAsWord(9);
  pairs[8].first.SetAsAnsiString("abc"), pairs[8].second.SetAsAnsiString("abc");
  int64_t before = testing::AllocationCount();
  int sum = 0;
  for (int round = 0; round < 100; ++round) {
    for (auto& [l, r] : pairs) sum += l.Compare(r, false, round % 2 == 0, false);
    pairs[0].first.SetAsInteger(round);
    pairs[2].first.SetAsDouble(round);
  }
  EXPECT_EQ(testing::AllocationCount() - before, 0);
  EXPECT_GT(sum, 0);
}

}  // namespace
}  // namespace engine

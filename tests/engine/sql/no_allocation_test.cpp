// Filter conditions run once per row: after the first row has given each node its result holder,
// evaluating them must not allocate. The global allocation functions are replaced
// (support/allocation_counter.h) to count, for this test program as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/locale.h"
#include "engine/sql/expression.h"
#include "engine/sql/memory_row_source.h"
#include "support/allocation_counter.h"

namespace engine {
namespace {

TEST(ConditionNoAllocationTest, EvaluatingFilterConditionsDoesNotAllocate) {
  locale::ScopedLocale locale("da_DK");
  MemoryRowSource rows(
      {{"T", "A", aftInteger, 0}, {"T", "B", aftInteger, 0}, {"T", "C", aftString, 10}});
  const char* texts[] = {"xa", "ya", "xb", "abc", "\xe5", nullptr};
  for (int i = 0; i < 60; ++i) {
    Variant a(bftSignedInt32), b(bftSignedInt32), c(bftVarchar);
    if (i % 7 != 3) a.SetAsInteger(i * 5);
    b.SetAsInteger(i % 13);
    if (texts[i % 6] != nullptr) c.SetAsAnsiString(texts[i % 6]);
    rows.AddRow({a, b, c});
  }
  for (const char* text : {"A * 2 + B > 100 AND C LIKE 'x%'", "C LIKE '%a' OR A - B < 30",
                           "A = 35 AND C <> 'abc'", "NOT (A / 5 >= B) OR C LIKE '_b'"}) {
    Lexer lexer(text, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    e.ParseForBooleanExpression(&lexer);
    e.AssignRowSource(&rows);
    int64_t matches = 0;
    auto pass = [&] {
      for (size_t r = 0; r < rows.RowCount(); ++r) {
        rows.SetCurrentRow(r);
        matches += e.GetResult() ? 1 : 0;
      }
    };
    pass();
    const int64_t before = testing::AllocationCount();
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(testing::AllocationCount() - before, 0) << text;
    EXPECT_GT(matches, 0) << text;
  }
}

}  // namespace
}  // namespace engine

#include "engine/platform/engine_exception.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(EngineExceptionTest, FixedMessageZeroPadsTheCode) {
  EngineException e(445, "Cannot open database - incorrect password");
  EXPECT_STREQ(e.what(), "Cannot open database - incorrect password - Native error: 00445");
  EXPECT_EQ(e.NativeError(), 445);
  EXPECT_EQ(e.Message(), "Cannot open database - incorrect password");
}

TEST(EngineExceptionTest, FormattedMessageBlankPadsTheCode) {
  EngineException e(312, "Invalid PageNo = %d", {-1});
  EXPECT_STREQ(e.what(), "Invalid PageNo = -1 - Native error:   312");
  EngineException f(30445, "Table '%s' does not exist.", {"Orders"});
  EXPECT_STREQ(f.what(), "Table 'Orders' does not exist. - Native error: 30445");
}

TEST(EngineExceptionTest, FormatThatDoesNotFitItsArgumentsIsTakenUnformatted) {
  EngineException too_few(20001, "Page %d of %d", {3});
  EXPECT_STREQ(too_few.what(), "Page %d of %d Arguments are invalid! - Native error: 20001");
  EngineException wrong_kind(20002, "Name %d", {"x"});
  EXPECT_STREQ(wrong_kind.what(), "Name %d Arguments are invalid! - Native error: 20002");
  EngineException too_many(20003, "Nothing", {1});
  EXPECT_STREQ(too_many.what(), "Nothing Arguments are invalid! - Native error: 20003");
}

TEST(EngineExceptionTest, FormatterHandlesWidthPrecisionAndPercent) {
  std::string out;
  ASSERT_TRUE(TryFormatMessage("%5d|%.5d|%-3s|%x|100%%", {7, 7, "a", 255}, &out));
  EXPECT_EQ(out, "    7|00007|a  |ff|100%");
  EXPECT_FALSE(TryFormatMessage("%q", {1}, &out));
  EXPECT_FALSE(TryFormatMessage("trailing %", {}, &out));
}

}  // namespace
}  // namespace engine

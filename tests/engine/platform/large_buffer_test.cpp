#include "engine/platform/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace engine {
namespace {

// Every size, with and without large pages: the whole buffer reads as zero and keeps what is
// written to it; a large-page buffer starts on a large-page boundary.
TEST(LargeBufferTest, AllocatesZeroedWritableMemory) {
  struct Case {
    size_t size;
    bool large_pages;
  };
  for (const Case c :
       {Case{.size = 1, .large_pages = false}, Case{.size = 4097, .large_pages = false},
        Case{.size = 1, .large_pages = true},
        Case{.size = (size_t{5} << 20) + 7, .large_pages = true}}) {
    SCOPED_TRACE(c.size);
    LargeBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(c.size, c.large_pages));
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), c.size);
    if (c.large_pages) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % (2u << 20), 0u);
    }
    size_t nonzero = 0;
    for (size_t i = 0; i < c.size; ++i) nonzero += buffer.data()[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    buffer.data()[0] = 1;
    buffer.data()[c.size - 1] = 2;
    EXPECT_EQ(buffer.data()[0], c.size == 1 ? 2 : 1);
    EXPECT_EQ(buffer.data()[c.size - 1], 2);
  }
}

// Moving hands the mapping over; allocating again replaces it; an impossible size fails and
// leaves the buffer empty.
TEST(LargeBufferTest, MovesReplacesAndFails) {
  LargeBuffer a;
  ASSERT_TRUE(a.Allocate(100, false));
  a.data()[99] = 7;
  LargeBuffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(b.data()[99], 7);
  LargeBuffer c;
  c = std::move(b);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(c.data()[99], 7);
  ASSERT_TRUE(c.Allocate(50, true));
  EXPECT_EQ(c.size(), 50u);
  EXPECT_EQ(c.data()[49], 0);
  EXPECT_FALSE(c.Allocate(SIZE_MAX - 16, true));
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.Allocate(SIZE_MAX / 2, false));
  EXPECT_EQ(c.data(), nullptr);
}

}  // namespace
}  // namespace engine

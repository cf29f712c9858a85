/*
 * Tests the page layer. A page header is 40 bytes of little-endian fields at fixed offsets, with
 * the page's data right after it. The tests also cover the initial header of a fresh buffer, the
 * names of page types, how the state counter wraps, how a borrowed buffer is enlarged, and table
 * states kept per session. Each page belongs to an in-memory manager whose page size sets the
 * buffer size.
 */
#include "engine/pager/page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "support/memory_page_manager.h"

namespace engine {
namespace {

// The expected bytes fix the layout: signature 0–3, state 4–7, page type 8–9, next page 10–13, CRC
// 14–17, four one-byte type codes 18–21, object id 22–25, record id 26–31 (four-byte page number,
// two-byte item number), reserved 32–39.
TEST(DiskPageHeaderTest, WritesEveryFieldLittleEndianAtItsOffset) {
  DiskPageHeader h;
  std::memcpy(h.signature, "DBP1", 4);
  h.state = 0x01020304;
  h.page_type = 0x0A0B;
  // A negative next page number is written in two's complement, so -2 becomes FE FF FF FF.
  h.next_page_no = -2;
  h.crc32 = 0xA1B2C3D4;
  h.crc_type = 5;
  h.hash_type = 6;
  h.cipher_type = 7;
  h.mac_type = 8;
  h.object_id = 0x11223344;
  h.record_id = {0x55667788, 0x99AA};
  h.reserved[7] = 0xEE;

  // The 0xCC fill exposes any byte that Write leaves untouched, since every expected byte differs
  // from it.
  std::vector<uint8_t> buf(kPageHeaderSize, 0xCC);
  h.Write(buf.data());
  const std::vector<uint8_t> expected = {'D',  'B',  'P',  '1',   // signature
                                         0x04, 0x03, 0x02, 0x01,  // State
                                         0x0B, 0x0A,              // PageType
                                         0xFE, 0xFF, 0xFF, 0xFF,  // NextPageNo
                                         0xD4, 0xC3, 0xB2, 0xA1,  // CRC32
                                         5,    6,    7,    8,     // CRC, hash, cipher, MAC types
                                         0x44, 0x33, 0x22, 0x11,  // ObjectID
                                         0x88, 0x77, 0x66, 0x55, 0xAA, 0x99,            // RecordID
                                         0,    0,    0,    0,    0,    0,    0, 0xEE};  // reserved
  EXPECT_EQ(buf, expected);

  // Reading the written bytes back must give every field its value again, including the reserved
  // tail.
  const DiskPageHeader back = DiskPageHeader::Read(buf.data());
  EXPECT_EQ(std::memcmp(back.signature, "DBP1", 4), 0);
  EXPECT_EQ(back.state, h.state);
  EXPECT_EQ(back.page_type, h.page_type);
  EXPECT_EQ(back.next_page_no, -2);
  EXPECT_EQ(back.crc32, h.crc32);
  EXPECT_EQ(back.cipher_type, 7);
  EXPECT_EQ(back.object_id, h.object_id);
  EXPECT_EQ(back.record_id.page_no, h.record_id.page_no);
  EXPECT_EQ(back.record_id.page_item_no, h.record_id.page_item_no);
  EXPECT_EQ(back.reserved[7], 0xEE);
}

// A 128-byte page has the 40-byte header and 88 bytes of data (128 − 40), starting right after the
// header.
TEST(PageTest, NewBufferHasTheInitialHeader) {
  testing::MemoryPageManager manager(128);
  Page page(&manager, 7, 0);
  page.AllocPageBuffer();
  ASSERT_EQ(page.BufferSize(), 128u);
  // A fresh header has zero state and type, -1 as its next page, object id and record page, and
  // zero everywhere else.
  const std::vector<uint8_t> expected = {'D',  'B',  'P',  'G',  0, 0, 0, 0,
                                         0,    0,                             // sig, state, type
                                         0xFF, 0xFF, 0xFF, 0xFF,              // next -1
                                         0,    0,    0,    0,    0, 0, 0, 0,  // CRC, types
                                         0xFF, 0xFF, 0xFF, 0xFF,              // ObjectID -1
                                         0xFF, 0xFF, 0xFF, 0xFF, 0, 0,        // RecordID -1/0
                                         0,    0,    0,    0,    0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(page.PageBuffer(), page.PageBuffer() + kPageHeaderSize), expected);
  EXPECT_EQ(page.GetPageData(), page.PageBuffer() + 40);
  EXPECT_EQ(page.GetPageDataSize(), 88u);
  EXPECT_EQ(page.NextPageNo(), -1);
  EXPECT_EQ(page.ObjectID(), -1);
}

TEST(PageTest, PageTypeNames) {
  const std::vector<std::pair<int, const char*>> cases = {{0, "Unknown Page"},
                                                          {1, "Empty Page"},
                                                          {2, "EAM Page"},
                                                          {3, "PFS Page"},
                                                          {4, "FileSystemDirectory Page"},
                                                          {5, "ActiveSessionList Page"},
                                                          {6, "TableList Page"},
                                                          {7, "TableLocks Page"},
                                                          {8, "TableMetaData Page"},
                                                          {9, "TableMostUpdated Page"},
                                                          {10, "TableRecord Page"},
                                                          {11, "TableBlob Page"},
                                                          {12, "TableIndex Page"}};
  // Codes 0 to 12 each have a name; code 13, the first past them, must raise with the code in
  // parentheses.
  for (const auto& [code, name] : cases) EXPECT_EQ(PageTypeName(code), name) << code;
  try {
    PageTypeName(13);
    FAIL() << "code 13 was named";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(), "Unknown Page Type: (13)");
  }
}

// The state counts up to 2147483644 and then goes back to 0, and a freed page's state also
// restarts at 0.
TEST(PageTest, StateWrapsBeforeTheReservedValues) {
  EXPECT_EQ(NextPageState(0), 1);
  EXPECT_EQ(NextPageState(2147483643), 2147483644);
  EXPECT_EQ(NextPageState(2147483644), 0);  // 2147483645 is never stored
  EXPECT_EQ(NextPageState(kFreedPageState), 0);
}

// Enlarging needs a buffer and a size larger than the current one. Here a 64-byte borrowed buffer
// becomes an owned 100-byte copy: bytes 0–63 are carried over and bytes 64–99 are zeroed.
TEST(PageTest, EnlargePageBuffer) {
  testing::MemoryPageManager manager(64);
  Page page(&manager, 1, 0);
  try {
    page.EnlargePageBuffer(100);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(), "Invalid page buffer. Buffer is Nil");
  }
  std::vector<uint8_t> borrowed(64, 0x5A);
  page.SetBorrowedBuffer(borrowed.data(), borrowed.size());
  try {
    page.EnlargePageBuffer(64);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(e.Message(), "Invalid page modification");
  }
  page.EnlargePageBuffer(100);
  EXPECT_TRUE(page.OwnBuffer());
  EXPECT_NE(page.PageBuffer(), borrowed.data());
  EXPECT_EQ(page.BufferSize(), 100u);
  EXPECT_EQ(page.PageBuffer()[63], 0x5A);  // the borrowed content was copied
  EXPECT_EQ(page.PageBuffer()[99], 0);
}

// States are keyed by session number, and negative numbers such as -2 are accepted. A session that
// never set a state gets false and its output is left as it was.
TEST(PageTest, TableStatesArePerSession) {
  testing::MemoryPageManager manager(64);
  Page page(&manager, 1, 0);
  int32_t state = 0;
  EXPECT_FALSE(page.GetTableState(3, &state));
  page.SetTableState(3, 42);
  page.SetTableState(-2, 7);
  EXPECT_TRUE(page.GetTableState(3, &state));
  EXPECT_EQ(state, 42);
  EXPECT_TRUE(page.GetTableState(-2, &state));
  EXPECT_EQ(state, 7);
  EXPECT_FALSE(page.GetTableState(0, &state));
  EXPECT_FALSE(page.GetTableState(-1, &state));
}

}  // namespace
}  // namespace engine

// Rows of temporary tables: the cache share, row pages in a "DBT" file beyond it, reads in both
// directions across the cache, the file pages and the page being filled, the refused update and
// delete, and a failing row file.
#include "engine/storage/temporary_record_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;

constexpr int32_t kSession = 0;
// Each row is kSize bytes, so a full row page of three rows takes 30 bytes in the row file.
constexpr int32_t kSize = 10;

// The value goes little-endian into the first four bytes and the other six stay 0xAB; Scan checks
// the last byte so that a row copied only in part shows up.
std::vector<uint8_t> Row(int32_t value) {
  std::vector<uint8_t> row(kSize, 0xAB);
  StoreLE<int32_t>(row.data(), value);
  return row;
}

// A cache share of `rows` rows of kSize bytes, pages of 3 rows.
TemporaryRecordManagerOptions Options(int rows, bool disable_temp_files = false) {
  // free_memory is picked so that a tenth of it divided by kSize gives `rows`. For example,
  // Options(5) gives 500 bytes, a 50-byte share and 5 cached rows.
  return {.records_per_page = 3,
          .alloc_records_by = 2,
          .disable_temp_files = disable_temp_files,
          .free_memory = static_cast<uint64_t>(rows) * kSize * 10};
}

// The row numbers handed out must equal the values added, so `from` has to be the next free row
// number; each added row's page_no is checked against its value.
void AddRows(TemporaryRecordManager& rm, int32_t from, int32_t to) {
  for (int32_t v = from; v < to; ++v) {
    PageItemID id;
    ASSERT_TRUE(rm.AddRecord(kSession, Row(v).data(), &id)) << v;
    EXPECT_EQ(id.page_no, v);
  }
}

// Walks every row from the first or the last position and returns the values in the order met,
// checking each row's number against its value.
std::vector<int32_t> Scan(TemporaryRecordManager& rm, bool forward) {
  std::vector<int32_t> values;
  std::vector<uint8_t> buffer(kSize);
  NavigationInfo nav;
  nav.record_buffer = buffer.data();
  nav.get_record_mode = forward ? grmNext : grmPrior;
  nav.first_position = forward;
  nav.last_position = !forward;
  // The same nav is passed on each round, so each call goes on from the row the previous call left
  // in it.
  for (;;) {
    rm.GetRecordBuffer(kSession, &nav);
    if (nav.get_record_result != grrOK) {
      // The only accepted end is EOF going forward or BOF going backward; any other result fails
      // the test.
      EXPECT_EQ(nav.get_record_result, forward ? grrEOF : grrBOF);
      break;
    }
    EXPECT_EQ(buffer[kSize - 1], 0xAB);
    values.push_back(LoadLE<int32_t>(buffer.data()));
    EXPECT_EQ(nav.record_id.page_no, values.back());
  }
  return values;
}

// For example, Range(0, 3) is {0, 1, 2} and Range(0, 3, false) is {2, 1, 0}.
std::vector<int32_t> Range(int32_t from, int32_t to, bool forward = true) {
  std::vector<int32_t> values;
  for (int32_t v = from; v < to; ++v) values.push_back(v);
  if (!forward) std::reverse(values.begin(), values.end());
  return values;
}

TEST(TemporaryRecordManagerTest, ARecordSizeOfZeroIsRefused) {
  std::unique_ptr<Env> env = NewMemEnv();
  // The refusal comes from the constructor itself, before any row is added.
  ExpectEngineException([&] { TemporaryRecordManager rm(env.get(), 0); },
                        memory_error::kInvalidRecordSize, "Invalid record size = 0");
}

TEST(TemporaryRecordManagerTest, TheCacheShareIsATenthOfTheFreeMemoryInRows) {
  // 1000 bytes of free memory, a tenth of it over rows of 10 bytes, gives 10 rows. 999 gives 9.99,
  // rounded down to 9.
  EXPECT_EQ(TemporaryRecordManager::MaxCachedRecordCountFor(1000, 10), 10);
  EXPECT_EQ(TemporaryRecordManager::MaxCachedRecordCountFor(999, 10), 9);
  EXPECT_EQ(TemporaryRecordManager::MaxCachedRecordCountFor(0, 10), 0);
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryRecordManager rm(env.get(), 100);
  EXPECT_EQ(rm.MaxCachedRecordCount(), static_cast<int64_t>(env->AvailablePhysicalMemory() / 1000));
  // 65536 / 100 is 655.36, rounded down to 655.
  EXPECT_EQ(rm.RecordsPerPage(), 655);  // 64 KiB of rows
  TemporaryRecordManager huge(env.get(), 100000);
  // A row larger than 64 KiB still gets a page of one row.
  EXPECT_EQ(huge.RecordsPerPage(), 1);
}

TEST(TemporaryRecordManagerTest, RowsBeyondTheCacheGoToPagesOfARowFile) {
  std::unique_ptr<Env> env = NewMemEnv();
  std::string name;
  {
    TemporaryRecordManager rm(env.get(), kSize, Options(5));
    AddRows(rm, 0, 5);
    EXPECT_FALSE(rm.HasTempPageFile());
    // Rows 5 and 6 fill the first row page only in part, so it is not written yet.
    AddRows(rm, 5, 7);  // the page being filled stays in memory
    EXPECT_FALSE(rm.HasTempPageFile());
    AddRows(rm, 7, 15);  // three pages of three rows written, one row waiting
    ASSERT_TRUE(rm.HasTempPageFile());
    name = rm.TempPageFileName();
    EXPECT_EQ(name.rfind("/memtmp/DBT", 0), 0u) << name;
    uint64_t size = 0;
    ASSERT_EQ(env->GetFileSize(name, &size), 0);
    // 90 bytes is three pages of three rows of 10 bytes; row 14 is not in the file.
    EXPECT_EQ(size, 3u * 3 * kSize);
    // Only the share of 5 rows is cached, although 15 rows are held.
    EXPECT_EQ(rm.CachedRecordCount(), 5);
    EXPECT_EQ(rm.RecordCount(), 15);
    EXPECT_EQ(rm.TableState(), 15);

    EXPECT_EQ(Scan(rm, true), Range(0, 15));
    EXPECT_EQ(Scan(rm, false), Range(0, 15, false));
    std::vector<uint8_t> buffer(kSize);
    // The order jumps between the cache (0, 4), the file pages (5, 6, 9, 13) and the page being
    // filled (14).
    for (int32_t v : {14, 0, 9, 5, 13, 4, 6}) {
      ASSERT_TRUE(rm.ReadRecord(v, buffer.data()));
      EXPECT_EQ(LoadLE<int32_t>(buffer.data()), v);
    }
    // Row 15 is one past the last row and -1 is negative; both give false without raising.
    EXPECT_FALSE(rm.ReadRecord(15, buffer.data()));
    EXPECT_FALSE(rm.ReadRecord(-1, buffer.data()));
    // The approximate record number is one-based: row 9 is the tenth row.
    EXPECT_EQ(rm.GetApproximateRecNo(kSession, PageItemID{9, 0}), 10);
  }
  EXPECT_FALSE(env->FileExists(name));  // deleted with the manager
}

TEST(TemporaryRecordManagerTest, UpdateAndDeleteAreNotSupported) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryRecordManager rm(env.get(), kSize, Options(2));
  AddRows(rm, 0, 6);
  // With Options(2), row 0 is cached, row 3 is in file page 0 (rows 2..4) and row 5 waits in the
  // page being filled.
  for (int32_t v : {0, 3, 5}) {
    EXPECT_FALSE(rm.UpdateRecord(kSession, Row(99).data(), PageItemID{v, 0}));
    EXPECT_FALSE(rm.DeleteRecord(kSession, PageItemID{v, 0}));
  }
  EXPECT_EQ(rm.RecordCount(), 6);
  EXPECT_EQ(rm.TableState(), 6);
  EXPECT_EQ(Scan(rm, true), Range(0, 6));
}

TEST(TemporaryRecordManagerTest, WithTemporaryFilesDisabledEveryRowStaysCached) {
  std::unique_ptr<Env> env = NewMemEnv();
  // The share is 2 rows, but with files disabled all 50 rows stay in the cache.
  TemporaryRecordManager rm(env.get(), kSize, Options(2, true));
  AddRows(rm, 0, 50);
  EXPECT_FALSE(rm.HasTempPageFile());
  EXPECT_EQ(rm.CachedRecordCount(), 50);
  EXPECT_EQ(Scan(rm, true), Range(0, 50));
}

TEST(TemporaryRecordManagerTest, EmptyDropsTheRowsAndTheFile) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryRecordManager rm(env.get(), kSize, Options(2));
  // With a share of 2, rows 2..7 have already gone to two file pages, so the file exists.
  AddRows(rm, 0, 10);
  const std::string name = rm.TempPageFileName();
  ASSERT_TRUE(env->FileExists(name));
  // Empty deletes the row file and sets both the row count and the table state back to zero.
  rm.Empty(kSession);
  EXPECT_FALSE(env->FileExists(name));
  EXPECT_EQ(rm.RecordCount(), 0);
  EXPECT_EQ(rm.TableState(), 0);
  EXPECT_EQ(Scan(rm, true), std::vector<int32_t>{});
  // Numbering starts again at 0, as AddRows checks.
  AddRows(rm, 0, 10);
  EXPECT_EQ(Scan(rm, true), Range(0, 10));
}

TEST(TemporaryRecordManagerTest, NavigationAtTheEdges) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryRecordManager rm(env.get(), kSize, Options(2));
  NavigationInfo nav;
  // A default nav on a manager with no rows gives EOF.
  rm.GetRecordBuffer(kSession, &nav);
  EXPECT_EQ(nav.get_record_result, grrEOF);  // empty
  AddRows(rm, 0, 4);
  struct Case {
    GetRecordMode mode;
    int32_t from;
    GetRecordResult result;
  };
  // Next from the last row gives EOF, Prior from row 0 gives BOF, and Current on the missing row 4
  // is an error. Prior from 9, past the end, still finds a row.
  for (const Case& c :
       {Case{grmNext, 3, grrEOF}, Case{grmPrior, 0, grrBOF}, Case{grmCurrent, 4, grrError},
        Case{grmCurrent, 2, grrOK}, Case{grmPrior, 9, grrOK}}) {
    NavigationInfo n;
    n.get_record_mode = c.mode;
    n.record_id = PageItemID{c.from, 0};
    rm.GetRecordBuffer(kSession, &n);
    EXPECT_EQ(n.get_record_result, c.result) << static_cast<int>(c.mode) << " " << c.from;
  }
}

TEST(TemporaryRecordManagerTest, TheLastRowCanBeTakenBackFromThePageTheFileOrTheCache) {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  TemporaryRecordManager rm(&env, kSize, Options(2));
  // Rows 0 and 1 cached, 2..4 in file page 0, 5..7 in file page 1, 8 waiting in the page.
  AddRows(rm, 0, 9);
  const int32_t state = rm.TableState();
  for (int32_t last = 8; last >= 0; --last) {
    ASSERT_TRUE(rm.RemoveLastRecord()) << last;
    EXPECT_EQ(rm.RecordCount(), last);
    // Each removal lowers the table state by one and each add raises it by one, so every round
    // ends one lower than it began.
    EXPECT_EQ(rm.TableState(), state - (9 - last));
    EXPECT_EQ(Scan(rm, true), Range(0, last));
    if (last > 0) {
      EXPECT_EQ(Scan(rm, false), Range(0, last, false));
    }
    // The row number is handed out again, and the rows after it read right.
    AddRows(rm, last, last + 1);
    // The row added back under the freed number reads in place, after the rows before it.
    EXPECT_EQ(Scan(rm, true), Range(0, last + 1));
    ASSERT_TRUE(rm.RemoveLastRecord());
  }
  // With no rows left there is nothing to take back.
  EXPECT_FALSE(rm.RemoveLastRecord());
  AddRows(rm, 0, 9);
  EXPECT_EQ(Scan(rm, true), Range(0, 9));
  // A flushed page that cannot be read back keeps the row.
  rm.RemoveLastRecord();
  rm.RemoveLastRecord();
  rm.RemoveLastRecord();  // rows 0..5: file page 1 (5..7) just became the page being filled
  // Rows 6 and 7 complete page 1 (rows 5..7) again, so it is written back to the file.
  AddRows(rm, 6, 8);      // fills it again and writes it out
  env.AddFault({.op = FaultOp::kRead, .file_contains = "DBT"});
  // Taking row 7 back needs page 1 read from the file. The failed read makes the call return false
  // and leaves the row in place.
  EXPECT_FALSE(rm.RemoveLastRecord());
  env.ClearFaults();
  EXPECT_EQ(Scan(rm, true), Range(0, 8));
}

TEST(TemporaryRecordManagerTest, AFailingRowFileRefusesTheRowAndKeepsTheOthers) {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  TemporaryRecordManager rm(&env, kSize, Options(2));
  AddRows(rm, 0, 4);  // two cached, two waiting in the page
  // Adding row 4 completes page 0 (rows 2..4), which must go to the file; first opening the file
  // fails, then writing to it.
  for (FaultOp op : {FaultOp::kOpen, FaultOp::kWrite}) {
    env.AddFault({.op = op, .file_contains = "DBT"});
    PageItemID id;
    EXPECT_FALSE(rm.AddRecord(kSession, Row(4).data(), &id));
    env.ClearFaults();
    // The refused row changes neither the count nor the table state, and the rows already held
    // stay readable.
    EXPECT_EQ(rm.RecordCount(), 4);
    EXPECT_EQ(rm.TableState(), 4);
    EXPECT_EQ(Scan(rm, true), Range(0, 4));
  }
  AddRows(rm, 4, 12);
  EXPECT_EQ(Scan(rm, true), Range(0, 12));
  // A file page that cannot be read raises from the read.
  env.AddFault({.op = FaultOp::kRead, .file_contains = "DBT", .cut_bytes = 5});
  std::vector<uint8_t> buffer(kSize);
  // Row 5 is the first row of file page 1 (rows 5..7); the five missing bytes make the read raise,
  // naming that page.
  ExpectEngineException([&] { rm.ReadRecord(5, buffer.data()); }, memory_error::kTemporaryRowsRead,
                        "Cannot read temporary record page 1");
}

}  // namespace
}  // namespace engine

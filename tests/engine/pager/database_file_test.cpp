/*
 * Tests DatabaseFile over an in-memory Env wrapped by FaultInjectionEnv, which injects errors per
 * operation and counts calls. The tests cover open-state and argument checks, error messages and
 * codes, handle loss with reopen and retry, flush failures, byte locks between handles, the
 * signature scan and rename or delete. One test uses the real filesystem instead, to check locks
 * taken through a single handle.
 */
#include "engine/pager/database_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "engine/pager/db_header.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "support/test_files.h"

namespace engine {
namespace {

using testing::MessageOf;

// mem_ is declared before env_, so it is constructed first and env_ wraps a live Env; the
// DatabaseFile objects under test go through env_.
class DatabaseFileTest : public ::testing::Test {
 protected:
  DatabaseFileTest() : mem_(NewMemEnv()), env_(mem_.get()) {}
  // Writes through mem_ directly, so setup passes no injected error and adds nothing to env_'s
  // call counts. The ASSERTs return early from this void helper on failure.
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<File> f;
    ASSERT_EQ(0, mem_->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, true, &f));
    ASSERT_EQ(0, f->Write(0, bytes.data(), bytes.size()));
  }
  std::unique_ptr<Env> mem_;
  FaultInjectionEnv env_;
};

TEST_F(DatabaseFileTest, OperationsCheckOpenState) {
  DatabaseFile f(&env_);
  char buf[4];
  EXPECT_EQ("Cannot perform this operation (ReadBuffer) on a closed file",
            MessageOf([&] { f.ReadBuffer(buf, 1, 0, 4); }));
  EXPECT_EQ("Cannot perform this operation (LockByte) on a closed file",
            MessageOf([&] { f.LockByte(1, 0); }));
  // A blank name is rejected before any open-state check.
  EXPECT_EQ("Cannot create file with blank FileName", MessageOf([&] { f.CreateAndOpenFile(""); }));
  f.CreateAndOpenFile("/a.db");
  EXPECT_EQ("Cannot perform this operation (OpenFile) on a opened file",
            MessageOf([&] { f.OpenFile("/a.db", amReadOnly, smShareDenyNone); }));
  EXPECT_EQ("Cannot perform this operation (DeleteFile) on a opened file",
            MessageOf([&] { f.DeleteFile("/a.db"); }));
  f.CloseFile();
  // Once closed, bad access or share values are reported by their number.
  EXPECT_EQ("Unknown Access mode: '7'",
            MessageOf([&] { f.OpenFile("/a.db", static_cast<AccessMode>(7), smShareDenyNone); }));
  EXPECT_EQ("Unknown Share mode: '9'",
            MessageOf([&] { f.OpenFile("/a.db", amReadOnly, static_cast<ShareMode>(9)); }));
  std::string msg = MessageOf([&] { f.OpenFile("/missing.db", amReadOnly, smShareDenyNone); });
  // find returning 0 means the message starts with this prefix; the system text after it is not
  // compared.
  EXPECT_EQ(0u, msg.find("Cannot open file:'/missing.db' Error code: 2. ErrorMessage: ")) << msg;
}

TEST_F(DatabaseFileTest, CreateReplacesAReadOnlyFileAndRefusesSharing) {
  WriteFile("/a.db", {1, 2, 3});
  ASSERT_EQ(0, mem_->SetReadOnly("/a.db"));
  DatabaseFile f(&env_);
  // Creating deletes and replaces the read-only file, so the size is 0, not 3.
  f.CreateAndOpenFile("/a.db");
  EXPECT_EQ(0, f.GetSize());
  DatabaseFile g(&env_);
  // f's creating open denies sharing, so a second handle cannot open the file.
  EXPECT_NE(std::string::npos, MessageOf([&] {
                                 g.OpenFile("/a.db", amReadOnly, smShareDenyNone);
                               }).find("Cannot open file:'/a.db'"));
  // A file in use elsewhere is not deleted and replaced.
  EXPECT_EQ(0u, MessageOf([&] {
                  g.CreateAndOpenFile("/a.db");
                }).find("Cannot delete file: '/a.db' Error code: 16. ErrorMessage: "));
  // f's handle stays usable after g's failed attempts.
  f.WriteBuffer("x", 1, 0, 1);
  EXPECT_EQ(1, f.GetSize());
}

TEST_F(DatabaseFileTest, ReadWriteAndErrorMessages) {
  DatabaseFile f(&env_);
  f.CreateAndOpenFile("/a.db");
  // The second argument becomes the exception's native error on failure; writing 5 bytes at offset
  // 10 leaves position and size at 15.
  f.WriteBuffer("hello", 77, 10, 5);
  EXPECT_EQ(15, f.GetPosition());
  EXPECT_EQ(15, f.GetSize());
  char buf[5];
  f.ReadBuffer(buf, 77, 10, 5);
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
  // The three-argument overload reports failure by returning false: bytes 12..16 are asked for but
  // the file ends at 15.
  EXPECT_FALSE(f.ReadBuffer(buf, 12, 5)) << "short read";
  try {
    f.ReadBuffer(buf, 12345, 12, 5);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(12345, e.NativeError());
    EXPECT_EQ(0u, std::string(e.Message())
                      .find("Cannot Read from file: '/a.db' Position = 12, Count = 5, "
                            "FilePosition = 15, FileSize = 15, ErrorCode:61. ErrorMessage: "))
        << e.Message();
  }
  // The 2 matches the count used elsewhere, as in the three failed opens below; this write fails
  // with ENOSPC and the test expects the code it passed, not errno.
  env_.AddFault({FaultOp::kWrite, "", 0, 2, ENOSPC, -1});
  try {
    f.WriteBuffer("x", 555, 0, 1);
    FAIL();
  } catch (const EngineException& e) {
    EXPECT_EQ(555, e.NativeError());
    EXPECT_EQ(0u, std::string(e.Message()).find("Cannot Write to file: '/a.db' Position = 0, "))
        << e.Message();
  }
  // SetSize shrinks the file from 15 bytes to 3.
  f.SetSize(3);
  EXPECT_EQ(3, f.GetSize());
  f.FlushFileBuffers();
}

TEST_F(DatabaseFileTest, LostHandleIsReopenedAndTheOperationRetried) {
  WriteFile("/a.db", std::vector<uint8_t>(100, 7));
  DatabaseFile f(&env_);
  f.OpenFile("/a.db", amReadWrite, smShareDenyNone);
  // The handle dies: reads and the size check fail once, then the reopened handle works.
  env_.AddFault({FaultOp::kRead, "", 0, 1, EBADF, -1});
  env_.AddFault({FaultOp::kGetSize, "", 0, 1, EBADF, -1});
  const int opens = env_.CallCount(FaultOp::kOpen);
  uint8_t buf[10];
  f.ReadBuffer(buf, 1, 0, 10);
  // The last byte holding 7 shows the retried read filled the buffer.
  EXPECT_EQ(7, buf[9]);
  EXPECT_EQ(opens + 1, env_.CallCount(FaultOp::kOpen));

  // Reopen fails three times (1 s apart on the simulated clock): the read is reported.
  env_.AddFault({FaultOp::kRead, "", 0, 1, EIO, -1});
  env_.AddFault({FaultOp::kGetSize, "", 0, 1, EIO, -1});
  env_.AddFault({FaultOp::kOpen, "", 0, 3, EACCES, -1});
  // Three failed reopens with 1 s between attempts give two waits, so the simulated clock moves by
  // 2000 ms.
  const uint64_t t0 = mem_->TickMs();
  EXPECT_FALSE(f.ReadBuffer(buf, 0, 10));
  EXPECT_EQ(t0 + 2000, mem_->TickMs());
  // The next call finds no handle and reopens.
  EXPECT_TRUE(f.ReadBuffer(buf, 0, 10));
}

// A failed flush may have lost the writes it could not store: it is reported at once, never
// tried again (a second sync would succeed without them), on a live handle or on a dead one
// (which is reopened for the calls that follow, but not synced).
TEST_F(DatabaseFileTest, AFailedFlushIsReportedNotRetried) {
  WriteFile("/a.db", std::vector<uint8_t>(100, 7));
  DatabaseFile f(&env_);
  f.OpenFile("/a.db", amReadWrite, smShareDenyNone);
  // Both cases write first, so a sync has pending data to lose.
  struct Case {
    const char* what;
    int error;
    bool handle_dead;
  };
  const Case cases[] = {
      {.what = "live handle", .error = EIO, .handle_dead = false},
      {.what = "dead handle", .error = EBADF, .handle_dead = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t data[4] = {1, 2, 3, 4};
    f.WriteBuffer(data, 1, 10, sizeof data);
    env_.AddFault({FaultOp::kSync, "", 0, 1, c.error, -1});
    // The failed size check after the sync marks the handle dead, so the flush also triggers one
    // reopen.
    if (c.handle_dead) env_.AddFault({FaultOp::kGetSize, "", 0, 1, EBADF, -1});
    const int syncs = env_.CallCount(FaultOp::kSync);
    const int opens = env_.CallCount(FaultOp::kOpen);
    try {
      f.FlushFileBuffers();
      ADD_FAILURE() << "the failed flush was reported as success";
    } catch (const EngineException& e) {
      // The code is the engine's flush code, not the injected errno.
      EXPECT_EQ(file_error::kFlush, e.NativeError());
      EXPECT_EQ(0u, std::string(e.Message()).find("Cannot flush file buffers for file: '/a.db'"))
          << e.Message();
    }
    EXPECT_EQ(syncs + 1, env_.CallCount(FaultOp::kSync)) << "one sync, no second attempt";
    EXPECT_EQ(opens + (c.handle_dead ? 1 : 0), env_.CallCount(FaultOp::kOpen));
    // Without clearing, later calls could still hit injected errors.
    env_.ClearFaults();
    // The handle works for what follows.
    f.FlushFileBuffers();
    // Reading back through the same object shows the handle works after the failed flush.
    uint8_t back[4];
    f.ReadBuffer(back, 1, 10, sizeof back);
    EXPECT_EQ(0, std::memcmp(back, data, sizeof data));
  }
}

TEST_F(DatabaseFileTest, LocksConflictBetweenHandlesAndCriticalErrorsReportSuccess) {
  WriteFile("/a.db", std::vector<uint8_t>(100, 0));
  DatabaseFile a(&env_), b(&env_);
  a.OpenFile("/a.db", amReadWrite, smShareDenyNone);
  b.OpenFile("/a.db", amReadWrite, smShareDenyNone);
  // Lock calls take a count then a start offset; a holds byte 50, so b's attempt fails.
  EXPECT_TRUE(a.LockByte(1, 50));
  EXPECT_FALSE(b.LockByte(1, 50));
  EXPECT_TRUE(b.IsByteLocked(50));
  // 10 bytes from 45 cover 45..54 and include 50; 10 from 51 cover 51..60 and miss it.
  EXPECT_TRUE(b.IsRegionLocked(10, 45));
  EXPECT_FALSE(b.IsRegionLocked(10, 51));
  EXPECT_TRUE(a.IsByteLocked(50)) << "a handle cannot lock its own locked byte again";
  EXPECT_TRUE(a.UnlockByte(1, 50));
  EXPECT_FALSE(b.IsByteLocked(50));
  // Unlocking a byte that is no longer locked returns false.
  EXPECT_FALSE(a.UnlockByte(1, 50)) << "not locked";

  // A network failure on a lock marks the file; while the handle stays unusable, lock and
  // unlock requests report success.
  env_.AddFault({FaultOp::kLock, "", 0, -1, ENETRESET, -1});
  env_.AddFault({FaultOp::kGetSize, "", 0, -1, EIO, -1});
  env_.AddFault({FaultOp::kOpen, "", 0, -1, EIO, -1});
  // The lock reports success although the system call failed with ENETRESET; the failure is
  // recorded as critical.
  EXPECT_TRUE(a.LockByte(1, 60));
  EXPECT_TRUE(a.WasCriticalError());
  EXPECT_TRUE(a.LockByte(1, 60));
  EXPECT_TRUE(a.UnlockByte(1, 60));
  env_.ClearFaults();
  // A plain busy lock is no critical error.
  EXPECT_TRUE(b.LockByte(1, 70));
  EXPECT_FALSE(b.WasCriticalError());
}

// On real files the system's locks never conflict with their own handle; the file still has to
// see its own locks, or a slot or record it holds would look free to its own checks.
TEST(DatabaseFileOnDiskTest, AHandleSeesItsOwnLocks) {
  // mkdtemp replaces the XXXXXX in place, so tmpl names the new directory for the clean-up below.
  char tmpl[] = "/tmp/dbfile_locks_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string name = std::string(tmpl) + "/a.db";
  {
    // Default-constructed objects use the real filesystem, not the in-memory Env.
    DatabaseFile a, b;
    a.CreateAndOpenFile(name);
    // The creating open refuses sharing, so the file is reopened with smShareDenyNone before b
    // opens it too.
    a.CloseFile();
    a.OpenFile(name, amReadWrite, smShareDenyNone);
    b.OpenFile(name, amReadWrite, smShareDenyNone);
    // Locks 4 bytes, 100..103.
    ASSERT_TRUE(a.LockByte(4, 100));
    EXPECT_TRUE(a.IsByteLocked(100));
    EXPECT_TRUE(a.IsByteLocked(103));
    EXPECT_FALSE(a.IsByteLocked(104));
    // 10 bytes from 95 cover 95..104 and overlap a's lock.
    EXPECT_TRUE(a.IsRegionLocked(10, 95));
    // The system would grant an overlapping lock to the same handle, so this refusal shows
    // DatabaseFile checks its own locks.
    EXPECT_FALSE(a.LockByte(1, 102)) << "an overlapping lock through the same handle";
    EXPECT_TRUE(b.IsByteLocked(101));
    EXPECT_FALSE(b.LockByte(1, 101));
    EXPECT_TRUE(a.LockByte(1, 104)) << "the neighbouring byte is free";
    EXPECT_TRUE(a.UnlockByte(4, 100));
    EXPECT_FALSE(a.IsByteLocked(100));
    EXPECT_FALSE(b.IsByteLocked(100));
    EXPECT_TRUE(b.LockByte(1, 100));
    EXPECT_TRUE(a.IsByteLocked(100));
    a.CloseFile();
    b.CloseFile();
  }
  std::filesystem::remove_all(tmpl);
}

TEST_F(DatabaseFileTest, FindSignatureScansOverlappingWindows) {
  // Places a 16-byte signature and a 16-bit size field at pos, growing the buffer so 92 bytes fit
  // from pos.
  auto header_at = [](std::vector<uint8_t>* bytes, size_t pos, int16_t size) {
    if (bytes->size() < pos + 92) bytes->resize(pos + 92);
    std::memcpy(bytes->data() + pos, kDBSignature, 16);
    StoreLE<uint16_t>(bytes->data() + pos + 16, static_cast<uint16_t>(size));
  };
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, int16_t>> headers;
    size_t file_size;
    bool found;
    int64_t offset;
  };
  // Only size 76 counts as a match; 77 and 75 are rejected. By the cases' comments the first
  // window ends at byte 10000: a signature at 9990 runs 10 bytes past it, and one at 9984 fits but
  // its size field at 10000 does not.
  const std::vector<Case> cases = {
      {"at zero", {{0, 76}}, 500, true, 0},
      {"false signature at zero", {{0, 77}, {5000, 76}}, 6000, true, 5000},
      {"in the second window", {{12345, 76}}, 20000, true, 12345},
      // Signature begins 10 bytes before the first window ends: only whole in the second one.
      {"across a window boundary", {{9990, 76}}, 20000, true, 9990},
      // Signature fits the first window, its size field does not.
      {"size field past the window", {{9984, 76}}, 20000, true, 9984},
      {"none", {{100, 75}}, 25000, false, 0},
  };
  for (const auto& c : cases) {
    // Filler bytes 'E' give the scan non-zero data to pass over.
    std::vector<uint8_t> bytes(c.file_size, 'E');
    for (auto [pos, size] : c.headers) header_at(&bytes, pos, size);
    WriteFile("/s.db", bytes);
    DatabaseFile f(&env_);
    f.OpenFile("/s.db", amReadOnly, smShareDenyNone);
    // The position is set beforehand and checked afterwards, so the scan must restore it.
    f.SetPosition(33);
    // Starting at -1 shows FindSignature writes offset on every case; the "none" case leaves 0.
    int64_t offset = -1;
    EXPECT_EQ(c.found, f.FindSignature(&offset)) << c.name;
    EXPECT_EQ(c.offset, offset) << c.name;
    EXPECT_EQ(33, f.GetPosition()) << c.name;
  }
}

TEST_F(DatabaseFileTest, RenameAndDelete) {
  WriteFile("/a.db", {1});
  DatabaseFile f(&env_);
  // Rename and delete work on a DatabaseFile that was never opened; delete is refused while one is
  // open.
  f.RenameFile("/a.db", "/b.db");
  EXPECT_TRUE(env_.FileExists("/b.db"));
  EXPECT_EQ(0u, MessageOf([&] {
                  f.RenameFile("/a.db", "/c.db");
                }).find("Cannot rename file '/a.db' to '/c.db' ErrorCode:2. ErrorMessage: "));
  f.DeleteFile("/b.db");
  EXPECT_FALSE(env_.FileExists("/b.db"));
  EXPECT_EQ(0u, MessageOf([&] {
                  f.DeleteFile("/b.db");
                }).find("Cannot delete file: '/b.db' Error code: 2. ErrorMessage: "));
}

}  // namespace
}  // namespace engine

// The temporary stream a BLOB value is edited in: memory up to its limit, then a "DBT" file in
// the temporary folder that goes when the stream goes.
#include "engine/storage/temporary_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::CodeOf;

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // The byte value depends on the position, so bytes that end up in the wrong place make the
  // comparison fail.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return v;
}

// Reads the whole stream from offset 0 and leaves the position at its end.
std::vector<uint8_t> ReadAll(Stream& s) {
  std::vector<uint8_t> out(static_cast<size_t>(s.Size()));
  s.Seek(0);
  EXPECT_EQ(s.Read(out.data(), s.Size()), s.Size());
  return out;
}

TEST(TemporaryStreamTest, AWritePastTheLimitMovesTheContentsToADbtFileDeletedAtTheEnd) {
  std::unique_ptr<Env> env = NewMemEnv();
  const std::vector<uint8_t> first = Bytes(kTemporaryStreamMemoryLimit);
  std::string file_name;
  {
    TemporaryStream s(env.get());
    EXPECT_EQ(s.BlockSize(), 102400);
    EXPECT_EQ(s.Write(first.data(), static_cast<int64_t>(first.size())),
              kTemporaryStreamMemoryLimit);
    EXPECT_TRUE(s.InMemory());  // exactly the limit still fits
    const uint8_t more[3] = {1, 2, 3};
    s.Seek(10);
    s.Write(more, 3);
    EXPECT_TRUE(s.InMemory());  // overwriting inside does not grow it
    s.Seek(s.Size());
    // Three bytes appended past the limit move the whole contents into the file, and the write
    // still reports all 3 bytes.
    EXPECT_EQ(s.Write(more, 3), 3);
    EXPECT_FALSE(s.InMemory());
    file_name = s.FileName();
    EXPECT_EQ(file_name.rfind("/memtmp/DBT", 0), 0u) << file_name;
    EXPECT_TRUE(env->FileExists(file_name));
    // After the move the position carries on from where it was in memory: the limit plus the three
    // appended bytes.
    EXPECT_EQ(s.Position(), kTemporaryStreamMemoryLimit + 3);
    std::vector<uint8_t> expected = first;
    std::copy(more, more + 3, expected.begin() + 10);
    expected.insert(expected.end(), more, more + 3);
    EXPECT_EQ(ReadAll(s), expected);
    // SetSize also shrinks the contents once they are in the file.
    s.SetSize(5);
    EXPECT_EQ(ReadAll(s), std::vector<uint8_t>(expected.begin(), expected.begin() + 5));
  }
  // Destroying the stream deletes its file.
  EXPECT_FALSE(env->FileExists(file_name));
}

TEST(TemporaryStreamTest, WithTemporaryFilesDisabledItStaysInMemory) {
  std::unique_ptr<Env> env = NewMemEnv();
  // The limit is 100 bytes, but with files disabled the 1000 bytes and the later growth to 2000
  // stay in memory.
  TemporaryStream s(env.get(), 100, /*disable_temp_files=*/true);
  const std::vector<uint8_t> v = Bytes(1000);
  s.Write(v.data(), 1000);
  EXPECT_TRUE(s.InMemory());
  EXPECT_EQ(ReadAll(s), v);
  s.SetSize(2000);
  EXPECT_EQ(s.Size(), 2000);
}

TEST(TemporaryStreamTest, AFailingFileWriteRaisesAndLeavesNoFile) {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv faults(mem.get());
  TemporaryStream s(&faults, 100);
  const std::vector<uint8_t> v = Bytes(150);
  s.Write(v.data(), 80);
  // From here on, writes to the DBT file fail with EIO.
  faults.AddFault({FaultOp::kWrite, "DBT", 0, -1, EIO, -1});
  // 80 + 70 = 150 bytes is past the 100-byte limit, so this write has to move the contents to the
  // file, and that write fails.
  EXPECT_EQ(CodeOf([&] { s.Write(v.data() + 80, 70); }), kErrTemporaryFile);
  faults.ClearFaults();
  EXPECT_TRUE(s.InMemory());
  EXPECT_EQ(ReadAll(s), std::vector<uint8_t>(v.begin(), v.begin() + 80));
  // The failed move leaves no file behind, and the stream keeps its first 80 bytes in memory.
  EXPECT_FALSE(mem->FileExists("/memtmp/DBT1"));
  s.Seek(80);
  // With the fault cleared, the same write moves the contents to the file and adds the last 70
  // bytes.
  s.Write(v.data() + 80, 70);
  EXPECT_FALSE(s.InMemory());
  EXPECT_EQ(ReadAll(s), v);
}

// A value larger than the limit is built through a compressed stream over the temporary stream.
TEST(TemporaryStreamTest, CarriesACompressedValueAcrossTheSpill) {
  std::unique_ptr<Env> env = NewMemEnv();
  // The stream holds 64 KiB in memory, so the 200 KiB value has to spill to the file part way
  // through.
  TemporaryStream s(env.get(), 64 * 1024);
  BlobDescriptor d;
  d.block_size = 16 * 1024;
  d.compression_algorithm = acaNone;
  CompressedBlobStream value(&s, false, true, d);
  const std::vector<uint8_t> v = Bytes(200 * 1024);
  // The value goes in 1000-byte writes: 204800 bytes is 204 full writes and a last write of 800
  // bytes.
  for (size_t i = 0; i < v.size(); i += 1000) {
    value.Write(v.data() + i, static_cast<int64_t>(std::min<size_t>(1000, v.size() - i)));
  }
  EXPECT_FALSE(s.InMemory());
  std::vector<uint8_t> back(v.size());
  value.Seek(0);
  EXPECT_EQ(value.Read(back.data(), static_cast<int64_t>(back.size())),
            static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace engine

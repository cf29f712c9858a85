// Block copies between streams and to and from files: every byte arrives once, in blocks of the
// stream's block size, with one progress report per block; short transfers and file errors raise.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/codecs/compressed_blob_stream.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/fault_injection_env.h"
#include "engine/storage/temporary_stream.h"
#include "engine/types/stream.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using testing::CodeOf;
using testing::ExpectEngineException;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
  return v;
}

struct CopyCase {
  const char* name;
  size_t size;
  int32_t block_size;
  std::vector<std::pair<int64_t, int64_t>> progress;  // empty: only the count is checked
  size_t reports;
};

class StreamCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StreamCopyTest, SaveAndLoadMoveEveryByteInBlocks) {
  const CopyCase& c = GetParam();
  MemoryStream source(Pattern(c.size));
  source.SetBlockSize(c.block_size);
  std::vector<std::pair<int64_t, int64_t>> seen;
  source.SetOnProgress([&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
  source.Seek(static_cast<int64_t>(c.size) / 2);  // a save starts at the beginning anyway

  MemoryStream dest(std::vector<uint8_t>{0xAA, 0xBB});
  dest.Seek(2);  // and writes at the destination's position
  source.SaveToStream(dest);
  std::vector<uint8_t> expected = {0xAA, 0xBB};
  const std::vector<uint8_t> body = Pattern(c.size);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(dest.Bytes(), expected);
  EXPECT_EQ(seen.size(), c.reports);
  if (!c.progress.empty()) {
    EXPECT_EQ(seen, c.progress);
  }
  if (!seen.empty()) {
    const std::pair<int64_t, int64_t> last{static_cast<int64_t>(c.size), static_cast<int64_t>(c.size)};
    EXPECT_EQ(seen.back(), last);
  }

  // Loading replaces a longer content completely and leaves the position at the start.
  MemoryStream target(Pattern(c.size + 100));
  target.SetBlockSize(c.block_size);
  target.LoadFromStream(source);
  EXPECT_EQ(target.Bytes(), body);
  EXPECT_EQ(target.Position(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamCopyTest,
    ::testing::Values(CopyCase{"empty", 0, 4, {}, 0},
                      CopyCase{"one_block_exactly", 8, 8, {{8, 8}}, 1},
                      CopyCase{"partial_last_block", 10, 4, {{4, 10}, {8, 10}, {10, 10}}, 3},
                      CopyCase{"byte_blocks", 5, 1, {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}, 5},
                      CopyCase{"default_block_size", 200000, kDefaultStreamBlockSize, {}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamCopy, LoadWithPositionCopiesTheRestOfTheSourceAtThePosition) {
  MemoryStream source(Pattern(100));
  source.Seek(60);
  MemoryStream dest(std::vector<uint8_t>(10, 0x11));
  dest.SetBlockSize(7);
  dest.Seek(5);
  dest.LoadFromStreamWithPosition(source);
  std::vector<uint8_t> expected(5, 0x11);
  const std::vector<uint8_t> p = Pattern(100);
  expected.insert(expected.end(), p.begin() + 60, p.end());
  EXPECT_EQ(dest.Bytes(), expected);
  EXPECT_EQ(source.Position(), 100);

  source.Seek(500);  // past the end: nothing to copy
  dest.LoadFromStreamWithPosition(source);
  EXPECT_EQ(dest.Bytes(), expected);
}

TEST(StreamCopy, ABlockSizeBelowOneIsRefused) {
  MemoryStream s;
  for (int32_t bad : {0, -1}) {
    ExpectEngineException([&] { s.SetBlockSize(bad); }, kErrStreamBlockSizeZero,
                          "Stream block size = 0 is not allowed");
  }
  EXPECT_EQ(s.BlockSize(), kDefaultStreamBlockSize);
}

// A stream that claims more bytes than it gives, and has a fixed size.
class ShortStream : public Stream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, 3);
    std::memset(buffer, 0x5A, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t count) override { return count > 2 ? 2 : count; }
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override { position_ = position; }
  int64_t Size() const override { return 10; }

 private:
  int64_t position_ = 0;
};

TEST(StreamCopy, ShortTransfersAndFixedSizesRaise) {
  ShortStream short_stream;
  short_stream.SetBlockSize(8);
  MemoryStream sink;
  EXPECT_EQ(CodeOf([&] { short_stream.SaveToStream(sink); }), kErrStreamCopyRead);

  MemoryStream source(Pattern(16));
  source.SetBlockSize(4);
  EXPECT_EQ(CodeOf([&] { source.SaveToStream(short_stream); }), kErrStreamCopyWrite);

  ExpectEngineException([&] { short_stream.LoadFromStream(source); }, kErrStreamSizeFixed,
                        "Stream size cannot be changed");
}

TEST(StreamCopy, FilesRoundTripAndAFailedSaveLeavesNoFile) {
  std::unique_ptr<Env> mem = NewMemEnv();
  FaultInjectionEnv env(mem.get());
  MemoryStream source(Pattern(300000));
  source.SaveToFile(&env, "/data/copy.bin");
  MemoryStream loaded;
  loaded.LoadFromFile(&env, "/data/copy.bin");
  EXPECT_EQ(loaded.Bytes(), source.Bytes());

  // Saving again over the file truncates it to the new content.
  MemoryStream small(Pattern(10));
  small.SaveToFile(&env, "/data/copy.bin");
  loaded.LoadFromFile(&env, "/data/copy.bin");
  EXPECT_EQ(loaded.Bytes(), Pattern(10));

  // A write failing on the second block: the error is the file's, and no cut-off file remains.
  env.AddFault(Fault{.op = FaultOp::kWrite, .file_contains = "other.bin", .skip = 1});
  EXPECT_EQ(CodeOf([&] { source.SaveToFile(&env, "/data/other.bin"); }), kErrStreamFile);
  EXPECT_FALSE(env.FileExists("/data/other.bin"));

  // A missing file names itself in the error and leaves the stream as it was.
  MemoryStream keep(Pattern(5));
  EXPECT_EQ(CodeOf([&] { keep.LoadFromFile(&env, "/data/missing.bin"); }), kErrStreamFile);
  EXPECT_EQ(keep.Bytes(), Pattern(5));
}

TEST(StreamCopy, TemporaryStreamsCopyInTheirOwnBlocksAndSpillWhileLoading) {
  std::unique_ptr<Env> env = NewMemEnv();
  TemporaryStream temp(env.get(), /*memory_limit=*/1000);
  EXPECT_EQ(temp.BlockSize(), kTemporaryStreamBlockSize);
  MemoryStream source(Pattern(5000));
  temp.LoadFromStream(source);
  EXPECT_FALSE(temp.InMemory());  // the load went past the memory limit
  MemoryStream back;
  temp.SaveToStream(back);
  EXPECT_EQ(back.Bytes(), Pattern(5000));
}

}  // namespace
}  // namespace engine

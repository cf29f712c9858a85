// The PPM codec against the reference streams in the project's test data (tests/data/ppmd-g,
// with its README and MANIFEST.tsv). Each row of MANIFEST.tsv names an input, its coded stream, the model order and
// the model memory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codecs/ppmd_g.h"
#include "support/test_files.h"

namespace engine {
namespace {

const std::string kVectorDir = PROJECT_SOURCE_DIR_PATH "/tests/data/ppmd-g/";

struct VectorRow {
  std::string input;
  std::string output;
  int order;
  int memory_mb;
};

std::vector<VectorRow> LoadManifest() {
  std::vector<VectorRow> rows;
  std::ifstream manifest(kVectorDir + "MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);  // header
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    VectorRow row;
    if (fields >> row.input >> row.output >> row.order >> row.memory_mb) rows.push_back(row);
  }
  return rows;
}

class PpmVectorTest : public ::testing::TestWithParam<VectorRow> {};

TEST_P(PpmVectorTest, MatchesTheReferenceStream) {
  const VectorRow& row = GetParam();
  const std::vector<uint8_t> input = testing::ReadAll(kVectorDir + row.input);
  const std::vector<uint8_t> coded = testing::ReadAll(kVectorDir + row.output);
  ASSERT_FALSE(coded.empty()) << row.output;
  const uint32_t memory = static_cast<uint32_t>(row.memory_mb) << 20;

  // Decoding is driven by the expected size; the reference stream ends with an end marker and
  // flush bytes that a size-driven decoder leaves unread.
  std::vector<uint8_t> decoded(input.size());
  ASSERT_EQ(
      PpmDecode(coded.data(), coded.size(), row.order, memory, decoded.data(), decoded.size()),
      PpmStatus::kOk);
  EXPECT_EQ(decoded, input);

  std::vector<uint8_t> encoded;
  ASSERT_EQ(PpmEncode(input.data(), input.size(), row.order, memory, &encoded), PpmStatus::kOk);
  EXPECT_EQ(encoded, coded);
  EXPECT_LE(encoded.size(), input.size() + input.size() / 20 + 50);
}

std::string RowName(const ::testing::TestParamInfo<VectorRow>& info) {
  std::string name = info.param.output;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(ReferenceStreams, PpmVectorTest, ::testing::ValuesIn(LoadManifest()),
                         RowName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PpmVectorTest);

// Every reference stream is checked: a missing or unparsable manifest (which would leave the
// streams above without a single case) fails here.
TEST(PpmVectorManifestTest, ListsEveryReferenceStream) {
  ASSERT_TRUE(std::ifstream(kVectorDir + "MANIFEST.tsv")) << "missing " << kVectorDir;
  EXPECT_EQ(LoadManifest().size(), 90u);
}

TEST(PpmCodecTest, RefusesBadParameters) {
  const uint8_t data[4] = {1, 2, 3, 4};
  std::vector<uint8_t> out;
  EXPECT_EQ(PpmEncode(data, 4, 1, 1u << 20, &out), PpmStatus::kBadParameters);
  EXPECT_EQ(PpmEncode(data, 4, 17, 1u << 20, &out), PpmStatus::kBadParameters);
  uint8_t decoded[4];
  EXPECT_EQ(PpmDecode(data, 4, 2, 100, decoded, 4), PpmStatus::kBadParameters);
}

TEST(PpmCodecTest, ModelRestartKeepsEncoderAndDecoderInStep) {
  // 1.5 MB of pseudo-random bytes exhaust a 2 MB model several times.
  std::vector<uint8_t> input(3u << 19);
  uint64_t s = 2001;
  for (uint8_t& b : input) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(s >> 56);
  }
  std::vector<uint8_t> coded;
  ASSERT_EQ(PpmEncode(input.data(), input.size(), 2, 2u << 20, &coded), PpmStatus::kOk);
  std::vector<uint8_t> decoded(input.size());
  ASSERT_EQ(PpmDecode(coded.data(), coded.size(), 2, 2u << 20, decoded.data(), decoded.size()),
            PpmStatus::kOk);
  EXPECT_EQ(decoded, input);
}

TEST(PpmCodecTest, TruncatedOrGarbageInputNeverReadsOutOfBounds) {
  const std::vector<uint8_t> text(4000, 'x');
  std::vector<uint8_t> coded;
  ASSERT_EQ(PpmEncode(text.data(), text.size(), 4, 1u << 20, &coded), PpmStatus::kOk);
  std::vector<uint8_t> decoded(text.size());
  for (size_t cut : {size_t{0}, size_t{1}, coded.size() / 2}) {
    const std::vector<uint8_t> part(coded.begin(), coded.begin() + static_cast<long>(cut));
    const PpmStatus st =
        PpmDecode(part.data(), part.size(), 4, 1u << 20, decoded.data(), decoded.size());
    EXPECT_TRUE(st == PpmStatus::kOk || st == PpmStatus::kCorruptInput);
  }
}

}  // namespace
}  // namespace engine

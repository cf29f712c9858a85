#include "support/byte_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "engine/platform/engine_exception.h"

namespace engine {
namespace testing_support {

void AppendBase(ByteBuilder& b, const std::string& ansi_name, int32_t object_id) {
  b.U8(static_cast<uint8_t>(ansi_name.size()), 10166, 10164)
      .Raw(ansi_name, 10167, 10165)
      .I32(object_id, 10169, 10168);
}

std::vector<uint8_t> Saved(const std::function<void(Stream&)>& save) {
  MemoryStream stream;
  save(stream);
  return stream.Bytes();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

namespace {
int CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineException& e) {
    return e.NativeError();
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}
}  // namespace

std::vector<int> CodesForEveryTruncation(const std::vector<uint8_t>& bytes,
                                         const std::function<void(Stream&)>& load) {
  std::vector<int> codes;
  for (size_t n = 0; n < bytes.size(); ++n) {
    codes.push_back(CodeOf([&] {
      MemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
      load(stream);
    }));
  }
  return codes;
}

std::vector<int> CodesForEveryShortWrite(size_t full_size,
                                         const std::function<void(Stream&)>& save) {
  std::vector<int> codes;
  for (size_t n = 0; n < full_size; ++n) {
    codes.push_back(CodeOf([&] {
      MemoryStream stream;
      stream.SetMaxSize(static_cast<int64_t>(n));
      save(stream);
    }));
  }
  return codes;
}

std::vector<uint8_t> ExpectPersistedForm(const ByteBuilder& expected,
                                         const std::function<void(Stream&)>& save,
                                         const std::function<void(Stream&)>& load) {
  std::vector<uint8_t> bytes = Saved(save);
  EXPECT_EQ(bytes, expected.Bytes()) << Hex(bytes);
  EXPECT_EQ(CodesForEveryTruncation(bytes, load), expected.LoadCodes());
  EXPECT_EQ(CodesForEveryShortWrite(bytes.size(), save), expected.SaveCodes());
  return bytes;
}

}  // namespace testing_support
}  // namespace engine

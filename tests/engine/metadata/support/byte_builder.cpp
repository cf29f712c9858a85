/*
 * Test helpers that drive save and load callbacks through in-memory streams. Saved captures what a
 * save writes and Hex turns bytes into readable text. The two CodesFor functions repeat a load on
 * every proper prefix of a byte vector, or a save under every smaller size cap, and record one
 * code per attempt.
 */
#include "byte_builder.h"

#include <cstdio>
#include <exception>

#include "engine/platform/engine_exception.h"

namespace engine {
namespace testing_support {

std::vector<uint8_t> Saved(const std::function<void(Stream&)>& save) {
  MemoryStream stream;
  save(stream);
  return stream.Bytes();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    // Each byte takes two hex digits, a space and the terminator, so the 4-byte buf fits exactly;
    // 0x0A becomes "0A ".
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

namespace {
// Maps an attempt to a code: the EngineException's native error, -1 for any other std::exception,
// 0 when nothing is thrown. Other exception types propagate.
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
  // n runs from 0 to size-1, so the complete input is never loaded; a 3-byte input yields codes
  // for prefixes of 0, 1 and 2 bytes.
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

}  // namespace testing_support
}  // namespace engine

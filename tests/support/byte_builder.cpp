/*
 * Runs a save callback to get the bytes it writes and compares them with a hand-built ByteBuilder.
 * It then replays every strict prefix of those bytes through the load callback, and every size cap
 * below the full size through the save callback, recording the error code of each run. The lists
 * of codes are compared with the builder's per-byte LoadCodes and SaveCodes, so the builder must
 * describe exactly as many bytes as the save writes.
 */
#include "support/byte_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "support/exceptions.h"

namespace engine::testing {

std::vector<uint8_t> Saved(const std::function<void(Stream&)>& save) {
  MemoryStream stream;
  save(stream);
  return stream.Bytes();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    // Four chars hold two hex digits, the trailing space and the terminating null, so each byte
    // fits exactly.
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hexadecimal digit: ") + c);
  };
  std::vector<uint8_t> out;
  // The condition i + 1 < size stops before an unpaired last digit. For example, "abc" gives
  // {0xAB}, and the lone 'c' is never checked by digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

std::vector<int> CodesForEveryTruncation(const std::vector<uint8_t>& bytes,
                                         const std::function<void(Stream&)>& load) {
  std::vector<int> codes;
  // The value n runs from 0 to size - 1, so the complete input is never loaded. A 3-byte form
  // yields codes for prefixes of 0, 1 and 2 bytes, and index n lines up with the code tagged on
  // byte n.
  for (size_t n = 0; n < bytes.size(); ++n) {
    codes.push_back(CodeOf([&] {
      // Each prefix is copied into its own stream, so no state from one load carries into the
      // next.
      MemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
      load(stream);
    }));
  }
  return codes;
}

std::vector<int> CodesForEveryShortWrite(size_t full_size,
                                         const std::function<void(Stream&)>& save) {
  std::vector<int> codes;
  // Under cap n the save can write only n bytes before failing, so entry n is the code of the item
  // containing byte n.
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

}  // namespace engine::testing

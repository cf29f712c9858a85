// Builds expected stream bytes by hand, item by item, in little-endian order, and checks a
// persisted form byte for byte and at every truncation and short write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/types/stream.h"

namespace engine::testing {

// Each item may carry the native codes a short read (load) and a short write (save) of it
// raise; LoadCodes()/SaveCodes() give them per byte, i.e. the code expected when a stream ends
// (or can take no more) at that byte.
class ByteBuilder {
 public:
  ByteBuilder& U8(uint8_t v, int load = 0, int save = 0) {
    bytes_.push_back(v);
    Tag(1, load, save);
    return *this;
  }
  ByteBuilder& I32(int32_t v, int load = 0, int save = 0) {
    return LittleEndian(static_cast<uint32_t>(v), 4, load, save);
  }
  ByteBuilder& I64(int64_t v, int load = 0, int save = 0) {
    return LittleEndian(static_cast<uint64_t>(v), 8, load, save);
  }
  ByteBuilder& Raw(const std::string& s, int load = 0, int save = 0) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    Tag(s.size(), load, save);
    return *this;
  }
  size_t Size() const { return bytes_.size(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  const std::vector<int>& LoadCodes() const { return load_codes_; }
  const std::vector<int>& SaveCodes() const { return save_codes_; }

 private:
  void Tag(size_t n, int load, int save) {
    load_codes_.insert(load_codes_.end(), n, load);
    save_codes_.insert(save_codes_.end(), n, save);
  }
  ByteBuilder& LittleEndian(uint64_t v, int n, int load, int save) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    Tag(static_cast<size_t>(n), load, save);
    return *this;
  }
  std::vector<uint8_t> bytes_;
  std::vector<int> load_codes_;
  std::vector<int> save_codes_;
};

// Bytes written by `save` into a fresh memory stream.
std::vector<uint8_t> Saved(const std::function<void(Stream&)>& save);

// Hex dump for failure messages: "0A FF ".
std::string Hex(const std::vector<uint8_t>& bytes);

// The bytes written as hexadecimal digit pairs ("0aff" -> {0x0A, 0xFF}); an odd last digit is
// ignored.
std::vector<uint8_t> FromHex(const std::string& hex);

// Loads every strict prefix of `bytes` with `load` and returns, per prefix length, the native
// error code raised (0 when the load did not raise an EngineException, -1 when it raised
// something else).
std::vector<int> CodesForEveryTruncation(const std::vector<uint8_t>& bytes,
                                         const std::function<void(Stream&)>& load);

// Saves with `save` into streams capped at every size below the full size and returns the
// native error code raised per cap (0 / -1 as above).
std::vector<int> CodesForEveryShortWrite(size_t full_size,
                                         const std::function<void(Stream&)>& save);

// Saves with `save` and expects exactly the bytes of `expected`; then expects every truncation
// of them to fail on `load` with the load code, and every short write with the save code, of
// the item it cuts. Returns the saved bytes.
std::vector<uint8_t> ExpectPersistedForm(const ByteBuilder& expected,
                                         const std::function<void(Stream&)>& save,
                                         const std::function<void(Stream&)>& load);

}  // namespace engine::testing

// The database file prologue: database header, crypto header and locked bytes.
//
// A database file starts (at header offset H, normally 0) with
//   H + 0    DBHeader      76 bytes
//   H + 76   CryptoHeader  280 bytes
//   H + 356  LockedBytes   20 bytes (lock targets only)
//   H + 376  LastObjectID  Int32
//   H + 380  page 0
// All integers little-endian, no padding. The structs below are read and written field by
// field with Read/Write; their sizes and field offsets are stored in files: do not change.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace engine {

inline constexpr char kDBSignature[] = "EMBEDDEDDATABASE";  // 16 characters, no terminator
inline constexpr int kDBSignatureSize = 16;
inline constexpr int kDBHeaderSize = 76;
inline constexpr int kCryptoHeaderSize = 280;
inline constexpr int kLockedBytesSize = 20;
inline constexpr int kLastObjectIDSize = 4;
inline constexpr int kControlBlockSize = 256;
inline constexpr double kDBFormatVersion = 7.92;
// Files below this version open with RepairNeeded and are offered conversion.
inline constexpr double kMinCurrentVersion = 2.99;
inline constexpr uint8_t kWriteChangesConsistent = 2;
inline constexpr uint8_t kWriteChangesInProgress = 1;

// Offsets of the lock target bytes within the prologue (relative to H).
inline constexpr int kFSMByteOffset = kDBHeaderSize + kCryptoHeaderSize + 2;       // 358
inline constexpr int kTablesByteOffset = kDBHeaderSize + kCryptoHeaderSize + 3;    // 359
inline constexpr int kDBHeaderByteOffset = kDBHeaderSize + kCryptoHeaderSize + 4;  // 360

struct DBHeader {
  std::array<uint8_t, 16> signature{};
  int16_t header_size = kDBHeaderSize;
  double version = kDBFormatVersion;
  uint16_t page_size = 0;
  uint16_t page_count_in_extent = 0;
  int32_t total_page_count = 0;
  int32_t last_used_page_no = -1;
  int32_t state = 0;
  uint8_t write_changes_state = kWriteChangesConsistent;
  uint8_t encrypted = 0;
  std::array<uint8_t, 32> reserved{};

  // A header for a new database: signature, version 7.92, empty page counts.
  static DBHeader New(uint16_t page_size, uint16_t page_count_in_extent, bool encrypted);
  // The signature as text (16 characters, bytes taken as they are).
  std::string SignatureText() const;
  bool SignatureMatches() const;

  void Write(uint8_t* out) const;  // kDBHeaderSize bytes
  static DBHeader Read(const uint8_t* in);
};

struct CryptoHeader {
  int16_t crypto_header_size = kCryptoHeaderSize;
  uint8_t crypto_algorithm = 0;
  uint8_t crypto_mode = 0;
  std::array<uint8_t, kControlBlockSize> control_block{};
  uint32_t control_block_crc = 0;
  std::array<uint8_t, 16> reserved{};

  void Write(uint8_t* out) const;  // kCryptoHeaderSize bytes
  static CryptoHeader Read(const uint8_t* in);
};

struct LockedBytes {
  int16_t locked_byte_size = kLockedBytesSize;
  uint8_t fsm_byte = 0;
  uint8_t tables_byte = 0;
  uint8_t db_header_byte = 0;
  std::array<uint8_t, 15> reserved{};

  void Write(uint8_t* out) const;  // kLockedBytesSize bytes
  static LockedBytes Read(const uint8_t* in);
};

// Little-endian helpers shared by the pager's stored structures.
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t GetLE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace engine

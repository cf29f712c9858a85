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
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/platform/coding.h"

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
// Whether this engine reads a file of that format version: any positive version up to the one it
// writes (those below kMinCurrentVersion only to convert them). A newer file, or a version
// field that holds no version at all (zero, negative, not a number), is refused at open.
inline bool IsReadableFormatVersion(double version) {
  return version > 0 && version <= kDBFormatVersion;
}
inline constexpr uint8_t kWriteChangesConsistent = 2;
inline constexpr uint8_t kWriteChangesInProgress = 1;

// Offsets of the lock target bytes within the prologue (relative to H).
inline constexpr int kFSMByteOffset = kDBHeaderSize + kCryptoHeaderSize + 2;       // 358
inline constexpr int kTablesByteOffset = kDBHeaderSize + kCryptoHeaderSize + 3;    // 359
inline constexpr int kDBHeaderByteOffset = kDBHeaderSize + kCryptoHeaderSize + 4;  // 360

struct DBHeader {
  // Field offsets within the 76-byte record (stored in files: do not change).
  static constexpr size_t kOffsetSignature = 0;
  static constexpr size_t kOffsetHeaderSize = 16;
  static constexpr size_t kOffsetVersion = 18;  // IEEE-754 double
  static constexpr size_t kOffsetPageSize = 26;
  static constexpr size_t kOffsetPageCountInExtent = 28;
  static constexpr size_t kOffsetTotalPageCount = 30;
  static constexpr size_t kOffsetLastUsedPageNo = 34;
  static constexpr size_t kOffsetState = 38;
  static constexpr size_t kOffsetWriteChangesState = 42;
  static constexpr size_t kOffsetEncrypted = 43;
  static constexpr size_t kOffsetReserved = 44;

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
  // Field offsets within the 280-byte record (stored in files: do not change).
  static constexpr size_t kOffsetCryptoHeaderSize = 0;
  static constexpr size_t kOffsetCryptoAlgorithm = 2;
  static constexpr size_t kOffsetCryptoMode = 3;
  static constexpr size_t kOffsetControlBlock = 4;
  static constexpr size_t kOffsetControlBlockCRC = 260;
  static constexpr size_t kOffsetReserved = 264;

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
  // Field offsets within the 20-byte record (stored in files: do not change).
  static constexpr size_t kOffsetLockedByteSize = 0;
  static constexpr size_t kOffsetFSMByte = 2;
  static constexpr size_t kOffsetTablesByte = 3;
  static constexpr size_t kOffsetDBHeaderByte = 4;
  static constexpr size_t kOffsetReserved = 5;

  int16_t locked_byte_size = kLockedBytesSize;
  uint8_t fsm_byte = 0;
  uint8_t tables_byte = 0;
  uint8_t db_header_byte = 0;
  std::array<uint8_t, 15> reserved{};

  void Write(uint8_t* out) const;  // kLockedBytesSize bytes
  static LockedBytes Read(const uint8_t* in);
};

}  // namespace engine

/*
 * Builds, serializes and parses the three fixed-size prologue records. Each Write stores fields at
 * the struct's constant offsets, multi-byte values through StoreLE and single bytes directly, and
 * each Read loads them back from the same offsets through LoadLE. The caller supplies a buffer of
 * at least the record size; Read checks neither signature, sizes nor version, leaving that to
 * SignatureMatches and its callers.
 */
#include "engine/pager/db_header.h"

#include <cstring>

namespace engine {

// Every other field keeps its member default: header_size 76, the current format version, page
// counts 0, last_used_page_no -1, state 0, consistent write-changes state and zeroed reserved
// bytes.
DBHeader DBHeader::New(uint16_t page_size, uint16_t page_count_in_extent, bool encrypted) {
  DBHeader h;
  std::memcpy(h.signature.data(), kDBSignature, kDBSignatureSize);
  h.page_size = page_size;
  h.page_count_in_extent = page_count_in_extent;
  // Stored as 0xFF for true and 0 for false.
  h.encrypted = encrypted ? 0xFF : 0;
  return h;
}

std::string DBHeader::SignatureText() const {
  // Up to the first zero byte, as a text field would print.
  size_t n = 0;
  while (n < signature.size() && signature[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(signature.data()), n);
}

bool DBHeader::SignatureMatches() const {
  // Compares exactly 16 bytes with no terminator, so a signature that merely starts with the
  // expected text does not match.
  return std::memcmp(signature.data(), kDBSignature, kDBSignatureSize) == 0;
}

void DBHeader::Write(uint8_t* out) const {
  std::memcpy(out + kOffsetSignature, signature.data(), signature.size());
  StoreLE<int16_t>(out + kOffsetHeaderSize, header_size);
  StoreLE<double>(out + kOffsetVersion, version);
  StoreLE<uint16_t>(out + kOffsetPageSize, page_size);
  StoreLE<uint16_t>(out + kOffsetPageCountInExtent, page_count_in_extent);
  StoreLE<int32_t>(out + kOffsetTotalPageCount, total_page_count);
  StoreLE<int32_t>(out + kOffsetLastUsedPageNo, last_used_page_no);
  StoreLE<int32_t>(out + kOffsetState, state);
  out[kOffsetWriteChangesState] = write_changes_state;
  out[kOffsetEncrypted] = encrypted;
  // Reserved bytes are written as held, so those read from a file are written back unchanged.
  std::memcpy(out + kOffsetReserved, reserved.data(), reserved.size());
}

DBHeader DBHeader::Read(const uint8_t* in) {
  DBHeader h;
  std::memcpy(h.signature.data(), in + kOffsetSignature, h.signature.size());
  // Taken as stored; a header_size other than 76 or an unreadable version is left for the caller
  // to reject.
  h.header_size = LoadLE<int16_t>(in + kOffsetHeaderSize);
  h.version = LoadLE<double>(in + kOffsetVersion);
  h.page_size = LoadLE<uint16_t>(in + kOffsetPageSize);
  h.page_count_in_extent = LoadLE<uint16_t>(in + kOffsetPageCountInExtent);
  h.total_page_count = LoadLE<int32_t>(in + kOffsetTotalPageCount);
  h.last_used_page_no = LoadLE<int32_t>(in + kOffsetLastUsedPageNo);
  h.state = LoadLE<int32_t>(in + kOffsetState);
  h.write_changes_state = in[kOffsetWriteChangesState];
  h.encrypted = in[kOffsetEncrypted];
  std::memcpy(h.reserved.data(), in + kOffsetReserved, h.reserved.size());
  return h;
}

void CryptoHeader::Write(uint8_t* out) const {
  StoreLE<int16_t>(out + kOffsetCryptoHeaderSize, crypto_header_size);
  out[kOffsetCryptoAlgorithm] = crypto_algorithm;
  out[kOffsetCryptoMode] = crypto_mode;
  std::memcpy(out + kOffsetControlBlock, control_block.data(), kControlBlockSize);
  // The CRC is stored as given; nothing here computes it from the control block or checks it.
  StoreLE<uint32_t>(out + kOffsetControlBlockCRC, control_block_crc);
  std::memcpy(out + kOffsetReserved, reserved.data(), reserved.size());
}

CryptoHeader CryptoHeader::Read(const uint8_t* in) {
  CryptoHeader c;
  c.crypto_header_size = LoadLE<int16_t>(in + kOffsetCryptoHeaderSize);
  c.crypto_algorithm = in[kOffsetCryptoAlgorithm];
  c.crypto_mode = in[kOffsetCryptoMode];
  std::memcpy(c.control_block.data(), in + kOffsetControlBlock, kControlBlockSize);
  c.control_block_crc = LoadLE<uint32_t>(in + kOffsetControlBlockCRC);
  std::memcpy(c.reserved.data(), in + kOffsetReserved, c.reserved.size());
  return c;
}

void LockedBytes::Write(uint8_t* out) const {
  StoreLE<int16_t>(out + kOffsetLockedByteSize, locked_byte_size);
  // The record starts at H + 356, so these bytes land at 358, 359 and 360, matching
  // kFSMByteOffset, kTablesByteOffset and kDBHeaderByteOffset.
  out[kOffsetFSMByte] = fsm_byte;
  out[kOffsetTablesByte] = tables_byte;
  out[kOffsetDBHeaderByte] = db_header_byte;
  std::memcpy(out + kOffsetReserved, reserved.data(), reserved.size());
}

LockedBytes LockedBytes::Read(const uint8_t* in) {
  LockedBytes l;
  // As with the other records, the size field is loaded without comparing it to kLockedBytesSize.
  l.locked_byte_size = LoadLE<int16_t>(in + kOffsetLockedByteSize);
  l.fsm_byte = in[kOffsetFSMByte];
  l.tables_byte = in[kOffsetTablesByte];
  l.db_header_byte = in[kOffsetDBHeaderByte];
  std::memcpy(l.reserved.data(), in + kOffsetReserved, l.reserved.size());
  return l;
}

}  // namespace engine

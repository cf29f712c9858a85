#include "engine/pager/db_header.h"

#include <cstring>

namespace engine {

DBHeader DBHeader::New(uint16_t page_size, uint16_t page_count_in_extent, bool encrypted) {
  DBHeader h;
  std::memcpy(h.signature.data(), kDBSignature, kDBSignatureSize);
  h.page_size = page_size;
  h.page_count_in_extent = page_count_in_extent;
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
  return std::memcmp(signature.data(), kDBSignature, kDBSignatureSize) == 0;
}

void DBHeader::Write(uint8_t* out) const {
  std::memcpy(out, signature.data(), 16);
  PutLE16(out + 16, static_cast<uint16_t>(header_size));
  uint64_t bits;
  std::memcpy(&bits, &version, 8);
  PutLE64(out + 18, bits);
  PutLE16(out + 26, page_size);
  PutLE16(out + 28, page_count_in_extent);
  PutLE32(out + 30, static_cast<uint32_t>(total_page_count));
  PutLE32(out + 34, static_cast<uint32_t>(last_used_page_no));
  PutLE32(out + 38, static_cast<uint32_t>(state));
  out[42] = write_changes_state;
  out[43] = encrypted;
  std::memcpy(out + 44, reserved.data(), 32);
}

DBHeader DBHeader::Read(const uint8_t* in) {
  DBHeader h;
  std::memcpy(h.signature.data(), in, 16);
  h.header_size = static_cast<int16_t>(GetLE16(in + 16));
  uint64_t bits = GetLE64(in + 18);
  std::memcpy(&h.version, &bits, 8);
  h.page_size = GetLE16(in + 26);
  h.page_count_in_extent = GetLE16(in + 28);
  h.total_page_count = static_cast<int32_t>(GetLE32(in + 30));
  h.last_used_page_no = static_cast<int32_t>(GetLE32(in + 34));
  h.state = static_cast<int32_t>(GetLE32(in + 38));
  h.write_changes_state = in[42];
  h.encrypted = in[43];
  std::memcpy(h.reserved.data(), in + 44, 32);
  return h;
}

void CryptoHeader::Write(uint8_t* out) const {
  PutLE16(out, static_cast<uint16_t>(crypto_header_size));
  out[2] = crypto_algorithm;
  out[3] = crypto_mode;
  std::memcpy(out + 4, control_block.data(), kControlBlockSize);
  PutLE32(out + 260, control_block_crc);
  std::memcpy(out + 264, reserved.data(), 16);
}

CryptoHeader CryptoHeader::Read(const uint8_t* in) {
  CryptoHeader c;
  c.crypto_header_size = static_cast<int16_t>(GetLE16(in));
  c.crypto_algorithm = in[2];
  c.crypto_mode = in[3];
  std::memcpy(c.control_block.data(), in + 4, kControlBlockSize);
  c.control_block_crc = GetLE32(in + 260);
  std::memcpy(c.reserved.data(), in + 264, 16);
  return c;
}

void LockedBytes::Write(uint8_t* out) const {
  PutLE16(out, static_cast<uint16_t>(locked_byte_size));
  out[2] = fsm_byte;
  out[3] = tables_byte;
  out[4] = db_header_byte;
  std::memcpy(out + 5, reserved.data(), 15);
}

LockedBytes LockedBytes::Read(const uint8_t* in) {
  LockedBytes l;
  l.locked_byte_size = static_cast<int16_t>(GetLE16(in));
  l.fsm_byte = in[2];
  l.tables_byte = in[3];
  l.db_header_byte = in[4];
  std::memcpy(l.reserved.data(), in + 5, 15);
  return l;
}

}  // namespace engine

/*
 * Reads and writes the primitive items of definition streams: single bytes, booleans,
 * little-endian 32- and 64-bit integers, raw byte runs and short ANSI names. Every call takes a
 * code and passes it to the buffer read or write. ReadCount also raises that code as the error
 * when a count is negative. Byte order is fixed by the shifts here rather than taken from the
 * host.
 */
#include "engine/metadata/meta_stream.h"

#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"

namespace engine {
namespace meta_stream {

namespace {

template <typename T>
void WriteLittleEndian(Stream& stream, T value, int code) {
  uint8_t bytes[sizeof(T)];
  // Shifting the unsigned form yields the two's complement bytes of negative values. For example,
  // int32 -2 is written as FE FF FF FF, and 0x01020304 as 04 03 02 01.
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  WriteBufferChecked(stream, bytes, sizeof(T), code);
}

template <typename T>
T ReadLittleEndian(Stream& stream, int code) {
  uint8_t bytes[sizeof(T)];
  ReadBufferChecked(stream, bytes, sizeof(T), code);
  // Each byte is widened before it is shifted so the high bytes are kept. The result then converts
  // back to the signed type, so FF FF FF FF reads as -1.
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
  }
  return static_cast<T>(v);
}

}  // namespace

void WriteUInt8(Stream& stream, uint8_t value, int code) {
  WriteBufferChecked(stream, &value, 1, code);
}

// True is stored as 255, and ReadBool takes any nonzero byte as true.
void WriteBool(Stream& stream, bool value, int code) { WriteUInt8(stream, value ? 255 : 0, code); }

void WriteInt32(Stream& stream, int32_t value, int code) {
  WriteLittleEndian<int32_t>(stream, value, code);
}

void WriteInt64(Stream& stream, int64_t value, int code) {
  WriteLittleEndian<int64_t>(stream, value, code);
}

void WriteBytes(Stream& stream, std::string_view bytes, int code) {
  WriteBufferChecked(stream, bytes.data(), static_cast<int64_t>(bytes.size()), code);
}

uint8_t ReadUInt8(Stream& stream, int code) {
  uint8_t value = 0;
  ReadBufferChecked(stream, &value, 1, code);
  return value;
}

bool ReadBool(Stream& stream, int code) { return ReadUInt8(stream, code) != 0; }

int32_t ReadInt32(Stream& stream, int code) { return ReadLittleEndian<int32_t>(stream, code); }

int64_t ReadInt64(Stream& stream, int code) { return ReadLittleEndian<int64_t>(stream, code); }

std::string ReadBytes(Stream& stream, size_t count, int code) {
  // A zero count gives an empty string.
  std::string bytes(count, '\0');
  ReadBufferChecked(stream, bytes.data(), static_cast<int64_t>(count), code);
  return bytes;
}

void RaiseDamaged(Stream& stream, int code, int64_t block_size, int64_t bytes_read) {
  throw EngineException(
      code,
      "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
      {stream.Position(), stream.Size(), block_size, bytes_read});
}

int32_t ReadCount(Stream& stream, int code) {
  int32_t count = ReadInt32(stream, code);
  // The int32 itself was read in full, so block size and bytes read both report 4. The error marks
  // an impossible value, not a short stream.
  if (count < 0) RaiseDamaged(stream, code, 4, 4);
  return count;
}

std::string NameToAnsi(std::string_view utf8_name) {
  std::string ansi = locale::Utf8ToAnsi(utf8_name);
  // ANSI here is the single-byte Windows-1252 encoding, so cutting to 255 bytes cuts to 255
  // characters.
  if (ansi.size() > kMaxShortStringLength) ansi.resize(kMaxShortStringLength);
  return ansi;
}

std::string AnsiToName(std::string_view ansi) { return locale::AnsiToUtf8(ansi); }

}  // namespace meta_stream
}  // namespace engine

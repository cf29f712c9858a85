// Checked little-endian reads and writes of the items of the definition streams. Every item
// carries the native error code that a short read or write of it raises (see
// engine/types/stream.h for the messages).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/types/stream.h"

namespace engine {
namespace meta_stream {

void WriteUInt8(Stream& stream, uint8_t value, int code);
void WriteBool(Stream& stream, bool value, int code);  // 255 for true, 0 for false
void WriteInt32(Stream& stream, int32_t value, int code);
void WriteInt64(Stream& stream, int64_t value, int code);
void WriteBytes(Stream& stream, std::string_view bytes, int code);

uint8_t ReadUInt8(Stream& stream, int code);
bool ReadBool(Stream& stream, int code);  // any non-zero byte is true
int32_t ReadInt32(Stream& stream, int code);
int64_t ReadInt64(Stream& stream, int code);
std::string ReadBytes(Stream& stream, size_t count, int code);

// Raises the stream read error for an item whose bytes were read but do not hold a valid value
// (a count that is negative or larger than the item can be): the damaged stream fails with the
// item's load code as a short read would.
[[noreturn]] void RaiseDamaged(Stream& stream, int code, int64_t block_size, int64_t bytes_read);

// A count (collection or column count) read as int32; a negative count is damage.
int32_t ReadCount(Stream& stream, int code);

// A definition name: UTF-8 in memory, a short string of ANSI bytes in the stream (at most 255
// characters; longer names are cut).
std::string NameToAnsi(std::string_view utf8_name);
std::string AnsiToName(std::string_view ansi);

}  // namespace meta_stream
}  // namespace engine

/*
 * Presents a blob value, stored in an underlying stream from a start position, as a readable and
 * writable stream. With acaNone the bytes lie there raw. Otherwise the value is a chain of blocks,
 * each a header (compressed size, uncompressed size, CRC-32 of the plain bytes, offset to the next
 * header) followed by the packed bytes. Opening walks the headers into `blocks_`, which maps each
 * block's header position to its uncompressed start. Reads locate a block with BlockAt and decode
 * it through the one-block cache in LoadBlock. Writes may change only the last block or append new
 * ones, through StoreBlock. Descriptor() returns the figures needed to reopen the value.
 */
#include "engine/codecs/compressed_blob_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/codecs/block_codec.h"
#include "engine/crypto/crc32.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

// Fields are little-endian at byte offsets 0, 4, 8 and 12; the last one is 8 bytes wide.
CompressedStreamBlockHeader CompressedStreamBlockHeader::Read(const uint8_t* buffer) {
  CompressedStreamBlockHeader h;
  h.compressed_size = LoadLE<int32_t>(buffer + 0);
  h.uncompressed_size = LoadLE<int32_t>(buffer + 4);
  h.crc32 = LoadLE<uint32_t>(buffer + 8);
  h.offset_to_next_header = LoadLE<int64_t>(buffer + 12);
  return h;
}

void CompressedStreamBlockHeader::Write(uint8_t* buffer) const {
  StoreLE<int32_t>(buffer + 0, compressed_size);
  StoreLE<int32_t>(buffer + 4, uncompressed_size);
  StoreLE<uint32_t>(buffer + 8, crc32);
  StoreLE<int64_t>(buffer + 12, offset_to_next_header);
}

// Layout: block size at 0, block count at 4, uncompressed size at 12, start position at 20, then
// algorithm and mode bytes at 28 and 29. Write also zeroes bytes 30 and 31.
BlobDescriptor BlobDescriptor::Read(const uint8_t* buffer) {
  BlobDescriptor d;
  d.block_size = LoadLE<int32_t>(buffer + 0);
  d.num_blocks = LoadLE<int64_t>(buffer + 4);
  d.uncompressed_size = LoadLE<int64_t>(buffer + 12);
  d.start_position = LoadLE<int64_t>(buffer + 20);
  d.compression_algorithm = buffer[28];
  d.compression_mode = buffer[29];
  return d;
}

void BlobDescriptor::Write(uint8_t* buffer) const {
  StoreLE<int32_t>(buffer + 0, block_size);
  StoreLE<int64_t>(buffer + 4, num_blocks);
  StoreLE<int64_t>(buffer + 12, uncompressed_size);
  StoreLE<int64_t>(buffer + 20, start_position);
  buffer[28] = compression_algorithm;
  buffer[29] = compression_mode;
  buffer[30] = 0;
  buffer[31] = 0;
}

// Picks the block size when the descriptor gives none. For example, mode 5 gives 1048576 bytes,
// and any mode above 6 gives 1572864.
int32_t DefaultBlockSize(int mode) {
  if (mode <= 0) return 102400;
  if (mode <= 3) return 524288;
  if (mode <= 6) return 1048576;
  return 1572864;
}

CompressedBlobStream::CompressedBlobStream(Stream* underlying, bool repair, bool new_stream,
                                           const BlobDescriptor& descriptor)
    : underlying_(underlying),
      algorithm_(static_cast<CompressionAlgorithm>(descriptor.compression_algorithm)),
      mode_(descriptor.compression_mode),
      block_size_(descriptor.block_size > 0 ? descriptor.block_size
                                             : DefaultBlockSize(descriptor.compression_mode)),
      start_position_(descriptor.start_position) {
  // An unknown algorithm number is read as raw storage.
  if (algorithm_ > acaPPM) algorithm_ = acaNone;
  const int64_t at = underlying_->Position();
  // The caller must already have placed the underlying stream at the start position; nothing is
  // read otherwise.
  if (at != start_position_) {
    throw EngineException(codec_error::kStreamPosition,
                          "Cannot set stream position to %d. Position = %d, Size = %d",
                          {start_position_, at, UnderlyingSize()});
  }
  // A new stream starts empty, with every size at zero.
  if (new_stream) return;
  if (algorithm_ == acaNone) {
    uncompressed_size_ = std::max<int64_t>(descriptor.uncompressed_size, 0);
    const int64_t available = UnderlyingSize() - start_position_;
    // Raw data shorter than the descriptor claims is an error, unless repair is set; then the
    // value is cut to the bytes actually present.
    if (available < uncompressed_size_) {
      if (!repair) {
        throw EngineException(codec_error::kStreamTooSmall,
                              "Stream size = %d too small. Should be at least = %d",
                              {UnderlyingSize(), start_position_ + uncompressed_size_});
      }
      uncompressed_size_ = std::max<int64_t>(available, 0);
    }
    stored_size_ = uncompressed_size_;
    return;
  }
  OpenExisting(repair, descriptor.num_blocks);
}

// Walks num_blocks headers from the start position, checks each against the stream's size and the
// block size, and records it. In repair mode the walk stops at the first bad or missing header and
// keeps the blocks before it.
void CompressedBlobStream::OpenExisting(bool repair, int64_t num_blocks) {
  const int64_t size = UnderlyingSize();
  if (num_blocks < 0) {
    if (!repair) {
      throw EngineException(codec_error::kInvalidStreamSize,
                            "Invalid stream size = %d. Should be = %d", {num_blocks, 0});
    }
    num_blocks = 0;
  }
  // Every block takes at least a header: more blocks than that cannot be in the stream.
  blocks_.reserve(static_cast<size_t>(
      std::min<int64_t>(num_blocks, std::max<int64_t>(size - start_position_, 0) /
                                        kCompressedBlockHeaderSize + 1)));
  int64_t pos = start_position_;
  int64_t start = 0;
  for (int64_t i = 0; i < num_blocks; ++i) {
    if (size - pos < kCompressedBlockHeaderSize) {
      if (repair) break;
      throw EngineException(codec_error::kStreamTooSmall,
                            "Stream size = %d too small. Should be at least = %d",
                            {size, pos + kCompressedBlockHeaderSize});
    }
    uint8_t raw[kCompressedBlockHeaderSize];
    ReadUnderlying(pos, raw, kCompressedBlockHeaderSize);
    const CompressedStreamBlockHeader h = CompressedStreamBlockHeader::Read(raw);
    const int64_t room = size - pos - kCompressedBlockHeaderSize;
    const bool last = i + 1 == num_blocks;
    int64_t bad_value = 0, bound = 0;
    bool bad = false;
    // A block's data must fit in what is left of the stream, and its plain size must be between 0
    // and block_size_.
    if (h.compressed_size < 0 || h.compressed_size > room) {
      bad = true, bad_value = h.compressed_size, bound = room;
    } else if (h.uncompressed_size < 0 || h.uncompressed_size > block_size_) {
      bad = true, bad_value = h.uncompressed_size, bound = block_size_;
    } else if (!last && (h.offset_to_next_header < kCompressedBlockHeaderSize + h.compressed_size ||
                         h.offset_to_next_header > size - pos)) {
      bad = true, bad_value = h.offset_to_next_header,
      bound = kCompressedBlockHeaderSize + h.compressed_size;
    }
    if (bad) {
      if (repair) break;
      throw EngineException(codec_error::kInvalidStreamSize,
                            "Invalid stream size = %d. Should be = %d", {bad_value, bound});
    }
    blocks_.push_back({pos, start, h});
    start += h.uncompressed_size;
    // stored_size_ ends at the end of the last accepted block's data, measured from
    // start_position_.
    stored_size_ = pos + kCompressedBlockHeaderSize + h.compressed_size - start_position_;
    if (!last) pos += h.offset_to_next_header;
  }
  uncompressed_size_ = start;
}

void CompressedBlobStream::ReadUnderlying(int64_t position, void* buffer, int64_t count) {
  underlying_->Seek(position);
  const int64_t got = underlying_->Read(buffer, count);
  if (got != count) {
    throw EngineException(
        codec_error::kStreamRead,
        "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
        {position, UnderlyingSize(), count, got});
  }
}

void CompressedBlobStream::WriteUnderlying(int64_t position, const void* buffer, int64_t count) {
  underlying_->Seek(position);
  const int64_t put = underlying_->Write(buffer, count);
  if (put != count) {
    throw EngineException(codec_error::kStreamWrite,
                          "Cannot write to stream. Position = %d, Stream size = %d, Block size = "
                          "%d, Bytes Write = %d",
                          {position, UnderlyingSize(), count, put});
  }
}

// Requires a non-empty `blocks_` and a position at or after 0. upper_bound finds the first block
// starting after `position`, and the block before it holds the position. For example, with starts
// 0, 100 and 200, position 150 gives index 1.
size_t CompressedBlobStream::BlockAt(int64_t position) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                             [](int64_t p, const Block& b) { return p < b.start; });
  return static_cast<size_t>(it - blocks_.begin()) - 1;
}

void CompressedBlobStream::LoadBlock(size_t index) {
  if (cached_index_ == index) return;
  // The index is cleared before any read, so a failed load leaves no block marked as cached.
  cached_index_ = static_cast<size_t>(-1);
  const Block& b = blocks_[index];
  std::vector<uint8_t> packed(static_cast<size_t>(b.header.compressed_size));
  ReadUnderlying(b.header_position + kCompressedBlockHeaderSize, packed.data(),
                 b.header.compressed_size);
  std::vector<uint8_t> plain;
  if (!DecompressBlock(algorithm_, packed.data(), packed.size(), b.header.uncompressed_size,
                       &plain)) {
    throw EngineException(codec_error::kDecompressBuffer,
                          "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d",
                          {static_cast<int>(algorithm_), b.header.compressed_size,
                           b.header.uncompressed_size});
  }
  // Codecs may return a result shorter than expected; a block must decode to exactly its recorded
  // size.
  if (static_cast<int64_t>(plain.size()) != b.header.uncompressed_size) {
    throw EngineException(codec_error::kDecompressedSize,
                          "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d",
                          {static_cast<int64_t>(plain.size()), b.header.uncompressed_size});
  }
  // The checksum covers the plain bytes, so it also catches data that decodes cleanly but wrongly.
  const uint32_t crc = Crc32(plain.data(), plain.size());
  if (crc != b.header.crc32) {
    throw EngineException(codec_error::kBlockChecksum,
                          "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d",
                          {static_cast<int32_t>(crc), static_cast<int32_t>(b.header.crc32)});
  }
  cached_ = std::move(plain);
  cached_index_ = index;
}

// Reads at most up to the end of the value and returns the byte count, or 0 at or past the end.
// Raw values are read straight from the underlying stream.
int64_t CompressedBlobStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= uncompressed_size_) return 0;
  count = std::min(count, uncompressed_size_ - position_);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (algorithm_ == acaNone) {
    ReadUnderlying(start_position_ + position_, out, count);
    position_ += count;
    return count;
  }
  int64_t done = 0;
  while (done < count) {
    const size_t index = BlockAt(position_);
    LoadBlock(index);
    const int64_t offset = position_ - blocks_[index].start;
    // Copies up to the end of the cached block, then loops to the next block. For example, with
    // 100-byte blocks, reading 60 bytes at position 70 takes 30 from block 0 and 30 from block 1.
    const int64_t n = std::min(count - done, static_cast<int64_t>(cached_.size()) - offset);
    std::memcpy(out + done, cached_.data() + offset, static_cast<size_t>(n));
    done += n;
    position_ += n;
  }
  return done;
}

// Packs `plain` and writes header and data together. An existing block is rewritten in place at
// its header position; a new block goes right after the stored data. Sizes are then set as if this
// block were the last, which holds because callers only rewrite the last block or append.
void CompressedBlobStream::StoreBlock(size_t index, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> packed;
  bool ok = false;
  try {
    ok = CompressBlock(algorithm_, mode_, plain.data(), plain.size(), &packed);
  } catch (const EngineException&) {
    // The codec's own failure is reported below with the block's figures.
    ok = false;
  }
  // The packed bytes plus header must still fit the Int32 sizes kept on disk.
  if (!ok || packed.size() > static_cast<size_t>(INT32_MAX - kCompressedBlockHeaderSize)) {
    throw EngineException(
        codec_error::kCompressBuffer,
        "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d",
        {static_cast<int>(algorithm_), mode_, static_cast<int64_t>(plain.size()),
         static_cast<int64_t>(packed.size())});
  }
  CompressedStreamBlockHeader h;
  h.compressed_size = static_cast<int32_t>(packed.size());
  h.uncompressed_size = static_cast<int32_t>(plain.size());
  h.crc32 = Crc32(plain.data(), plain.size());
  // Each block written here is followed directly by the next header.
  h.offset_to_next_header = kCompressedBlockHeaderSize + h.compressed_size;
  const int64_t header_position =
      index < blocks_.size() ? blocks_[index].header_position : start_position_ + stored_size_;
  const int64_t start = index < blocks_.size() ? blocks_[index].start : uncompressed_size_;
  std::vector<uint8_t> bytes(kCompressedBlockHeaderSize + packed.size());
  h.Write(bytes.data());
  std::memcpy(bytes.data() + kCompressedBlockHeaderSize, packed.data(), packed.size());
  // The cache is dropped before writing, so a failed write leaves no stale block cached.
  cached_index_ = static_cast<size_t>(-1);
  WriteUnderlying(header_position, bytes.data(), static_cast<int64_t>(bytes.size()));
  if (index < blocks_.size()) {
    blocks_[index].header = h;
  } else {
    blocks_.push_back({header_position, start, h});
  }
  stored_size_ = header_position + static_cast<int64_t>(bytes.size()) - start_position_;
  uncompressed_size_ = start + h.uncompressed_size;
  // The block just written stays cached as plain bytes, so the next append need not decode it.
  cached_ = plain;
  cached_index_ = index;
}

// Returns how many input bytes it took, which can be fewer than `count`. For example, with
// block_size_ 100, a last block of 70 bytes and count 50, it adds 30 bytes to that block and
// returns 30.
int64_t CompressedBlobStream::AppendRaw(const uint8_t* data, int64_t count) {
  // Only the last block may change: fill it up when it is partial, else start a new one.
  if (!blocks_.empty() && blocks_.back().header.uncompressed_size < block_size_) {
    const size_t last = blocks_.size() - 1;
    LoadBlock(last);
    std::vector<uint8_t> plain = cached_;
    const int64_t n = std::min<int64_t>(count, block_size_ - static_cast<int64_t>(plain.size()));
    plain.insert(plain.end(), data, data + n);
    StoreBlock(last, plain);
    return n;
  }
  const int64_t n = std::min<int64_t>(count, block_size_);
  StoreBlock(blocks_.size(), std::vector<uint8_t>(data, data + n));
  return n;
}

// Writes at position_ and returns `count`. A position past the end first fills the gap with zero
// bytes, for raw and compressed values alike.
int64_t CompressedBlobStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  if (algorithm_ == acaNone) {
    // The gap between the old end and the write position is zeroed, so no stale underlying bytes
    // become part of the value.
    if (position_ > uncompressed_size_) {
      const std::vector<uint8_t> zeros(static_cast<size_t>(position_ - uncompressed_size_), 0);
      WriteUnderlying(start_position_ + uncompressed_size_, zeros.data(),
                      static_cast<int64_t>(zeros.size()));
    }
    WriteUnderlying(start_position_ + position_, in, count);
    position_ += count;
    uncompressed_size_ = std::max(uncompressed_size_, position_);
    stored_size_ = uncompressed_size_;
    return count;
  }
  // Writing beyond the end first extends the value with zero bytes.
  while (uncompressed_size_ < position_) {
    const std::vector<uint8_t> zeros(
        static_cast<size_t>(std::min<int64_t>(position_ - uncompressed_size_, block_size_)), 0);
    AppendRaw(zeros.data(), static_cast<int64_t>(zeros.size()));
  }
  int64_t done = 0;
  while (done < count) {
    if (position_ < uncompressed_size_) {
      // Overwriting: allowed inside the last block only.
      const size_t index = BlockAt(position_);
      // Rewriting an earlier block would shift every later header, so it raises an error instead.
      if (index + 1 != blocks_.size()) {
        throw EngineException(codec_error::kStreamWriteInterior, "Error writing to stream");
      }
      LoadBlock(index);
      std::vector<uint8_t> plain = cached_;
      const int64_t offset = position_ - blocks_[index].start;
      // A write is split at block_size_; the rest is handled by later rounds, which append new
      // blocks.
      const int64_t n = std::min<int64_t>(count - done, block_size_ - offset);
      // The block grows when the write runs past its current end, which is possible only in the
      // last block.
      if (static_cast<int64_t>(plain.size()) < offset + n) plain.resize(static_cast<size_t>(offset + n));
      std::memcpy(plain.data() + offset, in + done, static_cast<size_t>(n));
      StoreBlock(index, plain);
      done += n;
      position_ += n;
    } else {
      const int64_t n = AppendRaw(in + done, count - done);
      done += n;
      position_ += n;
    }
  }
  return done;
}

// Growing appends zero bytes through Write, then restores the position. Shrinking a compressed
// value re-stores the block holding the new last byte, cut to length, and drops every later block.
// The underlying stream itself is never truncated.
void CompressedBlobStream::SetSize(int64_t new_size) {
  if (new_size < 0) {
    throw EngineException(codec_error::kInvalidExtensionSize,
                          "Invalid extension size. NewSize = %d, UncompressedSize = %d, "
                          "ExtensionSize = %d",
                          {new_size, uncompressed_size_, new_size - uncompressed_size_});
  }
  if (new_size == uncompressed_size_) return;
  const int64_t position = position_;
  if (new_size > uncompressed_size_) {
    position_ = uncompressed_size_;
    const std::vector<uint8_t> zeros(
        static_cast<size_t>(std::min<int64_t>(new_size - uncompressed_size_, block_size_)), 0);
    while (uncompressed_size_ < new_size) {
      const int64_t n = std::min<int64_t>(new_size - uncompressed_size_,
                                          static_cast<int64_t>(zeros.size()));
      // Each call writes at most one block's worth of zeros, so Write is called once per block.
      Write(zeros.data(), n);
    }
    position_ = position;
    return;
  }
  // For raw values only the recorded sizes change.
  if (algorithm_ == acaNone) {
    uncompressed_size_ = new_size;
    stored_size_ = new_size;
    return;
  }
  if (new_size == 0) {
    blocks_.clear();
    cached_index_ = static_cast<size_t>(-1);
    cached_.clear();
    uncompressed_size_ = 0;
    stored_size_ = 0;
    return;
  }
  // For example, with 100-byte blocks starting at 0, 100 and 200, a new size of 150 selects block
  // 1 and keeps 50 of its bytes; block 2 is then dropped.
  const size_t index = BlockAt(new_size - 1);
  const Block& b = blocks_[index];
  const int64_t keep = new_size - b.start;
  if (keep < b.header.uncompressed_size) {
    LoadBlock(index);
    std::vector<uint8_t> plain(cached_.begin(), cached_.begin() + keep);
    StoreBlock(index, plain);
  }
  blocks_.resize(index + 1);
  // A cached block that no longer exists must not be served by a later read.
  if (cached_index_ != static_cast<size_t>(-1) && cached_index_ > index) {
    cached_index_ = static_cast<size_t>(-1);
  }
  const Block& last = blocks_.back();
  uncompressed_size_ = last.start + last.header.uncompressed_size;
  stored_size_ = last.header_position + kCompressedBlockHeaderSize + last.header.compressed_size -
                 start_position_;
}

// Negative positions become 0. Positions past the end are allowed: a read there returns 0, and a
// write there zero-fills up to the position first.
void CompressedBlobStream::Seek(int64_t position) { position_ = std::max<int64_t>(position, 0); }

int64_t CompressedBlobStream::GetCompressedSize() const {
  return algorithm_ == acaNone ? uncompressed_size_ : stored_size_;
}

// Gives the percentage saved. For example, 25 stored bytes for 100 plain bytes gives 75. Raw or
// empty values give 0.
double CompressedBlobStream::GetCompressionRate() const {
  if (algorithm_ == acaNone || uncompressed_size_ == 0) return 0.0;
  return (1.0 - static_cast<double>(stored_size_) / static_cast<double>(uncompressed_size_)) *
         100.0;
}

// A raw value records 0 blocks, since its bytes are not split into blocks.
BlobDescriptor CompressedBlobStream::Descriptor() const {
  BlobDescriptor d;
  d.block_size = block_size_;
  d.num_blocks = algorithm_ == acaNone ? 0 : static_cast<int64_t>(blocks_.size());
  d.uncompressed_size = uncompressed_size_;
  d.start_position = start_position_;
  d.compression_algorithm = algorithm_;
  d.compression_mode = static_cast<uint8_t>(mode_);
  return d;
}

}  // namespace engine

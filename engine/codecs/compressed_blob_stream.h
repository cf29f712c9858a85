// A BLOB value as a compressed stream: the value cut into blocks of a fixed uncompressed size,
// each compressed with the value's codec and preceded by a block header.
//
// Block header (20 bytes, little-endian; stored in files: do not change):
//   0  Int32   CompressedSize      bytes of compressed data after the header
//   4  Int32   UncompressedSize    bytes of the block before compression
//   8  UInt32  Crc32               engine CRC-32 of the uncompressed block
//  12  Int64   OffsetToNextHeader  20 + CompressedSize
// With algorithm 0 (none) the stream is the value's bytes as they are.
//
// The stream reads and writes uncompressed data. Values are built by appending: an append
// decompresses only a partly filled last block, fills it up and recompresses it in place; further
// data becomes new blocks. Writes into a block before the last are refused.
//
// Every size and offset read from the underlying stream is checked against that stream before
// anything is allocated or read. The underlying stream is not owned and must outlive this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/metadata/compression_algorithm.h"
#include "engine/types/stream.h"

namespace engine {

inline constexpr int32_t kCompressedBlockHeaderSize = 20;
inline constexpr int32_t kBlobDescriptorSize = 32;

struct CompressedStreamBlockHeader {
  int32_t compressed_size = 0;
  int32_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  int64_t offset_to_next_header = 0;

  static CompressedStreamBlockHeader Read(const uint8_t* buffer);
  void Write(uint8_t* buffer) const;
};

// Describes one compressed stream (32 bytes when stored: BlockSize Int32, NumBlocks Int64,
// UncompressedSize Int64, StartPosition Int64, CompressionAlgorithm UInt8, CompressionMode UInt8,
// 2 reserved bytes).
struct BlobDescriptor {
  int32_t block_size = 0;
  int64_t num_blocks = 0;
  int64_t uncompressed_size = 0;
  int64_t start_position = 0;
  uint8_t compression_algorithm = acaNone;
  uint8_t compression_mode = 0;

  static BlobDescriptor Read(const uint8_t* buffer);
  void Write(uint8_t* buffer) const;
};

// The block size a new stream of `mode` gets when created with block size 0.
int32_t DefaultBlockSize(int mode);

class CompressedBlobStream : public Stream {
 public:
  // Opens the stream described by `descriptor` at the current position of `underlying`, which
  // must be the descriptor's start position. A new stream starts empty; an existing one reads
  // its block headers (in repair mode a stream cut short keeps the blocks read so far).
  CompressedBlobStream(Stream* underlying, bool repair, bool new_stream,
                       const BlobDescriptor& descriptor);
  CompressedBlobStream(const CompressedBlobStream&) = delete;
  CompressedBlobStream& operator=(const CompressedBlobStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override;
  int64_t Size() const override { return uncompressed_size_; }
  // Cuts or extends the value. Extending appends zero bytes (refilling only a partial last
  // block); cutting drops the blocks past the new end and recompresses the block it falls in.
  // The stored bytes past the new end are no longer part of the value (GetCompressedSize). A
  // negative size raises "Invalid extension size. NewSize = %d, UncompressedSize = %d,
  // ExtensionSize = %d".
  void SetSize(int64_t new_size) override;

  int64_t NumBlocks() const { return static_cast<int64_t>(blocks_.size()); }
  int32_t BlockSize() const { return block_size_; }
  // Stored bytes: headers and compressed data (the value's bytes with algorithm 0).
  int64_t GetCompressedSize() const;
  // Percentage saved: (1 - compressed / uncompressed) x 100; 0 when not compressed or empty.
  double GetCompressionRate() const;
  BlobDescriptor Descriptor() const;

 private:
  struct Block {
    int64_t header_position;  // in the underlying stream
    int64_t start;            // first uncompressed byte
    CompressedStreamBlockHeader header;
  };
  void OpenExisting(bool repair, int64_t num_blocks);
  int64_t UnderlyingSize() const { return underlying_->Size(); }
  void LoadBlock(std::size_t index);
  std::size_t BlockAt(int64_t position) const;
  // Compresses `plain` and writes it as block `index` (replacing it, or appending when index is
  // the block count).
  void StoreBlock(std::size_t index, const std::vector<uint8_t>& plain);
  void ReadUnderlying(int64_t position, void* buffer, int64_t count);
  void WriteUnderlying(int64_t position, const void* buffer, int64_t count);
  int64_t AppendRaw(const uint8_t* data, int64_t count);

  Stream* underlying_;
  CompressionAlgorithm algorithm_;
  int mode_;
  int32_t block_size_;
  int64_t start_position_;
  int64_t uncompressed_size_ = 0;
  int64_t position_ = 0;
  int64_t stored_size_ = 0;
  std::vector<Block> blocks_;
  // The block last decompressed, kept for sequential reads.
  std::size_t cached_index_ = static_cast<std::size_t>(-1);
  std::vector<uint8_t> cached_;
};

}  // namespace engine

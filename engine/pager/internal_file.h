// Internal files: chains of pages inside the database file, linked through the page header's
// NextPageNo (-1 ends the chain) and identified by their start page.
//
// The first 10 bytes of the first page's data are the internal-file header (stored in files: do
// not change):
//   0  UInt8  header length (10)
//   1  Int32  stored content size (compressed size when compressed)
//   5  Int32  content size before compression (transacted files only)
//   9  UInt8  compression algorithm of the stored content (transacted files only; 0 = none)
// Content byte p lives on chain page (p + 10) div D at data offset (p + 10) mod D, where D is
// the page data size.
//
// Two access classes share the layout:
//  - InternalDBTransactedAccessFile: read and written whole through the page cache of the calling
//    session, so its changes become visible when the session commits;
//  - InternalDBDirectAccessFile: created once with all its pages (never encrypted), then read and
//    written in byte ranges straight to and from the file, bypassing the cache; its content bytes
//    are lock targets for other processes.
// The file lock of either kind is the byte-range lock on byte 0 of the first page.
//
// Callers hold the owning database's critical section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/metadata/compression_algorithm.h"
#include "engine/pager/direct_page_access.h"
#include "engine/pager/page_manager.h"
#include "engine/platform/error_codes.h"

namespace engine {

inline constexpr int32_t kInternalFileHeaderSize = 10;


// Header of an internal file, read and written field by field.
struct InternalFileHeader {
  static constexpr size_t kOffsetHeaderSize = 0;
  static constexpr size_t kOffsetStoredSize = 1;
  static constexpr size_t kOffsetUncompressedSize = 5;
  static constexpr size_t kOffsetCompressionAlgorithm = 9;

  uint8_t header_size = kInternalFileHeaderSize;
  int32_t stored_size = 0;
  int32_t uncompressed_size = 0;
  uint8_t compression_algorithm = acaNone;

  static InternalFileHeader Read(const uint8_t* buffer);
  void Write(uint8_t* buffer) const;
};

// Compresses `data` with the codec (zlib: mode = deflate level 0-9; bzip2: mode = block size in
// 100 kB units 1-9; PPM: mode = level 1-9, the block with its parameter word). Raises
// "Table file compression error" on failure.
std::vector<uint8_t> CompressInternalFileContent(const std::vector<uint8_t>& data,
                                                 CompressionAlgorithm algorithm, int mode);
// Decompresses to exactly `uncompressed_size` bytes; raises
// "Table file decompression error. Possible table corruption (%s)" otherwise.
std::vector<uint8_t> DecompressInternalFileContent(const std::vector<uint8_t>& data,
                                                   CompressionAlgorithm algorithm,
                                                   int32_t uncompressed_size);

// Common part: start page, page type, the page manager, the file lock.
class InternalDBFile {
 public:
  InternalDBFile(PageManager* page_manager, uint16_t page_type,
                 DirectPageAccess* direct_access = nullptr);
  virtual ~InternalDBFile() = default;
  InternalDBFile(const InternalDBFile&) = delete;
  InternalDBFile& operator=(const InternalDBFile&) = delete;

  PageManager* page_manager() const { return page_manager_; }
  int32_t StartPageNo() const { return start_page_no_; }
  uint16_t FilePageType() const { return page_type_; }
  bool IsOpened() const { return start_page_no_ != -1; }

  // Forgets the start page; the pages stay in the database.
  virtual void CloseFile() { start_page_no_ = -1; }

  // One attempt at the lock on byte 0 of the first page (needs direct access).
  bool LockFile();
  bool UnlockFile();
  bool IsFileLocked();

 protected:
  void CheckOpened(const char* operation) const;
  void CheckNotOpened() const;
  DirectPageAccess* RequireDirectAccess(const char* operation) const;

  PageManager* page_manager_;
  uint16_t page_type_;
  DirectPageAccess* direct_access_;
  int32_t start_page_no_ = -1;
};

class InternalDBTransactedAccessFile : public InternalDBFile {
 public:
  InternalDBTransactedAccessFile(PageManager* page_manager, uint16_t page_type,
                                 DirectPageAccess* direct_access = nullptr)
      : InternalDBFile(page_manager, page_type, direct_access) {}

  // Allocates the first page in the session and writes an empty header. Returns the start page.
  int32_t CreateFile(int32_t session_id);
  void OpenFile(int32_t start_page_no);

  // Reads the whole content, decompressed.
  std::vector<uint8_t> ReadFile(int32_t session_id);
  // Replaces the whole content, compressed with `algorithm`/`mode` when not acaNone.
  void WriteFile(int32_t session_id, const std::vector<uint8_t>& content,
                 CompressionAlgorithm algorithm = acaNone, int mode = 0);
  // Writes an empty header (and the file's page type) into the first page, reading it with the
  // CRC and page-type checks suspended: the way back to a usable file when the first page is
  // damaged. The rest of the old chain stays linked and is reused by later writes.
  void ReinitializeHeader(int32_t session_id);
  // The stored header (sizes and algorithm) as the session sees it.
  InternalFileHeader ReadHeader(int32_t session_id);
  // Page numbers of the chain as the session sees it, first to last.
  std::vector<int32_t> ChainPages(int32_t session_id);
};

class InternalDBDirectAccessFile : public InternalDBFile {
 public:
  InternalDBDirectAccessFile(PageManager* page_manager, uint16_t page_type,
                             DirectPageAccess* direct_access)
      : InternalDBFile(page_manager, page_type, direct_access) {}

  // Allocates all pages of a file of `size` content bytes in the session (zero content, never
  // encrypted) and returns the start page. The pages reach the file when the session commits.
  int32_t CreateFile(int32_t session_id, int32_t size);
  // Reads the chain straight from the file; every page must have the file's page type.
  void OpenFile(int32_t start_page_no);
  void CloseFile() override;

  int32_t FileSize() const { return size_; }
  const std::vector<int32_t>& Pages() const { return pages_; }

  void Read(int32_t position, int32_t count, uint8_t* buffer);
  void Write(int32_t position, int32_t count, const uint8_t* buffer);

  // One attempt at the lock on content byte `position`.
  bool LockByte(int32_t position);
  bool UnlockByte(int32_t position);
  bool IsByteLocked(int32_t position);
  // True when any content byte of [position, position + count) cannot be locked now, by this
  // handle or another. The range is tested in one attempt per page it touches (a chain's pages
  // need not be adjacent in the file). False for count <= 0; a range outside the content raises
  // "Seek position bigger than file size. FileSize=%d. Position=%d".
  bool IsRegionLocked(int32_t position, int32_t count);

 private:
  // Page number and page offset (header included) of content byte `position`.
  void Locate(int32_t position, int32_t* page_no, int32_t* page_offset) const;
  // Runs a lock operation of the page access on the file byte that holds content byte `position`.
  template <typename Op>
  bool OnContentByte(const char* operation, int32_t position, Op op) const;

  int32_t size_ = 0;
  std::vector<int32_t> pages_;
};

}  // namespace engine

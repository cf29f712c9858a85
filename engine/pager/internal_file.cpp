/*
 * Stores byte content inside the database as chains of pages linked through each page header's
 * next-page number, with a small header at the start of the first page's data. A transacted file
 * pins pages through the page manager for a session and reads or replaces its whole content in one
 * call, compressing it optionally and growing the chain on demand. A direct file records its
 * chain's page numbers once, at create or open. It then maps each content position to a page and
 * offset, so ranged reads, writes and byte locks go through DirectPageAccess. Both share
 * start_page_no_, which is -1 while closed, and every operation other than create and open needs
 * it set first.
 */
#include "engine/pager/internal_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/codecs/block_codec.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Every chain-corruption case ends here. `index` is the page's position in the chain (0 for the
// first page) and goes into the message.
[[noreturn]] void RaiseBrokenChain(int32_t index) {
  throw EngineException(
      kErrBrokenChain,
      "Error getting %d-th table file page. Probably database is corrupted and needs repair.",
      {index});
}

// `reason` fills the %s of the message.
[[noreturn]] void RaiseDecompression(const std::string& reason) {
  throw EngineException(kErrTableFileDecompression,
                        "Table file decompression error. Possible table corruption (%s)", {reason});
}

// Follows a chain and raises the broken-chain error for a link that is negative or leads back
// to a page already visited (a loop would otherwise be read round again as content).
class ChainGuard {
 public:
  // The start page is recorded here and not visited, because callers only pass the pages after it.
  // A link back to the first page still counts as a loop.
  explicit ChainGuard(int32_t start_page_no) : start_page_no_(start_page_no) {}
  // `index` is the chain position of `page_no`, used only for the error. Example: for chain 5 -> 8
  // -> 5, Visit(8, 1) stores 5 and 8, then Visit(5, 2) fails to insert and raises with index 2.
  void Visit(int32_t page_no, int32_t index) {
    if (page_no < 0) RaiseBrokenChain(index);
    // Most files are one page long: the set is made only when the chain goes on (a read of
    // the counters of a table, once per row change, allocated nothing).
    if (seen_.empty()) seen_.insert(start_page_no_);
    if (!seen_.insert(page_no).second) RaiseBrokenChain(index);
  }

 private:
  int32_t start_page_no_;
  std::unordered_set<int32_t> seen_;
};

}  // namespace

// Decodes the fields at their fixed offsets, with the multi-byte ones little-endian. The buffer
// must hold at least kInternalFileHeaderSize bytes. Nothing is validated here, so callers check
// the sizes themselves.
InternalFileHeader InternalFileHeader::Read(const uint8_t* buffer) {
  InternalFileHeader h;
  h.header_size = buffer[kOffsetHeaderSize];
  h.stored_size = LoadLE<int32_t>(buffer + kOffsetStoredSize);
  h.uncompressed_size = LoadLE<int32_t>(buffer + kOffsetUncompressedSize);
  h.compression_algorithm = buffer[kOffsetCompressionAlgorithm];
  return h;
}

void InternalFileHeader::Write(uint8_t* buffer) const {
  buffer[kOffsetHeaderSize] = header_size;
  StoreLE<int32_t>(buffer + kOffsetStoredSize, stored_size);
  StoreLE<int32_t>(buffer + kOffsetUncompressedSize, uncompressed_size);
  buffer[kOffsetCompressionAlgorithm] = compression_algorithm;
}

// acaNone returns an unchanged copy. Only the zlib mode is clamped, so 12 becomes 9 and -1 becomes
// 0; the other codecs get `mode` as given.
std::vector<uint8_t> CompressInternalFileContent(const std::vector<uint8_t>& data,
                                                 CompressionAlgorithm algorithm, int mode) {
  if (algorithm == acaNone) return data;
  if (algorithm == acaZLIB) mode = std::clamp(mode, 0, 9);
  std::vector<uint8_t> out;
  bool ok = false;
  try {
    // The short-circuit means CompressBlock is never called for an algorithm above acaPPM, which
    // leaves ok false and raises the compression error.
    ok = algorithm <= acaPPM && CompressBlock(algorithm, mode, data.data(), data.size(), &out);
  } catch (const EngineException&) {
    ok = false;  // the PPM codec's own failure; this layer reports its own message
  }
  if (!ok) throw EngineException(kErrTableFileCompression, "Table file compression error");
  return out;
}

// Inputs are checked before the codec runs. acaNone is rejected because callers return
// uncompressed stored bytes themselves without calling this.
std::vector<uint8_t> DecompressInternalFileContent(const std::vector<uint8_t>& data,
                                                   CompressionAlgorithm algorithm,
                                                   int32_t uncompressed_size) {
  if (uncompressed_size < 0) RaiseDecompression("negative size");
  if (algorithm == acaNone || algorithm > acaPPM) {
    RaiseDecompression("unsupported compression algorithm " + std::to_string(algorithm));
  }
  std::vector<uint8_t> out;
  try {
    if (!DecompressBlock(algorithm, data.data(), data.size(), uncompressed_size, &out)) {
      RaiseDecompression(algorithm == acaZLIB ? "zlib error" : "bzip2 error");
    }
  } catch (const EngineException& e) {
    // This function's own error, from a false return, is rethrown as it is so it is not wrapped
    // twice. Any other engine error from the codec is rewrapped with its message as the reason.
    if (e.NativeError() == kErrTableFileDecompression) throw;
    RaiseDecompression(e.Message());
  }
  // The codec output must match the header exactly. For example, a header saying 500 bytes with a
  // codec that yields 480 raises "size mismatch".
  if (out.size() != static_cast<size_t>(uncompressed_size)) RaiseDecompression("size mismatch");
  return out;
}

// ---- InternalDBFile ----

InternalDBFile::InternalDBFile(PageManager* page_manager, uint16_t page_type,
                               DirectPageAccess* direct_access)
    : page_manager_(page_manager), page_type_(page_type), direct_access_(direct_access) {}

// A start page of -1 is the closed state. `operation` names the caller in the message.
void InternalDBFile::CheckOpened(const char* operation) const {
  if (start_page_no_ == -1) {
    throw EngineException(kErrClosedInternalFile,
                          "Cannot perform this operation (%s) on closed internal file",
                          {operation});
  }
}

// Keeps a create from overwriting the start page of a file that is still open.
void InternalDBFile::CheckNotOpened() const {
  if (start_page_no_ != -1) {
    throw EngineException(kErrInternalFileExists,
                          "Cannot create internal file. File already exists. StartPageNo=%d",
                          {start_page_no_});
  }
}

// Needs both an open file and a DirectPageAccess, and both failures raise the same closed-file
// error.
DirectPageAccess* InternalDBFile::RequireDirectAccess(const char* operation) const {
  CheckOpened(operation);
  if (direct_access_ == nullptr) {
    throw EngineException(kErrClosedInternalFile,
                          "Cannot perform this operation (%s) on closed internal file",
                          {operation});
  }
  return direct_access_;
}

// Makes one attempt on byte 0 of the first page and returns its result without waiting.
bool InternalDBFile::LockFile() {
  return RequireDirectAccess("LockFile")->LockPageByte(start_page_no_, 0);
}

bool InternalDBFile::UnlockFile() {
  return RequireDirectAccess("UnlockFile")->UnlockPageByte(start_page_no_, 0);
}

bool InternalDBFile::IsFileLocked() {
  return RequireDirectAccess("IsFileLocked")->IsPageByteLocked(start_page_no_, 0);
}

// ---- InternalDBTransactedAccessFile ----

int32_t InternalDBTransactedAccessFile::CreateFile(int32_t session_id) {
  // The default InternalFileHeader writes header size 10, both sizes 0 and no compression.
  // start_page_no_ is set last, so a throwing AddPage leaves the file closed.
  CheckNotOpened();
  PinnedPage first = page_manager_->AddPage(session_id, page_type_);
  InternalFileHeader{}.Write(first->GetPageData());
  first->SetIsDirty(true);
  start_page_no_ = first->PageNo();
  return start_page_no_;
}

// Only the sign is checked here. The page itself is not read, so a bad start page surfaces at the
// first read.
void InternalDBTransactedAccessFile::OpenFile(int32_t start_page_no) {
  if (start_page_no < 0) {
    throw EngineException(kErrInvalidPageNo, "Invalid PageNo = %d", {start_page_no});
  }
  start_page_no_ = start_page_no;
}

void InternalDBTransactedAccessFile::ReinitializeHeader(int32_t session_id) {
  CheckOpened("ReinitializeHeader");
  // Restores the manager's flag on every path.
  class IgnoreChecks {
   public:
    // The previous flag is saved before it is changed, and the destructor puts it back even when
    // GetPage or a write throws.
    explicit IgnoreChecks(PageManager* pm) : pm_(pm), saved_(pm->IgnoreCRCErrors()) {
      pm_->SetIgnoreCRCErrors(true);
    }
    ~IgnoreChecks() { pm_->SetIgnoreCRCErrors(saved_); }

   private:
    PageManager* pm_;
    bool saved_;
  } ignore(page_manager_);
  // The page is fetched while IgnoreCRCErrors is on. Its type code is then rewritten so later
  // normal reads accept it.
  PinnedPage first = page_manager_->GetPage(session_id, start_page_no_, true, page_type_);
  InternalFileHeader{}.Write(first->GetPageData());
  first->SetPageTypeCode(page_type_);
  first->SetIsDirty(true);
}

InternalFileHeader InternalDBTransactedAccessFile::ReadHeader(int32_t session_id) {
  CheckOpened("ReadHeader");
  // Returns the raw fields unchecked, so a damaged page can yield negative sizes.
  PinnedPage first = page_manager_->GetPage(session_id, start_page_no_, true, page_type_);
  return InternalFileHeader::Read(first->GetPageData());
}

// Walks the next-page links from the start page until -1. Here `seen` is built on every call, and
// a repeat or negative link raises with the count collected so far. Example: 3 -> 7 -> -1 gives
// {3, 7}.
std::vector<int32_t> InternalDBTransactedAccessFile::ChainPages(int32_t session_id) {
  CheckOpened("ChainPages");
  std::vector<int32_t> pages;
  std::unordered_set<int32_t> seen;
  int32_t page_no = start_page_no_;
  while (page_no != -1) {
    if (page_no < 0 || !seen.insert(page_no).second) {
      RaiseBrokenChain(static_cast<int32_t>(pages.size()));
    }
    pages.push_back(page_no);
    PinnedPage page = page_manager_->GetPage(session_id, page_no, true, page_type_);
    page_no = page->NextPageNo();
  }
  return pages;
}

std::vector<uint8_t> InternalDBTransactedAccessFile::ReadFile(int32_t session_id) {
  CheckOpened("ReadFile");
  const int32_t data_size = static_cast<int32_t>(page_manager_->PageDataSize());
  PinnedPage page = page_manager_->GetPage(session_id, start_page_no_, true, page_type_);
  const InternalFileHeader header = InternalFileHeader::Read(page->GetPageData());
  // A negative stored size would make every chunk negative, so it is reported as a broken chain at
  // page 0.
  if (header.stored_size < 0) RaiseBrokenChain(0);
  // The stored size is not trusted for the allocation: the content grows with the pages the
  // chain really has.
  std::vector<uint8_t> stored;
  // The reservation is capped at 1 MiB, so a corrupt, huge size cannot force a large allocation
  // before the chain proves that long.
  stored.reserve(std::min<size_t>(static_cast<size_t>(header.stored_size), 1 << 20));
  ChainGuard chain(start_page_no_);

  int32_t position = 0;
  int32_t offset = kInternalFileHeaderSize;
  int32_t index = 0;
  while (true) {
    // The first page's data starts after the 10-byte header and later pages start at 0. Example
    // with D = 100 and stored_size = 250: chunks are 90, then 100, then 60, so three pages are
    // read. With stored_size 0 the chunk is 0 and only the first page is read.
    const int32_t chunk = std::min(data_size - offset, header.stored_size - position);
    if (chunk > 0) {
      const uint8_t* data = page->GetPageData() + offset;
      stored.insert(stored.end(), data, data + chunk);
    }
    position += chunk;
    if (position >= header.stored_size) break;
    const int32_t next = page->NextPageNo();
    ++index;
    // The chain ended before stored_size bytes were gathered.
    if (next == -1) {
      throw EngineException(kErrChainTooShort,
                            "Cannot read % bytes from internal file. FileSize=%d. ReadSize=%d, "
                            "Count=%d",
                            {header.stored_size, position, header.stored_size});
    }
    // The link is checked before the page is fetched, so a loop or negative link raises without
    // reading it.
    chain.Visit(next, index);
    page = page_manager_->GetPage(session_id, next, true, page_type_);
    offset = 0;
  }
  // Drops the pin on the last page before decompression, since `stored` already holds its own copy
  // of the bytes.
  page.Reset();

  // Uncompressed content is returned as stored, and uncompressed_size is not compared in this
  // case.
  if (header.compression_algorithm == acaNone) return stored;
  return DecompressInternalFileContent(
      stored, static_cast<CompressionAlgorithm>(header.compression_algorithm),
      header.uncompressed_size);
}

void InternalDBTransactedAccessFile::WriteFile(int32_t session_id,
                                               const std::vector<uint8_t>& content,
                                               CompressionAlgorithm algorithm, int mode) {
  // Compression runs before any page is touched, so a codec failure leaves the file as it was.
  CheckOpened("WriteFile");
  const std::vector<uint8_t> compressed =
      algorithm == acaNone ? std::vector<uint8_t>()
                           : CompressInternalFileContent(content, algorithm, mode);
  // For acaNone `compressed` stays empty and `stored` refers to `content` directly, avoiding a
  // copy.
  const std::vector<uint8_t>& stored = algorithm == acaNone ? content : compressed;

  InternalFileHeader header;
  header.stored_size = static_cast<int32_t>(stored.size());
  header.uncompressed_size = static_cast<int32_t>(content.size());
  header.compression_algorithm = algorithm;

  const int32_t data_size = static_cast<int32_t>(page_manager_->PageDataSize());
  PinnedPage page = page_manager_->GetPage(session_id, start_page_no_, true, page_type_);
  // The header goes first, in the same layout and chunk order that ReadFile follows.
  header.Write(page->GetPageData());
  page->SetIsDirty(true);
  ChainGuard chain(start_page_no_);

  // The existing chain is reused page by page (pages left over from a longer earlier content
  // included); new pages are added only when the chain ends.
  int32_t position = 0;
  int32_t offset = kInternalFileHeaderSize;
  int32_t index = 0;
  while (true) {
    const int32_t chunk = std::min(data_size - offset, header.stored_size - position);
    if (chunk > 0) {
      std::memcpy(page->GetPageData() + offset, stored.data() + position, chunk);
      page->SetIsDirty(true);
    }
    position += chunk;
    // Stopping here leaves any later pages linked and unchanged. The chain is never shortened, and
    // ReadFile stops at stored_size, so their bytes are not read back.
    if (position >= header.stored_size) break;
    const int32_t next = page->NextPageNo();
    ++index;
    PinnedPage next_page;
    if (next == -1) {
      // At the chain's end a page is appended. The current page gets the link and is marked dirty,
      // and added pages are not passed through the guard.
      next_page = page_manager_->AddPage(session_id, page_type_);
      page->SetNextPageNo(next_page->PageNo());
      page->SetIsDirty(true);
    } else {
      chain.Visit(next, index);
      next_page =
          page_manager_->GetPage(session_id, next, true, page_type_);
    }
    // Moving into `page` releases the pin on the previous page.
    page = std::move(next_page);
    offset = 0;
  }
}

// ---- InternalDBDirectAccessFile ----

int32_t InternalDBDirectAccessFile::CreateFile(int32_t session_id, int32_t size) {
  CheckNotOpened();
  const int32_t data_size = static_cast<int32_t>(page_manager_->PageDataSize());
  // The page count is ceil((size + 10) / D), computed in 64 bits so a size near INT32_MAX cannot
  // overflow. Example with D = 100: size 250 gives 260, so 3 pages; size 0 gives 10, so 1 page.
  const int64_t total = static_cast<int64_t>(size) + kInternalFileHeaderSize;
  const int32_t page_count =
      std::max<int32_t>(1, static_cast<int32_t>((total + data_size - 1) / data_size));

  // All pins are held until every page is linked and the header is written.
  std::vector<PinnedPage> pins;
  pins.reserve(page_count);
  for (int32_t i = 0; i < page_count; ++i) {
    pins.push_back(page_manager_->AddPage(session_id, page_type_));
    // Direct reads and writes address the raw file bytes, so these pages are kept unencrypted.
    pins.back()->SetEncryptionEnabled(false);
  }
  // Each page is linked to its successor. The last page's link is not set here.
  for (int32_t i = 0; i + 1 < page_count; ++i) pins[i]->SetNextPageNo(pins[i + 1]->PageNo());
  InternalFileHeader header;
  header.stored_size = size;
  // Only stored_size is filled, and the remaining fields keep their defaults.
  header.Write(pins[0]->GetPageData());

  pages_.clear();
  for (const PinnedPage& pin : pins) pages_.push_back(pin->PageNo());
  size_ = size;
  start_page_no_ = pages_[0];
  return start_page_no_;
}

// Reads only page headers, plus the internal header on the first page, straight through direct
// access and not through the page cache.
void InternalDBDirectAccessFile::OpenFile(int32_t start_page_no) {
  if (start_page_no < 0) {
    throw EngineException(kErrInvalidPageNo, "Invalid PageNo = %d", {start_page_no});
  }
  if (direct_access_ == nullptr) {
    throw EngineException(kErrClosedInternalFile,
                          "Cannot perform this operation (%s) on closed internal file",
                          {"OpenFile"});
  }
  const int32_t data_size = static_cast<int32_t>(page_manager_->PageDataSize());
  uint8_t buffer[kPageHeaderSize + kInternalFileHeaderSize];
  std::vector<int32_t> pages;
  int32_t size = 0;
  // `needed` starts at 1 so that the first page is read. After that page it is recomputed from the
  // stored size with the same formula as CreateFile.
  int32_t needed = 1;
  int32_t page_no = start_page_no;
  ChainGuard chain(start_page_no);
  while (static_cast<int32_t>(pages.size()) < needed) {
    if (page_no < 0) RaiseBrokenChain(static_cast<int32_t>(pages.size()));
    // The first page is skipped because the guard already holds it.
    if (!pages.empty()) chain.Visit(page_no, static_cast<int32_t>(pages.size()));
    const int32_t count =
        pages.empty() ? kPageHeaderSize + kInternalFileHeaderSize : kPageHeaderSize;
    direct_access_->ReadPageRegion(buffer, page_no, count, 0);
    const DiskPageHeader page_header = DiskPageHeader::Read(buffer);
    if (page_header.page_type != page_type_) {
      throw EngineException(
          kErrDirectFilePageType, "Invalid PageType found: %d but expecting: %d",
          {static_cast<int>(page_header.page_type), static_cast<int>(page_type_)});
    }
    if (pages.empty()) {
      size = InternalFileHeader::Read(buffer + kPageHeaderSize).stored_size;
      if (size < 0) RaiseBrokenChain(0);
      const int64_t total = static_cast<int64_t>(size) + kInternalFileHeaderSize;
      needed = static_cast<int32_t>((total + data_size - 1) / data_size);
    }
    pages.push_back(page_no);
    // Pages linked beyond the computed count are not followed.
    page_no = page_header.next_page_no;
  }
  // Members change only after the whole walk succeeded, so a throw leaves the previous state
  // intact.
  pages_ = std::move(pages);
  size_ = size;
  start_page_no_ = start_page_no;
}

// Also clears the direct file's page list and size, after the base forgets the start page.
void InternalDBDirectAccessFile::CloseFile() {
  InternalDBFile::CloseFile();
  pages_.clear();
  size_ = 0;
}

// Computes p = position + 10, page index p / D and page offset page header + p % D. Example with D
// = 100 and position 95: p is 105, so index 1 and offset kPageHeaderSize + 5. An index past pages_
// raises a broken chain.
void InternalDBDirectAccessFile::Locate(int32_t position, int32_t* page_no,
                                        int32_t* page_offset) const {
  const int32_t data_size = static_cast<int32_t>(page_manager_->PageDataSize());
  const int64_t p = static_cast<int64_t>(position) + kInternalFileHeaderSize;
  const size_t index = static_cast<size_t>(p / data_size);
  if (index >= pages_.size()) RaiseBrokenChain(static_cast<int32_t>(index));
  *page_no = pages_[index];
  *page_offset = kPageHeaderSize + static_cast<int32_t>(p % data_size);
}

void InternalDBDirectAccessFile::Read(int32_t position, int32_t count, uint8_t* buffer) {
  DirectPageAccess* access = RequireDirectAccess("Read");
  // `position` may equal size_, and with count 0 the read is then empty.
  if (position < 0 || position > size_) {
    throw EngineException(kErrSeekPastInternalFile,
                          "Seek position bigger than file size. FileSize=%d. Position=%d",
                          {size_, position});
  }
  // The end is summed in 64 bits, so position + count cannot wrap past the check.
  if (count < 0 || static_cast<int64_t>(position) + count > size_) {
    throw EngineException(kErrReadPastInternalFile,
                          "Cannot read internal file. FileSize=%d. ReadSize=%d", {size_, count});
  }
  const int32_t page_size = static_cast<int32_t>(page_manager_->PageSize());
  while (count > 0) {
    int32_t page_no = 0;
    int32_t offset = 0;
    Locate(position, &page_no, &offset);
    // `offset` counts from the start of the page, so page_size - offset bytes remain before the
    // page ends. Each pass copies at most that many bytes, then moves to the next chain page.
    const int32_t chunk = std::min(count, page_size - offset);
    access->ReadPageRegion(buffer, page_no, chunk, offset);
    buffer += chunk;
    position += chunk;
    count -= chunk;
  }
}

// Checks and chunks the same way as Read. Writes cannot extend the file past size_.
void InternalDBDirectAccessFile::Write(int32_t position, int32_t count, const uint8_t* buffer) {
  DirectPageAccess* access = RequireDirectAccess("Write");
  if (position < 0 || position > size_) {
    throw EngineException(kErrSeekPastInternalFile,
                          "Seek position bigger than file size. FileSize=%d. Position=%d",
                          {size_, position});
  }
  if (count < 0 || static_cast<int64_t>(position) + count > size_) {
    throw EngineException(kErrWritePastInternalFile,
                          "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d",
                          {size_, position, count});
  }
  const int32_t page_size = static_cast<int32_t>(page_manager_->PageSize());
  while (count > 0) {
    int32_t page_no = 0;
    int32_t offset = 0;
    Locate(position, &page_no, &offset);
    const int32_t chunk = std::min(count, page_size - offset);
    access->WritePageRegion(buffer, page_no, chunk, offset);
    buffer += chunk;
    position += chunk;
    count -= chunk;
  }
}

// `op` is a pointer to a DirectPageAccess member taking a page number and offset. The position is
// checked only by Locate's page-index test.
template <typename Op>
bool InternalDBDirectAccessFile::OnContentByte(const char* operation, int32_t position,
                                               Op op) const {
  DirectPageAccess* access = RequireDirectAccess(operation);
  int32_t page_no = 0;
  int32_t offset = 0;
  Locate(position, &page_no, &offset);
  return (access->*op)(page_no, offset);
}

bool InternalDBDirectAccessFile::LockByte(int32_t position) {
  return OnContentByte("LockByte", position, &DirectPageAccess::LockPageByte);
}

bool InternalDBDirectAccessFile::UnlockByte(int32_t position) {
  return OnContentByte("UnlockByte", position, &DirectPageAccess::UnlockPageByte);
}

bool InternalDBDirectAccessFile::IsByteLocked(int32_t position) {
  return OnContentByte("IsByteLocked", position, &DirectPageAccess::IsPageByteLocked);
}

bool InternalDBDirectAccessFile::IsRegionLocked(int32_t position, int32_t count) {
  DirectPageAccess* access = RequireDirectAccess("IsRegionLocked");
  // A non-positive count answers false before the range check, but only after the open and
  // direct-access check.
  if (count <= 0) return false;
  if (position < 0 || static_cast<int64_t>(position) + count > size_) {
    throw EngineException(kErrSeekPastInternalFile,
                          "Seek position bigger than file size. FileSize=%d. Position=%d",
                          {size_, position});
  }
  const int32_t page_size = static_cast<int32_t>(page_manager_->PageSize());
  while (count > 0) {
    int32_t page_no = 0;
    int32_t offset = 0;
    Locate(position, &page_no, &offset);
    const int32_t chunk = std::min(count, page_size - offset);
    // Stops at the first page whose slice of the range is locked. Otherwise every page the range
    // touches is tested once.
    if (access->IsPageRegionLocked(page_no, offset, chunk)) return true;
    position += chunk;
    count -= chunk;
  }
  return false;
}

}  // namespace engine

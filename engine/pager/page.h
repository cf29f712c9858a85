// Pages in memory: the 40-byte page header, the page type codes and their names, the in-memory
// page object that the page cache hands to sessions, and the controller that page-structured
// classes (record, BLOB and index pages) build on.
//
// Every page of a database file starts with a DiskPageHeader (stored in files: do not change),
// except that PFS and EAM map pages use only its PageType field. The rest of the page is the page
// data (page size - 40 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/coding.h"

namespace engine {

class PageManager;
class SortedPageList;

// Size of the stored page header. Stored in files: do not change.
inline constexpr uint16_t kPageHeaderSize = 40;

// Page type codes kept in DiskPageHeader::page_type. Stored in files: do not change.
enum PageType : uint16_t {
  ptUnknown = 0,
  ptEmpty = 1,
  ptEAM = 2,
  ptPFS = 3,
  ptFileSystemDirectory = 4,
  ptActiveSessionList = 5,
  ptTableList = 6,
  ptTableLocks = 7,
  ptTableMetaData = 8,
  ptTableMostUpdated = 9,
  ptTableRecord = 10,
  ptTableBlob = 11,
  ptTableIndex = 12,
};

inline constexpr uint16_t kMaxPageType = 12;
// Asking the cache for this type accepts a page of any type.
inline constexpr uint16_t kAnyPageType = 255;

// Session numbers: connected sessions are 0 .. max connections - 1; the system session, used for
// database-level internal files and creation, is kSystemSessionID; kInvalidSessionID is none.
inline constexpr int32_t kSystemSessionID = -2;
inline constexpr int32_t kInvalidSessionID = -1;
// The index of a session number in per-session arrays (the system session takes index 0).
// Callers refuse numbers below kSystemSessionID first.
inline size_t SessionSlot(int32_t session_id) {
  return static_cast<size_t>(static_cast<int64_t>(session_id) - kSystemSessionID);
}

// Reserved page State values. A page being freed gets kFreedPageState on disk; a failed state
// read reports it too. Every physical write increments State; kPageStateWrapLimit wraps to 0.
inline constexpr int32_t kFreedPageState = 2147483647;
inline constexpr int32_t kPageStateWrapLimit = 2147483645;
// A page added by a session starts with a random State in 0 .. kMaxInitialPageState.
inline constexpr int32_t kMaxInitialPageState = (1 << 30) - 2;

// Returns State + 1, wrapping to 0 when the result would reach kPageStateWrapLimit.
int32_t NextPageState(int32_t state);

// The engine's name of a page type ("TableRecord Page", ...). A code above 12 raises
// "Unknown Page Type: (%d)".
std::string PageTypeName(int page_type);

// Record or BLOB identifier: page number and item number within the page.
// Stored in files (6 bytes: Int32, UInt16): do not change.
struct PageItemID {
  int32_t page_no = -1;
  uint16_t page_item_no = 0;
};

// The 40-byte header at the start of every page, little-endian and packed.
// Layout (stored in files: do not change):
//   0 signature[4]  4 state  8 page_type  10 next_page_no  14 crc32  18 crc_type  19 hash_type
//   20 cipher_type  21 mac_type  22 object_id  26 record_id (page_no, page_item_no)  32 reserved[8]
struct DiskPageHeader {
  static constexpr size_t kOffsetSignature = 0;
  static constexpr size_t kOffsetState = 4;
  static constexpr size_t kOffsetPageType = 8;
  static constexpr size_t kOffsetNextPageNo = 10;
  static constexpr size_t kOffsetCRC32 = 14;
  static constexpr size_t kOffsetCRCType = 18;
  static constexpr size_t kOffsetHashType = 19;
  static constexpr size_t kOffsetCipherType = 20;
  static constexpr size_t kOffsetMACType = 21;
  static constexpr size_t kOffsetObjectID = 22;
  static constexpr size_t kOffsetRecordID = 26;
  static constexpr size_t kOffsetReserved = 32;

  char signature[4] = {'D', 'B', 'P', 'G'};
  int32_t state = 0;
  uint16_t page_type = ptUnknown;
  int32_t next_page_no = -1;
  uint32_t crc32 = 0;
  uint8_t crc_type = 0;
  uint8_t hash_type = 0;
  uint8_t cipher_type = 0;  // the crypto algorithm the page data was encrypted with
  uint8_t mac_type = 0;
  int32_t object_id = -1;
  PageItemID record_id;
  uint8_t reserved[8] = {};

  // Reads the header from the first kPageHeaderSize bytes of `buffer`.
  static DiskPageHeader Read(const uint8_t* buffer);
  // Writes the header into the first kPageHeaderSize bytes of `buffer`.
  void Write(uint8_t* buffer) const;
};

// Per-session table state remembered in a page (see DiskTablePagesCacheManager).
struct PageTableStateInfo {
  int32_t table_state = -1;
  bool is_table_state_value_assigned = false;
};

// One page in memory. Owned by exactly one list at a time: the page manager's shared list or one
// session's dirty list (SortedPageList holds it by unique_ptr). Sessions reach it through
// PageManager::GetPage and give it back with PutPage; a pinned page (UseCount() > 0) belongs to
// the session that pinned it.
//
// The buffer holds the header followed by the data. It is either owned by the page or borrowed
// (OwnBuffer() false), in which case its owner keeps it alive for the life of the page.
class Page {
 public:
  Page(PageManager* page_manager, int32_t page_no, int32_t session_id);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  PageManager* page_manager() const { return page_manager_; }

  int32_t PageNo() const { return page_no_; }
  void SetPageNo(int32_t page_no) { page_no_ = page_no; }

  uint8_t* PageBuffer() { return page_buffer_; }
  const uint8_t* PageBuffer() const { return page_buffer_; }
  bool OwnBuffer() const { return own_buffer_; }
  size_t BufferSize() const { return buffer_size_; }
  // Uses `buffer` (at least GetPageSize() bytes) without owning it; any owned buffer is freed.
  void SetBorrowedBuffer(uint8_t* buffer, size_t size);

  bool IsDirty() const { return is_dirty_; }
  void SetIsDirty(bool dirty) { is_dirty_ = dirty; }

  int32_t UseCount() const { return use_count_; }
  void SetUseCount(int32_t count) { use_count_ = count; }

  SortedPageList* ParentList() const { return parent_list_; }
  void SetParentList(SortedPageList* list) { parent_list_ = list; }

  int32_t SessionID() const { return session_id_; }
  void SetSessionID(int32_t session_id) { session_id_ = session_id; }

  bool Reloaded() const { return reloaded_; }
  void SetReloaded(bool reloaded) { reloaded_ = reloaded; }

  // False for pages of direct internal files: their data is never encrypted.
  bool EncryptionEnabled() const { return encryption_enabled_; }
  void SetEncryptionEnabled(bool enabled) { encryption_enabled_ = enabled; }

  // Writes a fresh header into the buffer: "DBPG", State 0, type 0, next -1, CRC 0, type bytes 0,
  // ObjectID -1, RecordID -1/0, reserved zero. A headerless page has nothing to initialise.
  void InitHeader();
  // Allocates an owned, zeroed buffer of GetPageSize() bytes and initialises the header (if the
  // page has one).
  void AllocPageBuffer();
  // Zeroes the whole buffer.
  void ClearPageBuffer();
  void FreeAndNilPageBuffer();
  // Grows the buffer to `buffer_size` bytes (must exceed the page size: "Invalid page
  // modification"; without a buffer: "Invalid page buffer. Buffer is Nil"). A borrowed buffer is
  // copied into an owned one.
  void EnlargePageBuffer(size_t buffer_size);

  // False for pages of a manager whose pages carry no header (header size 0: in-memory and
  // temporary stores). Their whole buffer is data: the header accessors below then read the
  // initial values (State 0, type ptUnknown, next -1, ObjectID -1) and the setters change nothing.
  bool HasHeader() const { return has_header_; }

  DiskPageHeader GetPageHeader() const {
    return has_header_ ? DiskPageHeader::Read(page_buffer_) : DiskPageHeader();
  }
  void SetPageHeader(const DiskPageHeader& header) {
    if (has_header_) header.Write(page_buffer_);
  }
  uint16_t GetPageHeaderSize() const;
  uint8_t* GetPageData() { return page_buffer_ + GetPageHeaderSize(); }
  const uint8_t* GetPageData() const { return page_buffer_ + GetPageHeaderSize(); }
  uint32_t GetPageDataSize() const;
  uint32_t GetPageSize() const;

  // Direct access to single header fields in the buffer (little-endian).
  int32_t State() const {
    return has_header_ ? LoadLE<int32_t>(page_buffer_ + DiskPageHeader::kOffsetState) : 0;
  }
  void SetState(int32_t state) {
    if (has_header_) StoreLE<int32_t>(page_buffer_ + DiskPageHeader::kOffsetState, state);
  }
  uint16_t PageTypeCode() const {
    return has_header_ ? LoadLE<uint16_t>(page_buffer_ + DiskPageHeader::kOffsetPageType)
                       : static_cast<uint16_t>(ptUnknown);
  }
  void SetPageTypeCode(uint16_t type) {
    if (has_header_) StoreLE<uint16_t>(page_buffer_ + DiskPageHeader::kOffsetPageType, type);
  }
  int32_t NextPageNo() const {
    return has_header_ ? LoadLE<int32_t>(page_buffer_ + DiskPageHeader::kOffsetNextPageNo) : -1;
  }
  void SetNextPageNo(int32_t next) {
    if (has_header_) StoreLE<int32_t>(page_buffer_ + DiskPageHeader::kOffsetNextPageNo, next);
  }
  int32_t ObjectID() const {
    return has_header_ ? LoadLE<int32_t>(page_buffer_ + DiskPageHeader::kOffsetObjectID) : -1;
  }
  void SetObjectID(int32_t id) {
    if (has_header_) StoreLE<int32_t>(page_buffer_ + DiskPageHeader::kOffsetObjectID, id);
  }

  // Asks the page manager whether another process changed the page and re-reads it if so.
  void Synchronize();

  // The table state this page was last validated under for `session_id` (see
  // DiskTablePagesCacheManager). Returns false when none was assigned.
  bool GetTableState(int32_t session_id, int32_t* table_state) const;
  void SetTableState(int32_t session_id, int32_t table_state);
  // Forgets every session's assigned table state (after the page was re-read).
  void ClearTableStates() { table_states_.clear(); }

 private:
  PageManager* page_manager_;
  int32_t page_no_;
  uint8_t* page_buffer_ = nullptr;
  std::unique_ptr<uint8_t[]> owned_buffer_;
  size_t buffer_size_ = 0;
  bool own_buffer_ = false;
  bool is_dirty_ = false;
  int32_t use_count_ = 0;
  SortedPageList* parent_list_ = nullptr;
  int32_t session_id_;
  bool reloaded_ = false;
  bool encryption_enabled_ = true;
  bool has_header_ = true;
  std::vector<PageTableStateInfo> table_states_;  // indexed by SessionSlot()
};

// Wraps one page for the classes that give its data a structure (record, BLOB and index pages).
// Does not own the page; the caller keeps it pinned while the controller is used.
class PageController {
 public:
  explicit PageController(Page* page) : page_(page) {}
  virtual ~PageController() = default;

  Page* GetPage() const { return page_; }
  void SetPage(Page* page) { page_ = page; }

  int32_t PageNo() const { return page_->PageNo(); }
  uint8_t* PageBuffer() const { return page_->PageBuffer(); }
  bool OwnBuffer() const { return page_->OwnBuffer(); }
  bool IsDirty() const { return page_->IsDirty(); }
  void SetIsDirty(bool dirty) { page_->SetIsDirty(dirty); }
  int32_t UseCount() const { return page_->UseCount(); }
  PageManager* page_manager() const { return page_->page_manager(); }
  uint8_t* PageData() const { return page_->GetPageData(); }
  uint32_t PageDataSize() const { return page_->GetPageDataSize(); }
  void EnlargePageBuffer(size_t buffer_size) { page_->EnlargePageBuffer(buffer_size); }

 protected:
  Page* page_;
};

}  // namespace engine

/*
 * Builds the in-memory side of pages. A page's type code gives its name, and State values advance
 * with a wrap. The 40-byte header is moved between the struct and a buffer at fixed little-endian
 * offsets. Page also manages a buffer that it either owns or borrows, and keeps a table state per
 * session. Whether a page has a header is fixed when it is constructed, from its manager's header
 * size.
 */
#include "engine/pager/page.h"

#include <cstring>

#include "engine/pager/page_manager.h"
#include "engine/platform/engine_exception.h"

namespace engine {

namespace {

// Indexed by the page type code, so the entries follow the PageType enum order: 13 names for codes
// 0 through kMaxPageType.
constexpr const char* kPageTypeNames[kMaxPageType + 1] = {"Unknown Page",
                                                          "Empty Page",
                                                          "EAM Page",
                                                          "PFS Page",
                                                          "FileSystemDirectory Page",
                                                          "ActiveSessionList Page",
                                                          "TableList Page",
                                                          "TableLocks Page",
                                                          "TableMetaData Page",
                                                          "TableMostUpdated Page",
                                                          "TableRecord Page",
                                                          "TableBlob Page",
                                                          "TableIndex Page"};

}  // namespace

int32_t NextPageState(int32_t state) {
  // Widened to 64 bits so that kFreedPageState (2147483647) + 1 cannot overflow. For example,
  // 2147483643 gives 2147483644, while 2147483644 and 2147483647 both give 0.
  const int64_t next = static_cast<int64_t>(state) + 1;
  return next >= kPageStateWrapLimit ? 0 : static_cast<int32_t>(next);
}

std::string PageTypeName(int page_type) {
  // Checked before indexing the name table, so negative codes and codes above 12 throw instead of
  // reading outside it.
  if (page_type < 0 || page_type > kMaxPageType) {
    throw EngineException(kErrUnknownPageType, "Unknown Page Type: (%d)", {page_type});
  }
  return kPageTypeNames[page_type];
}

DiskPageHeader DiskPageHeader::Read(const uint8_t* buffer) {
  DiskPageHeader h;
  std::memcpy(h.signature, buffer + kOffsetSignature, 4);
  h.state = LoadLE<int32_t>(buffer + kOffsetState);
  h.page_type = LoadLE<uint16_t>(buffer + kOffsetPageType);
  h.next_page_no = LoadLE<int32_t>(buffer + kOffsetNextPageNo);
  h.crc32 = LoadLE<uint32_t>(buffer + kOffsetCRC32);
  h.crc_type = buffer[kOffsetCRCType];
  h.hash_type = buffer[kOffsetHashType];
  h.cipher_type = buffer[kOffsetCipherType];
  h.mac_type = buffer[kOffsetMACType];
  h.object_id = LoadLE<int32_t>(buffer + kOffsetObjectID);
  h.record_id.page_no = LoadLE<int32_t>(buffer + kOffsetRecordID);
  // The item number follows the 4-byte page number at offset 30, which gives the 6-byte stored
  // RecordID.
  h.record_id.page_item_no = LoadLE<uint16_t>(buffer + kOffsetRecordID + 4);
  std::memcpy(h.reserved, buffer + kOffsetReserved, sizeof(h.reserved));
  return h;
}

void DiskPageHeader::Write(uint8_t* buffer) const {
  std::memcpy(buffer + kOffsetSignature, signature, 4);
  StoreLE<int32_t>(buffer + kOffsetState, state);
  StoreLE<uint16_t>(buffer + kOffsetPageType, page_type);
  StoreLE<int32_t>(buffer + kOffsetNextPageNo, next_page_no);
  StoreLE<uint32_t>(buffer + kOffsetCRC32, crc32);
  buffer[kOffsetCRCType] = crc_type;
  buffer[kOffsetHashType] = hash_type;
  buffer[kOffsetCipherType] = cipher_type;
  buffer[kOffsetMACType] = mac_type;
  StoreLE<int32_t>(buffer + kOffsetObjectID, object_id);
  StoreLE<int32_t>(buffer + kOffsetRecordID, record_id.page_no);
  StoreLE<uint16_t>(buffer + kOffsetRecordID + 4, record_id.page_item_no);
  std::memcpy(buffer + kOffsetReserved, reserved, sizeof(reserved));
}

Page::Page(PageManager* page_manager, int32_t page_no, int32_t session_id)
    : page_manager_(page_manager),
      page_no_(page_no),
      session_id_(session_id),
      has_header_(page_manager->PageHeaderSize() >= kPageHeaderSize) {}

Page::~Page() = default;

void Page::SetBorrowedBuffer(uint8_t* buffer, size_t size) {
  // Any owned buffer is released first; the caller keeps the borrowed memory alive.
  owned_buffer_.reset();
  page_buffer_ = buffer;
  buffer_size_ = size;
  own_buffer_ = false;
}

void Page::InitHeader() {
  if (has_header_) DiskPageHeader().Write(page_buffer_);
}

void Page::AllocPageBuffer() {
  buffer_size_ = GetPageSize();
  owned_buffer_ = std::make_unique<uint8_t[]>(buffer_size_);  // value-initialised: zeroed
  page_buffer_ = owned_buffer_.get();
  own_buffer_ = true;
  // Runs on the freshly zeroed buffer, so only the header fields with nonzero initial values
  // differ from zero.
  InitHeader();
}

void Page::ClearPageBuffer() {
  if (page_buffer_ != nullptr) std::memset(page_buffer_, 0, buffer_size_);
}

void Page::FreeAndNilPageBuffer() {
  owned_buffer_.reset();
  page_buffer_ = nullptr;
  buffer_size_ = 0;
  own_buffer_ = false;
}

void Page::EnlargePageBuffer(size_t buffer_size) {
  // The size check comes first, so a request no larger than the page size throws even when the
  // buffer already exists.
  if (buffer_size <= GetPageSize()) {
    throw EngineException(kErrInvalidPageModification, "Invalid page modification");
  }
  if (page_buffer_ == nullptr) {
    throw EngineException(kErrPageBufferNil, "Invalid page buffer. Buffer is Nil");
  }
  // A buffer that is already large enough is kept as is: with a page size of 4096 and an 8192-byte
  // buffer, a request for 6000 returns unchanged.
  if (buffer_size <= buffer_size_) return;
  auto bigger = std::make_unique<uint8_t[]>(buffer_size);
  // The old bytes are copied to the front of the new buffer, and the tail stays zero from
  // value-initialisation.
  std::memcpy(bigger.get(), page_buffer_, buffer_size_);
  owned_buffer_ = std::move(bigger);
  page_buffer_ = owned_buffer_.get();
  buffer_size_ = buffer_size;
  own_buffer_ = true;
}

uint16_t Page::GetPageHeaderSize() const { return page_manager_->PageHeaderSize(); }
uint32_t Page::GetPageDataSize() const { return page_manager_->PageDataSize(); }
uint32_t Page::GetPageSize() const { return page_manager_->PageSize(); }

void Page::Synchronize() { page_manager_->SynchronizePage(this); }

bool Page::GetTableState(int32_t session_id, int32_t* table_state) const {
  const size_t index = SessionSlot(session_id);
  // The session number is refused before its slot is used. Session 0 maps to slot 2, and a slot
  // beyond the vector counts as unassigned.
  if (session_id < kSystemSessionID || index >= table_states_.size() ||
      !table_states_[index].is_table_state_value_assigned) {
    return false;
  }
  *table_state = table_states_[index].table_state;
  return true;
}

void Page::SetTableState(int32_t session_id, int32_t table_state) {
  if (session_id < kSystemSessionID) return;
  const size_t index = SessionSlot(session_id);
  // Growing the vector fills the skipped slots with default, unassigned entries.
  if (index >= table_states_.size()) table_states_.resize(index + 1);
  table_states_[index].table_state = table_state;
  table_states_[index].is_table_state_value_assigned = true;
}

}  // namespace engine

#include "engine/pager/disk_page_manager.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/crypto/crc32.h"
#include "engine/platform/engine_exception.h"

namespace engine {

// Holds the database-header lock for a scope.
class DiskPageManager::HeaderLockGuard {
 public:
  explicit HeaderLockGuard(DiskPageManager* m) : m_(m) { m_->LockDBHeader(); }
  ~HeaderLockGuard() {
    try {
      m_->UnlockDBHeader();
    } catch (const EngineException&) {
      // The lock dies with the handle; nothing more can be done while unwinding.
    }
  }
  HeaderLockGuard(const HeaderLockGuard&) = delete;
  HeaderLockGuard& operator=(const HeaderLockGuard&) = delete;

 private:
  DiskPageManager* m_;
};

DiskPageManager::DiskPageManager(Env* env)
    : PageManager(4096, kPageHeaderSize, CacheCapacityFor(env->AvailablePhysicalMemory())),
      env_(env),
      file_(env) {}

DiskPageManager::~DiskPageManager() {
  if (is_opened_) {
    try {
      CloseDatabase();
    } catch (const EngineException&) {
      // Closing is best effort in a destructor.
    }
  }
}

void DiskPageManager::CheckOpened() const {
  if (!is_opened_)
    throw EngineException(db_error::kNotOpened, "Error - database file is not opened.");
}

void DiskPageManager::SetOffsets() {
  crypto_offset_ = header_offset_ + header_.header_size;
  locked_bytes_offset_ = crypto_offset_ + kCryptoHeaderSize;
  last_object_id_offset_ = locked_bytes_offset_ + locked_bytes_.locked_byte_size;
  page0_offset_ = last_object_id_offset_ + kLastObjectIDSize;
}

void DiskPageManager::CreateAndOpenDatabase(const std::string& file_name, const Password& password,
                                            uint16_t page_count_in_extent, uint16_t page_size) {
  if (is_opened_ || file_.IsOpened()) {
    throw EngineException(db_error::kInUse, "Error - database file %s is in use.", {file_name});
  }
  if (page_size <= kPageHeaderSize + 8 || page_count_in_extent == 0) {
    throw EngineException(db_error::kInvalidFormat, "Invalid database format");
  }
  SetPageGeometry(page_size, kPageHeaderSize);
  password_ = password;
  const bool encrypted = !password.password.empty();
  file_.CreateAndOpenFile(file_name);
  try {
    header_offset_ = 0;
    header_ = DBHeader::New(page_size, page_count_in_extent, encrypted);
    crypto_header_ = CryptoHeader();
    locked_bytes_ = LockedBytes();
    if (encrypted) {
      crypto_header_.crypto_algorithm = password.crypto_algorithm;
      for (auto& b : crypto_header_.control_block) b = static_cast<uint8_t>(env_->Random(256));
      crypto_header_.control_block_crc =
          Crc32(crypto_header_.control_block.data(), kControlBlockSize);
      if (!EncryptBuffer(password.crypto_algorithm, crypto_header_.control_block.data(),
                         kControlBlockSize, password.password)) {
        throw EngineException(db_error::kEncrypt, "Cannot encrypt the password control block");
      }
    }
    SetOffsets();
    uint8_t prologue[kDBHeaderSize + kCryptoHeaderSize + kLockedBytesSize + kLastObjectIDSize] = {};
    header_.Write(prologue);
    crypto_header_.Write(prologue + kDBHeaderSize);
    locked_bytes_.Write(prologue + kDBHeaderSize + kCryptoHeaderSize);
    PutLE32(prologue + kDBHeaderSize + kCryptoHeaderSize + kLockedBytesSize, 0);
    file_.WriteBuffer(prologue, db_error::kWriteHeader, 0, sizeof prologue);
    is_opened_ = true;
    header_lock_count_ = 0;
    free_space_manager_ = std::make_unique<DatabaseFreeSpaceManager>(this);
  } catch (...) {
    is_opened_ = false;
    free_space_manager_.reset();
    try {
      file_.CloseFile();
    } catch (const EngineException&) {
    }
    throw;
  }
}

bool DiskPageManager::ProbeWritable(const std::string& file_name, bool multi_user) {
  std::unique_ptr<engine::File> f;
  if (env_->OpenFile(file_name, FileAccess::kReadWrite,
                     multi_user ? FileShare::kDenyNone : FileShare::kExclusive, false, &f) != 0) {
    return false;
  }
  uint8_t byte = 0;
  size_t got = 0;
  if (f->Read(0, &byte, 1, &got) != 0) return false;
  if (got == 1 && f->Write(0, &byte, 1) != 0) return false;
  return true;
}

void DiskPageManager::OpenDatabase(const std::string& file_name, const Password& password,
                                   bool* multi_user, bool exclusive, bool* repair_needed,
                                   bool* read_only) {
  if (is_opened_ || file_.IsOpened()) {
    throw EngineException(db_error::kInUse, "Error - database file %s is in use.", {file_name});
  }
  *repair_needed = false;
  if (!*read_only && env_->FileExists(file_name)) {
    bool ro_attribute = false;
    if (env_->IsReadOnly(file_name, &ro_attribute) == 0 && ro_attribute) {
      *read_only = true;
    } else if (!ProbeWritable(file_name, *multi_user)) {
      *read_only = true;
    }
    if (*read_only) *multi_user = false;
  }
  AccessMode access = amReadWrite;
  ShareMode share = smShareDenyNone;
  if (*read_only) {
    access = amReadOnly;
  } else if (exclusive) {
    share = smExclusive;
    *multi_user = false;
  }
  password_ = password;
  file_.OpenFile(file_name, access, share);
  is_opened_ = true;
  header_lock_count_ = 0;
  header_offset_ = 0;
  try {
    // The header lock byte lies at a fixed distance from H, so H is found before the lock is
    // taken; the header itself is read under the lock.
    file_.FindSignature(&header_offset_);
    locked_bytes_offset_ = header_offset_ + kDBHeaderSize + kCryptoHeaderSize;
    HeaderLockGuard lock(this);
    // A file too short for a header is read as far as it goes and then fails the signature
    // check like any other foreign file.
    uint8_t buf[kDBHeaderSize] = {};
    if (!file_.ReadBuffer(buf, header_offset_, kDBHeaderSize)) {
      const int64_t available = std::max<int64_t>(0, file_.GetSize() - header_offset_);
      if (available >= kDBHeaderSize) {
        file_.ReadBuffer(buf, db_error::kReadHeader, header_offset_, kDBHeaderSize);
      } else if (available > 0) {
        file_.ReadBuffer(buf, db_error::kReadHeader, header_offset_, available);
      }
    }
    header_ = DBHeader::Read(buf);
    *repair_needed = header_.write_changes_state != kWriteChangesConsistent ||
                     header_.version < kMinCurrentVersion;
    if (!header_.SignatureMatches()) {
      throw EngineException(db_error::kInvalidSignature,
                            "Invalid file format. Found signature: '%s', expected: '%s'",
                            {header_.SignatureText(), std::string(kDBSignature)});
    }
    if (header_.header_size != kDBHeaderSize || header_.page_size <= kPageHeaderSize + 8 ||
        header_.page_count_in_extent == 0) {
      throw EngineException(db_error::kInvalidFormat, "Invalid database format");
    }
    SetPageGeometry(header_.page_size, kPageHeaderSize);
    crypto_offset_ = header_offset_ + header_.header_size;
    uint8_t cbuf[kCryptoHeaderSize];
    file_.ReadBuffer(cbuf, db_error::kReadHeader, crypto_offset_, kCryptoHeaderSize);
    crypto_header_ = CryptoHeader::Read(cbuf);
    if (header_.encrypted != 0) {
      if (!IsValidCryptoAlgorithm(crypto_header_.crypto_algorithm)) {
        throw EngineException(db_error::kInvalidFormat, "Invalid database format");
      }
      password_.crypto_algorithm = static_cast<CryptoAlgorithm>(crypto_header_.crypto_algorithm);
      std::array<uint8_t, kControlBlockSize> block = crypto_header_.control_block;
      if (!DecryptBuffer(password_.crypto_algorithm, block.data(), block.size(),
                         password_.password) ||
          Crc32(block.data(), block.size()) != crypto_header_.control_block_crc) {
        throw EngineException(db_error::kIncorrectPassword,
                              "Cannot open database - incorrect password");
      }
    }
    if (crypto_header_.crypto_header_size != kCryptoHeaderSize) {
      throw EngineException(db_error::kInvalidFormat, "Invalid database format");
    }
    locked_bytes_offset_ = crypto_offset_ + kCryptoHeaderSize;
    uint8_t lbuf[kLockedBytesSize];
    file_.ReadBuffer(lbuf, db_error::kReadHeader, locked_bytes_offset_, kLockedBytesSize);
    locked_bytes_ = LockedBytes::Read(lbuf);
    if (locked_bytes_.locked_byte_size < 5) {
      throw EngineException(db_error::kInvalidFormat, "Invalid database format");
    }
    SetOffsets();
    // The page counters must describe pages the file holds: a file may end early after an
    // interrupted shrink, but never before its last used page.
    if (header_.total_page_count < 0 || header_.last_used_page_no < -1 ||
        header_.last_used_page_no >= header_.total_page_count + (header_.total_page_count == 0) ||
        file_.GetSize() < PageOffset(static_cast<int64_t>(header_.last_used_page_no) + 1)) {
      throw EngineException(db_error::kInvalidFormat, "Invalid database format");
    }
    free_space_manager_ = std::make_unique<DatabaseFreeSpaceManager>(this);
  } catch (...) {
    is_opened_ = false;
    free_space_manager_.reset();
    header_lock_count_ = 0;
    try {
      file_.CloseFile();
    } catch (const EngineException&) {
    }
    throw;
  }
  SetMultiUser(*multi_user);
}

void DiskPageManager::CloseDatabase() {
  if (!is_opened_) return;
  is_opened_ = false;
  free_space_manager_.reset();
  header_lock_count_ = 0;
  shared_pages_.Clear();
  if (file_.IsOpened()) {
    try {
      file_.CloseFile();
    } catch (const EngineException&) {
      // A failed close only leaves the file marked closed.
    }
  }
}

void DiskPageManager::TruncateDatabase() {
  CheckOpened();
  HeaderLockGuard lock(this);
  ReadDBHeader();
  const int32_t keep = header_.last_used_page_no + 1;
  if (header_.total_page_count > keep) TruncateFile(header_.total_page_count - keep);
}

int32_t DiskPageManager::GetPageCount() {
  CheckOpened();
  HeaderLockGuard lock(this);
  ReadDBHeader();
  page_count_ = header_.total_page_count;
  return page_count_;
}

void DiskPageManager::RefreshDBHeader() {
  // With exclusive access no other handle can change the file: the header in memory is the
  // header on disk.
  if (!ExclusiveAccess()) ReadDBHeader();
}

void DiskPageManager::ReadDBHeader() {
  CheckOpened();
  uint8_t buf[kDBHeaderSize];
  file_.ReadBuffer(buf, db_error::kReadHeader, header_offset_, kDBHeaderSize);
  header_ = DBHeader::Read(buf);
}

void DiskPageManager::WriteDBHeader() {
  CheckOpened();
  uint8_t buf[kDBHeaderSize];
  header_.Write(buf);
  file_.WriteBuffer(buf, db_error::kWriteHeader, header_offset_, kDBHeaderSize);
}

// ---- locks ----

bool DiskPageManager::LockWithRetry(int64_t offset, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (file_.LockByte(1, offset)) return true;
    if (i + 1 < attempts) env_->SleepMs(retry_.delay_ms);
  }
  return false;
}

void DiskPageManager::RequireLock(int64_t offset, int attempts, int error_code,
                                  const char* message) {
  CheckOpened();
  if (!LockWithRetry(offset, attempts)) throw EngineException(error_code, message);
}

void DiskPageManager::LockFreeSpaceManager() {
  RequireLock(locked_bytes_offset_ + 2, retry_.attempts, db_error::kDatabaseLocked,
              "Database is locked");
}

void DiskPageManager::UnlockFreeSpaceManager() {
  CheckOpened();
  file_.UnlockByte(1, locked_bytes_offset_ + 2);
}

void DiskPageManager::LockTables() {
  RequireLock(locked_bytes_offset_ + 3, kTablesLockAttempts, db_error::kTablesLocked,
              "Database tables are locked");
}

void DiskPageManager::UnlockTables() {
  CheckOpened();
  if (!file_.UnlockByte(1, locked_bytes_offset_ + 3)) {
    throw EngineException(db_error::kTablesUnlock, "Cannot unlock database tables");
  }
}

void DiskPageManager::LockDBHeader() {
  CheckOpened();
  if (header_lock_count_ == 0 && !ExclusiveAccess()) {
    header_lock_offset_ = locked_bytes_offset_ + 4;
    RequireLock(header_lock_offset_, retry_.attempts, db_error::kDatabaseLocked,
                "Database is locked");
  }
  ++header_lock_count_;
}

void DiskPageManager::UnlockDBHeader() {
  CheckOpened();
  if (header_lock_count_ <= 0) return;
  if (--header_lock_count_ == 0 && !ExclusiveAccess()) file_.UnlockByte(1, header_lock_offset_);
}

void DiskPageManager::LockLastObjectID() {
  RequireLock(last_object_id_offset_, retry_.attempts, db_error::kObjectIDLocked,
              "Cannot get NextObjectID. File area is Locked.");
}

void DiskPageManager::UnlockLastObjectID() {
  CheckOpened();
  file_.UnlockByte(1, last_object_id_offset_);
}

bool DiskPageManager::LockPageByte(int32_t page_no, int32_t offset) {
  CheckOpened();
  return file_.LockByte(1, PageOffset(page_no) + offset);
}

bool DiskPageManager::UnlockPageByte(int32_t page_no, int32_t offset) {
  CheckOpened();
  return file_.UnlockByte(1, PageOffset(page_no) + offset);
}

bool DiskPageManager::IsPageByteLocked(int32_t page_no, int32_t offset) {
  CheckOpened();
  return file_.IsByteLocked(PageOffset(page_no) + offset);
}

bool DiskPageManager::IsPageRegionLocked(int32_t page_no, int32_t offset, int32_t count) {
  CheckOpened();
  return file_.IsRegionLocked(count, PageOffset(page_no) + offset);
}

// ---- object identifiers ----

int32_t DiskPageManager::GetNextObjectID(int, int) {
  LockLastObjectID();
  int32_t value = 0;
  try {
    uint8_t buf[4];
    file_.ReadBuffer(buf, db_error::kReadHeader, last_object_id_offset_, 4);
    value = static_cast<int32_t>(GetLE32(buf)) + 1;
    if (ReadOnly()) {
      // A read-only process cannot store its identifiers; a random offset makes collisions
      // with a writer's identifiers unlikely.
      value += static_cast<int32_t>(env_->Random(10000));
    } else {
      PutLE32(buf, static_cast<uint32_t>(value));
      file_.WriteBuffer(buf, db_error::kWriteHeader, last_object_id_offset_, 4);
    }
  } catch (...) {
    UnlockLastObjectID();
    throw;
  }
  UnlockLastObjectID();
  return value;
}

void DiskPageManager::InitObjectID(int, int) {
  LockLastObjectID();
  try {
    uint8_t buf[4] = {0, 0, 0, 0};
    if (!ReadOnly()) file_.WriteBuffer(buf, db_error::kWriteHeader, last_object_id_offset_, 4);
  } catch (...) {
    UnlockLastObjectID();
    throw;
  }
  UnlockLastObjectID();
}

// ---- direct page I/O ----

void DiskPageManager::CheckPageRegion(int32_t page_no, int32_t count, int32_t offset) const {
  CheckOpened();
  if (offset < 0 || count < 0 || offset + count > page_size_) {
    throw EngineException(db_error::kInvalidPageOffset,
                          "Error - invalid page offset = %d, page size = %d",
                          {offset + count, static_cast<int>(page_size_)});
  }
  if (page_no < 0)
    throw EngineException(db_error::kInvalidPageNo, "Invalid PageNo = %d", {page_no});
}

void DiskPageManager::ReadPageRegion(void* buffer, int32_t page_no, int32_t count, int32_t offset) {
  CheckPageRegion(page_no, count, offset);
  file_.ReadBuffer(buffer, db_error::kReadPage, PageOffset(page_no) + offset, count);
}

void DiskPageManager::WritePageRegion(const void* buffer, int32_t page_no, int32_t count,
                                      int32_t offset) {
  CheckPageRegion(page_no, count, offset);
  if (free_space_manager_ && free_space_manager_->IsSystemPage(page_no)) {
    free_space_manager_->ForgetMapPage(page_no);
  }
  file_.WriteBuffer(buffer, db_error::kWritePage, PageOffset(page_no) + offset, count);
}

void DiskPageManager::WriteMapPageRegion(const void* buffer, int32_t page_no, int32_t count,
                                         int32_t offset) {
  CheckPageRegion(page_no, count, offset);
  file_.WriteBuffer(buffer, db_error::kWritePage, PageOffset(page_no) + offset, count);
}

void DiskPageManager::ExtendFile(int32_t page_count) {
  CheckOpened();
  const int32_t total = header_.total_page_count + page_count;
  file_.SetSize(PageOffset(total));
  header_.total_page_count = total;
  page_count_ = total;
}

void DiskPageManager::TruncateFile(int32_t page_count) {
  CheckOpened();
  const int32_t total = header_.total_page_count - page_count;
  if (free_space_manager_) free_space_manager_->ForgetMapPages();
  file_.SetSize(PageOffset(total));
  header_.total_page_count = total;
  page_count_ = total;
  WriteDBHeader();
}

// ---- cache side ----

bool DiskPageManager::IsPageCurrentForSession(int32_t session_id, Page* page) {
  if (!multi_user_) return true;
  int32_t work_state = 0;
  int32_t page_state = 0;
  return tables_cache_.GetWorkTableState(session_id, &work_state) &&
         page->GetTableState(session_id, &page_state) && page_state == work_state;
}

void DiskPageManager::MarkPageCurrentForSession(int32_t session_id, Page* page) {
  if (!multi_user_) return;
  int32_t work_state = 0;
  if (tables_cache_.GetWorkTableState(session_id, &work_state)) {
    page->SetTableState(session_id, work_state);
  }
}

void DiskPageManager::InternalAddPage(Page* page) {
  CheckOpened();
  const int32_t page_no = free_space_manager_->GetPage();
  page->SetPageNo(page_no);
  if (page->PageBuffer() == nullptr) {
    page->AllocPageBuffer();
  } else {
    page->InitHeader();
  }
}

void DiskPageManager::InternalRemovePage(int32_t page_no) {
  CheckOpened();
  free_space_manager_->CheckPageNoForSystemPages(page_no);
  InternalWritePageState(page_no, kFreedPageState);
  free_space_manager_->FreePage(page_no);
}

void DiskPageManager::DecryptPageData(Page* page) {
  const uint8_t cipher = page->PageBuffer()[DiskPageHeader::kOffsetCipherType];
  if (!IsValidCryptoAlgorithm(cipher) ||
      !DecryptBuffer(static_cast<CryptoAlgorithm>(cipher), page->GetPageData(), page_data_size_,
                     password_.password)) {
    throw EngineException(db_error::kDecryptCRC, "Decrypt page error. Check CRC failed. PageNo: %d",
                          {page->PageNo()});
  }
}

bool DiskPageManager::InternalReadPage(Page* page) {
  CheckOpened();
  if (page->PageBuffer() == nullptr) page->AllocPageBuffer();
  if (page->PageNo() < 0 ||
      !file_.ReadBuffer(page->PageBuffer(), PageOffset(page->PageNo()), page_size_)) {
    page->SetState(kFreedPageState);
    return false;
  }
  if (GetEncrypted() && !free_space_manager_->IsSystemPage(page->PageNo()) &&
      page->EncryptionEnabled()) {
    DecryptPageData(page);
    if (!ignore_crc_errors_ &&
        Crc32(page->GetPageData(), page_data_size_) !=
            LoadUInt32LE(page->PageBuffer() + DiskPageHeader::kOffsetCRC32)) {
      throw EngineException(db_error::kDecryptCRC,
                            "Decrypt page error. Check CRC failed. PageNo: %d", {page->PageNo()});
    }
  }
  page->SetReloaded(true);
  return true;
}

void DiskPageManager::InternalWritePage(Page* page) {
  CheckOpened();
  page->SetState(NextPageState(page->State()));
  const bool encrypt = GetEncrypted() && !free_space_manager_->IsSystemPage(page->PageNo()) &&
                       page->EncryptionEnabled();
  const uint8_t* out = page->PageBuffer();
  if (encrypt) {
    uint8_t* buf = page->PageBuffer();
    buf[DiskPageHeader::kOffsetCipherType] = static_cast<uint8_t>(password_.crypto_algorithm);
    StoreUInt32LE(buf + DiskPageHeader::kOffsetCRC32, Crc32(page->GetPageData(), page_data_size_));
    write_buffer_.assign(buf, buf + page_size_);
    if (!EncryptBuffer(password_.crypto_algorithm, write_buffer_.data() + page_header_size_,
                       page_data_size_, password_.password)) {
      throw EngineException(db_error::kEncrypt, "Cannot encrypt page. PageNo: %d",
                            {page->PageNo()});
    }
    out = write_buffer_.data();
  }
  file_.WriteBuffer(out, db_error::kWritePage, PageOffset(page->PageNo()), page_size_);
}

void DiskPageManager::RemovePage(int32_t session_id, int32_t page_no) {
  CheckOpened();
  free_space_manager_->CheckPageNoForSystemPages(page_no);
  PageManager::RemovePage(session_id, page_no);
}

Page* DiskPageManager::GetPage(int32_t session_id, int32_t page_no, bool synchronize,
                               uint16_t page_type) {
  CheckOpened();
  if (page_no < 0)
    throw EngineException(db_error::kInvalidPageNo, "Invalid PageNo = %d", {page_no});
  free_space_manager_->CheckPageNoForSystemPages(page_no);
  return PageManager::GetPage(session_id, page_no, synchronize, page_type);
}

void DiskPageManager::ApplyChanges(int32_t session_id) {
  CheckOpened();
  if (!SessionHasChanges(session_id)) return;
  HeaderLockGuard lock(this);
  RefreshDBHeader();
  header_.write_changes_state = kWriteChangesInProgress;
  WriteDBHeader();
  PageManager::ApplyChanges(session_id);
  // The free-space maps may have rewritten the header meanwhile; take their counters.
  RefreshDBHeader();
  header_.state = header_.state + 1;
  header_.write_changes_state = kWriteChangesConsistent;
  WriteDBHeader();
}

void DiskPageManager::SynchronizePage(Page* page) {
  if (!multi_user_) return;
  const int32_t disk_state = InternalReadPageState(page->PageNo());
  if (disk_state == page->State() || disk_state == kFreedPageState) {
    page->SetState(disk_state);
    return;
  }
  if (!InternalReadPage(page)) {
    throw EngineException(kErrPageReadFailed,
                          "Error reading database file page. Page No: %d, type %d",
                          {page->PageNo(), static_cast<int>(page->PageTypeCode())});
  }
  page->ClearTableStates();
}

int32_t DiskPageManager::InternalReadPageState(int32_t page_no) {
  if (!multi_user_) return 0;
  CheckOpened();
  uint8_t buf[4];
  if (!file_.ReadBuffer(buf, PageOffset(page_no) + DiskPageHeader::kOffsetState, 4)) {
    return kFreedPageState;
  }
  return static_cast<int32_t>(GetLE32(buf));
}

void DiskPageManager::InternalWritePageState(int32_t page_no, int32_t page_state) {
  CheckOpened();
  uint8_t buf[4];
  PutLE32(buf, static_cast<uint32_t>(page_state));
  file_.WriteBuffer(buf, db_error::kWritePage, PageOffset(page_no) + DiskPageHeader::kOffsetState,
                    4);
}

void DiskPageManager::WriteEmptyPage(int32_t page_no) {
  CheckOpened();
  if (free_space_manager_ && free_space_manager_->IsSystemPage(page_no)) {
    free_space_manager_->ForgetMapPage(page_no);
  }
  std::vector<uint8_t> buf(page_size_, 0);
  DiskPageHeader h;
  std::memcpy(h.signature, "DBP1", 4);
  h.state = 0;
  h.page_type = ptEmpty;
  h.next_page_no = -1;
  h.object_id = -1;
  h.record_id.page_no = 0;
  h.Write(buf.data());
  file_.WriteBuffer(buf.data(), db_error::kWritePage, PageOffset(page_no), page_size_);
}

}  // namespace engine

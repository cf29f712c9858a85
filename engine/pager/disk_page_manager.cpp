#include "engine/pager/disk_page_manager.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/crypto/crc32.h"
#include "engine/platform/engine_exception.h"

namespace engine {

DiskPageManager::DiskPageManager(Env* env)
    : PageManager(4096, kPageHeaderSize, CacheCapacityFor(env->AvailablePhysicalMemory())),
      env_(env),
      file_(env) {}

DiskPageManager::~DiskPageManager() { CloseDatabase(); }

void DiskPageManager::CheckOpened() const {
  if (!file_.IsOpened())
    throw EngineException(db_error::kNotOpened, "Error - database file is not opened.");
}

void DiskPageManager::CreateAndOpenDatabase(const std::string& file_name, const Password& password,
                                            uint16_t page_count_in_extent, uint16_t page_size) {
  file_.Create(file_name, password, page_count_in_extent, page_size);
  SetPageGeometry(page_size, kPageHeaderSize);
  free_space_manager_ = std::make_unique<DatabaseFreeSpaceManager>(&file_);
}

void DiskPageManager::OpenDatabase(const std::string& file_name, const Password& password,
                                   bool* multi_user, bool exclusive, bool* repair_needed,
                                   bool* read_only) {
  file_.Open(file_name, password, multi_user, exclusive, repair_needed, read_only);
  SetPageGeometry(file_.PageSize(), kPageHeaderSize);
  free_space_manager_ = std::make_unique<DatabaseFreeSpaceManager>(&file_);
  SetMultiUser(*multi_user);
}

void DiskPageManager::CloseDatabase() {
  free_space_manager_.reset();
  shared_pages_.Clear();
  file_.Close();
}

void DiskPageManager::TruncateDatabase() {
  CheckOpened();
  free_space_manager_->Truncate();
  page_count_ = file_.Header().total_page_count;
}

int32_t DiskPageManager::GetPageCount() {
  CheckOpened();
  PageFile::HeaderLock lock(&file_);
  file_.ReadHeader();
  page_count_ = file_.Header().total_page_count;
  return page_count_;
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
  page_count_ = file_.Header().total_page_count;
  page->SetPageNo(page_no);
  if (page->PageBuffer() == nullptr) {
    page->AllocPageBuffer();
  } else {
    page->InitHeader();
  }
}

void DiskPageManager::InternalRemovePage(int32_t page_no) {
  CheckOpened();
  // Checked before the freed State is written: a number outside the file would otherwise have
  // the State written there first, growing the file.
  PageFile::HeaderLock lock(&file_);
  free_space_manager_->CheckPageCanBeFreed(page_no);
  InternalWritePageState(page_no, kFreedPageState);
  free_space_manager_->FreePage(page_no);
  page_count_ = file_.Header().total_page_count;
}

void DiskPageManager::DecryptPageData(Page* page) {
  const uint8_t cipher = page->PageBuffer()[DiskPageHeader::kOffsetCipherType];
  if (!IsValidCryptoAlgorithm(cipher) ||
      !DecryptBuffer(static_cast<CryptoAlgorithm>(cipher), page->GetPageData(), page_data_size_,
                     file_.GetPassword().password)) {
    throw EngineException(db_error::kDecryptCRC, "Decrypt page error. Check CRC failed. PageNo: %d",
                          {page->PageNo()});
  }
}

bool DiskPageManager::EncryptsPage(const Page* page) const {
  return file_.Encrypted() && !free_space_manager_->IsSystemPage(page->PageNo()) &&
         page->EncryptionEnabled();
}

bool DiskPageManager::InternalReadPage(Page* page) {
  CheckOpened();
  if (page->PageBuffer() == nullptr) page->AllocPageBuffer();
  if (!file_.ReadPage(page->PageBuffer(), page->PageNo())) {
    page->SetState(kFreedPageState);
    return false;
  }
  if (EncryptsPage(page)) {
    DecryptPageData(page);
    if (!ignore_crc_errors_ &&
        Crc32(page->GetPageData(), page_data_size_) !=
            LoadLE<uint32_t>(page->PageBuffer() + DiskPageHeader::kOffsetCRC32)) {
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
  const uint8_t* out = page->PageBuffer();
  if (EncryptsPage(page)) {
    uint8_t* buf = page->PageBuffer();
    buf[DiskPageHeader::kOffsetCipherType] =
        static_cast<uint8_t>(file_.GetPassword().crypto_algorithm);
    StoreLE<uint32_t>(buf + DiskPageHeader::kOffsetCRC32, Crc32(page->GetPageData(), page_data_size_));
    write_buffer_.assign(buf, buf + page_size_);
    if (!EncryptBuffer(file_.GetPassword().crypto_algorithm,
                       write_buffer_.data() + page_header_size_, page_data_size_,
                       file_.GetPassword().password)) {
      throw EngineException(db_error::kEncrypt, "Cannot encrypt page. PageNo: %d",
                            {page->PageNo()});
    }
    out = write_buffer_.data();
  }
  file_.WritePage(out, page->PageNo());
}

void DiskPageManager::RemovePage(int32_t session_id, int32_t page_no) {
  CheckOpened();
  // Refused now rather than at the commit: a number that cannot be released would stop the
  // write-back half-way.
  free_space_manager_->CheckPageCanBeFreed(page_no);
  PageManager::RemovePage(session_id, page_no);
}

Page* DiskPageManager::FetchPage(int32_t session_id, int32_t page_no, bool synchronize,
                                 uint16_t page_type) {
  CheckOpened();
  if (page_no < 0)
    throw EngineException(db_error::kInvalidPageNo, "Invalid PageNo = %d", {page_no});
  free_space_manager_->CheckPageNoForSystemPages(page_no);
  return PageManager::FetchPage(session_id, page_no, synchronize, page_type);
}

void DiskPageManager::ApplyChanges(int32_t session_id) {
  CheckOpened();
  if (!SessionHasChanges(session_id)) return;
  PageFile::HeaderLock lock(&file_);
  file_.RefreshHeader();
  file_.SetWriteChangesState(kWriteChangesInProgress);
  file_.WriteHeader();
  PageManager::ApplyChanges(session_id);
  // The free-space maps may have rewritten the header meanwhile; take their counters.
  file_.RefreshHeader();
  file_.IncrementState();
  file_.SetWriteChangesState(kWriteChangesConsistent);
  file_.WriteHeader();
  page_count_ = file_.Header().total_page_count;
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
  return file_.ReadPageState(page_no);
}

void DiskPageManager::InternalWritePageState(int32_t page_no, int32_t page_state) {
  CheckOpened();
  file_.WritePageState(page_no, page_state);
}

void DiskPageManager::WriteEmptyPage(int32_t page_no) {
  CheckOpened();
  if (free_space_manager_->IsSystemPage(page_no)) free_space_manager_->ForgetMapPage(page_no);
  file_.WriteEmptyPage(page_no);
}

}  // namespace engine

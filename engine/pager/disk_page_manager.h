// DiskPageManager: the page cache bound to a database file.
//
// File side: creates and opens the database file, finds and reads the prologue (header, crypto
// header, lock bytes, last object identifier), decides read-only and share modes, hands out
// object identifiers, takes the prologue's byte-range locks with their retry policy and moves
// page regions directly to and from the file. Cache side: reads and writes pages for the
// PageManager base (with page encryption and the CRC-32 check), allocates and releases page
// numbers through the free-space maps, commits a session's changes with the write-back
// protocol (WriteChangesState 1, pages, State + 1, WriteChangesState 2, all under the header
// lock) and, in multi-user mode, re-reads a cached page when another process changed its State.
//
// The caller holds the owning database object's critical section for every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/pager/database_file.h"
#include "engine/pager/db_header.h"
#include "engine/pager/disk_table_pages_cache_manager.h"
#include "engine/pager/free_space_manager.h"
#include "engine/pager/page_manager.h"
#include "engine/platform/env.h"

namespace engine {

// Native error codes of the database file's prologue and page I/O.
namespace db_error {
inline constexpr int kNotOpened = 30430;
inline constexpr int kInUse = 30431;
inline constexpr int kInvalidSignature = 30432;
inline constexpr int kInvalidFormat = 30433;
inline constexpr int kDatabaseLocked = 30434;
inline constexpr int kObjectIDLocked = 30435;
inline constexpr int kTablesLocked = 30436;
inline constexpr int kTablesUnlock = 30437;
inline constexpr int kInvalidPageOffset = 30438;
inline constexpr int kReadHeader = 30439;
inline constexpr int kWriteHeader = 30440;
inline constexpr int kReadPage = 30441;
inline constexpr int kWritePage = 30442;
inline constexpr int kDecryptCRC = 30443;
inline constexpr int kEncrypt = 30444;
inline constexpr int kIncorrectPassword = 30445;  // the front asks for the password again
inline constexpr int kInvalidPageNo = 30446;
}  // namespace db_error

// How often and how far apart a prologue lock is retried before the operation fails.
struct LockRetryPolicy {
  int attempts = 4500;
  uint32_t delay_ms = 20;
};
inline constexpr int kTablesLockAttempts = 200;

class DiskPageManager : public PageManager {
 public:
  // The Env must outlive the manager.
  explicit DiskPageManager(Env* env = Env::Default());
  ~DiskPageManager() override;

  // ---- file side ----
  // Creates a new database file (replacing any file of that name), writes the prologue and
  // leaves it open exclusively with an empty free-space map. An empty password means none.
  void CreateAndOpenDatabase(const std::string& file_name, const Password& password,
                             uint16_t page_count_in_extent, uint16_t page_size);
  // Opens an existing database. *read_only and *multi_user are updated by the read-only
  // decision; *repair_needed is set when a write-back was interrupted or the format is old.
  void OpenDatabase(const std::string& file_name, const Password& password, bool* multi_user,
                    bool exclusive, bool* repair_needed, bool* read_only);
  void CloseDatabase();
  // Cuts the file after LastUsedPageNo.
  void TruncateDatabase();

  const DBHeader& GetDBHeader() const { return header_; }
  const CryptoHeader& GetCryptoHeader() const { return crypto_header_; }
  bool GetEncrypted() const { return header_.encrypted != 0; }
  const Password& GetPassword() const { return password_; }
  bool GetIsOpened() const { return is_opened_; }
  bool ReadOnly() const { return file_.GetAccessMode() == amReadOnly; }
  // Re-reads the header under the header lock.
  int32_t GetPageCount() override;
  int64_t HeaderOffset() const { return header_offset_; }
  int64_t PageOffset(int64_t page_no) const { return page0_offset_ + page_no * page_size_; }
  DatabaseFile& db_file() { return file_; }
  Env* env() const { return env_; }

  int32_t GetNextObjectID(int try_count = 0, int delay_ms = 0);
  // Stores 0 as the last object identifier (the next one handed out is 1).
  void InitObjectID(int try_count = 0, int delay_ms = 0);

  // ---- prologue locks ----
  void LockFreeSpaceManager();
  void UnlockFreeSpaceManager();
  void LockTables();
  void UnlockTables();
  // Counted: only the first lock and the last unlock touch the file (and not at all with
  // exclusive access). "Database is locked".
  void LockDBHeader();
  void UnlockDBHeader();
  void LockLastObjectID();
  void UnlockLastObjectID();
  // Single non-blocking attempts on a byte (region) of a page.
  bool LockPageByte(int32_t page_no, int32_t offset);
  bool UnlockPageByte(int32_t page_no, int32_t offset);
  bool IsPageByteLocked(int32_t page_no, int32_t offset);
  bool IsPageRegionLocked(int32_t page_no, int32_t offset, int32_t count);
  void SetLockRetryPolicy(const LockRetryPolicy& policy) { retry_ = policy; }

  // ---- direct page I/O (bypasses the cache, never encrypted) ----
  void ReadPageRegion(void* buffer, int32_t page_no, int32_t count, int32_t offset);
  void WritePageRegion(const void* buffer, int32_t page_no, int32_t count, int32_t offset);
  // As WritePageRegion, for the free-space manager's own map writes: its kept copy of the map
  // page already holds the bytes written, so it is not dropped.
  void WriteMapPageRegion(const void* buffer, int32_t page_no, int32_t count, int32_t offset);
  // Grows / shrinks the file by whole pages; TotalPageCount follows. TruncateFile also rewrites
  // the header.
  void ExtendFile(int32_t page_count);
  void TruncateFile(int32_t page_count);
  // Re-reads / writes the 76-byte header at H. Callers hold the header lock.
  void ReadDBHeader();
  // Re-reads the header unless the file is open exclusively (then nobody else can change it).
  void RefreshDBHeader();
  // True when the file is open with no sharing: the header lock is then kept only in memory,
  // since no other handle can open the file.
  bool ExclusiveAccess() const { return file_.GetShareMode() == smExclusive; }
  void WriteDBHeader();
  DBHeader& MutableHeader() { return header_; }

  // ---- cache side ----
  bool IsPageCurrentForSession(int32_t session_id, Page* page) override;
  void MarkPageCurrentForSession(int32_t session_id, Page* page) override;
  void InternalAddPage(Page* page) override;
  void InternalRemovePage(int32_t page_no) override;
  bool InternalReadPage(Page* page) override;
  void InternalWritePage(Page* page) override;
  void RemovePage(int32_t session_id, int32_t page_no) override;
  Page* GetPage(int32_t session_id, int32_t page_no, bool synchronize, uint16_t page_type) override;
  void ApplyChanges(int32_t session_id) override;
  void SynchronizePage(Page* page) override;

  // The on-disk State of a page (multi-user only, else 0); kFreedPageState when unreadable.
  int32_t InternalReadPageState(int32_t page_no);
  void InternalWritePageState(int32_t page_no, int32_t page_state);
  // Writes an empty page: "DBP1", State 0, type 1, next -1, ObjectID -1, zero data.
  void WriteEmptyPage(int32_t page_no);

  DatabaseFreeSpaceManager* FreeSpaceManager() { return free_space_manager_.get(); }
  DiskTablePagesCacheManager* TablePagesCacheManager() { return &tables_cache_; }

 private:
  int32_t RandomPageState() override {
    return static_cast<int32_t>(env_->Random(kMaxInitialPageState + 1u));
  }
  class HeaderLockGuard;
  // Raises for a closed file, a region outside the page or page number -1.
  void CheckPageRegion(int32_t page_no, int32_t count, int32_t offset) const;
  void CheckOpened() const;
  void SetOffsets();
  bool LockWithRetry(int64_t offset, int attempts);
  void RequireLock(int64_t offset, int attempts, int error_code, const char* message);
  bool ProbeWritable(const std::string& file_name, bool multi_user);
  void DecryptPageData(Page* page);

  Env* env_;
  DatabaseFile file_;
  bool is_opened_ = false;
  Password password_;
  // Encrypted pages are written from this copy, so the cached page stays plain throughout.
  std::vector<uint8_t> write_buffer_;
  DBHeader header_;
  CryptoHeader crypto_header_;
  LockedBytes locked_bytes_;
  int64_t header_offset_ = 0;
  int64_t crypto_offset_ = 0;
  int64_t locked_bytes_offset_ = 0;
  int64_t last_object_id_offset_ = 0;
  int64_t page0_offset_ = 0;
  int header_lock_count_ = 0;
  int64_t header_lock_offset_ = 0;  // the byte the outermost LockDBHeader locked
  LockRetryPolicy retry_;
  std::unique_ptr<DatabaseFreeSpaceManager> free_space_manager_;
  DiskTablePagesCacheManager tables_cache_;
};

}  // namespace engine

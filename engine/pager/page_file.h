// PageFile: a database file seen as its prologue and an array of pages.
//
// It creates and opens the file, finds and reads the prologue (database header, crypto header,
// lock bytes, last object identifier), decides the read-only and share modes, checks the
// password, hands out object identifiers, takes the prologue's byte-range locks with their
// retry policy, and moves whole pages, page regions and page States straight to and from the
// file. It knows nothing of the page cache or the free-space maps: the maps and the page cache
// (DiskPageManager) are built on top of it, and direct internal files use it as their
// DirectPageAccess.
//
// File layout (stored in files: do not change): the prologue at header offset H (normally 0;
// see DatabaseFile::FindSignature), then page n at H + 380 + n * PageSize.
//
// The header in memory is the copy last read or written; callers that depend on the counters
// hold the header lock and re-read it (RefreshHeader) first. The caller holds the owning
// database object's critical section for every call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/crypto/buffer_encryption.h"
#include "engine/pager/database_file.h"
#include "engine/pager/db_header.h"
#include "engine/pager/direct_page_access.h"
#include "engine/pager/page.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/lock_retry.h"

namespace engine {

// The tables lock is given up sooner than the other prologue locks.
inline constexpr int kTablesLockAttempts = 200;

// Told before the file changes, while a commit is journaled (see journal.h): the observer saves
// the bytes about to be overwritten or cut off first.
class PageFileWriteObserver {
 public:
  virtual ~PageFileWriteObserver() = default;
  virtual void BeforeWrite(int64_t offset, int64_t count) = 0;
  virtual void BeforeResize(int64_t new_size) = 0;
};

class PageFile : public DirectPageAccess {
 public:
  // The Env must outlive the object.
  explicit PageFile(Env* env);
  ~PageFile() override;
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // ---- life cycle ----
  // Creates a new database file (replacing any file of that name), writes the prologue and
  // leaves it open exclusively with no pages. An empty password means none.
  void Create(const std::string& file_name, const Password& password, uint16_t page_count_in_extent,
              uint16_t page_size);
  // Opens an existing database. *read_only and *multi_user are updated by the read-only
  // decision; an interrupted commit's journal is rolled back first (see RecoverFromJournal; a
  // read-only open that finds one fails); *repair_needed is set when a write-back was
  // interrupted without a valid journal, or when the format is old.
  // A path that is not a regular file (a folder, a pipe, a device) is refused.
  void Open(const std::string& file_name, const Password& password, bool* multi_user,
            bool exclusive, bool* repair_needed, bool* read_only);
  // Closes the file; errors only leave it marked closed. A writer that can take the header lock
  // at once deletes the idle journal its commits kept (a busy lock leaves it: harmless).
  void Close();
  bool IsOpened() const { return is_opened_; }

  // ---- geometry and prologue ----
  uint16_t PageSize() const { return header_.page_size; }
  int32_t PageDataSize() const { return static_cast<int32_t>(header_.page_size) - kPageHeaderSize; }
  int64_t HeaderOffset() const { return header_offset_; }
  int64_t PageOffset(int64_t page_no) const { return page0_offset_ + page_no * header_.page_size; }
  const DBHeader& Header() const { return header_; }
  const CryptoHeader& GetCryptoHeader() const { return crypto_header_; }
  bool Encrypted() const { return header_.encrypted != 0; }
  const Password& GetPassword() const { return password_; }
  bool ReadOnly() const { return file_.GetAccessMode() == amReadOnly; }
  // Why the file is open read-only (empty when it is not).
  const std::string& ReadOnlyReason() const { return file_.ReadOnlyReason(); }
  void SetReadOnlyReason(std::string reason) { file_.SetReadOnlyReason(std::move(reason)); }
  // Refuses, naming why, when the file is open read-only: called before a write starts, so that
  // nothing (not even a journal) is written.
  void CheckWritable() const { file_.CheckWritable(); }
  // True when the file is open with no sharing: no other handle can change it, so the header in
  // memory is the header on disk and the header lock is kept only in memory.
  bool ExclusiveAccess() const { return file_.GetShareMode() == smExclusive; }
  ShareMode GetShareMode() const { return file_.GetShareMode(); }
  // True after a lock call failed with a critical error (locks are then reported as granted).
  bool WasCriticalError() const { return file_.WasCriticalError(); }

  // ---- the 76-byte header (callers hold the header lock) ----
  void ReadHeader();
  // Re-reads the header unless the file is open exclusively or its bytes were read or written
  // under the header lock held since (then no other process can have changed them).
  void RefreshHeader();
  void WriteHeader();
  // Change the header in memory; WriteHeader stores them.
  void SetPageCounters(int32_t total_page_count, int32_t last_used_page_no);
  // Puts back a header copy kept in memory (after a failure that left the file unreadable).
  void RestoreHeader(const DBHeader& header) { header_ = header; }
  void SetWriteChangesState(uint8_t state) { header_.write_changes_state = state; }
  void IncrementState() { ++header_.state; }

  // ---- object identifiers ----
  int32_t GetNextObjectID();
  // Stores 0 as the last object identifier (the next one handed out is 1).
  void InitObjectID();

  // ---- prologue locks ----
  void LockFreeSpaceManager();
  void UnlockFreeSpaceManager();
  void LockTables();
  void UnlockTables();
  // Counted: only the first lock and the last unlock touch the file (and not at all with
  // exclusive access). "Database is locked". The first lock also recovers an interrupted
  // commit of another process (RecoverFromJournal) before the caller reads anything: whoever
  // holds this lock is the only one who could be writing.
  void LockDBHeader();
  void UnlockDBHeader();
  void LockLastObjectID();
  void UnlockLastObjectID();
  void SetLockRetryPolicy(const LockRetryPolicy& policy) { retry_ = policy; }

  // ---- the rollback journal ----
  // Rolls back an interrupted commit: with a valid journal beside the file (journal.h), restores
  // the file's size and every image, syncs and deletes the journal; a journal that is not valid
  // is deleted unapplied. An idle journal (zeroed header) is told by its header alone and stays
  // for the next commit. A file open read-only cannot roll back: it leaves every journal in place,
  // and a valid one sets JournalPending and fails the call ("Cannot read '%s': ... journal '%s'
  // ..."), so that nothing reads the torn pages. Returns true when a journal was applied.
  // REQUIRES: the header lock.
  bool RecoverFromJournal();
  bool JournalPending() const { return journal_pending_; }
  // A commit of this process failed and could not roll itself back: the next header lock
  // recovers even with exclusive access (which otherwise recovers only when opening).
  void MarkRecoveryDue() { recovery_due_ = true; }
  std::string JournalName() const;
  // Called after a journal was applied, so that caches of the file's content are dropped.
  void SetRecoveryListener(std::function<void()> listener) {
    recovery_listener_ = std::move(listener);
  }
  void SetWriteObserver(PageFileWriteObserver* observer) { observer_ = observer; }
  // With false, commits and recovery skip every flush to the disk (see
  // DiskPageManager::SetSynchronousWrites).
  void SetSynchronousWrites(bool sync);
  bool SynchronousWrites() const { return synchronous_writes_; }
  Env* env() const { return env_; }
  // Reads bytes of the file as they are (no checks, nothing decrypted); false on a short read.
  // The header's bytes come from memory while they are known to be the file's (see
  // RefreshHeader).
  bool ReadRaw(uint8_t* buffer, int64_t offset, int64_t count);

  // Holds the database-header lock for a scope.
  class HeaderLock {
   public:
    explicit HeaderLock(PageFile* file) : file_(file) { file_->LockDBHeader(); }
    ~HeaderLock();
    HeaderLock(const HeaderLock&) = delete;
    HeaderLock& operator=(const HeaderLock&) = delete;

   private:
    PageFile* file_;
  };

  // ---- raw page I/O (never through a cache, never encrypted here) ----
  void ReadPageRegion(uint8_t* buffer, int32_t page_no, int32_t count, int32_t offset) override;
  void WritePageRegion(const uint8_t* buffer, int32_t page_no, int32_t count,
                       int32_t offset) override;
  // Whole pages: the read reports failure (also a short read) instead of raising.
  bool ReadPage(uint8_t* buffer, int32_t page_no);
  void WritePage(const uint8_t* buffer, int32_t page_no);
  // Writes `count` whole pages from page_no on, one after another, in one transfer.
  void WritePages(const uint8_t* buffer, int32_t page_no, int32_t count);
  // The on-disk State of a page; kFreedPageState when it cannot be read.
  int32_t ReadPageState(int32_t page_no);
  void WritePageState(int32_t page_no, int32_t page_state);
  // Writes an empty page: "DBP1", State 0, type 1, next -1, ObjectID -1, zero data.
  void WriteEmptyPage(int32_t page_no);

  // ---- byte locks on page bytes (one attempt each) ----
  bool LockPageByte(int32_t page_no, int32_t offset) override;
  bool UnlockPageByte(int32_t page_no, int32_t offset) override;
  bool IsPageByteLocked(int32_t page_no, int32_t offset) override;
  bool IsPageRegionLocked(int32_t page_no, int32_t offset, int32_t count) override;

  // ---- size ----
  int64_t FileSize();
  // Sets the file's length to hold exactly `page_count` pages (the header is not touched).
  void ResizeToPages(int32_t page_count);
  // Sets the file's length in bytes (restoring a length saved with FileSize).
  void SetFileSize(int64_t size);
  void Flush();

 private:
  void CheckOpened() const;
  // Raises for a closed file, a region outside the page or a negative page number.
  void CheckPageRegion(int32_t page_no, int32_t count, int32_t offset) const;
  void SetOffsets();
  void RequireLock(int64_t offset, int attempts, int error_code, const char* message);
  // Opens the file for writing and writes its first byte back: 0, or the system's error code.
  int ProbeWritable(const std::string& file_name, bool multi_user);
  void ReadPrologue(const Password& password);
  void CloseAfterFailure();
  void DeleteIdleJournal();
  // True while no other process can write the header: the header lock is held, or the file is
  // open exclusively.
  bool HeaderStable() const;

  Env* env_;
  DatabaseFile file_;
  bool is_opened_ = false;
  Password password_;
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
  PageFileWriteObserver* observer_ = nullptr;
  std::function<void()> recovery_listener_;
  bool synchronous_writes_ = true;
  bool journal_pending_ = false;
  bool recovery_due_ = false;
  // The journal's folder entry was synced by this process (an idle journal found at a header
  // lock may come from a process that died before it synced the folder).
  bool journal_name_durable_ = false;
  // Syncing was switched on: the next header lock checks the journal even with exclusive access.
  bool journal_check_due_ = false;
  // The header's bytes as last read or written by this object. Current only while HeaderStable()
  // has held since: then the file holds exactly these bytes, and re-reading them (RefreshHeader,
  // the commit's journal image of the header through ReadRaw) is served from here.
  std::array<uint8_t, kDBHeaderSize> header_image_{};
  bool header_image_current_ = false;
};

}  // namespace engine

#include "engine/pager/page_file.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/crypto/crc32.h"
#include "engine/pager/journal.h"
#include "engine/platform/engine_exception.h"

namespace engine {

namespace {

// A format version as text with two decimals and a point, whatever the process locale ("%g"
// form for values too large for that).
std::string VersionText(double v) {
  char text[64];
  const bool fixed = v > -1e15 && v < 1e15;
  const std::to_chars_result r =
      fixed ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2)
            : std::to_chars(text, text + sizeof text, v, std::chars_format::general);
  return std::string(text, r.ptr);
}

}  // namespace

PageFile::HeaderLock::~HeaderLock() {
  try {
    file_->UnlockDBHeader();
  } catch (const EngineException&) {
    // Unlocking never fails on its own account (a closed file only makes it a no-op); the lock
    // dies with the handle in any case.
  }
}

PageFile::PageFile(Env* env) : env_(env), file_(env) {}

PageFile::~PageFile() { Close(); }

void PageFile::CheckOpened() const {
  if (!is_opened_)
    throw EngineException(db_error::kNotOpened, "Error - database file is not opened.");
}

void PageFile::SetOffsets() {
  crypto_offset_ = header_offset_ + header_.header_size;
  locked_bytes_offset_ = crypto_offset_ + kCryptoHeaderSize;
  last_object_id_offset_ = locked_bytes_offset_ + locked_bytes_.locked_byte_size;
  page0_offset_ = last_object_id_offset_ + kLastObjectIDSize;
}

void PageFile::CloseAfterFailure() {
  is_opened_ = false;
  header_lock_count_ = 0;
  header_image_current_ = false;
  try {
    file_.CloseFile();
  } catch (const EngineException&) {
    // The failure that brought us here is the one to report.
  }
}

void PageFile::Create(const std::string& file_name, const Password& password,
                      uint16_t page_count_in_extent, uint16_t page_size) {
  if (is_opened_ || file_.IsOpened()) {
    throw EngineException(db_error::kInUse, "Error - database file %s is in use.", {file_name});
  }
  if (page_size <= kPageHeaderSize + 8 || page_count_in_extent == 0) {
    throw EngineException(db_error::kInvalidFormat, "Invalid database format");
  }
  password_ = password;
  const bool encrypted = !password.password.empty();
  file_.CreateAndOpenFile(file_name);
  // A journal left by the file this one replaces must never be applied to the new one.
  if (env_->FileExists(JournalFileName(file_name))) env_->DeleteFile(JournalFileName(file_name));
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
    StoreLE<int32_t>(prologue + kDBHeaderSize + kCryptoHeaderSize + kLockedBytesSize, 0);
    file_.WriteBuffer(prologue, db_error::kWriteHeader, 0, sizeof prologue);
    is_opened_ = true;
    header_lock_count_ = 0;
    header_image_current_ = false;
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

int PageFile::ProbeWritable(const std::string& file_name, bool multi_user) {
  std::unique_ptr<engine::File> f;
  if (int err = env_->OpenFile(file_name, FileAccess::kReadWrite,
                               multi_user ? FileShare::kDenyNone : FileShare::kExclusive, false,
                               &f)) {
    return err;
  }
  uint8_t byte = 0;
  size_t got = 0;
  if (int err = f->Read(0, &byte, 1, &got)) return err;
  if (got == 1) return f->Write(0, &byte, 1);
  return 0;
}

namespace {

// Why a file that cannot be written is, in words a user can act on.
std::string WriteRefusalReason(Env* env, int probe_error) {
  switch (probe_error) {
    case EACCES:
      return "no write permission";
    case EPERM:
      return "the system does not permit writing it (an immutable or append-only file)";
    case EROFS:
      return "it is on a read-only file system";
    case ETXTBSY:
      return "it is in use as a running program";
    case EBUSY:
      return "another process has it open";
    default:
      return "it cannot be opened for writing: " + env->ErrorText(probe_error);
  }
}

}  // namespace

void PageFile::Open(const std::string& file_name, const Password& password, bool* multi_user,
                    bool exclusive, bool* repair_needed, bool* read_only) {
  if (is_opened_ || file_.IsOpened()) {
    throw EngineException(db_error::kInUse, "Error - database file %s is in use.", {file_name});
  }
  *repair_needed = false;
  std::string read_only_reason = "it is open read-only";
  if (!*read_only && env_->FileExists(file_name)) {
    bool ro_attribute = false;
    if (env_->IsReadOnly(file_name, &ro_attribute) == 0 && ro_attribute) {
      *read_only = true;
      read_only_reason = "the file is read-only";
    } else if (int err = ProbeWritable(file_name, *multi_user)) {
      *read_only = true;
      read_only_reason = WriteRefusalReason(env_, err);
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
  if (*read_only) file_.SetReadOnlyReason(read_only_reason);
  is_opened_ = true;
  header_lock_count_ = 0;
  header_image_current_ = false;
  header_offset_ = 0;
  try {
    // The header lock byte lies at a fixed distance from H, so H is found before the lock is
    // taken; the prologue itself is read under the lock.
    file_.FindSignature(&header_offset_);
    locked_bytes_offset_ = header_offset_ + kDBHeaderSize + kCryptoHeaderSize;
    HeaderLock lock(this);
    // With exclusive access the lock above took nothing on the file and recovered nothing.
    if (ExclusiveAccess() && RecoverFromJournal()) file_.FindSignature(&header_offset_);
    ReadPrologue(password);
    *repair_needed = header_.write_changes_state != kWriteChangesConsistent ||
                     header_.version < kMinCurrentVersion || journal_pending_;
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

void PageFile::ReadPrologue(const Password& password) {
  header_image_current_ = false;
  // A file too short for a header is read as far as it goes and then fails the signature check
  // like any other foreign file.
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
  if (!header_.SignatureMatches()) {
    throw EngineException(db_error::kInvalidSignature,
                          "Invalid file format. Found signature: '%s', expected: '%s'",
                          {header_.SignatureText(), std::string(kDBSignature)});
  }
  if (!IsReadableFormatVersion(header_.version)) {
    throw EngineException(db_error::kUnknownVersion,
                          "Unknown database format version %s: this engine reads format versions "
                          "up to %s (files below %s only to convert them)",
                          {VersionText(header_.version), VersionText(kDBFormatVersion),
                           VersionText(kMinCurrentVersion)});
  }
  if (header_.header_size != kDBHeaderSize || header_.page_size <= kPageHeaderSize + 8 ||
      header_.page_count_in_extent == 0) {
    throw EngineException(db_error::kInvalidFormat, "Invalid database format");
  }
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
    if (!DecryptBuffer(password_.crypto_algorithm, block.data(), block.size(), password.password) ||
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
}

void PageFile::Close() {
  if (!is_opened_ && !file_.IsOpened()) return;
  if (is_opened_ && file_.IsOpened() && !ReadOnly()) DeleteIdleJournal();
  is_opened_ = false;
  header_lock_count_ = 0;
  header_image_current_ = false;
  if (file_.IsOpened()) {
    try {
      file_.CloseFile();
    } catch (const EngineException&) {
      // A failed close only leaves the file marked closed.
    }
  }
}

// ---- header ----

bool PageFile::HeaderStable() const { return ExclusiveAccess() || header_lock_count_ > 0; }

void PageFile::ReadHeader() {
  CheckOpened();
  header_image_current_ = false;
  file_.ReadBuffer(header_image_.data(), db_error::kReadHeader, header_offset_, kDBHeaderSize);
  header_ = DBHeader::Read(header_image_.data());
  header_image_current_ = HeaderStable();
}

void PageFile::RefreshHeader() {
  if (ExclusiveAccess()) return;
  // Read or written under the header lock held since: the file holds exactly these bytes.
  if (header_image_current_) {
    header_ = DBHeader::Read(header_image_.data());
    return;
  }
  ReadHeader();
}

void PageFile::WriteHeader() {
  CheckOpened();
  uint8_t buf[kDBHeaderSize];
  header_.Write(buf);
  if (observer_) observer_->BeforeWrite(header_offset_, kDBHeaderSize);
  header_image_current_ = false;  // a failed write may leave any part of it
  file_.WriteBuffer(buf, db_error::kWriteHeader, header_offset_, kDBHeaderSize);
  std::memcpy(header_image_.data(), buf, kDBHeaderSize);
  header_image_current_ = HeaderStable();
}

void PageFile::SetPageCounters(int32_t total_page_count, int32_t last_used_page_no) {
  header_.total_page_count = total_page_count;
  header_.last_used_page_no = last_used_page_no;
}

// ---- locks ----

void PageFile::RequireLock(int64_t offset, int attempts, int error_code, const char* message) {
  CheckOpened();
  const bool locked = RetryLock(env_, LockRetryPolicy{attempts, retry_.delay_ms},
                                [&] { return file_.LockByte(1, offset); });
  if (!locked) throw EngineException(error_code, message);
}

void PageFile::LockFreeSpaceManager() {
  RequireLock(locked_bytes_offset_ + LockedBytes::kOffsetFSMByte, retry_.attempts,
              db_error::kDatabaseLocked, "Database is locked");
}

void PageFile::UnlockFreeSpaceManager() {
  CheckOpened();
  file_.UnlockByte(1, locked_bytes_offset_ + LockedBytes::kOffsetFSMByte);
}

void PageFile::LockTables() {
  RequireLock(locked_bytes_offset_ + LockedBytes::kOffsetTablesByte, kTablesLockAttempts,
              db_error::kTablesLocked, "Database tables are locked");
}

void PageFile::UnlockTables() {
  CheckOpened();
  if (!file_.UnlockByte(1, locked_bytes_offset_ + LockedBytes::kOffsetTablesByte)) {
    throw EngineException(db_error::kTablesUnlock, "Cannot unlock database tables");
  }
}

void PageFile::LockDBHeader() {
  CheckOpened();
  if (header_lock_count_ == 0 && !ExclusiveAccess()) {
    header_lock_offset_ = locked_bytes_offset_ + LockedBytes::kOffsetDBHeaderByte;
    RequireLock(header_lock_offset_, retry_.attempts, db_error::kDatabaseLocked,
                "Database is locked");
    ++header_lock_count_;
    try {
      RecoverFromJournal();
    } catch (...) {
      UnlockDBHeader();
      throw;
    }
    return;
  }
  ++header_lock_count_;
  if (header_lock_count_ == 1 && (recovery_due_ || journal_check_due_)) {
    try {
      RecoverFromJournal();
    } catch (...) {
      UnlockDBHeader();
      throw;
    }
  }
}

void PageFile::SetSynchronousWrites(bool sync) {
  if (sync && !synchronous_writes_) {
    // A journal created while syncing was off may have a name that is not on disk yet; the
    // next header lock makes it durable before a commit relies on it.
    journal_name_durable_ = false;
    journal_check_due_ = true;
  }
  synchronous_writes_ = sync;
}

void PageFile::DeleteIdleJournal() {
  const std::string name = JournalName();
  if (!env_->FileExists(name)) return;
  // Only the holder of the header lock may delete it: another process may be in a commit that
  // writes the file through its own handle. One attempt; a busy lock leaves the idle file.
  bool locked_here = false;
  if (header_lock_count_ == 0 && !ExclusiveAccess()) {
    const int64_t offset = locked_bytes_offset_ + LockedBytes::kOffsetDBHeaderByte;
    if (!file_.LockByte(1, offset)) return;
    if (file_.WasCriticalError()) return;  // "granted" without a lock: not safe to delete
    locked_here = true;
  }
  std::unique_ptr<engine::File> journal;
  if (env_->OpenFile(name, FileAccess::kReadOnly, FileShare::kDenyNone, false, &journal) == 0) {
    uint64_t size = 0;
    size_t got = 0;
    uint8_t head[kJournalHeaderSize];
    const bool idle = journal->GetSize(&size) == 0 && size >= kJournalHeaderSize &&
                      journal->Read(0, head, sizeof head, &got) == 0 && got == sizeof head &&
                      JournalHeaderIsIdle(head);
    journal->Close();
    journal.reset();
    // A journal that holds a commit stays for recovery. A failed deletion leaves an idle
    // journal, which is harmless.
    if (idle) env_->DeleteFile(name);
  }
  if (locked_here) file_.UnlockByte(1, locked_bytes_offset_ + LockedBytes::kOffsetDBHeaderByte);
}

std::string PageFile::JournalName() const { return JournalFileName(file_.FileName()); }

bool PageFile::ReadRaw(uint8_t* buffer, int64_t offset, int64_t count) {
  CheckOpened();
  if (header_image_current_ && offset == header_offset_ && count == kDBHeaderSize) {
    std::memcpy(buffer, header_image_.data(), kDBHeaderSize);
    return true;
  }
  return file_.ReadBuffer(buffer, offset, count);
}

bool PageFile::RecoverFromJournal() {
  CheckOpened();
  const std::string name = JournalName();
  journal_check_due_ = false;
  if (!env_->FileExists(name)) {
    journal_pending_ = false;
    recovery_due_ = false;
    // A journal this process creates syncs its own folder.
    journal_name_durable_ = false;
    return false;
  }
  bool writable = !ReadOnly();
  std::unique_ptr<engine::File> journal;
  if (writable &&
      env_->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, false, &journal) != 0) {
    writable = false;  // a journal this process may not change cannot be rolled back either
  }
  if (!journal &&
      env_->OpenFile(name, FileAccess::kReadOnly, FileShare::kDenyNone, false, &journal) != 0) {
    return false;  // gone meanwhile, or not a file we can read: nothing to apply
  }
  uint64_t size = 0;
  // A journal that cannot be read is not thereby invalid: it may be the only copy of what the
  // interrupted commit overwrote. Only a journal read whole and found torn or damaged is dropped;
  // a read error keeps it for the next attempt.
  bool io_error = journal->GetSize(&size) != 0;
  auto read = [&](uint64_t offset, void* buffer, size_t n) {
    size_t got = 0;
    if (journal->Read(offset, buffer, n, &got) != 0) {
      io_error = true;
      return false;
    }
    return got == n;
  };
  // The idle journal a commit leaves behind is told by its header alone: the common case costs
  // one read, and the file stays for the next commit.
  uint8_t head[kJournalHeaderSize];
  if (!io_error && size >= kJournalHeaderSize && read(0, head, sizeof head) &&
      JournalHeaderIsIdle(head)) {
    journal->Close();
    journal_pending_ = false;
    recovery_due_ = false;
    // The file may have been created by a process that died before it synced the folder:
    // this process makes the name durable once before its commits rely on the file.
    if (writable && synchronous_writes_ && !journal_name_durable_) {
      if (int err = env_->SyncDirectoryOf(name)) {
        throw EngineException(journal_error::kSync,
                              "Cannot flush journal file: '%s' Error code: %d. ErrorMessage: %s",
                              {name, err, env_->ErrorText(err)});
      }
      journal_name_durable_ = true;
    }
    return false;
  }
  JournalHeader header;
  std::vector<JournalRecordRef> records;
  const bool valid = !io_error && ParseJournal(read, size, &header, &records);
  if (io_error) {
    throw EngineException(journal_error::kRecovery,
                          "Cannot roll back the interrupted commit in '%s': its journal '%s' "
                          "cannot be read",
                          {file_.FileName(), name});
  }
  if (!valid) {
    // Torn before the database was touched, or damaged: never applied, not even in part.
    journal->Close();
    if (writable) env_->DeleteFile(name);
    journal_pending_ = false;
    return false;
  }
  if (!writable) {
    // The file holds a commit cut off half-way; reading it would read torn pages.
    journal_pending_ = true;
    throw EngineException(journal_error::kReadOnlyRecovery,
                          "Cannot read '%s': an interrupted commit left the journal '%s', which "
                          "only a process that can write the file and the journal can roll back",
                          {file_.FileName(), name});
  }
  header_image_current_ = false;
  file_.SetSize(header.original_size);
  std::vector<uint8_t> image;
  for (const JournalRecordRef& r : records) {
    image.resize(r.length);
    if (!read(r.journal_offset, image.data(), r.length)) {
      throw EngineException(journal_error::kRecovery,
                            "Cannot roll back the interrupted commit in '%s': its journal '%s' "
                            "cannot be read",
                            {file_.FileName(), name});
    }
    file_.WriteBuffer(image.data(), journal_error::kRecovery, r.database_offset, r.length);
  }
  if (synchronous_writes_) file_.FlushFileBuffers();
  const uint8_t zero[kJournalHeaderSize] = {};
  if (journal->Write(0, zero, sizeof zero) != 0 || (synchronous_writes_ && journal->Sync() != 0)) {
    throw EngineException(journal_error::kRecovery,
                          "Cannot roll back the interrupted commit in '%s': its journal '%s' "
                          "cannot be invalidated",
                          {file_.FileName(), name});
  }
  journal->Close();
  env_->DeleteFile(name);
  journal_pending_ = false;
  recovery_due_ = false;
  // The header in memory may describe the state the journal undid (with exclusive access it is
  // not read again before use).
  ReadHeader();
  if (recovery_listener_) recovery_listener_();
  return true;
}

void PageFile::UnlockDBHeader() {
  if (!is_opened_ || header_lock_count_ <= 0) return;
  if (--header_lock_count_ == 0 && !ExclusiveAccess()) {
    // Another process may write the header once the lock is gone.
    header_image_current_ = false;
    file_.UnlockByte(1, header_lock_offset_);
  }
}

void PageFile::LockLastObjectID() {
  RequireLock(last_object_id_offset_, retry_.attempts, db_error::kObjectIDLocked,
              "Cannot get NextObjectID. File area is Locked.");
}

void PageFile::UnlockLastObjectID() {
  CheckOpened();
  file_.UnlockByte(1, last_object_id_offset_);
}

// ---- object identifiers ----

int32_t PageFile::GetNextObjectID() {
  LockLastObjectID();
  int32_t value = 0;
  try {
    uint8_t buf[4];
    file_.ReadBuffer(buf, db_error::kReadHeader, last_object_id_offset_, 4);
    value = LoadLE<int32_t>(buf) + 1;
    if (ReadOnly()) {
      // A read-only process cannot store its identifiers; a random offset makes collisions
      // with a writer's identifiers unlikely.
      value += static_cast<int32_t>(env_->Random(10000));
    } else {
      StoreLE<int32_t>(buf, value);
      file_.WriteBuffer(buf, db_error::kWriteHeader, last_object_id_offset_, 4);
    }
  } catch (...) {
    UnlockLastObjectID();
    throw;
  }
  UnlockLastObjectID();
  return value;
}

void PageFile::InitObjectID() {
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

// ---- raw page I/O ----

void PageFile::CheckPageRegion(int32_t page_no, int32_t count, int32_t offset) const {
  CheckOpened();
  if (offset < 0 || count < 0 || offset + count > PageSize()) {
    throw EngineException(db_error::kInvalidPageOffset,
                          "Error - invalid page offset = %d, page size = %d",
                          {offset + count, static_cast<int>(PageSize())});
  }
  if (page_no < 0)
    throw EngineException(db_error::kInvalidPageNo, "Invalid PageNo = %d", {page_no});
}

void PageFile::ReadPageRegion(uint8_t* buffer, int32_t page_no, int32_t count, int32_t offset) {
  CheckPageRegion(page_no, count, offset);
  file_.ReadBuffer(buffer, db_error::kReadPage, PageOffset(page_no) + offset, count);
}

void PageFile::WritePageRegion(const uint8_t* buffer, int32_t page_no, int32_t count,
                               int32_t offset) {
  CheckPageRegion(page_no, count, offset);
  if (observer_) observer_->BeforeWrite(PageOffset(page_no) + offset, count);
  file_.WriteBuffer(buffer, db_error::kWritePage, PageOffset(page_no) + offset, count);
}

bool PageFile::ReadPage(uint8_t* buffer, int32_t page_no) {
  CheckOpened();
  return page_no >= 0 && file_.ReadBuffer(buffer, PageOffset(page_no), PageSize());
}

void PageFile::WritePage(const uint8_t* buffer, int32_t page_no) {
  CheckPageRegion(page_no, PageSize(), 0);
  if (observer_) observer_->BeforeWrite(PageOffset(page_no), PageSize());
  file_.WriteBuffer(buffer, db_error::kWritePage, PageOffset(page_no), PageSize());
}

void PageFile::WritePages(const uint8_t* buffer, int32_t page_no, int32_t count) {
  CheckPageRegion(page_no, PageSize(), 0);
  const int64_t bytes = static_cast<int64_t>(count) * PageSize();
  if (observer_) observer_->BeforeWrite(PageOffset(page_no), bytes);
  file_.WriteBuffer(buffer, db_error::kWritePage, PageOffset(page_no), bytes);
}

int32_t PageFile::ReadPageState(int32_t page_no) {
  CheckOpened();
  uint8_t buf[4];
  if (page_no < 0 ||
      !file_.ReadBuffer(buf, PageOffset(page_no) + DiskPageHeader::kOffsetState, 4)) {
    return kFreedPageState;
  }
  return LoadLE<int32_t>(buf);
}

void PageFile::WritePageState(int32_t page_no, int32_t page_state) {
  uint8_t buf[4];
  StoreLE<int32_t>(buf, page_state);
  WritePageRegion(buf, page_no, 4, DiskPageHeader::kOffsetState);
}

void PageFile::WriteEmptyPage(int32_t page_no) {
  std::vector<uint8_t> buf(PageSize(), 0);
  DiskPageHeader h;
  std::memcpy(h.signature, "DBP1", 4);
  h.state = 0;
  h.page_type = ptEmpty;
  h.next_page_no = -1;
  h.object_id = -1;
  h.record_id.page_no = 0;
  h.Write(buf.data());
  WritePage(buf.data(), page_no);
}

bool PageFile::LockPageByte(int32_t page_no, int32_t offset) {
  CheckOpened();
  return file_.LockByte(1, PageOffset(page_no) + offset);
}

bool PageFile::UnlockPageByte(int32_t page_no, int32_t offset) {
  CheckOpened();
  return file_.UnlockByte(1, PageOffset(page_no) + offset);
}

bool PageFile::IsPageByteLocked(int32_t page_no, int32_t offset) {
  CheckOpened();
  return file_.IsByteLocked(PageOffset(page_no) + offset);
}

bool PageFile::IsPageRegionLocked(int32_t page_no, int32_t offset, int32_t count) {
  CheckOpened();
  if (count <= 0) return false;  // a zero length would mean "to the end of the file"
  return file_.IsRegionLocked(count, PageOffset(page_no) + offset);
}

// ---- size ----

int64_t PageFile::FileSize() {
  CheckOpened();
  return file_.GetSize();
}

void PageFile::ResizeToPages(int32_t page_count) {
  CheckOpened();
  if (observer_) observer_->BeforeResize(PageOffset(page_count));
  file_.SetSize(PageOffset(page_count));
}

void PageFile::SetFileSize(int64_t size) {
  CheckOpened();
  if (observer_) observer_->BeforeResize(size);
  file_.SetSize(size);
}

void PageFile::Flush() {
  CheckOpened();
  file_.FlushFileBuffers();
}

}  // namespace engine

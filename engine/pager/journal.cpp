#include "engine/pager/journal.h"

#include <cstring>

#include "engine/crypto/crc32.h"
#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {
namespace {

// Field offsets of the header and of a record head (stored in files: do not change).
constexpr size_t kOffsetVersion = 8;
constexpr size_t kOffsetPageSize = 12;
constexpr size_t kOffsetHeaderOffset = 16;
constexpr size_t kOffsetOriginalSize = 24;
constexpr size_t kOffsetRecordCount = 32;
constexpr size_t kOffsetSalt = 36;
constexpr size_t kOffsetHeaderCRC = 44;
constexpr size_t kRecordOffsetLength = 8;
constexpr size_t kRecordOffsetCRC = 12;

// Queued records are written in pieces of about this size.
constexpr size_t kWriteChunk = 1u << 20;

uint32_t RecordCrc(const uint8_t* head, const uint8_t* image, uint32_t length, uint32_t salt) {
  return Crc32(image, length, Crc32(head, kRecordOffsetCRC, salt));
}

}  // namespace

void JournalHeader::Write(uint8_t* out) const {
  std::memset(out, 0, kJournalHeaderSize);
  std::memcpy(out, kJournalMagic, sizeof kJournalMagic);
  StoreLE<uint32_t>(out + kOffsetVersion, version);
  StoreLE<uint32_t>(out + kOffsetPageSize, page_size);
  StoreLE<int64_t>(out + kOffsetHeaderOffset, header_offset);
  StoreLE<int64_t>(out + kOffsetOriginalSize, original_size);
  StoreLE<uint32_t>(out + kOffsetRecordCount, record_count);
  StoreLE<uint32_t>(out + kOffsetSalt, salt);
  StoreLE<uint32_t>(out + kOffsetHeaderCRC, Crc32(out, kOffsetHeaderCRC));
}

bool JournalHeader::Read(const uint8_t* in, JournalHeader* header) {
  if (std::memcmp(in, kJournalMagic, sizeof kJournalMagic) != 0) return false;
  if (LoadLE<uint32_t>(in + kOffsetHeaderCRC) != Crc32(in, kOffsetHeaderCRC)) return false;
  JournalHeader h;
  h.version = LoadLE<uint32_t>(in + kOffsetVersion);
  h.page_size = LoadLE<uint32_t>(in + kOffsetPageSize);
  h.header_offset = LoadLE<int64_t>(in + kOffsetHeaderOffset);
  h.original_size = LoadLE<int64_t>(in + kOffsetOriginalSize);
  h.record_count = LoadLE<uint32_t>(in + kOffsetRecordCount);
  h.salt = LoadLE<uint32_t>(in + kOffsetSalt);
  if (h.version != kJournalFormatVersion || h.page_size == 0 || h.page_size > 65535 ||
      h.header_offset < 0 || h.original_size < h.header_offset) {
    return false;
  }
  *header = h;
  return true;
}

bool JournalHeaderIsIdle(const uint8_t* header) {
  for (size_t i = 0; i < kJournalHeaderSize; ++i) {
    if (header[i] != 0) return false;
  }
  return true;
}

bool ParseJournal(const JournalReadFn& read, uint64_t journal_size, JournalHeader* header,
                  std::vector<JournalRecordRef>* records) {
  records->clear();
  if (journal_size < kJournalHeaderSize) return false;
  uint8_t head[kJournalHeaderSize];
  if (!read(0, head, sizeof head) || !JournalHeader::Read(head, header)) return false;
  // Every record takes at least its head and one byte, so the count is bounded by the size
  // before anything is reserved for it.
  if (header->record_count == 0 ||
      header->record_count > (journal_size - kJournalHeaderSize) / (kJournalRecordHeaderSize + 1)) {
    return false;
  }
  std::vector<uint8_t> image;
  uint64_t at = kJournalHeaderSize;
  for (uint32_t i = 0; i < header->record_count; ++i) {
    uint8_t rh[kJournalRecordHeaderSize];
    if (journal_size - at < kJournalRecordHeaderSize || !read(at, rh, sizeof rh)) return false;
    JournalRecordRef ref;
    ref.database_offset = LoadLE<int64_t>(rh);
    ref.length = LoadLE<uint32_t>(rh + kRecordOffsetLength);
    ref.journal_offset = at + kJournalRecordHeaderSize;
    if (ref.length == 0 || ref.length > kMaxJournalImage || ref.database_offset < 0 ||
        ref.database_offset > header->original_size ||
        static_cast<int64_t>(ref.length) > header->original_size - ref.database_offset ||
        journal_size - ref.journal_offset < ref.length) {
      return false;
    }
    image.resize(ref.length);
    if (!read(ref.journal_offset, image.data(), ref.length)) return false;
    if (RecordCrc(rh, image.data(), ref.length, header->salt) !=
        LoadLE<uint32_t>(rh + kRecordOffsetCRC)) {
      return false;
    }
    records->push_back(ref);
    at = ref.journal_offset + ref.length;
  }
  return true;
}

// ---- JournalWriter ----

JournalWriter::JournalWriter(Env* env, std::string file_name, bool sync)
    : env_(env), file_name_(std::move(file_name)), sync_(sync) {}

JournalWriter::~JournalWriter() {
  if (file_) file_->Close();
}

void JournalWriter::Begin(uint16_t page_size, int64_t header_offset, int64_t original_size) {
  // An idle journal is opened as it is: creating would empty it, which changes its size and
  // makes the sync that follows a metadata sync too.
  std::unique_ptr<File> f;
  created_ = env_->OpenFile(file_name_, FileAccess::kReadWrite, FileShare::kDenyNone,
                            /*create=*/false, &f) != 0;
  if (int err = created_ ? env_->OpenFile(file_name_, FileAccess::kReadWrite, FileShare::kDenyNone,
                                          /*create=*/true, &f)
                         : 0) {
    throw EngineException(journal_error::kCreate,
                          "Cannot create journal file: '%s' Error code: %d. ErrorMessage: %s",
                          {file_name_, err, env_->ErrorText(err)});
  }
  file_ = std::move(f);
  header_ = JournalHeader();
  header_.page_size = page_size;
  header_.header_offset = header_offset;
  header_.original_size = original_size;
  // A new salt keeps records of an earlier journal in the same place from counting.
  header_.salt = env_->Random(0xFFFFFFFFu) + 1;
  pending_.clear();
  pending_count_ = 0;
  end_ = kJournalHeaderSize;
  header_written_ = false;
}

void JournalWriter::Add(int64_t database_offset, const uint8_t* image, uint32_t length) {
  const size_t at = pending_.size();
  pending_.resize(at + kJournalRecordHeaderSize + length);
  uint8_t* rh = pending_.data() + at;
  StoreLE<int64_t>(rh, database_offset);
  StoreLE<uint32_t>(rh + kRecordOffsetLength, length);
  std::memcpy(rh + kJournalRecordHeaderSize, image, length);
  StoreLE<uint32_t>(rh + kRecordOffsetCRC, RecordCrc(rh, image, length, header_.salt));
  ++pending_count_;
}

void JournalWriter::WriteAt(uint64_t offset, const uint8_t* data, size_t n) {
  if (int err = file_->Write(offset, data, n)) {
    throw EngineException(journal_error::kWrite,
                          "Cannot write journal file: '%s' Error code: %d. ErrorMessage: %s",
                          {file_name_, err, env_->ErrorText(err)});
  }
}

void JournalWriter::Sync() {
  if (!sync_) return;
  if (int err = file_->Sync()) {
    throw EngineException(journal_error::kSync,
                          "Cannot flush journal file: '%s' Error code: %d. ErrorMessage: %s",
                          {file_name_, err, env_->ErrorText(err)});
  }
}

void JournalWriter::Flush() {
  if (pending_.empty()) return;
  for (size_t done = 0; done < pending_.size();) {
    const size_t n = std::min(kWriteChunk, pending_.size() - done);
    WriteAt(end_ + done, pending_.data() + done, n);
    done += n;
  }
  const uint64_t new_end = end_ + pending_.size();
  // Once the database is being written, the records must be durable before a header that counts
  // them: a torn header over torn records would make the whole journal invalid.
  if (header_written_) Sync();
  const uint32_t counted = header_.record_count;
  header_.record_count += pending_count_;
  uint8_t head[kJournalHeaderSize];
  header_.Write(head);
  try {
    WriteAt(0, head, sizeof head);
  } catch (const EngineException&) {
    // A write that failed part-way may have torn the header, and once the database is being
    // written a torn header would leave its changed bytes with no valid journal. The records
    // queued now protect nothing yet (their database bytes are written only after they count),
    // so the header as it was is put back; the write's own failure is the one reported.
    header_.record_count = counted;
    if (header_written_) {
      header_.Write(head);
      file_->Write(0, head, sizeof head);
    }
    throw;
  }
  Sync();
  if (created_ && sync_) {
    if (int err = env_->SyncDirectoryOf(file_name_)) {
      throw EngineException(journal_error::kSync,
                            "Cannot flush journal file: '%s' Error code: %d. ErrorMessage: %s",
                            {file_name_, err, env_->ErrorText(err)});
    }
    created_ = false;
  }
  header_written_ = true;
  end_ = new_end;
  pending_.clear();
  pending_count_ = 0;
}

void JournalWriter::Close() {
  if (file_) {
    file_->Close();
    file_.reset();
  }
}

bool JournalWriter::WouldBeApplied() {
  bool io_error = false;
  uint64_t size = 0;
  if (file_->GetSize(&size) != 0) return true;
  auto read = [&](uint64_t offset, void* buffer, size_t n) {
    size_t got = 0;
    if (file_->Read(offset, buffer, n, &got) != 0) {
      io_error = true;
      return false;
    }
    return got == n;
  };
  uint8_t head[kJournalHeaderSize];
  if (size >= kJournalHeaderSize && read(0, head, sizeof head) && JournalHeaderIsIdle(head)) {
    return false;
  }
  JournalHeader header;
  std::vector<JournalRecordRef> records;
  const bool valid = ParseJournal(read, size, &header, &records);
  // What cannot be read is taken as still valid: recovery decides once it can read it.
  return valid || io_error;
}

void JournalWriter::Finish() {
  if (file_ && header_written_) {
    const uint8_t zero[kJournalHeaderSize] = {};
    try {
      WriteAt(0, zero, sizeof zero);
    } catch (const EngineException&) {
      // A write that failed part-way may have torn the header. If the journal would no longer be
      // applied, the commit stands as surely as after a whole invalidation, and rolling back in
      // memory would leave memory behind the file.
      if (!WouldBeApplied()) {
        invalidation_written_ = true;
        if (sync_) file_->Sync();  // best effort: the write's own failure is the one reported
      }
      throw;
    }
    invalidation_written_ = true;
    Sync();
  }
  // No handle outlives the commit: while idle, the file may be deleted by another process.
  if (file_) {
    file_->Close();
    file_.reset();
  }
  pending_.clear();
  pending_count_ = 0;
  header_written_ = false;
}

}  // namespace engine

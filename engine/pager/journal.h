// The rollback journal: a side file beside the database (its name + "-journal") that holds the
// original bytes of everything a commit overwrites, so that a commit interrupted by a crash can
// be undone by whoever opens the file next.
//
// Journal layout (stored in files: do not change). All integers little-endian.
//   header, 48 bytes at offset 0:
//     0  8  magic "DBJRNL01"
//     8  4  UInt32 format version (1)
//    12  4  UInt32 page size of the database
//    16  8  Int64  header offset H of the database's prologue
//    24  8  Int64  the database file's size before the commit
//    32  4  UInt32 number of records
//    36  4  UInt32 salt: a random value new for every journal
//    40  4  zero
//    44  4  UInt32 CRC-32 of bytes 0..43
//   then the records, one after another:
//     0  8  Int64  file offset of the image in the database
//     8  4  UInt32 image length (1 .. kMaxJournalImage)
//    12  4  UInt32 CRC-32 of bytes 0..11 of the record, started from the salt, continued over
//                  the image
//    16  .. the image (the database's bytes before the commit)
// A journal is valid only as a whole: the header checks, and every one of its records lies inside
// the journal, checks and describes bytes inside the database's size before the commit. Anything
// else (a torn or truncated file, a bad checksum, stale records of an older journal) makes the
// journal not valid, and then nothing of it is applied. The file may be longer than its records:
// bytes past the last counted record (left by a longer, earlier journal in the same file) are
// never read.
//
// An all-zero header is the idle journal: no commit to roll back. The file is kept between
// commits in that state, so that a commit neither creates (and syncs the folder of) nor deletes
// a file; it goes away when a writer closes the database (PageFile::Close) or creates it anew.
//
// Protocol of a commit (DiskPageManager::ApplyChanges), under the database-header lock:
//   1. The images of the header and of every page the commit overwrites that existed before it
//      are written to the journal from its start, then its header (a new salt, counting only
//      these records), and the journal is synced (with its folder when the file was just
//      created). Until then the database is untouched. A header that reaches the disk before
//      the records does not make stale records count: their checksums start from an older salt.
//   2. The database is written and synced. An image found missing while writing (a map page the
//      release of pages reaches) is appended first: records, sync, then the header with the new
//      count, sync; so a valid journal always covers every byte written so far.
//   3. The journal's header is zeroed and synced (the commit point); the file stays, idle.
// Every open, write and deletion of the journal happens under the database-header lock, and no
// handle to it is kept between commits: another process may delete the file while it is idle.
// Recovery (PageFile) runs under the same lock, so no live process is in the middle of a commit:
// it reads the header first and stops at an idle journal; a valid journal is applied (file size,
// then every image), the database synced, the journal invalidated and deleted. Applying is
// idempotent, so a crash during recovery is recovered again.
//
// Uncommitted allocations of a shared file (session_allocations.h). Opened shared, an allocation
// reaches the free-space maps at once, outside every journal; what a dead process had allocated
// is found and given back by these rules:
//   A1. Allocating (under the header lock): the slot's record is widened to cover the page, then
//       the owner mark (slot, incarnation) is written into the page's header, then the page's
//       PFS bit is set. A failure part-way puts the mark and the record back.
//   A2. A page belongs to slot s's uncommitted allocations exactly when its PFS bit is set and
//       it carries s's mark with the incarnation of s's record, inside the record's range.
//       Since the mark lives in the page, whoever allocates the page next overwrites it: a
//       stale record never names a page another session owns.
//   A3. A commit writes every page with its mark zeroed and zeroes the marks of the pages its
//       session allocated and wrote early (which it does not write again); committed pages carry
//       no mark. Before that, the journal holds the marks of every page the session allocated,
//       so a rollback brings them back with the pages' bits.
//   A4. A page written early keeps its mark; a rollback (CancelChanges) only clears bits.
//   A5. A slot is dead when its record is not empty and nobody locks its byte in the sessions
//       file (or it was just taken by a new connection, whose predecessor it was). Connecting to
//       a slot, and every commit, gives back the pages of A2 for every dead slot and empties
//       their records, as one journaled write-back (the marks journaled too: a release that
//       shrinks the file cuts the pages off); a crash part-way is rolled back and the pages are
//       found again.
//   A6. A record is emptied only there, or when its own connection disconnects with nothing
//       uncommitted. A file without the session allocations file (made before it existed)
//       records nothing: a process that dies there leaves pages for `dbtool check --repair`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/env.h"

namespace engine {

inline constexpr char kJournalSuffix[] = "-journal";
inline constexpr char kJournalMagic[8] = {'D', 'B', 'J', 'R', 'N', 'L', '0', '1'};
inline constexpr uint32_t kJournalFormatVersion = 1;
inline constexpr size_t kJournalHeaderSize = 48;
inline constexpr size_t kJournalRecordHeaderSize = 16;
// The longest image one record holds (a page is at most 64 KiB; the header is 76 bytes).
inline constexpr uint32_t kMaxJournalImage = 1u << 20;

// The journal's name for a database file.
inline std::string JournalFileName(const std::string& database_file_name) {
  return database_file_name + kJournalSuffix;
}

struct JournalHeader {
  uint32_t version = kJournalFormatVersion;
  uint32_t page_size = 0;
  int64_t header_offset = 0;
  int64_t original_size = 0;
  uint32_t record_count = 0;
  uint32_t salt = 0;

  void Write(uint8_t* out) const;
  // False unless the magic, the version and the checksum hold and the sizes are sane.
  static bool Read(const uint8_t* in, JournalHeader* header);
};

// Where one record's image lies in the journal and where it belongs in the database.
struct JournalRecordRef {
  uint64_t journal_offset = 0;  // of the image
  int64_t database_offset = 0;
  uint32_t length = 0;
};

// Reads n bytes at offset of the journal; false when they are not all there.
using JournalReadFn = std::function<bool(uint64_t offset, void* buffer, size_t n)>;

// True when the journal's header (its first kJournalHeaderSize bytes) is all zero: an idle journal
// that holds no commit.
bool JournalHeaderIsIdle(const uint8_t* header);

// Validates a whole journal of `journal_size` bytes. On success fills the header and the
// records; on any fault returns false (and the journal is not to be applied at all).
bool ParseJournal(const JournalReadFn& read, uint64_t journal_size, JournalHeader* header,
                  std::vector<JournalRecordRef>* records);

// Writes one journal. Not thread-safe; the owner holds the database-header lock throughout.
// Failures raise EngineException (journal_error codes).
class JournalWriter {
 public:
  // `sync` false skips every flush (see DiskPageManager::SetSynchronousWrites).
  JournalWriter(Env* env, std::string file_name, bool sync);
  // Closes the file, leaving it in place (a journal not finished stays for recovery).
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Opens the journal file, creating it when it is missing; nothing is written yet. Records go
  // from the start of the file, over whatever an earlier journal left there.
  void Begin(uint16_t page_size, int64_t header_offset, int64_t original_size);
  // Queues the image of the database bytes at database_offset.
  void Add(int64_t database_offset, const uint8_t* image, uint32_t length);
  // Makes every queued image durable (see the protocol above). Nothing to do when none is
  // queued.
  void Flush();
  // Invalidates the journal (zeroed header, synced) and closes it; the idle file stays for the
  // next commit.
  void Finish();
  // True once the zeroed header was written (even if its sync then failed), or once a failed
  // write of it left a header that recovery would not apply: from then on the journal may no
  // longer count as valid, so the commit stands.
  bool InvalidationWritten() const { return invalidation_written_; }
  // Closes the file without finishing (it stays for recovery).
  void Close();
  int64_t OriginalSize() const { return header_.original_size; }
  bool HasPending() const { return !pending_.empty(); }
  const std::string& FileName() const { return file_name_; }

 private:
  void WriteAt(uint64_t offset, const uint8_t* data, size_t n);
  void Sync();
  // True when recovery would apply the journal as the file now holds it (or it cannot be read).
  bool WouldBeApplied();

  Env* env_;
  std::string file_name_;
  bool sync_;
  std::unique_ptr<File> file_;
  JournalHeader header_;
  std::vector<uint8_t> pending_;  // queued records, in the journal's layout
  uint32_t pending_count_ = 0;
  uint64_t end_ = kJournalHeaderSize;  // where the next record goes
  bool header_written_ = false;
  bool created_ = false;
  bool invalidation_written_ = false;
};

}  // namespace engine

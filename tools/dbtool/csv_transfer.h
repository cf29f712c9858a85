// Import of CSV files into tables and export of tables as CSV files, through the table-data layer.
//
// Import is all or nothing and runs in two passes over the CSV file:
//  1. Every record is read and converted to a row of the target table (header line matched to
//     the columns, field count, value conversion, NOT NULL, duplicate primary keys within the
//     file and, when appending, against the rows already there). Nothing is written to the
//     database. A bad record stops the import here with its line, its column and the reason,
//     and the database file is untouched. The first rows converted (up to kKeptRowBytes) are
//     kept in memory for pass 2; no row goes to a temporary file.
//  2. One transaction creates the table (a new one), inserts every row (the kept ones, then the
//     rest read and converted from the file again) and builds the primary index, and is
//     committed durably: a new table reaches the file with its rows and its index in one commit,
//     or not at all. The primary index refuses a key it already holds at insertion, whoever put
//     it there (a row further up the file, or another process that inserted the key since pass
//     1); the transaction is then rolled back and the import fails naming the CSV line. Any other
//     failure of this pass (an I/O error, a file changed between the passes) rolls it back too:
//     the database holds what it held before.
// Duplicate keys are found in pass 1 while the keys come in ascending order (each is compared with
// the one before), and otherwise by the rows' key bytes while that set stays under
// kMaxKeySetBytes; the rest (keys past that bound, keys the engine orders as equal though their
// bytes differ: collation, -0.0 and 0.0) the primary index refuses in pass 2.
//
// Memory stays bounded whatever the file's size: the page cache and the transaction's pages (its
// new pages are written early, once each), one record, the kept rows and the key set. A new
// table whose rows came in key order gets its primary index built from the sorted rows after
// them, streamed onto full pages. The database is opened shared (multi-user), so other processes
// may work on other tables (and read an appended one) meanwhile.
//
// Export writes a header line and then the rows in primary-key order (as stored when the table
// has no primary key), holding a shared table lock for the whole export so that it sees one
// state of the table. Values are written in the text forms of csv_values.h, which import reads
// back exactly; NULL is an empty unquoted field. The output goes to a temporary file beside the
// target that is renamed over it at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/env.h"
#include "engine/platform/lock_retry.h"
#include "engine/storage/row_iterator.h"
#include "tools/dbtool/csv_values.h"

namespace engine {
class TableData;
}

namespace dbtool {

// Called every few thousand rows: rows done so far and the fraction of the work done (0..1).
using ProgressFunction = std::function<void(int64_t rows, double fraction)>;

// How long an import or export waits for a table lock another process holds, the lock of its
// own table and the one its commit converts to (a reader holding its shared lock keeps a
// committing import out): attempts 25-49 ms apart, at most 30 s in all.
inline constexpr engine::LockRetryPolicy kTableLockWait{600, 50, /*randomized=*/true,
                                                        /*budget_ms=*/30000};

// Pass 1 keeps the primary keys it has seen (once they come out of order) up to this many bytes.
inline constexpr size_t kMaxKeySetBytes = size_t{4} << 20;
// Pass 1 keeps the first converted rows for pass 2 up to this many bytes.
inline constexpr size_t kKeptRowBytes = size_t{16} << 20;

struct ImportOptions {
  std::string database;
  std::string table;
  std::string csv_file;
  // The new table's columns (empty with `append`).
  std::vector<ColumnSpec> columns;
  // Columns of the primary key of a new table (none: the table has no primary key).
  std::vector<std::string> primary_key;
  bool append = false;
  char delimiter = ',';
  std::string password;
  // False: commits are not synced (faster, at the risk of losing the import in a machine crash).
  bool sync = true;
  engine::Env* env = engine::Env::Default();
  ProgressFunction progress;
  // The wait for table locks (tests shorten it).
  engine::LockRetryPolicy lock_wait = kTableLockWait;
};

struct ExportOptions {
  std::string database;
  std::string table;
  // Empty: standard output.
  std::string output;
  std::string password;
  engine::Env* env = engine::Env::Default();
  ProgressFunction progress;
  // The wait for table locks (tests shorten it).
  engine::LockRetryPolicy lock_wait = kTableLockWait;
};

// Both return the number of rows moved. Import throws CsvError for a bad record (nothing written)
// and EngineException or std::runtime_error for other failures (the database as before).
int64_t ImportCsv(const ImportOptions& options);
int64_t ExportCsv(const ExportOptions& options);

// The value of a BLOB field of a memory record as stored (memo text ANSI, wide memo UTF-16LE,
// binary BLOBs raw); the row's cache entry is released again.
std::vector<uint8_t> ReadBlobValue(engine::TableData* table, int32_t session, int field_no,
                                   uint8_t* row);

// The iterator over the table's rows in primary-key order, or as stored when the table has no
// primary index.
std::unique_ptr<engine::RowIterator> NewPrimaryOrderIterator(engine::TableData* table,
                                                             int32_t session);
// Raises the failure that ended a walk (its code and message) as the EngineException it was.
void RaiseIfFailed(const engine::RowIteratorStatus& status);

}  // namespace dbtool

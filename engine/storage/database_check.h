// The database check: a read-only walk over everything a disk database file holds, collecting
// every sign of damage it meets instead of stopping at the first.
//
// What is walked, from page 2 on:
//   - the system directory, the active sessions file and the table list (chains of the right
//     page types that neither loop nor leave the file);
//   - for every table of the list: its metadata, most-updated and lock files, the definitions
//     in the metadata stream, the record page directory (a B+-tree) and the record pages it
//     lists (type, owner, used slots against the directory's count, rows against the stored row
//     count), the BLOB page directory when the table has BLOB fields, and every index tree
//     (key order, child, sibling and level links, entry counts, one entry per row, and in a
//     unique or primary index no key twice);
//   - the free-space maps: every page reached must be marked used, every used page must be
//     reached (a used record page of a table that its directory misses is reported as such).
// Every walk is bounded by the file's page count and by a set of pages already met, so a
// damaged file (cycles, page numbers beyond the file, pages of the wrong type) never makes the
// check loop or crash. Nothing is written. Page headers of the internal files' chains are read
// from the file itself, so the check sees the committed state: call it with no uncommitted
// changes pending.
//
// What is checked is what is committed. The walk runs under the database-header lock, so no
// other process commits (or allocates) meanwhile, and the cache is read afresh. Pages that
// sessions have allocated and not yet committed (session_allocations.h: the page's owner mark
// and its slot's record) are no damage: they are counted, as those of live connections or as
// those of sessions that ended without committing (the next writer gives them back), and not
// reported. A header marked "repair needed" (write-changes state 1) is a finding.
//
// The caller holds the database's critical section and a connected session (a read-only open
// is enough). The kinds are the DatabaseCheckKind codes of error_codes.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/platform/error_codes.h"

namespace engine {

struct CheckFinding {
  int kind = 0;          // a DatabaseCheckKind
  int32_t page_no = -1;  // the page the finding is about, -1 for none
  std::string message;
};

struct DatabaseCheckReport {
  int32_t page_count = 0;   // pages in the file (map pages included)
  int32_t table_count = 0;  // tables in the table list
  std::vector<CheckFinding> findings;
  // Connections of other processes (slots locked by others) while the check ran.
  int32_t other_connections = 0;
  // Pages allocated and not committed by sessions still connected, and by sessions that ended
  // without committing (given back by the next writer).
  int64_t uncommitted_pages = 0;
  int64_t abandoned_pages = 0;

  bool Clean() const { return findings.empty(); }
  // True when some finding is of this kind.
  bool Has(int kind) const;
};

// The repair `dbtool check --repair` makes: pages marked used that nothing reaches, whatever they
// hold (left by a process that ended before it committed, in a file without the session
// allocations file, or a record page its table's directory never listed) go back to the
// free-space maps. They are released as one commit of `session_id` (under the database-header
// lock, with the rollback journal), so a crash part-way leaves the maps as before. Only a report
// whose findings are all of these kinds (kCheckUnreachedUsedPage, kCheckRecordPageNotIndexed,
// and kCheckRepairNeeded, which names no page) is repaired: with other damage, an unreached page
// may belong to a structure the check could not walk, and kRepairRefused is raised with nothing
// changed. Returns the pages returned. The caller holds a connected session of a writable open
// and no uncommitted changes in it.
std::vector<int32_t> ReturnLeakedPages(DiskDatabaseData& data, int32_t session_id,
                                       const DatabaseCheckReport& report);

// Clears the header's "repair needed" mark (write-changes state 1 back to 2, synced), given a
// report of the file as it is now that holds no finding but kCheckRepairNeeded; otherwise raises
// kRepairMarkKept with nothing changed. Returns whether the mark was set. The caller holds a
// connected session of a writable open.
bool ClearRepairNeeded(DiskDatabaseData& data, const DatabaseCheckReport& report);

// A short name of a finding kind ("unreached used page", ...), "unknown" for other codes.
const char* CheckKindName(int kind);

// Checks the database open in `page_manager` as `session_id` sees it. `slot_locked` tells
// whether a connection slot is held by anyone (absent: every recorded allocation counts as a
// live one).
DatabaseCheckReport CheckDatabase(DiskPageManager* page_manager, int32_t session_id,
                                  const std::function<bool(int32_t slot)>& slot_locked = {});
// The same for a connected database object.
DatabaseCheckReport CheckDatabase(DiskDatabaseData& data, int32_t session_id);

}  // namespace engine

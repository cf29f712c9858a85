// Opens an arbitrary file as a database, read-only, and reads what an administrator's look at
// it reads: the header, the system directory, the table list, every table's metadata and
// most-updated files and every page header. Damage must come out as EngineException, never as
// a crash, a hang or an allocation the file's size does not justify.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "database_fuzz_common.h"
#include "engine/pager/disk_page_manager.h"
#include "engine/pager/internal_file.h"
#include "engine/pager/page.h"
#include "engine/pager/table_list_file.h"
#include "engine/platform/engine_exception.h"

namespace {

void ReadInternalFile(engine::DiskPageManager* pm, int32_t session, uint16_t type, int32_t page) {
  if (page < 0) return;
  engine::InternalDBTransactedAccessFile file(pm, type);
  try {
    file.OpenFile(page);
    (void)file.ReadFile(session);
  } catch (const engine::EngineException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return engine::FuzzReadOnlyDatabase(
      data, size, [](engine::DiskDatabaseData& db, int32_t session) {
        engine::DiskPageManager* pm = db.PageManager();
        for (const engine::TableListItem& item : db.TableList()->Items()) {
          ReadInternalFile(pm, session, engine::ptTableMetaData, item.metadata_file_page_no);
          ReadInternalFile(pm, session, engine::ptTableMostUpdated, item.most_updated_file_page_no);
        }
        const int32_t pages = pm->GetDBHeader().total_page_count;
        std::vector<uint8_t> header(engine::kPageHeaderSize);
        for (int32_t page_no = 0; page_no < pages && page_no < 4096; ++page_no) {
          try {
            pm->File().ReadPageRegion(header.data(), page_no, engine::kPageHeaderSize, 0);
          } catch (const engine::EngineException&) {
          }
        }
      });
}

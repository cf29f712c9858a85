// Opens an arbitrary file as a database, read-only, and opens every table of its table list
// through the table data: the definitions stream of the metadata file, the counters of the
// most-updated file, the record page directory and the indexes; then walks the rows in stored
// order and in the order of each index, both ways (a bounded number). Damage must come out as
// EngineException or a row iterator's status, never as a crash, a hang or an allocation the
// file's size does not justify.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"
#include "engine/storage/storage.h"
#include "engine/storage/row_iterator.h"

namespace {

constexpr int kMaxRowsRead = 2000;

// Walks the iterator from the first row forward and from the last row backward (at most
// kMaxRowsRead rows each); a damaged table ends a walk with a status, never an exception.
void Walk(engine::RowIterator* it) {
  int n = 0;
  for (it->SeekToFirst(); it->Valid() && n < kMaxRowsRead; it->Next()) ++n;
  n = 0;
  for (it->SeekToLast(); it->Valid() && n < kMaxRowsRead; it->Prev()) ++n;
}

void ReadTable(engine::DiskDatabase& db, int32_t session, const std::string& name) {
  engine::TableData* table = db.FindOrCreateTableData(name);
  engine::TableCursor cursor(session, name);
  table->OpenTable(&cursor);
  Walk(table->NewRowIterator(session).get());
  const engine::IndexDefs& indexes = table->IndexManager()->IndexDefs();
  for (int i = 0; i < indexes.Count(); ++i) {
    Walk(table->NewRowIterator(session, indexes.GetIndexDef(i)->ObjectID()).get());
  }
  table->CloseTable(&cursor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<engine::Env> env = engine::NewMemEnv();
  const std::string name = "fuzz.abs";
  std::unique_ptr<engine::File> file;
  if (env->OpenFile(name, engine::FileAccess::kReadWrite, engine::FileShare::kDenyNone, true,
                    &file) != 0 ||
      (size > 0 && file->Write(0, data, size) != 0) || file->Close() != 0) {
    return 0;
  }
  file.reset();
  try {
    engine::DiskDatabase db(name, env.get());
    db.File().SetReadOnly(true);
    const int32_t session = db.ConnectSession(false, false);
    std::vector<std::string> tables;
    try {
      tables = db.GetTablesList();
    } catch (const engine::EngineException&) {
    }
    for (const std::string& table : tables) {
      try {
        ReadTable(db, session, table);
      } catch (const engine::EngineException&) {
      }
    }
    db.DisconnectSession(session);
  } catch (const engine::EngineException&) {
  }
  return 0;
}

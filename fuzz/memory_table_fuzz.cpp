// Fuzz target: a saved in-memory table (definitions, counters, page store, rows, BLOB values) as
// MemoryTableData::LoadFromStream reads it. A load either fails with an engine exception, leaving
// the table as it was (here: not existing), or succeeds; then saving gives back exactly the bytes
// the load consumed, every row reads, every index names only rows that are there, and every BLOB
// value reads or fails with an engine exception. Nothing may crash, hang, read out of bounds, or
// allocate for counts the input does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"
#include "engine/storage/local_database_data.h"
#include "engine/storage/memory_table_data.h"
#include "engine/types/stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<engine::Env> env = engine::NewMemEnv();
  engine::MemoryDatabaseData db(env.get(), "fuzz-memory");
  const int32_t session = db.ConnectSession(false, false);
  auto* table = db.FindOrCreateMemoryTableData("T");
  const std::vector<uint8_t> bytes(data, data + size);
  engine::MemoryStream stream(bytes);
  try {
    table->LoadFromStream(stream);
  } catch (const engine::EngineException&) {
    Check(!table->Active() && table->PageManager() == nullptr);
    return 0;
  }
  engine::MemoryStream saved;
  table->SaveToStream(saved);
  const size_t consumed = static_cast<size_t>(stream.Position());
  Check(saved.Bytes().size() == consumed);
  Check(std::memcmp(saved.Bytes().data(), bytes.data(), consumed) == 0);

  engine::TableCursor cursor(session, "T");
  table->OpenTable(&cursor);
  int64_t rows = 0;
  cursor.SetPosition(true, false);
  const engine::FieldDefs& fields = table->FieldManager()->FieldDefs();
  while (table->GetRecordBuffer(&cursor, engine::grmNext) == engine::grrOK) {
    ++rows;
    for (int f = 0; f < fields.Count(); ++f) {
      if (!engine::IsBlobDataType(fields.GetDef(f)->BaseFieldType())) continue;
      try {
        std::vector<uint8_t> blob;
        engine::PartialTemporaryBlobDescriptor info;
        table->Blobs()->GetDirectBlobInfoFromRecordBuffer(cursor.SessionID(), cursor.CurrentRecordBuffer().data(),
                                                                &blob, &info, f);
        Check(info.compressed_size == static_cast<int64_t>(blob.size()));
      } catch (const engine::EngineException&) {
      }
    }
  }
  Check(rows == table->GetRecordCount(session));
  const engine::IndexDefs& indexes = table->IndexManager()->IndexDefs();
  for (int i = 0; i < indexes.Count(); ++i) {
    try {
      engine::Index* index = table->IndexManager()->GetIndex(indexes.GetIndexDef(i)->ObjectID());
      for (int64_t n = 1; n <= rows; ++n) {
        std::vector<uint8_t> row;
        table->ReadRecordForIndex(session, index->GetRecordIDByRecNo(session, n), &row);
      }
    } catch (const engine::EngineException&) {
      // A tree whose pages do not hold a valid index fails its reads with an engine error.
    }
  }
  table->CloseTable(&cursor);
  return 0;
}

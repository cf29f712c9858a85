// table_helper: one process of the multi-process table tests. It connects to the database file
// in multi-user mode, opens table "Items" and inserts rows outside a transaction (ltRW, insert,
// commit, release):
//
//   table_helper <database> <first value> <count> [<start flag file> [insert|cursor [<pause>]]]
//
// By default the row's Id is left NULL and the insert hands it out. With "cursor" the helper
// posts the way a cursor that takes the values itself does: it reloads the counters under its
// lock and fills the Id before the insert. With a pause it waits that many milliseconds after
// each row, its table lock released, as an application posting rows one by one does: without
// one, a writer that takes the lock again at once leaves another that polls for it no moment to
// get in, and the two write one after the other.
//
// With a flag file it first creates "<flag>-ready-<first value>" (the table is open) and then
// waits until the flag file exists before the first insert (so that several helpers start
// together; "-" for none). Prints "ok <count>" at the end, or "refused" /
// "error CODE MESSAGE" and exits with 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/engine_exception.h"
#include "engine/storage/database_data.h"
#include "engine/storage/disk_table_data.h"

int main(int argc, char** argv) {
  using namespace engine;
  if (argc < 4) {
    std::fprintf(stderr, "usage: table_helper <database> <first value> <count> [<flag> "
                         "[insert|cursor [<pause>]]]\n");
    return 2;
  }
  const int32_t first = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const bool cursor_values = argc > 5 && std::string(argv[5]) == "cursor";
  const int pause_ms = argc > 6 ? std::atoi(argv[6]) : 0;
  try {
    DiskDatabase db(argv[1]);
    db.File().SetMultiUser(true);
    const int32_t session = db.ConnectSession(true, false);
    auto* table = db.FindOrCreateDiskTableData("Items");
    TableCursor cursor(session, "Items");
    table->OpenTable(&cursor);
    if (argc > 4 && std::string(argv[4]) != "-") {
      const std::string ready = std::string(argv[4]) + "-ready-" + argv[2];
      std::fclose(std::fopen(ready.c_str(), "w"));
      for (int i = 0; i < 30000 && access(argv[4], F_OK) != 0; ++i) usleep(1000);
    }
    BaseFieldManager* fields = table->FieldManager();
    for (int i = 0; i < count; ++i) {
      if (!table->LockTable(session, ltRW, false, 40, 2250)) {
        std::printf("refused\n");
        return 1;
      }
      // The counters as the last writer left them, before the row takes its Id.
      if (cursor_values) table->LoadMostUpdated(session);
      std::vector<uint8_t> row(static_cast<size_t>(fields->GetMemoryRecordBufferSize()), 0);
      for (int f = 0; f < fields->FieldCount(); ++f) SetRecordFieldNull(row.data(), f, true);
      const FieldDef* value = fields->FieldDefs().GetDef(1);
      StoreLE<int32_t>(row.data() + value->MemoryOffset(), first + i);
      SetRecordFieldNull(row.data(), 1, false);
      if (cursor_values) fields->ApplyAutoincsToRecordBuffer(nullptr, row.data());
      cursor.EditRecordBuffer() = row;
      table->InsertRecord(&cursor);
      table->UnlockTable(session, ltRW, false);
      if (pause_ms > 0) usleep(static_cast<useconds_t>(pause_ms) * 1000);
    }
    table->CloseTable(&cursor);
    db.DisconnectSession(session);
    std::printf("ok %d\n", count);
    return 0;
  } catch (const EngineException& e) {
    std::printf("error %d %s\n", e.NativeError(), e.what());
    return 1;
  }
}

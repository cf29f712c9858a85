// Opens an arbitrary file as a database, read-only, and runs the database check over it. Damage
// must come out as findings or as an EngineException from the open, never as a crash, a hang
// or an allocation the file's size does not justify.
#include <cstddef>
#include <cstdint>

#include "database_fuzz_common.h"
#include "engine/storage/database_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return engine::FuzzReadOnlyDatabase(data, size,
                                      [](engine::DiskDatabaseData& db, int32_t session) {
                                        (void)engine::CheckDatabase(db, session);
                                      });
}

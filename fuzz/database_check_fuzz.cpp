// Opens an arbitrary file as a database, read-only, and runs the database check over it. Damage
// must come out as findings or as an EngineException from the open, never as a crash, a hang
// or an allocation the file's size does not justify.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/pager/disk_database_data.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"
#include "engine/storage/database_check.h"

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
    engine::DiskDatabaseData db(name, env.get());
    db.SetReadOnly(true);
    const int32_t session = db.ConnectSession(false, false);
    (void)engine::CheckDatabase(db, session);
    db.DisconnectSession(session);
  } catch (const engine::EngineException&) {
  }
  return 0;
}

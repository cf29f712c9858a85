// Shared loader of the database fuzz targets: puts the input in an in-memory file system as a
// database file, opens it read-only with one session and hands both to the target's body.
// EngineException from the open or from the body ends the run quietly; anything else (a crash,
// a hang, a different exception) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/pager/disk_database_data.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"

namespace engine {

// Runs `body(db, session)` over `data` opened as a read-only database; returns 0 as
// LLVMFuzzerTestOneInput does.
template <typename Body>
int FuzzReadOnlyDatabase(const uint8_t* data, size_t size, Body body) {
  std::unique_ptr<Env> env = NewMemEnv();
  const std::string name = "fuzz.abs";
  std::unique_ptr<File> file;
  if (env->OpenFile(name, FileAccess::kReadWrite, FileShare::kDenyNone, true, &file) != 0 ||
      (size > 0 && file->Write(0, data, size) != 0) || file->Close() != 0) {
    return 0;
  }
  file.reset();
  try {
    DiskDatabaseData db(name, env.get());
    db.SetReadOnly(true);
    const int32_t session = db.ConnectSession(false, false);
    body(db, session);
    db.DisconnectSession(session);
  } catch (const EngineException&) {
  }
  return 0;
}

}  // namespace engine

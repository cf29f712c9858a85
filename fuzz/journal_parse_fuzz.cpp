// The rollback journal beside a database is outside input: any bytes may sit in a file of that
// name. Parses the input as a journal, then puts it beside a small database (in memory) and
// opens the database for writing, which validates the journal and, when it is valid, applies it.
// A journal that is not valid must be refused whole; a valid one may change only bytes inside
// the database's old size; neither may crash, hang or allocate beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/pager/disk_database_data.h"
#include "engine/pager/journal.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"

namespace {

const std::vector<uint8_t>& SmallDatabase() {
  static const std::vector<uint8_t> bytes = [] {
    std::unique_ptr<engine::Env> env = engine::NewMemEnv();
    {
      engine::DiskDatabaseData db("seed.abs", env.get());
      db.SetPageSize(256);
      db.SetMaxSessionCount(2);
      db.CreateDatabase();
    }
    std::unique_ptr<engine::File> f;
    env->OpenFile("seed.abs", engine::FileAccess::kReadOnly, engine::FileShare::kDenyNone, false,
                  &f);
    uint64_t size = 0;
    f->GetSize(&size);
    std::vector<uint8_t> out(size);
    size_t got = 0;
    f->Read(0, out.data(), out.size(), &got);
    return out;
  }();
  return bytes;
}

bool Put(engine::Env* env, const std::string& name, const uint8_t* data, size_t size) {
  std::unique_ptr<engine::File> f;
  return env->OpenFile(name, engine::FileAccess::kReadWrite, engine::FileShare::kDenyNone, true,
                       &f) == 0 &&
         (size == 0 || f->Write(0, data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::JournalHeader header;
  std::vector<engine::JournalRecordRef> records;
  auto read = [&](uint64_t offset, void* buffer, size_t n) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(buffer, data + offset, n);
    return true;
  };
  if (engine::ParseJournal(read, size, &header, &records)) {
    for (const engine::JournalRecordRef& r : records) {
      if (r.journal_offset + r.length > size ||
          r.database_offset + static_cast<int64_t>(r.length) > header.original_size) {
        __builtin_trap();  // a record the parser let through out of bounds
      }
    }
  }
  // A journal bigger than a small database could use is not worth the memory file.
  if (size > (1u << 20)) return 0;
  std::unique_ptr<engine::Env> env = engine::NewMemEnv();
  const std::vector<uint8_t>& db_bytes = SmallDatabase();
  if (!Put(env.get(), "fuzz.abs", db_bytes.data(), db_bytes.size()) ||
      !Put(env.get(), "fuzz.abs-journal", data, size)) {
    return 0;
  }
  try {
    engine::DiskDatabaseData db("fuzz.abs", env.get());
    const int32_t session = db.ConnectSession(false, false);
    db.DisconnectSession(session);
  } catch (const engine::EngineException&) {
  }
  return 0;
}

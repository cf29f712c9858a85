// Looks at the rollback journal beside a database file the way recovery does, for crash tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/pager/journal.h"
#include "engine/platform/env.h"

namespace engine::testing {

// True when the journal beside `database_path` holds a commit: present, with a header that is
// not the zeroed one an idle journal keeps between commits. After a recovery none may.
inline bool JournalHoldsACommit(Env* env, const std::string& database_path) {
  std::unique_ptr<File> f;
  if (env->OpenFile(JournalFileName(database_path), FileAccess::kReadOnly, FileShare::kDenyNone,
                    false, &f) != 0) {
    return false;
  }
  uint8_t head[kJournalHeaderSize];
  size_t got = 0;
  const bool read = f->Read(0, head, sizeof head, &got) == 0 && got == sizeof head;
  f->Close();
  return read && !JournalHeaderIsIdle(head);
}

}  // namespace engine::testing

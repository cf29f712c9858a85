// RepairDatabase: brings a closed database file that was not closed correctly back to a state
// that opens without the repair request.
//
// The file is taken exclusively for the repair: it is refused ("Cannot repair database '%s': it
// is open (...)") while any database-data object of this process or any other process has the
// file open, and nobody can open it meanwhile. The exclusive open rolls back a commit that a
// crash interrupted (from the rollback journal) and gives back the pages sessions allocated and
// never committed; then the file is checked, pages marked used that nothing reaches go back to
// the free-space maps in one journaled commit, and, once the file checks clean, the header's
// repair-needed mark is cleared. Damage of any other kind is not repaired: the file is left as
// it was and the repair fails, naming the number of problems. A file of a format version below
// 2.99 cannot be converted by this engine (20238).
//
// Returns the log: one line per finding and per action, empty when there was nothing to do.
#pragma once

#include <string>

#include "engine/crypto/buffer_encryption.h"
#include "engine/platform/env.h"

namespace engine {

std::string RepairDatabase(const std::string& file_name, const Password& password,
                           Env* env = Env::Default());

// The text of 20238, raised when a repair an open needed has failed.
inline constexpr char kCannotConvertMessage[] =
    "Database file cannot be converted to the new format. Please contact VELKOR support "
    "(support@velkor.dk)";

}  // namespace engine

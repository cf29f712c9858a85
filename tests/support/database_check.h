// Runs the engine's database check on a database file, for tests that change a database and
// then want it whole.
#pragma once

#include <string>

#include "engine/storage/database_check.h"

namespace engine::testing {

// Opens the file read-only (as `dbtool check` does), checks it and closes it again.
DatabaseCheckReport CheckDatabaseFile(const std::string& path, const std::string& password = {});
// One line per finding: "<code> <kind>: <message>".
std::string FindingsText(const DatabaseCheckReport& report);
// Fails the calling test, listing the findings, unless the file checks clean.
void ExpectDatabaseClean(const std::string& path, const std::string& password = {});

}  // namespace engine::testing

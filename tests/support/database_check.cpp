/*
 * Opens a database file read-only with a password, runs CheckDatabase in a single session, and
 * turns the findings into a test failure message. The session is connected before the check and
 * disconnected after it, and the report is returned by value.
 */
#include "support/database_check.h"

#include <gtest/gtest.h>

#include "engine/pager/disk_database_data.h"

namespace engine::testing {

DatabaseCheckReport CheckDatabaseFile(const std::string& path, const std::string& password) {
  DiskDatabaseData data(path);
  data.SetReadOnly(true);
  Password p;
  p.password = password;
  data.SetPassword(p);
  const int32_t session = data.ConnectSession(false, false);
  DatabaseCheckReport report = CheckDatabase(data, session);
  data.DisconnectSession(session);
  return report;
}

std::string FindingsText(const DatabaseCheckReport& report) {
  std::string text;
  for (const CheckFinding& f : report.findings) {
    // Each finding becomes one line: its numeric kind, the kind's name, then the message.
    text += std::to_string(f.kind) + " " + CheckKindName(f.kind) + ": " + f.message + "\n";
  }
  return text;
}

void ExpectDatabaseClean(const std::string& path, const std::string& password) {
  const DatabaseCheckReport report = CheckDatabaseFile(path, password);
  EXPECT_TRUE(report.Clean()) << path << ":\n" << FindingsText(report);
}

}  // namespace engine::testing

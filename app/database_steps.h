// The database steps of a run, as the main form reaches them: the preconditions check at start-up
// and the schema upgrade behind "Start". They sit behind this interface so that the form does not
// depend on how the engine serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace updater {

class DatabaseSteps {
 public:
  virtual ~DatabaseSteps() = default;

  // Connects to the database file `database_koder` and decides whether it may be upgraded now:
  // sets `*opdater_ok` or `*fejlnummer` (4, 5, 9). Errors raised part-way leave what was already
  // set in place.
  virtual void CheckDatabaseConditions(const std::string& database_koder, int32_t* fejlnummer,
                                       bool* opdater_ok) = 0;

  // Runs the schema upgrade catalogue on the connected database; `step` is called with the
  // number (1 to 32) of each step before it runs. An error that ends the upgrade is raised.
  virtual void UpgradeSchema(const std::function<void(int)>& step) = 0;
};

// The database steps while the engine cannot serve them: any attempt raises UpdaterError
// "database engine not available", so a found database file ends start-up with that error.
class UnavailableDatabaseSteps : public DatabaseSteps {
 public:
  void CheckDatabaseConditions(const std::string& database_koder, int32_t* fejlnummer,
                               bool* opdater_ok) override;
  void UpgradeSchema(const std::function<void(int)>& step) override;
};

}  // namespace updater

/*
 * Both steps raise the same UpdaterError without touching their arguments, so the error number and
 * approval flag keep the values the form gave them.
 */
#include "app/database_steps.h"

#include "app/platform/platform.h"

namespace updater {

namespace {
constexpr char kEngineNotAvailable[] = "database engine not available";
}  // namespace

void UnavailableDatabaseSteps::CheckDatabaseConditions(const std::string&, int32_t*, bool*) {
  throw UpdaterError(kEngineNotAvailable);
}

void UnavailableDatabaseSteps::UpgradeSchema(const std::function<void(int)>&) {
  throw UpdaterError(kEngineNotAvailable);
}

}  // namespace updater

/*
 * Repairs a database file that no one else has open. The process's registry and an exclusive probe
 * open must both show the file free. It is then opened in one exclusive single-user session and
 * checked. Repair goes ahead only when every finding is a leaked page, an unindexed record page or
 * the repair-needed mark. Leaked pages are returned, the file is checked again, and the mark is
 * cleared once it is the only finding left. The returned log records what was found and done.
 */
#include "engine/front/repair_database.h"

#include <cerrno>
#include <cstdio>

#include "engine/front/base_session.h"
#include "engine/pager/db_header.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

namespace {

// Each finding becomes one line, "Found <kind> (page N): <message>"; the page part is left out
// when page_no is negative.
void AppendFindings(const DatabaseCheckReport& report, std::string* log) {
  for (const CheckFinding& f : report.findings) {
    *log += std::string("Found ") + CheckKindName(f.kind);
    if (f.page_no >= 0) *log += " (page " + std::to_string(f.page_no) + ")";
    *log += ": " + f.message + "\n";
  }
}

}  // namespace

std::string RepairDatabase(const std::string& file_name, const Password& password, Env* env) {
  const std::string key = LocalSession::CanonicalFileName(file_name);
  // The registry lock is held to the end of the function, so the lookup below and the whole repair
  // run under it.
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  if (DatabaseDataList::Instance().Find(key) != nullptr) {
    throw EngineException(front_error::kRepairFileInUse,
                          "Cannot repair database '%s': it is open (%s)",
                          {key, "a database of this process has it open"});
  }
  {
    // Whoever has the file open holds a shared lock on it: an exclusive open is refused at once
    // (EBUSY from the file layer).
    std::unique_ptr<File> probe;
    const int err =
        env->OpenFile(key, FileAccess::kReadWrite, FileShare::kExclusive, false, &probe);
    // Both EBUSY and kLockBusy mean another holder; any other error is not raised here.
    if (err == EBUSY || err == kLockBusy) {
      throw EngineException(front_error::kRepairFileInUse,
                            "Cannot repair database '%s': it is open (%s)",
                            {key, "another process has it open"});
    }
    // The probe is closed before the data object opens the file, so the repair's own exclusive
    // open is not refused by the probe.
    if (probe != nullptr) probe->Close();
  }
  DiskDatabaseData data(key, env);
  data.SetPassword(password);
  const int32_t session = data.ConnectSession(/*session_multi_user=*/false, /*exclusive=*/true);
  // The session is disconnected on every exit, thrown errors included; a disconnect error is
  // swallowed so it cannot replace the error being raised.
  ScopeGuard disconnect([&] {
    try {
      data.DisconnectSession(session);
    } catch (const EngineException&) {
      // The object's destructor closes the file in any case.
    }
  });
  if (data.ReadOnly()) data.PageManager()->File().CheckWritable();
  if (data.PageManager()->GetDBHeader().version < kMinCurrentVersion) {
    throw EngineException(front_error::kCannotConvert, kCannotConvertMessage);
  }
  std::string log;
  DatabaseCheckReport report = CheckDatabase(data, session);
  // A clean first check changes nothing and returns the empty log.
  if (report.Clean()) return log;
  AppendFindings(report, &log);
  // Whether the mark was present is taken from the first report, because `report` is replaced by
  // the later checks.
  const bool marked = report.Has(kCheckRepairNeeded);
  // Any finding of another kind stops the repair before a page is changed. The count covers all
  // findings: 3 leaked pages and 1 other problem give "4 problems".
  for (const CheckFinding& f : report.findings) {
    if (f.kind != kCheckUnreachedUsedPage && f.kind != kCheckRecordPageNotIndexed &&
        f.kind != kCheckRepairNeeded) {
      throw EngineException(front_error::kRepairDamaged,
                            "Cannot repair database '%s': %d problems other than leaked pages",
                            {key, static_cast<int>(report.findings.size())});
    }
  }
  const std::vector<int32_t> returned = ReturnLeakedPages(data, session, report);
  if (!returned.empty()) {
    log += "Returned " + std::to_string(returned.size()) + " leaked pages to the free-space maps\n";
  }
  report = CheckDatabase(data, session);
  // The mark is cleared only when it is the sole finding left after the leaked pages went back.
  if (report.Has(kCheckRepairNeeded) && report.findings.size() == 1) {
    ClearRepairNeeded(data, report);
    report = CheckDatabase(data, session);
  }
  if (!report.Clean()) {
    throw EngineException(front_error::kRepairDamaged,
                          "Cannot repair database '%s': %d problems other than leaked pages",
                          {key, static_cast<int>(report.findings.size())});
  }
  // The mark line is logged only when the mark was present at the start.
  if (marked) log += "Cleared the repair-needed mark of the header\n";
  return log;
}

}  // namespace engine

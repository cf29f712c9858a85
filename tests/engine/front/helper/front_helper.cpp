// The helper program of the front's multi-process tests: connects one Database component to a
// database file and reports the outcome on standard output, then stays connected until killed.
//
//   front_helper FILE multi|single          connect, then wait
//   front_helper FILE cycle-multi|cycle-single
//                                           connect, leave a transaction open with a new page in
//                                           it, disconnect, and again, until killed
//
// Prints "connected <session number>" or "error <native code>" (one line); the cycling modes
// print "cycling" once their first connection is made.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/front/database.h"
#include "engine/platform/engine_exception.h"

namespace {

int Cycle(const std::string& file, bool multi_user) {
  for (bool first = true;; first = false) {
    engine::Database database;
    database.SetDatabaseName("HELPER");
    database.SetDatabaseFileName(file);
    database.SetMultiUser(multi_user);
    database.SetSilentMode(true);
    database.Open();
    if (first) {
      std::printf("cycling\n");
      std::fflush(stdout);
    }
    database.StartTransaction();
    engine::LocalSession* handle = database.LocalHandle();
    engine::DiskPageManager* pages = handle->Disk()->GetDiskPageManager();
    engine::Page* page = pages->AddPage(handle->SessionID(), engine::ptTableRecord).Release();
    page->GetPageData()[0] = 0x5A;
    pages->PutPage(page);
    database.Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  if (mode == "cycle-multi" || mode == "cycle-single") {
    try {
      return Cycle(argv[1], mode == "cycle-multi");
    } catch (const engine::EngineException& e) {
      std::printf("error %d\n", e.NativeError());
      std::fflush(stdout);
      return 1;
    }
  }
  engine::Database database;
  database.SetDatabaseName("HELPER");
  database.SetDatabaseFileName(argv[1]);
  database.SetMultiUser(std::string(argv[2]) == "multi");
  database.SetSilentMode(true);
  try {
    database.Open();
  } catch (const engine::EngineException& e) {
    std::printf("error %d\n", e.NativeError());
    std::fflush(stdout);
    return 1;
  }
  std::printf("connected %d\n", database.Handle()->SessionID());
  std::fflush(stdout);
  for (;;) pause();
}

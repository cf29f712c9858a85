// The helper program of the front's multi-process tests: connects one Database component to a
// database file and reports the outcome on standard output, then stays connected until killed.
//
//   front_helper FILE multi|single
//
// Prints "connected <session number>" or "error <native code>" (one line), then waits.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/front/database.h"
#include "engine/platform/engine_exception.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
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

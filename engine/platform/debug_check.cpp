/*
 * Prints a failed invariant's condition text and source place to standard error, then aborts the
 * process.
 */
#include "engine/platform/debug_check.h"

#include <cstdio>
#include <cstdlib>

namespace engine {

void DebugCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: engine invariant violated: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace engine

// The one retry policy for byte-range locks: a bounded number of non-blocking attempts with a
// pause between them. Every lock that waits for another process (prologue locks, the sessions
// file lock, table and record locks) goes through RetryLock with its own policy.
#pragma once

#include <cstdint>

#include "engine/platform/env.h"

namespace engine {

struct LockRetryPolicy {
  int attempts = 4500;     // at least one attempt is always made
  uint32_t delay_ms = 20;  // pause between two attempts (none after the last)
};

// Calls try_lock() until it returns true or the attempts run out; true when it got the lock.
// The pauses go through the Env, so tests with a simulated clock never sleep.
template <typename F>
bool RetryLock(Env* env, const LockRetryPolicy& policy, F try_lock) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  for (int i = 0; i < attempts; ++i) {
    if (try_lock()) return true;
    if (i + 1 < attempts && env != nullptr) env->SleepMs(policy.delay_ms);
  }
  return false;
}

}  // namespace engine

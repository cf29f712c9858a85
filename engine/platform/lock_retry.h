// The one retry policy for byte-range locks: a bounded number of non-blocking attempts with a
// pause between them, and optionally a bound on the whole wait. Every lock that waits for another
// process (prologue locks, the sessions file lock, table and record locks, the locks a commit
// converts) goes through RetryLock or RetryLockWith with its own policy, so a wait is always
// what its policy says: at most `attempts` attempts, at most `budget_ms` after the first.
#pragma once

#include <cstdint>

#include "engine/platform/env.h"

namespace engine {

struct LockRetryPolicy {
  int attempts = 4500;     // at least one attempt is always made
  uint32_t delay_ms = 20;  // pause between two attempts (none after the last)
  // Each pause is delay_ms / 2 plus a random 0 .. delay_ms / 2 - 1 ms instead of delay_ms, so
  // that processes competing for one lock spread their attempts.
  bool randomized = false;
  // No attempt starts once this many milliseconds have passed since the first (0: no bound).
  uint64_t budget_ms = 0;

  // The longest the pauses can take in all: the sum of the longest pauses, or, when less, the
  // budget and the one pause that may have begun just before it ran out.
  uint64_t MaxWaitMs() const {
    const uint64_t pauses = static_cast<uint64_t>(attempts < 1 ? 0 : attempts - 1) * delay_ms;
    return budget_ms != 0 && budget_ms + delay_ms < pauses ? budget_ms + delay_ms : pauses;
  }
};

// Calls try_lock() until it returns true or the policy ends the wait; true when it got the lock.
// pause(ms) waits between two attempts: callers that hold a critical section release it there.
// Time is read and random pauses drawn through the Env, so tests with a simulated clock never
// sleep.
template <typename F, typename P>
bool RetryLockWith(Env* env, const LockRetryPolicy& policy, F try_lock, P pause) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  const uint64_t started = env != nullptr && policy.budget_ms != 0 ? env->TickMs() : 0;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && policy.budget_ms != 0 && env != nullptr &&
        env->TickMs() - started >= policy.budget_ms) {
      break;
    }
    if (try_lock()) return true;
    if (i + 1 >= attempts || env == nullptr) continue;
    uint32_t ms = policy.delay_ms;
    if (policy.randomized && ms >= 2) ms = ms / 2 + env->Random(ms / 2);
    pause(ms);
  }
  return false;
}

// RetryLockWith pausing with the Env's sleep.
template <typename F>
bool RetryLock(Env* env, const LockRetryPolicy& policy, F try_lock) {
  return RetryLockWith(env, policy, try_lock, [env](uint32_t ms) { env->SleepMs(ms); });
}

}  // namespace engine

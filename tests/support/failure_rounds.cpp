/*
 * Measures how many write, resize and sync calls a run makes on a FaultInjectionEnv, and builds
 * the fault and the trace name for one round of RunFailureRounds.
 */
#include "support/failure_rounds.h"

#include <cerrno>

namespace engine::testing {

int CallCounts::Of(FaultOp op) const {
  switch (op) {
    case FaultOp::kWrite:
      return writes;
    case FaultOp::kSetSize:
      return resizes;
    case FaultOp::kSync:
      return syncs;
    // Other kinds count 0, so the loop runs no rounds for them.
    default:
      return 0;
  }
}

// Counts are differences from the env's running totals, so calls made before run on the same env
// are left out.
CallCounts CountCalls(FaultInjectionEnv& env, const std::function<void()>& run) {
  const int w0 = env.CallCount(FaultOp::kWrite);
  const int r0 = env.CallCount(FaultOp::kSetSize);
  const int s0 = env.CallCount(FaultOp::kSync);
  run();
  CallCounts counts;
  counts.writes = env.CallCount(FaultOp::kWrite) - w0;
  counts.resizes = env.CallCount(FaultOp::kSetSize) - r0;
  counts.syncs = env.CallCount(FaultOp::kSync) - s0;
  return counts;
}

std::string FailureRound::Describe() const {
  const char* kind = op == FaultOp::kWrite     ? "write"
                     : op == FaultOp::kSetSize ? "resize"
                     : op == FaultOp::kSync    ? "sync"
                                               : "call";
  return std::string(kind) + " " + std::to_string(call) + " of " + std::to_string(calls) + " fails";
}

Fault FaultForRound(FaultOp op, int call) {
  Fault fault;
  fault.op = op;
  // skip = k lets k calls pass first; for k = 2 and a write, the third write fails and, with times
  // 2, so does the fourth.
  fault.skip = call;
  fault.times = op == FaultOp::kSync ? 1 : 2;
  fault.error = EIO;
  return fault;
}

}  // namespace engine::testing

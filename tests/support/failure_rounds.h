// The per-call failure loop of the write-failure tests: an operation that writes to a database
// is run once cleanly to count its file calls, then once for every call of each kind with
// exactly that call failing, each time on a fresh fixture, and a verify callback judges what
// the failure left behind.
//
// How a call is failed follows the file layer: the database file tries a failed write or resize
// once more (on a reopened handle when the old one is dead), so call k fails together with the
// call after it, its retry; a failed sync is never retried (after a failed fsync the kernel may
// have dropped the dirty pages, and a second sync would report their loss as success), so only
// call k fails. Every round must see the operation fail: a round that ends in success means a
// failure was absorbed somewhere on the way, and the loop reports it.
//
// The operation reports how far it got through `Progress::phase` (it starts at 0); the verify
// callback receives the phase the failure stopped it in (or -1 when it did not fail), so that it
// can tell a failure before the commit (rolled back: the state before) from one inside it.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/fault_injection_env.h"

namespace engine::testing {

// How far an operation got: set by the operation as it passes each step.
struct Progress {
  int phase = 0;
};

// The kinds of calls the loop fails, and how many of each the clean run made.
struct CallCounts {
  int writes = 0;
  int resizes = 0;
  int syncs = 0;
  int Of(FaultOp op) const;
};

// The calls of each kind `env` sees while `run` runs.
CallCounts CountCalls(FaultInjectionEnv& env, const std::function<void()>& run);

// One round of the loop: which call failed, and what the operation did.
struct FailureRound {
  FaultOp op = FaultOp::kWrite;
  int call = 0;   // k: the calls of this kind before it passed
  int calls = 0;  // of this kind in the clean run
  bool failed = false;
  int phase = -1;  // the phase the operation stopped in; -1 when it did not fail
  std::string error;
  // "sync 3 of 7 fails", for traces.
  std::string Describe() const;
};

// The fault of one round: call k of that kind fails, with its retry for writes and resizes.
Fault FaultForRound(FaultOp op, int call);

// What the loop does with rounds. The defaults fail writes, resizes and syncs.
struct FailureLoopOptions {
  std::vector<FaultOp> ops = {FaultOp::kWrite, FaultOp::kSetSize, FaultOp::kSync};
};

// Totals over the rounds of one loop, for the caller's own expectations.
struct FailureLoopSummary {
  int rounds = 0;
  int failed = 0;
  std::vector<int> rounds_by_phase;  // rounds that failed in phase p, at index p
  int InPhase(int phase) const {
    return phase >= 0 && phase < static_cast<int>(rounds_by_phase.size())
               ? rounds_by_phase[static_cast<size_t>(phase)]
               : 0;
  }
};

// Runs the rounds for `counts` (from a clean run of the same operation on the same fixture):
// for each kind and each call k a fresh fixture from `make`, the fault armed on `faults_of` it,
// the operation, the fault cleared, then `verify`. Fails the test for a round in which the
// operation did not fail, and when no round ran at all.
template <class Fixture>
FailureLoopSummary RunFailureRounds(
    const CallCounts& counts, const std::function<std::unique_ptr<Fixture>()>& make,
    const std::function<FaultInjectionEnv&(Fixture&)>& faults_of,
    const std::function<void(Fixture&, Progress&)>& operation,
    const std::function<void(Fixture&, const FailureRound&)>& verify,
    const FailureLoopOptions& options = {}) {
  FailureLoopSummary summary;
  for (FaultOp op : options.ops) {
    const int calls = counts.Of(op);
    for (int k = 0; k < calls; ++k) {
      FailureRound round;
      round.op = op;
      round.call = k;
      round.calls = calls;
      SCOPED_TRACE(round.Describe());
      std::unique_ptr<Fixture> fixture = make();
      FaultInjectionEnv& faults = faults_of(*fixture);
      faults.AddFault(FaultForRound(op, k));
      Progress progress;
      try {
        operation(*fixture, progress);
      } catch (const std::exception& e) {
        round.failed = true;
        round.phase = progress.phase;
        round.error = e.what();
      }
      faults.ClearFaults();
      ++summary.rounds;
      if (round.failed) {
        ++summary.failed;
        if (summary.rounds_by_phase.size() <= static_cast<size_t>(round.phase)) {
          summary.rounds_by_phase.resize(static_cast<size_t>(round.phase) + 1);
        }
        ++summary.rounds_by_phase[static_cast<size_t>(round.phase)];
      }
      EXPECT_TRUE(round.failed) << "the failed call was absorbed: the operation reported success";
      verify(*fixture, round);
    }
  }
  EXPECT_GT(summary.rounds, 0) << "the operation made none of the calls the loop fails";
  return summary;
}

}  // namespace engine::testing

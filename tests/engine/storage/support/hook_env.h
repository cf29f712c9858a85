// An Env for lock tests: forwards files to another Env but never sleeps. A pause advances a
// simulated clock (TickMs) and runs an optional hook, which is where a test lets "another
// session" act while the lock manager has released its critical section.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/platform/env.h"

namespace engine::testing {

class HookEnv final : public EnvWrapper {
 public:
  explicit HookEnv(Env* base) : EnvWrapper(base) {}

  std::function<void(uint32_t ms)> on_sleep;
  int sleeps = 0;
  uint64_t slept_ms = 0;

  // The folder of a lock test's file is never made durable.
  int SyncDirectoryOf(const std::string& name) override { return Env::SyncDirectoryOf(name); }
  void SleepMs(uint32_t ms) override {
    ++sleeps;
    slept_ms += ms;
    if (on_sleep) on_sleep(ms);
  }
  uint64_t TickMs() override { return slept_ms; }
};

}  // namespace engine::testing

// Whole files of an Env (a memory file system, the fault injector), read as the tests compare
// them: byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/platform/env.h"

namespace engine::testing {

// Every byte of the file `name` of `env`; empty when the file does not exist or cannot be
// opened.
std::vector<uint8_t> FileBytes(Env* env, const std::string& name);

}  // namespace engine::testing

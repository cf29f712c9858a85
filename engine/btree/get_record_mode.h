// How a read moves from the current row (next, prior, or stay) and what it found: shared by the
// index navigation here and the record managers above. Stored nowhere; the ordinals follow the
// engine's navigation modes and results.
#pragma once

#include <cstdint>

namespace engine {

enum GetRecordMode : uint8_t { grmCurrent = 0, grmNext = 1, grmPrior = 2 };
enum GetRecordResult : uint8_t { grrOK = 0, grrBOF = 1, grrEOF = 2, grrError = 3 };

}  // namespace engine

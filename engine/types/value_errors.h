// Errors of the platform value routines that the engine lets through unwrapped: text that does
// not parse as a number, date or time, and integer overflow or division by zero in arithmetic.
// Engine failures proper are EngineException (engine/platform/engine_exception.h).
#pragma once

#include <stdexcept>
#include <string>

#include "engine/platform/error_codes.h"

namespace engine {

// A text that is not a valid integer, floating, currency, date or time value, e.g.
// "'abc' is not a valid integer value".
class ConvertError : public std::runtime_error {
 public:
  explicit ConvertError(const std::string& message) : std::runtime_error(message) {}
};

// Integer overflow ("Integer overflow") or division by zero ("Division by zero") in arithmetic.
class ArithmeticError : public std::runtime_error {
 public:
  explicit ArithmeticError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace engine

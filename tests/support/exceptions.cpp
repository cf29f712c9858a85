/*
 * Runs an action in a try block and reports the EngineException it raises, as its message, as its
 * native error, or as gtest expectations on both; MessageOf lets exceptions of other kinds
 * propagate.
 */
#include "support/exceptions.h"

#include <gtest/gtest.h>

#include <exception>

#include "engine/platform/engine_exception.h"

namespace engine::testing {

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineException& e) {
    return e.Message();
  }
  return "<no exception>";
}

int CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineException& e) {
    return e.NativeError();
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

void ExpectEngineException(const std::function<void()>& action, int code,
                           const std::string& message) {
  try {
    action();
    // Runs only when the action returned normally, since the catch below takes the thrown case.
    ADD_FAILURE() << "no exception, expected " << code << " \"" << message << "\"";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), code);
    EXPECT_EQ(e.Message(), message);
  }
}

}  // namespace engine::testing

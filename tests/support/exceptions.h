// Capturing the EngineException an action raises, for tests of every engine folder.
#pragma once

#include <functional>
#include <string>

namespace engine::testing {

// The message / native error code of the EngineException `action` raises; "<no exception>" / 0
// when it raises none. CodeOf gives -1 when the action raises an exception of another kind.
std::string MessageOf(const std::function<void()>& action);
int CodeOf(const std::function<void()>& action);

// Expects `action` to raise an EngineException with `code` and `message` (the message without
// the " - Native error: " suffix).
void ExpectEngineException(const std::function<void()>& action, int code,
                           const std::string& message);

}  // namespace engine::testing

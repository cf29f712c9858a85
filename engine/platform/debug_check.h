// Checks of internal invariants in debug builds (the sanitizer build among them).
//
// ENGINE_DCHECK(condition) aborts with the condition's text and place when it does not hold; in
// builds with NDEBUG the condition is not evaluated. It guards what the engine's own code must
// never do (a page released more often than it was pinned, a page list out of order); bad input
// and failed I/O are reported with EngineException instead, in every build.
#pragma once

namespace engine {

[[noreturn]] void DebugCheckFailed(const char* condition, const char* file, int line);

}  // namespace engine

#ifdef NDEBUG
#define ENGINE_DCHECK(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define ENGINE_DCHECK(condition) \
  (static_cast<bool>(condition) ? static_cast<void>(0) \
                                : ::engine::DebugCheckFailed(#condition, __FILE__, __LINE__))
#endif

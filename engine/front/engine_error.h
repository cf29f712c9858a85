// The datasets' edit error (EngineError, declared with the engine's exception) and its texts.
//
// A failed insert, edit, post, cancel or delete of a cursor leaves a code from -1 to -13; the
// dataset raises EngineError with the message "Engine Error # <code> <text>", the text chosen by
// the code (code -8 carries the message the caller passes). The texts are what applications and
// users see: do not change them.
#pragma once

#include <string>
#include <string_view>

#include "engine/platform/engine_exception.h"

namespace engine {

inline constexpr int kEngineErrorFirstCode = -13;
inline constexpr int kEngineErrorLastCode = -1;
inline constexpr int kEngineErrorOwnMessage = -8;

// The fixed text of an edit error code; for -8 and codes outside -1 to -13, `message`.
std::string EngineErrorText(int code, std::string_view message = {});

// The error a dataset raises for `code`: "Engine Error # " + code + " " + text.
EngineError MakeEngineError(int code, std::string_view message = {});

}  // namespace engine

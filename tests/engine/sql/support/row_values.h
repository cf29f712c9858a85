// Values for the rows and parameters of SQL expression tests, built in one call.
#pragma once

#include <cstdint>

#include "engine/types/variant.h"

namespace engine::testing {

// An integer value.
inline Variant Int(int32_t v) {
  Variant x;
  x.SetAsInteger(v);
  return x;
}

// A varchar value holding `s` (system code page).
inline Variant Text(const char* s) {
  Variant x(bftVarchar);
  x.SetAsAnsiString(s);
  return x;
}

// A floating-point value.
inline Variant Dbl(double d) {
  Variant x;
  x.SetAsDouble(d);
  return x;
}

// A NULL of integer type.
inline Variant NullInt() { return Variant(bftSignedInt32); }

}  // namespace engine::testing

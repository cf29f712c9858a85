// Expected bytes shared by the definition stream tests.
#pragma once

#include <cstdint>
#include <string>

#include "support/byte_builder.h"

namespace engine::testing {

// The base part of every definition: name length, ANSI name, object ID, with their load / save
// codes.
void AppendBase(ByteBuilder& b, const std::string& ansi_name, int32_t object_id);

}  // namespace engine::testing

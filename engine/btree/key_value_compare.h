// The value comparison behind key parts, reached through its own source file: the value codec's
// header carries its own little-endian helpers, which clash with the platform's coding helpers
// that the index code uses.
#pragma once

#include <cstdint>

#include "engine/types/field_types.h"

namespace engine {

// CompareValueBuffers for two values of one storage type, each `size` bytes long at most.
CompareResult CompareKeyValues(const void* left, const void* right, BaseFieldType type,
                               bool left_is_null, bool right_is_null, bool case_insensitive,
                               int32_t char_count, int32_t size);

}  // namespace engine

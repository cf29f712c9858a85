/*
 * Compares two key values of one storage type by passing that type, and the same size, for both
 * sides to CompareValueBuffers, along with each side's null flag.
 */
#include "engine/btree/key_value_compare.h"

#include "engine/types/value_codec.h"

namespace engine {

CompareResult CompareKeyValues(const void* left, const void* right, BaseFieldType type,
                               bool left_is_null, bool right_is_null, bool case_insensitive,
                               int32_t char_count, int32_t size) {
  return CompareValueBuffers(left, right, type, type, left_is_null, right_is_null, case_insensitive,
                             char_count, size, size);
}

}  // namespace engine

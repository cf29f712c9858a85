/*
 * Emits the length byte, the raw name and the ID in that order through ByteBuilder's chained
 * calls.
 */
#include "support/definition_bytes.h"

namespace engine::testing {

void AppendBase(ByteBuilder& b, const std::string& ansi_name, int32_t object_id) {
  b.U8(static_cast<uint8_t>(ansi_name.size()), 10166, 10164)
      .Raw(ansi_name, 10167, 10165)
      .I32(object_id, 10169, 10168);
}

}  // namespace engine::testing

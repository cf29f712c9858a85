// SessionSequenceValues: the values a session keeps per named sequence, as the storage layer sees
// them.
//
// A session remembers the last value it generated (or inserted above the counter) for each
// auto-increment field, so that the table's last auto-increment value can be reported to that
// session alone. The session objects belong to the front layer above storage, which implements
// this interface; the field manager records and asks through it. A sequence is named by the
// field's name and identified by the field's object ID (database-wide unique).
#pragma once

#include <cstdint>
#include <string>

namespace engine {

class SessionSequenceValues {
 public:
  virtual ~SessionSequenceValues() = default;
  // Records `value` as the session's last value of the sequence (replacing an earlier one).
  virtual void SetSequenceLastValue(int32_t object_id, const std::string& name, int64_t value) = 0;
  // The session's last value of the sequence; false when it has none.
  virtual bool GetSequenceLastValue(int32_t object_id, const std::string& name,
                                    int64_t* value) const = 0;
};

}  // namespace engine

// Declared-type field definitions: the column descriptions that the datasets and the DDL work
// with before they are turned into engine field and constraint definitions. Unlike FieldDef they
// carry the declared type only (the storage type follows from the type table), a required flag
// instead of a NOT NULL constraint, and the range of a CHECK constraint as minimum and maximum.
// Kept in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metadata/compression_algorithm.h"
#include "engine/metadata/field_def.h"
#include "engine/types/field_types.h"
#include "engine/types/variant.h"

namespace engine {

class AdvFieldDef : public AutoincAndBlobSettings {
 public:
  AdvFieldDef() = default;
  AdvFieldDef(std::string_view name, engine::AdvancedFieldType data_type, int32_t size,
              bool required);

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = std::string(name); }
  int32_t ObjectID() const { return object_id_; }
  void SetObjectID(int32_t id) { object_id_ = id; }
  engine::AdvancedFieldType DataType() const { return data_type_; }
  void SetDataType(engine::AdvancedFieldType t) { data_type_ = t; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  int32_t Size() const { return size_; }
  void SetSize(int32_t v) { size_ = v; }

  Variant& DefaultValue() { return default_value_; }
  const Variant& DefaultValue() const { return default_value_; }
  Variant& MinValue() { return min_value_; }
  const Variant& MinValue() const { return min_value_; }
  Variant& MaxValue() { return max_value_; }
  const Variant& MaxValue() const { return max_value_; }

  // Copies every field (the values are copied).
  void Assign(const AdvFieldDef& source);

 private:
  std::string name_;
  int32_t object_id_ = -1;
  engine::AdvancedFieldType data_type_ = aftUnknown;
  bool required_ = false;
  int32_t size_ = 0;
  Variant default_value_;
  Variant min_value_;
  Variant max_value_;
};

// An ordered list of owned declared field definitions.
class AdvFieldDefs {
 public:
  AdvFieldDefs() = default;
  AdvFieldDefs(const AdvFieldDefs& other) { Assign(other); }
  AdvFieldDefs& operator=(const AdvFieldDefs& other) {
    Assign(other);
    return *this;
  }

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EngineException kErrListIndexOutOfBounds for a bad index.
  AdvFieldDef* Get(int index) const;
  // Appends and returns a new, empty definition.
  AdvFieldDef* Add();
  AdvFieldDef* Add(std::string_view name, engine::AdvancedFieldType data_type, int32_t size,
                   bool required);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // Position of the first definition whose name equals `name` ignoring case; -1 when absent.
  int IndexOf(std::string_view name) const;
  AdvFieldDef* Find(std::string_view name) const;
  // Replaces the contents by copies of `source`'s definitions.
  void Assign(const AdvFieldDefs& source);

 private:
  std::vector<std::unique_ptr<AdvFieldDef>> items_;
};

}  // namespace engine

// Field definitions: one column of a table (name, storage and declared type, declared size,
// default value, BLOB and auto-increment settings) and the ordered collection of a table's
// columns, which also lays out the record buffers.
//
// Record layout: a NULL bitmap of ceil(n / 8) bytes (n = number of fields), then the fields in
// collection order, each taking its data size. A BLOB field takes 10 bytes in the memory record
// and 6 in the stored record; every other field the same size in both.
//
// Stream layout of a field (stored in files: do not change): the base part (name, object ID),
// storage type (1), declared type (1), declared size (int32), for BLOB storage types only the
// compression algorithm (1), compression mode (1) and block size (int32); then the auto-increment
// increment, initial value, minimum, maximum (int64 each) and cycled flag (1), then the default
// value as a value stream. The collection writes its count (int32) and then each field.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/metadata/compression_algorithm.h"
#include "engine/metadata/default_value_expr.h"
#include "engine/metadata/meta_object_def.h"
#include "engine/types/field_types.h"
#include "engine/types/variant.h"

namespace engine {

inline constexpr int32_t kDefaultBlobBlockSize = 102400;

// The auto-increment sequence and BLOB storage settings of a column, shared by the engine's
// field definition and the declared-type one so that both carry them with the same defaults.
class AutoincAndBlobSettings {
 public:
  int64_t AutoincIncrement() const { return autoinc_increment_; }
  void SetAutoincIncrement(int64_t v) { autoinc_increment_ = v; }
  int64_t AutoincInitialValue() const { return autoinc_initial_value_; }
  void SetAutoincInitialValue(int64_t v) { autoinc_initial_value_ = v; }
  int64_t AutoincMinValue() const { return autoinc_min_value_; }
  void SetAutoincMinValue(int64_t v) { autoinc_min_value_ = v; }
  int64_t AutoincMaxValue() const { return autoinc_max_value_; }
  void SetAutoincMaxValue(int64_t v) { autoinc_max_value_ = v; }
  bool AutoincCycled() const { return autoinc_cycled_; }
  void SetAutoincCycled(bool v) { autoinc_cycled_ = v; }

  CompressionAlgorithm BLOBCompressionAlgorithm() const { return blob_compression_algorithm_; }
  void SetBLOBCompressionAlgorithm(CompressionAlgorithm v) { blob_compression_algorithm_ = v; }
  uint8_t BLOBCompressionMode() const { return blob_compression_mode_; }
  void SetBLOBCompressionMode(uint8_t v) { blob_compression_mode_ = v; }
  int32_t BLOBBlockSize() const { return blob_block_size_; }
  void SetBLOBBlockSize(int32_t v) { blob_block_size_ = v; }

 protected:
  int64_t autoinc_increment_ = 1;
  int64_t autoinc_initial_value_ = 0;
  int64_t autoinc_min_value_ = 0;
  int64_t autoinc_max_value_ = INT64_MAX;
  bool autoinc_cycled_ = false;
  CompressionAlgorithm blob_compression_algorithm_ = acaNone;
  uint8_t blob_compression_mode_ = 0;
  int32_t blob_block_size_ = kDefaultBlobBlockSize;
};

class FieldDef : public MetaObjectDef, public AutoincAndBlobSettings {
 public:
  FieldDef();
  ~FieldDef() override;

  // (The type names are qualified inside the class: the accessors share their names.)
  engine::BaseFieldType BaseFieldType() const { return base_field_type_; }
  engine::AdvancedFieldType AdvancedFieldType() const { return advanced_field_type_; }
  int32_t FieldSize() const { return field_size_; }
  int32_t DiskOffset() const { return disk_offset_; }
  int32_t MemoryOffset() const { return memory_offset_; }
  int32_t DiskDataSize() const { return disk_data_size_; }
  int32_t MemoryDataSize() const { return memory_data_size_; }
  void SetDiskOffset(int32_t offset) { disk_offset_ = offset; }
  void SetMemoryOffset(int32_t offset) { memory_offset_ = offset; }
  int32_t FieldNoReference() const { return field_no_reference_; }
  void SetFieldNoReference(int32_t n) { field_no_reference_ = n; }

  // Sets the declared type and size; the storage type follows from the type table. Raises 30007
  // "Unsupported data type '%s'" (and changes nothing) when the declared type has no storage
  // type.
  void SetFieldDefDataType(engine::AdvancedFieldType type, int32_t size);
  // Sets the storage type and size; the declared type follows from the type table. Raises 30008
  // "Unsupported data type '%s'" (and changes nothing) when the storage type has no declared
  // type.
  void SetFieldDefDataType(engine::BaseFieldType type, int32_t size);

  // The default value (NULL when none). Call RebuildDefaultValueExpr after changing it through
  // MutableDefaultValue.
  const Variant& DefaultValue() const { return default_value_; }
  Variant& MutableDefaultValue() { return default_value_; }
  void SetDefaultValue(const Variant& value);
  // The parsed default expression, or nullptr when the default is a constant.
  const DefaultValueExpr* GetDefaultValueExpr() const { return default_value_expr_.get(); }
  // Re-derives the default expression from the default value with the installed parser.
  void RebuildDefaultValueExpr();

  // Copies every field; the default value is copied and the default expression rebuilt.
  void Assign(const MetaObjectDef& source) override;
  // Reads the definition; then derives the default expression and the data sizes (raising 30050
  // for a storage type without a size).
  void LoadFromStream(Stream& stream) override;
  void SaveToStream(Stream& stream) const override;

 private:
  void RecalcDataSizes();

  engine::BaseFieldType base_field_type_ = bftUnknown;
  engine::AdvancedFieldType advanced_field_type_ = aftUnknown;
  int32_t field_size_ = 0;
  int32_t disk_data_size_ = 0;
  int32_t memory_data_size_ = 0;
  int32_t disk_offset_ = 0;
  int32_t memory_offset_ = 0;
  int32_t field_no_reference_ = 0;
  Variant default_value_;
  std::unique_ptr<DefaultValueExpr> default_value_expr_;
};

class FieldDefs : public MetaObjectDefs {
 public:
  // Appends and returns a new field definition.
  FieldDef* AddCreated();
  FieldDef* GetDef(int index) const {
    return static_cast<FieldDef*>(MetaObjectDefs::GetDef(index));
  }
  FieldDef* GetFieldDefByName(std::string_view name) const {
    return static_cast<FieldDef*>(GetDefByName(name));
  }
  FieldDef* GetFieldDefByObjectId(int32_t id) const {
    return static_cast<FieldDef*>(GetDefByObjectId(id));
  }

  // Lays the fields out behind the NULL bitmap, in list order, in both record layouts.
  void RecalcFieldOffsets();
  // Size of the NULL bitmap: ceil(n / 8) bytes.
  int32_t GetNullBitmapSize() const;
  int32_t GetMemoryRecordBufferSize() const;
  int32_t GetDiskRecordBufferSize() const;

  MetaObjectDef* InternalAddCreated() override;
  // Also refuses, as a damaged stream, fields whose record would not fit the int32 offsets.
  void LoadFromStream(Stream& stream) override;

 protected:
  const char* ClassName() const override { return "FieldDefs"; }
  void CheckItemClass(const MetaObjectDef* def) const override;
};

}  // namespace engine

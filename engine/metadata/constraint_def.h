// Constraint definitions: NOT NULL and CHECK (value range) constraints on one column, and
// UNIQUE and PRIMARY KEY constraints enforced by a unique index. Each names its table (and
// schema) and refers to the column or index both by name and by object ID.
//
// Stream layouts (stored in files: do not change). Every constraint starts with the base part
// (name, object ID). NOT NULL: table schema object ID, table object ID, column object ID (int32
// each), then the schema, table and column names, each as a count byte holding (length + 1)
// followed by the short string (its length byte and its ANSI characters). CHECK: the NOT NULL
// layout, then the minimum and the maximum as value streams. UNIQUE and PRIMARY KEY: table
// schema object ID, table object ID, index object ID (int32 each), then the schema, table and
// index names, each as an int32 count holding (length + 1) followed by the short string; then
// the column count (int32) and per column its object ID (int32), an int32 count (length + 1)
// and the short string. The collection writes its count (int32) and then per constraint its
// type (1 byte) and the constraint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metadata/meta_object_def.h"
#include "engine/types/variant.h"

namespace engine {

// Stored in files as one byte: do not change the ordinals.
enum ConstraintType : uint8_t {
  ctPK = 0,
  ctFK = 1,
  ctUnique = 2,
  ctNotNull = 3,
  ctCheck = 4,
};

class ConstraintDef : public MetaObjectDef {
 public:
  explicit ConstraintDef(engine::ConstraintType type) : constraint_type_(type) {}
  engine::ConstraintType ConstraintType() const { return constraint_type_; }

  // Copies the base part (the type stays the class's); subclasses copy their own fields.
  void Assign(const MetaObjectDef& source) override;

 protected:
  engine::ConstraintType constraint_type_;
};

// NOT NULL on one column.
class ConstraintDefNotNull : public ConstraintDef {
 public:
  ConstraintDefNotNull() : ConstraintDef(ctNotNull) {}

  const std::string& TableSchemaName() const { return table_schema_name_; }
  int32_t TableSchemaObjectID() const { return table_schema_object_id_; }
  void SetTableSchemaObjectID(int32_t v) { table_schema_object_id_ = v; }
  const std::string& TableName() const { return table_name_; }
  int32_t TableObjectID() const { return table_object_id_; }
  void SetTableObjectID(int32_t v) { table_object_id_ = v; }
  const std::string& ColumnName() const { return column_name_; }
  int32_t ColumnObjectID() const { return column_object_id_; }
  void SetColumnObjectID(int32_t v) { column_object_id_ = v; }
  // Stores the names, each cut to 255 characters. In the stream the NOT NULL and CHECK layouts
  // hold at most 254 characters per name (the count byte holds length + 1); longer names are
  // written cut to 254.
  void SetNames(std::string_view column_name, std::string_view table_name,
                std::string_view schema_name);

  void Assign(const MetaObjectDef& source) override;
  void LoadFromStream(Stream& stream) override;
  void SaveToStream(Stream& stream) const override;

 protected:
  // The item codes of the layout (NOT NULL and CHECK use different ones).
  struct Codes {
    int schema_id, table_id, column_id;
    int schema_count, schema_name, table_count, table_name, column_count, column_name;
  };
  explicit ConstraintDefNotNull(engine::ConstraintType type) : ConstraintDef(type) {}
  virtual Codes SaveCodes() const;
  virtual Codes LoadCodes() const;

  std::string table_schema_name_;
  int32_t table_schema_object_id_ = -1;
  std::string table_name_;
  int32_t table_object_id_ = -1;
  std::string column_name_;
  int32_t column_object_id_ = -1;
};

// CHECK: the column's value lies between a minimum and a maximum.
class ConstraintDefCheck : public ConstraintDefNotNull {
 public:
  ConstraintDefCheck() : ConstraintDefNotNull(ctCheck) {}

  const Variant& MinValue() const { return min_value_; }
  Variant& MutableMinValue() { return min_value_; }
  const Variant& MaxValue() const { return max_value_; }
  Variant& MutableMaxValue() { return max_value_; }

  void Assign(const MetaObjectDef& source) override;
  void LoadFromStream(Stream& stream) override;
  void SaveToStream(Stream& stream) const override;

 protected:
  Codes SaveCodes() const override;
  Codes LoadCodes() const override;

 private:
  Variant min_value_;
  Variant max_value_;
};

// A column of a UNIQUE or PRIMARY KEY constraint.
struct ConstraintColumn {
  std::string column_name;
  int32_t column_object_id = -1;
  bool operator==(const ConstraintColumn&) const = default;
};

// UNIQUE, enforced by a unique index.
class ConstraintDefUnique : public ConstraintDef {
 public:
  ConstraintDefUnique() : ConstraintDef(ctUnique) {}

  const std::string& TableSchemaName() const { return table_schema_name_; }
  void SetTableSchemaName(std::string_view v);
  int32_t TableSchemaObjectID() const { return table_schema_object_id_; }
  void SetTableSchemaObjectID(int32_t v) { table_schema_object_id_ = v; }
  const std::string& TableName() const { return table_name_; }
  void SetTableName(std::string_view v);
  int32_t TableObjectID() const { return table_object_id_; }
  void SetTableObjectID(int32_t v) { table_object_id_ = v; }
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(std::string_view v);
  int32_t IndexObjectID() const { return index_object_id_; }
  void SetIndexObjectID(int32_t v) { index_object_id_ = v; }
  std::vector<ConstraintColumn>& Columns() { return columns_; }
  const std::vector<ConstraintColumn>& Columns() const { return columns_; }

  void Assign(const MetaObjectDef& source) override;
  void LoadFromStream(Stream& stream) override;
  void SaveToStream(Stream& stream) const override;

 protected:
  explicit ConstraintDefUnique(engine::ConstraintType type) : ConstraintDef(type) {}

 private:
  std::string table_schema_name_;
  int32_t table_schema_object_id_ = -1;
  std::string table_name_;
  int32_t table_object_id_ = -1;
  std::string index_name_;
  int32_t index_object_id_ = -1;
  std::vector<ConstraintColumn> columns_;
};

// PRIMARY KEY: a unique constraint of the primary-key type.
class ConstraintDefPrimary : public ConstraintDefUnique {
 public:
  ConstraintDefPrimary() : ConstraintDefUnique(ctPK) {}
};

class ConstraintDefs : public MetaObjectDefs {
 public:
  // Each appends and returns a new definition of its class.
  ConstraintDefNotNull* AddNotNull();
  ConstraintDefCheck* AddCheck();
  ConstraintDefPrimary* AddPK();
  ConstraintDefUnique* AddUnique();
  ConstraintDef* GetDef(int index) const {
    return static_cast<ConstraintDef*>(MetaObjectDefs::GetDef(index));
  }

  // Count, then per constraint its type byte and the constraint. On load the type byte selects
  // the class; an unknown type raises 30316 "Unknown Constraint Type: '%d'".
  void LoadFromStream(Stream& stream) override;
  void SaveToStream(Stream& stream) const override;

 protected:
  const char* ClassName() const override { return "ConstraintDefs"; }
  void CheckItemClass(const MetaObjectDef* def) const override;
  // Re-creates the source by its type; a type without a class raises 30035 "Not implemented
  // yet".
  MetaObjectDef* AddCopyOf(const MetaObjectDef& source) override;

 private:
  ConstraintDef* AddOfType(ConstraintType type);
};

}  // namespace engine

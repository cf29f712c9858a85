/*
 * Keeps a table's constraint definitions (primary key, unique, not-null, check) and ties them to
 * the table reached through table_. Definitions are saved and loaded as metadata, named
 * automatically when unnamed, and linked to the object IDs of their fields and indexes. Primary
 * and unique constraints follow the table's indexes as these are added or deleted, and field
 * renames are carried into the stored column names. CheckConstraints tests a new record against
 * the definitions in order. Foreign keys raise "Not implemented yet" on every path that reaches
 * them.
 */
#include "engine/storage/base_constraint_manager.h"

#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/types/value_codec.h"

namespace engine {

namespace {

// Prefix of generated names; "CONSTRAINT" covers values outside the enum.
const char* KindPrefix(ConstraintType type) {
  switch (type) {
    case ctPK:
      return "PK";
    case ctFK:
      return "FK";
    case ctUnique:
      return "UNIQUE";
    case ctNotNull:
      return "NOT_NULL";
    case ctCheck:
      return "CHECK";
  }
  return "CONSTRAINT";
}

// Marked noreturn, so callers such as AddOfType may end on it without returning a value.
[[noreturn]] void NotImplemented() {
  throw EngineException(table_error::kConstraintNotImplemented, "Not implemented yet");
}

}  // namespace

void BaseConstraintManager::LoadMetadata(Stream& stream) {
  constraint_defs_.LoadFromStream(stream);
}

void BaseConstraintManager::SaveMetadata(Stream& stream) const {
  constraint_defs_.SaveToStream(stream);
}

ConstraintDef* BaseConstraintManager::AddOfType(ConstraintType type) {
  switch (type) {
    case ctPK:
      return constraint_defs_.AddPK();
    case ctUnique:
      return constraint_defs_.AddUnique();
    case ctNotNull:
      return constraint_defs_.AddNotNull();
    case ctCheck:
      return constraint_defs_.AddCheck();
    case ctFK:
      break;
  }
  NotImplemented();
}

void BaseConstraintManager::SetTableNames() {
  const std::string& table = table_->ConstraintTableName();
  for (int i = 0; i < constraint_defs_.Count(); ++i) {
    ConstraintDef* def = constraint_defs_.GetDef(i);
    switch (def->ConstraintType()) {
      case ctNotNull:
      case ctCheck: {
        // Check definitions are handled through the not-null type, whose column name and schema
        // are kept while the table name is replaced.
        auto* not_null = static_cast<ConstraintDefNotNull*>(def);
        not_null->SetNames(not_null->ColumnName(), table, not_null->TableSchemaName());
        break;
      }
      case ctPK:
      case ctUnique:
        static_cast<ConstraintDefUnique*>(def)->SetTableName(table);
        break;
      case ctFK:
        NotImplemented();
    }
  }
}

void BaseConstraintManager::LinkObjectId(ConstraintDef* def) {
  const FieldDefs& fields = table_->ConstraintFieldManager()->FieldDefs();
  // Resolves a field name to its object ID, raising kFieldNotFound when the table has no such
  // field.
  auto field_id = [&](const std::string& name) {
    const MetaObjectDef* field = fields.GetDefByName(name);
    if (field == nullptr) {
      throw EngineException(table_error::kFieldNotFound, "Field '%s' not found", {name});
    }
    return field->ObjectID();
  };
  switch (def->ConstraintType()) {
    case ctNotNull:
    case ctCheck: {
      auto* not_null = static_cast<ConstraintDefNotNull*>(def);
      not_null->SetColumnObjectID(field_id(not_null->ColumnName()));
      break;
    }
    case ctPK:
    case ctUnique: {
      auto* unique = static_cast<ConstraintDefUnique*>(def);
      const IndexDef* index = table_->ConstraintIndexDefs().GetIndexDefByName(unique->IndexName());
      if (index == nullptr) {
        throw EngineException(table_error::kIndexNotFound, "Index '%s' not found",
                              {unique->IndexName()});
      }
      unique->SetIndexObjectID(index->ObjectID());
      // A failure on a later column leaves the IDs of earlier columns already set.
      for (ConstraintColumn& column : unique->Columns()) {
        column.column_object_id = field_id(column.column_name);
      }
      break;
    }
    case ctFK:
      NotImplemented();
  }
}

void BaseConstraintManager::LinkObjectIds() {
  // Stops at the first definition whose field or index cannot be found.
  for (int i = 0; i < constraint_defs_.Count(); ++i) LinkObjectId(constraint_defs_.GetDef(i));
}

void BaseConstraintManager::FillConstraintAutoNames() {
  for (int i = 0; i < constraint_defs_.Count(); ++i) {
    ConstraintDef* def = constraint_defs_.GetDef(i);
    if (!def->Name().empty()) continue;
    // Example: an unnamed primary key at index 3 of table T tries "PK_T_4", then "PK_T_5", and so
    // on until no definition has that name. Names assigned earlier in this loop are already
    // visible, so two generated names never collide.
    for (int n = i + 1;; ++n) {
      const std::string name = std::string(KindPrefix(def->ConstraintType())) + "_" +
                               table_->ConstraintTableName() + "_" + std::to_string(n);
      if (constraint_defs_.GetDefNumberByName(name) == -1) {
        def->SetName(name);
        break;
      }
    }
  }
}

void BaseConstraintManager::AddConstraintFromIndex(const IndexDef& index_def, int32_t object_id) {
  // Indexes that are neither primary nor unique get no constraint.
  if (!index_def.Primary() && !index_def.Unique()) return;
  ConstraintDefUnique* def = index_def.Primary()
                                 ? static_cast<ConstraintDefUnique*>(constraint_defs_.AddPK())
                                 : constraint_defs_.AddUnique();
  try {
    def->SetObjectID(object_id);
    def->SetTableName(table_->ConstraintTableName());
    def->SetIndexName(index_def.Name());
    def->SetIndexObjectID(index_def.ObjectID());
    for (int c = 0; c < index_def.ColumnCount(); ++c) {
      // Column object IDs start at -1 until LinkObjectId fills them.
      def->Columns().push_back({index_def.GetIndexColumn(c)->FieldName(), -1});
    }
    LinkObjectId(def);
    FillConstraintAutoNames();
  } catch (...) {
    // Removes the last definition again, the one added above, and rethrows.
    constraint_defs_.Delete(constraint_defs_.Count() - 1);
    throw;
  }
}

void BaseConstraintManager::DeleteConstraintForIndexID(int32_t index_id) {
  // Walks backwards so that deleting one definition does not shift the ones still to be visited.
  // Every primary or unique constraint on that index is removed.
  for (int i = constraint_defs_.Count() - 1; i >= 0; --i) {
    const ConstraintDef* def = constraint_defs_.GetDef(i);
    if ((def->ConstraintType() == ctPK || def->ConstraintType() == ctUnique) &&
        static_cast<const ConstraintDefUnique*>(def)->IndexObjectID() == index_id) {
      constraint_defs_.Delete(i);
    }
  }
}

void BaseConstraintManager::RenameField(const std::string& field_name,
                                        const std::string& new_field_name) {
  for (int i = 0; i < constraint_defs_.Count(); ++i) {
    ConstraintDef* def = constraint_defs_.GetDef(i);
    if (def->ConstraintType() == ctNotNull || def->ConstraintType() == ctCheck) {
      auto* not_null = static_cast<ConstraintDefNotNull*>(def);
      // Only the stored names change; the object IDs stay valid through a rename.
      if (SameNameIgnoringCase(not_null->ColumnName(), field_name)) {
        not_null->SetNames(new_field_name, not_null->TableName(), not_null->TableSchemaName());
      }
    } else if (def->ConstraintType() == ctPK || def->ConstraintType() == ctUnique) {
      for (ConstraintColumn& column : static_cast<ConstraintDefUnique*>(def)->Columns()) {
        if (SameNameIgnoringCase(column.column_name, field_name)) {
          column.column_name = new_field_name;
        }
      }
    }
  }
}

bool BaseConstraintManager::CheckConstraints(int32_t session_id, const uint8_t* new_record_buffer,
                                             bool check_unique, bool raise,
                                             const PageItemID& record_id, bool inserting,
                                             const uint8_t* old_record_buffer) {
  // The first failing constraint either returns false (raise false) or throws. Later constraints
  // are not checked.
  const FieldDefs& fields = table_->ConstraintFieldManager()->FieldDefs();
  for (int i = 0; i < constraint_defs_.Count(); ++i) {
    const ConstraintDef* def = constraint_defs_.GetDef(i);
    switch (def->ConstraintType()) {
      case ctPK:
      case ctUnique: {
        // With check_unique false, primary and unique constraints are skipped. Otherwise the table
        // checks the index, given the record ID, the insert flag and the old record.
        if (!check_unique) break;
        const auto* unique = static_cast<const ConstraintDefUnique*>(def);
        if (!table_->IsUniqueConstraintFailed(session_id, unique->IndexObjectID(),
                                              new_record_buffer, record_id, inserting,
                                              old_record_buffer)) {
          break;
        }
        if (!raise) return false;
        if (def->ConstraintType() == ctPK) {
          throw EngineException(table_error::kPrimaryKeyViolated,
                                "Primary Key constraint '%s' violated. Duplicate found.",
                                {def->Name()});
        }
        throw EngineException(table_error::kUniqueViolated,
                              "Constraint unique '%s' violated. Duplicate found.", {def->Name()});
      }
      case ctNotNull:
      case ctCheck: {
        const auto* not_null = static_cast<const ConstraintDefNotNull*>(def);
        // Looked up by object ID, so a renamed field is still found; a vanished field raises
        // kConstraintFieldMissing.
        const int field_no = fields.GetDefNumberByObjectId(not_null->ColumnObjectID());
        if (field_no < 0) {
          throw EngineException(table_error::kConstraintFieldMissing, "Field #%d not found",
                                {not_null->ColumnObjectID()});
        }
        const FieldDef* field = static_cast<const FieldDef*>(fields.GetDef(field_no));
        const bool is_null = IsRecordFieldNull(new_record_buffer, field_no);
        // NULL fails a not-null constraint but passes a check constraint.
        if (def->ConstraintType() == ctNotNull) {
          if (!is_null) break;
          if (!raise) return false;
          throw EngineException(table_error::kNotNullViolated,
                                "Constraint '%s' violated. Value in field '%s' cannot be null",
                                {def->Name(), field->Name()});
        }
        if (is_null) break;
        const auto* check = static_cast<const ConstraintDefCheck*>(def);
        const uint8_t* value = new_record_buffer + field->MemoryOffset();
        // Compares the field's raw memory with the bound's buffer in the field's base type.
        auto compare = [&](const Variant& bound) {
          return CompareValueBuffers(value, bound.PData(), field->BaseFieldType(), bound.DataType(),
                                     false, bound.IsNull(), false, -1, field->MemoryDataSize(),
                                     bound.DataSize());
        };
        // A NULL bound leaves that side open. Example: with min 1 and max 10, a value of 0 is
        // lower and raises kCheckLowerViolated, while 1 and 10 pass.
        if (!check->MinValue().IsNull() && compare(check->MinValue()) == cmprLower) {
          if (!raise) return false;
          throw EngineException(
              table_error::kCheckLowerViolated,
              "Constraint '%s' violated. Value in field '%s' cannot be lower than '%s'",
              {def->Name(), field->Name(), check->MinValue().AsUtf8String()});
        }
        if (!check->MaxValue().IsNull() && compare(check->MaxValue()) == cmprGreater) {
          if (!raise) return false;
          throw EngineException(
              table_error::kCheckGreaterViolated,
              "Constraint '%s' violated. Value in field '%s' cannot be greater than '%s'",
              {def->Name(), field->Name(), check->MaxValue().AsUtf8String()});
        }
        break;
      }
      case ctFK:
        NotImplemented();
    }
  }
  // Reached only when every constraint passed or was skipped.
  return true;
}

}  // namespace engine

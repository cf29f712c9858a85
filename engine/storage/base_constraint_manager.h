// The constraints of one table: their definitions (part of the table's metadata stream), the
// linking of their field and index names to object identifiers, and the checks a new or changed
// row must pass.
//
// Checks run in definition order for the new record buffer:
//   - primary key and unique (only when uniqueness is to be tested): the constraint's index must
//     not hold another row with the same key;
//   - not null: the field must not be NULL;
//   - check: a non-NULL field must lie between the minimum and the maximum;
//   - foreign key and any other type: "Not implemented yet".
// With `raise` off a check returns false at the first violation instead of raising.
//
// Ownership: the manager owns the definitions; the table data (which answers the uniqueness
// question through its indexes) and its field manager outlive it. Callers hold the table's
// critical section.
#pragma once

#include <cstdint>
#include <string>

#include "engine/metadata/constraint_def.h"
#include "engine/metadata/index_def.h"
#include "engine/pager/page.h"
#include "engine/storage/base_field_manager.h"

namespace engine {

class Stream;

// What the constraint manager asks of its table.
class ConstraintTable {
 public:
  virtual ~ConstraintTable() = default;
  virtual const std::string& ConstraintTableName() const = 0;
  virtual BaseFieldManager* ConstraintFieldManager() = 0;
  virtual const IndexDefs& ConstraintIndexDefs() = 0;
  // True when the index of `index_id` holds another row with the key of `new_record_buffer`.
  virtual bool IsUniqueConstraintFailed(int32_t session_id, int32_t index_id,
                                        const uint8_t* new_record_buffer,
                                        const PageItemID& record_id, bool inserting,
                                        const uint8_t* old_record_buffer) = 0;
};

class BaseConstraintManager {
 public:
  explicit BaseConstraintManager(ConstraintTable* table) : table_(table) {}
  BaseConstraintManager(const BaseConstraintManager&) = delete;
  BaseConstraintManager& operator=(const BaseConstraintManager&) = delete;

  engine::ConstraintDefs& ConstraintDefs() { return constraint_defs_; }

  void LoadMetadata(Stream& stream);
  void SaveMetadata(Stream& stream) const;

  // Installs copies of `defs`: each gets a new object identifier and the table's name; a
  // foreign-key constraint (or one of an unknown type) raises "Not implemented yet". Names are
  // linked and missing constraint names generated.
  template <typename NewObjectId>
  void CreateConstraintDefs(const engine::ConstraintDefs& defs, NewObjectId new_object_id) {
    constraint_defs_.Clear();
    for (int i = 0; i < defs.Count(); ++i) {
      const ConstraintDef* source = defs.GetDef(i);
      ConstraintDef* def = AddOfType(source->ConstraintType());
      def->Assign(*source);
      def->SetObjectID(new_object_id());
    }
    SetTableNames();
    LinkObjectIds();
    FillConstraintAutoNames();
  }

  bool CheckConstraints(int32_t session_id, const uint8_t* new_record_buffer, bool check_unique,
                        bool raise, const PageItemID& record_id, bool inserting,
                        const uint8_t* old_record_buffer);

  // Resolves the names of one / every definition to object identifiers ("Field '%s' not
  // found", "Index '%s' not found").
  void LinkObjectId(ConstraintDef* def);
  void LinkObjectIds();
  // Gives every unnamed constraint a name: its kind, the table and its position.
  void FillConstraintAutoNames();
  // A primary-key or unique constraint for a unique or primary index (nothing for others).
  void AddConstraintFromIndex(const IndexDef& index_def, int32_t object_id);
  void DeleteConstraintForIndexID(int32_t index_id);
  // Constraints on the renamed field take its new name.
  void RenameField(const std::string& field_name, const std::string& new_field_name);

 private:
  ConstraintDef* AddOfType(ConstraintType type);
  void SetTableNames();

  ConstraintTable* table_;
  engine::ConstraintDefs constraint_defs_;
};

}  // namespace engine

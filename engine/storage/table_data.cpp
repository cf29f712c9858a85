#include "engine/storage/table_data.h"

#include <algorithm>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

TableData::ReadScope::ReadScope(TableData* table, int32_t session_id)
    : table_(table), session_id_(session_id) {
  table_->Lock();
  try {
    table_->CheckActive();
    entered_ = table_->EnterRead(session_id_);
  } catch (...) {
    table_->Unlock();
    throw;
  }
}

TableData::ReadScope::~ReadScope() {
  if (entered_) table_->LeaveRead(session_id_);
  table_->Unlock();
}

void TableData::CheckActive() const {
  if (!active_) throw EngineException(table_error::kTableNotOpen, "Nil pointer occured");
}

bool TableData::HasCursor(const TableCursor* cursor) const {
  return std::find(cursor_list_.begin(), cursor_list_.end(), cursor) != cursor_list_.end();
}

void TableData::RemoveCursor(const TableCursor* cursor) {
  auto it = std::find(cursor_list_.begin(), cursor_list_.end(), cursor);
  if (it != cursor_list_.end()) cursor_list_.erase(it);
}

int64_t TableData::LastAutoincValue(int field_no, const SessionSequenceValues* session) {
  DatabaseLockGuard lock(database_data_);
  CheckActive();
  return field_manager_->GetLastAutoinc(session, field_no);
}

bool TableData::IsUniqueConstraintFailed(int32_t session_id, int32_t index_id,
                                         const uint8_t* new_record_buffer,
                                         const PageItemID& /*record_id*/, bool inserting,
                                         const uint8_t* old_record_buffer) {
  CheckActive();
  Index* index = index_manager_->OpenIndex(index_id);
  if (inserting || old_record_buffer == nullptr) {
    return !index->CanInsertRecord(session_id, new_record_buffer);
  }
  return !index->CanUpdateRecord(session_id, old_record_buffer, new_record_buffer);
}

void TableData::CheckUniqueIndexes(int32_t session_id, const uint8_t* new_record_buffer,
                                   const uint8_t* old_record_buffer) {
  const engine::IndexDefs& defs = index_manager_->IndexDefs();
  for (int i = 0; i < defs.Count(); ++i) {
    const IndexDef* def = defs.GetIndexDef(i);
    if (def->Temporary() || !(def->Unique() || def->Primary())) continue;
    Index* index = index_manager_->OpenIndex(def->ObjectID());
    const bool allowed = old_record_buffer == nullptr
                             ? index->CanInsertRecord(session_id, new_record_buffer)
                             : index->CanUpdateRecord(session_id, old_record_buffer,
                                                      new_record_buffer);
    if (!allowed) RaiseKeyViolation(*def);
  }
}

void TableData::RaiseKeyViolation(const IndexDef& def) {
  std::string name = def.Name();
  bool primary = def.Primary();
  ConstraintDefs& constraints = constraint_manager_->ConstraintDefs();
  for (int c = 0; c < constraints.Count(); ++c) {
    const ConstraintDef* constraint = constraints.GetDef(c);
    if ((constraint->ConstraintType() == ctPK || constraint->ConstraintType() == ctUnique) &&
        static_cast<const ConstraintDefUnique*>(constraint)->IndexObjectID() == def.ObjectID()) {
      name = constraint->Name();
      primary = constraint->ConstraintType() == ctPK;
      break;
    }
  }
  if (primary) {
    throw EngineException(table_error::kPrimaryKeyViolated,
                          "Primary Key constraint '%s' violated. Duplicate found.", {name});
  }
  throw EngineException(table_error::kUniqueViolated,
                        "Constraint unique '%s' violated. Duplicate found.", {name});
}

}  // namespace engine

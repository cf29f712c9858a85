/*
 * Manages a table's indexes. BTreeIndex forwards each operation to its tree_, passing its own
 * definition and the field definitions the manager supplies. BaseIndexManager owns the IndexDefs
 * and a list of open Index objects, which OpenIndex creates on demand and which are matched by
 * object identifier. Permanent indexes use page_manager_; temporary ones use
 * temporary_page_manager_ and run under the session that owns them. Row changes are applied only
 * to permanent indexes, and SynchronizeTemporaryIndexes rebuilds any temporary index whose stored
 * table state differs from the current one. LoadMetadata discards the open objects, so indexes
 * must be opened again after it.
 */
#include "engine/storage/base_index_manager.h"

#include <algorithm>

#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/env.h"
#include "engine/platform/error_codes.h"
#include "engine/types/stream.h"

namespace engine {

// ---- BTreeIndex ----

BTreeIndex::BTreeIndex(IndexDef* index_def, BaseIndexManager* index_manager,
                       PageManager* page_manager, IndexRecordSource* rows)
    : Index(index_def, index_manager), page_manager_(page_manager), tree_(page_manager, rows) {}

// Builds the tree from the table's rows, using this index's definition and the manager's field
// definitions.
void BTreeIndex::CreateIndex(int32_t session_id, IndexTableRows* rows) {
  tree_.CreateIndex(session_id, index_def_, &index_manager_->FieldDefsOf(), rows);
}

void BTreeIndex::DropIndex(int32_t session_id) {
  tree_.DropIndex(session_id);
  // A root page of -1 marks a definition with no tree, the same value CreateIndex sets before a
  // build.
  index_def_->SetRootPageNo(-1);
}

void BTreeIndex::EmptyIndex(int32_t session_id) { tree_.EmptyIndex(session_id); }

// Attaches to the existing tree described by the stored definition without reading any rows.
void BTreeIndex::OpenIndex() { tree_.OpenIndex(index_def_, &index_manager_->FieldDefsOf()); }

void BTreeIndex::RebuildTemporaryIndex(int32_t session_id, IndexTableRows* rows) {
  tree_.RebuildTemporaryIndex(session_id, index_def_, &index_manager_->FieldDefsOf(), rows);
}

GetRecordResult BTreeIndex::GetRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                            int32_t table_state, IndexPositionCache* cache) {
  // The table state and the position cache are passed through unchanged; the tree decides how to
  // use them.
  return tree_.GetRecordBuffer(session_id, navigation, table_state, cache);
}

GetRecordResult BTreeIndex::GetClosestRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                                   int32_t table_state, IndexPositionCache* cache) {
  return tree_.GetClosestRecordBuffer(session_id, navigation, table_state, cache);
}

int64_t BTreeIndex::GetRecNoByRecordID(int32_t session_id, const PageItemID& record_id,
                                       const uint8_t* record_buffer) {
  return tree_.GetRecNoByRecordID(session_id, record_id, record_buffer);
}

PageItemID BTreeIndex::GetRecordIDByRecNo(int32_t session_id, int64_t rec_no) {
  return tree_.GetRecordIDByRecNo(session_id, rec_no);
}

int BTreeIndex::CompareRecordBuffersByIndex(const uint8_t* buffer1, const uint8_t* buffer2,
                                            int32_t index_field_count) {
  return tree_.CompareRecordBuffersByIndex(buffer1, buffer2, index_field_count);
}

bool BTreeIndex::CanInsertRecord(int32_t session_id, const uint8_t* record_buffer) {
  return tree_.CanInsertRecord(session_id, record_buffer);
}

bool BTreeIndex::CanUpdateRecord(int32_t session_id, const uint8_t* old_record_buffer,
                                 const uint8_t* new_record_buffer) {
  return tree_.CanUpdateRecord(session_id, old_record_buffer, new_record_buffer);
}

void BTreeIndex::InsertRecord(int32_t session_id, const PageItemID& record_id,
                              const uint8_t* record_buffer) {
  tree_.InsertRecord(session_id, record_id, record_buffer);
}

void BTreeIndex::DeleteRecord(int32_t session_id, const PageItemID& record_id,
                              const uint8_t* record_buffer) {
  tree_.DeleteRecord(session_id, record_id, record_buffer);
}

void BTreeIndex::UpdateRecord(int32_t session_id, const PageItemID& record_id,
                              const uint8_t* old_record_buffer, const uint8_t* new_record_buffer,
                              bool before_new_record_is_stored) {
  // before_new_record_is_stored tells the tree whether the new row has been written yet; it is
  // passed through unchanged.
  tree_.UpdateRecord(session_id, record_id, old_record_buffer, new_record_buffer,
                     before_new_record_is_stored);
}

// ---- BaseIndexManager ----

BaseIndexManager::BaseIndexManager(PageManager* page_manager, PageManager* temporary_page_manager,
                                   BaseFieldManager* field_manager, IndexRecordSource* rows,
                                   IndexTableRows* table_rows)
    : page_manager_(page_manager),
      temporary_page_manager_(temporary_page_manager),
      field_manager_(field_manager),
      rows_(rows),
      table_rows_(table_rows) {}

BaseIndexManager::~BaseIndexManager() = default;

void BaseIndexManager::LoadMetadata(Stream& stream) {
  // The open objects point at definitions that are about to be replaced, so they are discarded
  // first.
  open_indexes_.clear();
  index_defs_.LoadFromStream(stream);
}

void BaseIndexManager::SaveMetadata(Stream& stream) const { index_defs_.SaveToStream(stream); }

PageManager* BaseIndexManager::GetPageManager(const IndexDef& def) const {
  // Temporary indexes live in the temporary page manager, all others in the table's own.
  return def.Temporary() ? temporary_page_manager_ : page_manager_;
}

std::unique_ptr<Index> BaseIndexManager::MakeIndex(IndexDef* def) {
  PageManager* pm = GetPageManager(*def);
  // A missing page manager is reported as a missing temporary page manager, because only that one
  // is optional in the constructor's use here.
  if (pm == nullptr) {
    throw EngineException(table_error::kNoTemporaryPageManager,
                          "Cannot create temporary index: no temporary page manager");
  }
  return std::make_unique<BTreeIndex>(def, this, pm, rows_);
}

void BaseIndexManager::CreateIndexesByIndexDefs(int32_t session_id) {
  // Rebuilds every defined index from the table's rows and replaces the whole open list.
  open_indexes_.clear();
  for (int i = 0; i < index_defs_.Count(); ++i) {
    IndexDef* def = index_defs_.GetIndexDef(i);
    std::unique_ptr<Index> index = MakeIndex(def);
    index->CreateIndex(session_id, table_rows_);
    open_indexes_.push_back(std::move(index));
  }
}

int32_t BaseIndexManager::CreateIndex(int32_t session_id, const IndexDef& source,
                                      int32_t object_id) {
  IndexDef* def = index_defs_.AddCreated();
  def->Assign(source);
  def->SetObjectID(object_id);
  // Clears any root page copied from the source, so the build starts a new tree.
  def->SetRootPageNo(-1);
  try {
    std::unique_ptr<Index> index = MakeIndex(def);
    // A temporary index is built under its owning session, a permanent one under the caller's
    // session.
    index->CreateIndex(def->Temporary() ? def->SessionID() : session_id, table_rows_);
    open_indexes_.push_back(std::move(index));
  } catch (...) {
    // The pages the build took stay in the session and go with its cancel.
    index_defs_.Delete(index_defs_.GetDefNumberByObjectId(object_id));
    throw;
  }
  return object_id;
}

int32_t BaseIndexManager::CreateTemporaryIndex(int32_t session_id, Env* env,
                                               const std::vector<std::string>& field_names,
                                               const std::vector<std::string>& cases,
                                               const std::vector<std::string>& directions,
                                               int32_t table_state) {
  if (temporary_page_manager_ == nullptr) {
    throw EngineException(table_error::kNoTemporaryPageManager,
                          "Cannot create temporary index: no temporary page manager");
  }
  IndexDef def;
  std::string name;
  // The name is the temporary prefix followed by a new GUID; the loop repeats in the rare case the
  // name is already taken.
  do {
    name = std::string(kTemporaryIndexPrefix) + env->NewGuid();
  } while (index_defs_.GetDefNumberByName(name) != -1);
  def.SetName(name);
  def.SetIndexType(itBTree);
  def.AssignByNames(field_names, directions, cases);
  def.SetTemporary(true);
  def.SetSessionID(session_id);
  def.SetTableState(table_state);
  // Temporary indexes take negative identifiers: they are never persisted, so they must not use
  // up the database's object identifiers.
  int32_t id = -2;
  while (index_defs_.GetDefNumberByObjectId(id) != -1) --id;
  // The identifier search starts at -2 and counts downward until it finds a free value, skipping
  // -1, which FindIndex and FindOrCreateIndex use to mean not found. Example: with -2 and -3
  // taken, the index gets -4.
  return CreateIndex(session_id, def, id);
}

int32_t BaseIndexManager::FindIndex(const std::vector<std::string>& field_names,
                                    const std::vector<std::string>& directions, int32_t session_id,
                                    const std::vector<std::string>& cases) const {
  // Field names are resolved through the field definitions. The result is an object identifier, or
  // -1 when no index matches.
  return index_defs_.FindIndex(&field_names, &directions, &field_manager_->FieldDefs(), session_id,
                               &cases);
}

int32_t BaseIndexManager::FindOrCreateIndex(int32_t session_id, Env* env,
                                            const std::vector<std::string>& field_names,
                                            const std::vector<std::string>& directions,
                                            const std::vector<std::string>& cases,
                                            int32_t table_state) {
  // Reuses a matching index when one exists; otherwise a temporary index is created and stamped
  // with table_state, so it counts as current until the state moves.
  const int32_t id = FindIndex(field_names, directions, session_id, cases);
  if (id != -1) return id;
  return CreateTemporaryIndex(session_id, env, field_names, cases, directions, table_state);
}

void BaseIndexManager::OpenAllIndexes() {
  // Each definition gets a freshly opened object, because the list is emptied first and OpenIndex
  // would otherwise return the existing ones.
  open_indexes_.clear();
  for (int i = 0; i < index_defs_.Count(); ++i) OpenIndex(index_defs_.GetIndexDef(i)->ObjectID());
}

Index* BaseIndexManager::OpenIndex(int32_t index_id) {
  // Calling this repeatedly is harmless: an index that is already open is returned as it is.
  if (Index* open = FindOpenIndex(index_id)) return open;
  IndexDef* def = index_defs_.GetIndexDefByObjectId(index_id);
  if (def == nullptr) {
    throw EngineException(table_error::kIndexIDNotFound, "Index #%d not found", {index_id});
  }
  std::unique_ptr<Index> index = MakeIndex(def);
  index->OpenIndex();
  open_indexes_.push_back(std::move(index));
  return open_indexes_.back().get();
}

// A linear scan of the open list by object identifier; returns null when the index is not open.
Index* BaseIndexManager::FindOpenIndex(int32_t index_id) const {
  for (const auto& index : open_indexes_) {
    if (index->Def()->ObjectID() == index_id) return index.get();
  }
  return nullptr;
}

// Unlike OpenIndex, this never opens an index and raises when the index is not already open.
Index* BaseIndexManager::GetIndex(int32_t index_id) const {
  Index* index = FindOpenIndex(index_id);
  if (index == nullptr) {
    throw EngineException(table_error::kIndexIDNotFound, "Index #%d not found", {index_id});
  }
  return index;
}

void BaseIndexManager::RemoveOpen(int32_t index_id) {
  // The erase-remove idiom destroys every open object with this identifier.
  open_indexes_.erase(std::remove_if(open_indexes_.begin(), open_indexes_.end(),
                                     [&](const std::unique_ptr<Index>& index) {
                                       return index->Def()->ObjectID() == index_id;
                                     }),
                      open_indexes_.end());
}

// Only the open object goes; the definition stays, so the index can be opened again.
void BaseIndexManager::CloseIndex(int32_t index_id) { RemoveOpen(index_id); }

void BaseIndexManager::DropIndex(int32_t session_id, int32_t index_id) {
  // Opening first allows a closed index to be dropped. Then the tree is dropped and the open
  // object removed, since it points at the definition, before the definition itself is deleted.
  Index* index = OpenIndex(index_id);
  const IndexDef* def = index->Def();
  index->DropIndex(def->Temporary() ? def->SessionID() : session_id);
  RemoveOpen(index_id);
  index_defs_.Delete(index_defs_.GetDefNumberByObjectId(index_id));
}

void BaseIndexManager::DropAllIndexes(int32_t session_id) {
  // Always drops the last definition, so each deletion leaves the remaining positions unchanged.
  while (index_defs_.Count() > 0) {
    DropIndex(session_id, index_defs_.GetIndexDef(index_defs_.Count() - 1)->ObjectID());
  }
}

void BaseIndexManager::DropTemporaryIndexes(int32_t session_id) {
  // Walks backwards because DropIndex deletes the definition at the current position. A negative
  // session_id drops the temporary indexes of every session.
  for (int i = index_defs_.Count() - 1; i >= 0; --i) {
    const IndexDef* def = index_defs_.GetIndexDef(i);
    if (def->Temporary() && (session_id < 0 || def->SessionID() == session_id)) {
      DropIndex(session_id, def->ObjectID());
    }
  }
}

void BaseIndexManager::EmptyIndex(int32_t session_id, int32_t index_id) {
  Index* index = OpenIndex(index_id);
  const IndexDef* def = index->Def();
  // A temporary index is emptied under its owning session.
  index->EmptyIndex(def->Temporary() ? def->SessionID() : session_id);
}

void BaseIndexManager::EmptyAllIndexes(int32_t session_id) {
  for (int i = 0; i < index_defs_.Count(); ++i) {
    EmptyIndex(session_id, index_defs_.GetIndexDef(i)->ObjectID());
  }
}

void BaseIndexManager::InsertRecord(int32_t session_id, const PageItemID& record_id,
                                    const uint8_t* record_buffer) {
  // Each permanent index receives the row, and a closed index is opened on demand to take it.
  for (int i = 0; i < index_defs_.Count(); ++i) {
    const IndexDef* def = index_defs_.GetIndexDef(i);
    if (def->Temporary()) continue;  // rebuilt when the table's state moved
    OpenIndex(def->ObjectID())
        ->InsertRecord(def->Temporary() ? def->SessionID() : session_id, record_id, record_buffer);
  }
}

void BaseIndexManager::UpdateRecord(int32_t session_id, const PageItemID& record_id,
                                    const uint8_t* old_record_buffer,
                                    const uint8_t* new_record_buffer,
                                    bool before_new_record_is_stored) {
  // Same rule as InsertRecord: temporary indexes are skipped and closed permanent ones are opened
  // first.
  for (int i = 0; i < index_defs_.Count(); ++i) {
    const IndexDef* def = index_defs_.GetIndexDef(i);
    if (def->Temporary()) continue;
    OpenIndex(def->ObjectID())
        ->UpdateRecord(def->Temporary() ? def->SessionID() : session_id, record_id,
                       old_record_buffer, new_record_buffer, before_new_record_is_stored);
  }
}

void BaseIndexManager::DeleteRecord(int32_t session_id, const PageItemID& record_id,
                                    const uint8_t* record_buffer) {
  // Same rule as InsertRecord: the row leaves every permanent index.
  for (int i = 0; i < index_defs_.Count(); ++i) {
    const IndexDef* def = index_defs_.GetIndexDef(i);
    if (def->Temporary()) continue;
    OpenIndex(def->ObjectID())
        ->DeleteRecord(def->Temporary() ? def->SessionID() : session_id, record_id, record_buffer);
  }
}

void BaseIndexManager::SynchronizeTemporaryIndexes(int32_t /*session_id*/, int32_t table_state,
                                                   bool* is_changed) {
  if (is_changed != nullptr) *is_changed = false;
  // A call made while a rebuild is already running returns at once, with is_changed false.
  if (synchronizing_) return;
  synchronizing_ = true;
  try {
    for (int i = 0; i < index_defs_.Count(); ++i) {
      IndexDef* def = index_defs_.GetIndexDef(i);
      // An index whose stored state equals table_state is current. Storing the new state after the
      // rebuild makes the next call skip it.
      if (!def->Temporary() || def->TableState() == table_state) continue;
      OpenIndex(def->ObjectID())->RebuildTemporaryIndex(def->SessionID(), table_rows_);
      def->SetTableState(table_state);
      if (is_changed != nullptr) *is_changed = true;
    }
  } catch (...) {
    // The flag is cleared on failure, so later calls are not blocked. Indexes rebuilt before the
    // failure keep their new state.
    synchronizing_ = false;
    throw;
  }
  synchronizing_ = false;
}

void BaseIndexManager::RenameField(const std::string& field_name,
                                   const std::string& new_field_name) {
  for (int i = 0; i < index_defs_.Count(); ++i) {
    IndexDef* def = index_defs_.GetIndexDef(i);
    for (int c = 0; c < def->ColumnCount(); ++c) {
      IndexColumn* column = def->GetIndexColumn(c);
      // Names are matched ignoring case, across every column of every index, so a field used by
      // several indexes is renamed in all of them.
      if (SameNameIgnoringCase(column->FieldName(), field_name))
        column->SetFieldName(new_field_name);
    }
  }
}

}  // namespace engine

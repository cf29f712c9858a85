// The indexes of one table: their definitions (part of the table's metadata stream) and one open
// Index object per definition while the table is open.
//
// Index is the abstract index of one definition; BTreeIndex, the only kind, keeps its entries in
// a B+-tree (BTreeRecordIndex). Permanent indexes live in the database's pages and their roots
// in their definitions; temporary indexes ("TEMPORARY_INDEX_" followed by a new GUID) are made for
// one session's ordering or search, live in the table's temporary page manager, are stamped with
// the table's change counter and rebuilt when it moved, and are never written to the metadata.
//
// Row changes reach every permanent index in definition order (a temporary index is not kept up
// to date row by row: it is rebuilt before its next use once the table's state moved): InsertRecord after the row is stored,
// DeleteRecord before it is removed, UpdateRecord twice (before the new row is stored, to remove
// the old keys while the old row can still be read for full-key comparisons; after it, to insert
// the new ones).
//
// Ownership: the manager owns the definitions and the Index objects; the page managers, the field
// manager and the row sources belong to the table data and outlive it. Callers hold the table's
// critical section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree/record_index.h"
#include "engine/metadata/index_def.h"
#include "engine/pager/page_manager.h"
#include "engine/storage/base_field_manager.h"

namespace engine {

class BaseIndexManager;
class Env;
class Stream;

inline constexpr char kTemporaryIndexPrefix[] = "TEMPORARY_INDEX_";

class Index {
 public:
  Index(IndexDef* index_def, BaseIndexManager* index_manager)
      : index_def_(index_def), index_manager_(index_manager) {}
  virtual ~Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  IndexDef* Def() const { return index_def_; }

  // Builds the index over every row (`rows` may be null for an empty table); the root goes into
  // the definition.
  virtual void CreateIndex(int32_t session_id, IndexTableRows* rows) = 0;
  virtual void DropIndex(int32_t session_id) = 0;
  virtual void EmptyIndex(int32_t session_id) = 0;
  virtual void OpenIndex() = 0;
  virtual void RebuildTemporaryIndex(int32_t session_id, IndexTableRows* rows) = 0;
  virtual GetRecordResult GetRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                          int32_t table_state, IndexPositionCache* cache) = 0;
  virtual GetRecordResult GetClosestRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                                 int32_t table_state,
                                                 IndexPositionCache* cache) = 0;
  // The leaf entry of the row (`record_buffer` holds it); false when the index does not hold it.
  virtual bool GetIndexPosition(int32_t session_id, const PageItemID& record_id,
                                const uint8_t* record_buffer, KeyPath* position) = 0;
  virtual int64_t GetRecNoByRecordID(int32_t session_id, const PageItemID& record_id,
                                     const uint8_t* record_buffer) = 0;
  virtual PageItemID GetRecordIDByRecNo(int32_t session_id, int64_t rec_no) = 0;
  virtual int CompareRecordBuffersByIndex(const uint8_t* buffer1, const uint8_t* buffer2,
                                          int32_t index_field_count) = 0;
  virtual bool CanInsertRecord(int32_t session_id, const uint8_t* record_buffer) = 0;
  virtual bool CanUpdateRecord(int32_t session_id, const uint8_t* old_record_buffer,
                               const uint8_t* new_record_buffer) = 0;
  // Whether two entries hold the same key; the second one's row goes to `record_id`.
  virtual bool FindDuplicateKey(int32_t session_id, PageItemID* record_id) = 0;
  virtual void InsertRecord(int32_t session_id, const PageItemID& record_id,
                            const uint8_t* record_buffer) = 0;
  virtual void DeleteRecord(int32_t session_id, const PageItemID& record_id,
                            const uint8_t* record_buffer) = 0;
  virtual void UpdateRecord(int32_t session_id, const PageItemID& record_id,
                            const uint8_t* old_record_buffer, const uint8_t* new_record_buffer,
                            bool before_new_record_is_stored) = 0;
  virtual int32_t GetMaxEntriesPerPage() = 0;
  virtual void CheckIntegrity(int32_t session_id) = 0;
  // The bit number of a leaf position in an index-based record bitmap (its entry numbers packed
  // level by level; positions in index order have rising numbers), and back to the position's
  // row. btree_error::kPackedPositionOverflow when the tree is too deep for 63 bits.
  virtual int64_t GetBitmapRecNoByIndexPosition(const KeyPath& position) = 0;
  virtual PageItemID GetRecordIDByBitmapRecNo(int32_t session_id, int64_t bit_no) = 0;
  // One step of a range scan between a start and an end condition (BTreeRecordIndex::FindRecord).
  virtual bool FindRecord(int32_t session_id, bool restart, IndexSearchInfo* search_info,
                          PageItemID* record_id, const uint8_t* record_buffer,
                          const ScanSearchCondition* start_condition,
                          const ScanSearchCondition* end_condition, bool go_forward) = 0;
  // About how many rows lie between the two conditions (one condition: pass it twice).
  virtual int64_t GetApproxRangeRecordCount(int32_t session_id, int64_t table_record_count,
                                            const ScanSearchCondition& range1,
                                            const ScanSearchCondition& range2) = 0;
  // Bytes of one leaf entry (short key and row reference) and of a page's data, for pricing.
  virtual int32_t LeafEntrySize() = 0;
  virtual int32_t PageDataSize() = 0;

 protected:
  IndexDef* index_def_;
  BaseIndexManager* index_manager_;
};

class BTreeIndex final : public Index {
 public:
  BTreeIndex(IndexDef* index_def, BaseIndexManager* index_manager, PageManager* page_manager,
             IndexRecordSource* rows);

  void CreateIndex(int32_t session_id, IndexTableRows* rows) override;
  void DropIndex(int32_t session_id) override;
  void EmptyIndex(int32_t session_id) override;
  void OpenIndex() override;
  void RebuildTemporaryIndex(int32_t session_id, IndexTableRows* rows) override;
  GetRecordResult GetRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                  int32_t table_state, IndexPositionCache* cache) override;
  GetRecordResult GetClosestRecordBuffer(int32_t session_id, IndexNavigation* navigation,
                                         int32_t table_state, IndexPositionCache* cache) override;
  bool GetIndexPosition(int32_t session_id, const PageItemID& record_id,
                        const uint8_t* record_buffer, KeyPath* position) override {
    return tree_.GetIndexPosition(session_id, record_id, record_buffer, position);
  }
  int64_t GetRecNoByRecordID(int32_t session_id, const PageItemID& record_id,
                             const uint8_t* record_buffer) override;
  PageItemID GetRecordIDByRecNo(int32_t session_id, int64_t rec_no) override;
  int CompareRecordBuffersByIndex(const uint8_t* buffer1, const uint8_t* buffer2,
                                  int32_t index_field_count) override;
  bool CanInsertRecord(int32_t session_id, const uint8_t* record_buffer) override;
  bool CanUpdateRecord(int32_t session_id, const uint8_t* old_record_buffer,
                       const uint8_t* new_record_buffer) override;
  bool FindDuplicateKey(int32_t session_id, PageItemID* record_id) override {
    return tree_.FindDuplicateKey(session_id, record_id);
  }
  void InsertRecord(int32_t session_id, const PageItemID& record_id,
                    const uint8_t* record_buffer) override;
  void DeleteRecord(int32_t session_id, const PageItemID& record_id,
                    const uint8_t* record_buffer) override;
  void UpdateRecord(int32_t session_id, const PageItemID& record_id,
                    const uint8_t* old_record_buffer, const uint8_t* new_record_buffer,
                    bool before_new_record_is_stored) override;
  int32_t GetMaxEntriesPerPage() override { return tree_.GetMaxEntriesPerPage(); }
  void CheckIntegrity(int32_t session_id) override { tree_.CheckIntegrity(session_id); }
  int64_t GetBitmapRecNoByIndexPosition(const KeyPath& position) override {
    return tree_.Tree().PackPosition(position);
  }
  bool FindRecord(int32_t session_id, bool restart, IndexSearchInfo* search_info,
                  PageItemID* record_id, const uint8_t* record_buffer,
                  const ScanSearchCondition* start_condition,
                  const ScanSearchCondition* end_condition, bool go_forward) override {
    return tree_.FindRecord(session_id, restart, search_info, record_id, record_buffer,
                            start_condition, end_condition, go_forward);
  }
  int64_t GetApproxRangeRecordCount(int32_t session_id, int64_t table_record_count,
                                    const ScanSearchCondition& range1,
                                    const ScanSearchCondition& range2) override {
    return tree_.GetApproxRangeRecordCount(session_id, table_record_count, range1, range2);
  }
  int32_t LeafEntrySize() override { return tree_.Tree().EntrySize(true); }
  int32_t PageDataSize() override { return page_manager_->PageDataSize(); }
  PageItemID GetRecordIDByBitmapRecNo(int32_t session_id, int64_t bit_no) override {
    KeyPath path;
    tree_.Tree().UnpackPosition(bit_no, &path);
    return tree_.GetRecordIDByIndexPosition(session_id, path);
  }

  BTreeRecordIndex& Tree() { return tree_; }

 private:
  PageManager* page_manager_;
  BTreeRecordIndex tree_;
};

class BaseIndexManager {
 public:
  // `page_manager` holds permanent indexes, `temporary_page_manager` (may be null) temporary
  // ones; `rows` reads rows by identifier, `table_rows` visits them all.
  BaseIndexManager(PageManager* page_manager, PageManager* temporary_page_manager,
                   BaseFieldManager* field_manager, IndexRecordSource* rows,
                   IndexTableRows* table_rows);
  ~BaseIndexManager();
  BaseIndexManager(const BaseIndexManager&) = delete;
  BaseIndexManager& operator=(const BaseIndexManager&) = delete;

  engine::IndexDefs& IndexDefs() { return index_defs_; }
  const FieldDefs& FieldDefsOf() const { return field_manager_->FieldDefs(); }
  const engine::IndexDefs& IndexDefs() const { return index_defs_; }

  // ---- persisted state: the index definitions (temporary ones are never written) ----
  void LoadMetadata(Stream& stream);
  void SaveMetadata(Stream& stream) const;

  // Installs copies of `defs` (each with a new object identifier from `new_object_id`), without
  // building anything.
  template <typename NewObjectId>
  void CreateIndexDefs(const engine::IndexDefs& defs, NewObjectId new_object_id) {
    index_defs_.Clear();
    for (int i = 0; i < defs.Count(); ++i) {
      IndexDef* def = index_defs_.AddCreated();
      def->Assign(*defs.GetIndexDef(i));
      def->SetObjectID(new_object_id());
      def->SetRootPageNo(-1);
    }
  }
  // Builds (and opens) every index of the definitions over the current rows.
  void CreateIndexesByIndexDefs(int32_t session_id);
  // Adds a copy of `def` with `object_id`, builds it over every row and returns its identifier.
  // On failure the definition is removed again.
  int32_t CreateIndex(int32_t session_id, const IndexDef& def, int32_t object_id);
  // A temporary index on the columns, for `session_id`, stamped with `table_state`.
  int32_t CreateTemporaryIndex(int32_t session_id, Env* env,
                               const std::vector<std::string>& field_names,
                               const std::vector<std::string>& cases,
                               const std::vector<std::string>& directions, int32_t table_state);
  // The identifier of an index serving the columns, or -1 (see IndexDefs::FindIndex).
  int32_t FindIndex(const std::vector<std::string>& field_names,
                    const std::vector<std::string>& directions, int32_t session_id,
                    const std::vector<std::string>& cases) const;
  bool IsIndexExists(const std::vector<std::string>& field_names,
                     const std::vector<std::string>& directions, int32_t session_id,
                     const std::vector<std::string>& cases) const {
    return FindIndex(field_names, directions, session_id, cases) != -1;
  }
  // FindIndex, else a new temporary index.
  int32_t FindOrCreateIndex(int32_t session_id, Env* env,
                            const std::vector<std::string>& field_names,
                            const std::vector<std::string>& directions,
                            const std::vector<std::string>& cases, int32_t table_state);

  // Opens every index of the definitions (after LoadMetadata).
  void OpenAllIndexes();
  Index* OpenIndex(int32_t index_id);
  // The open index, or null.
  Index* FindOpenIndex(int32_t index_id) const;
  // The open index; "Index #%d not found" when there is none.
  Index* GetIndex(int32_t index_id) const;
  void CloseIndex(int32_t index_id);
  // Frees the index's pages and removes its definition.
  void DropIndex(int32_t session_id, int32_t index_id);
  void DropAllIndexes(int32_t session_id);
  void DropTemporaryIndexes(int32_t session_id);
  void EmptyIndex(int32_t session_id, int32_t index_id);
  void EmptyAllIndexes(int32_t session_id);

  // ---- rows ----
  void InsertRecord(int32_t session_id, const PageItemID& record_id, const uint8_t* record_buffer);
  void UpdateRecord(int32_t session_id, const PageItemID& record_id,
                    const uint8_t* old_record_buffer, const uint8_t* new_record_buffer,
                    bool before_new_record_is_stored);
  void DeleteRecord(int32_t session_id, const PageItemID& record_id, const uint8_t* record_buffer);

  // Rebuilds every temporary index whose stamp differs from `table_state` and re-stamps it;
  // *is_changed tells whether any was rebuilt. A guard flag makes a nested call do nothing.
  void SynchronizeTemporaryIndexes(int32_t session_id, int32_t table_state, bool* is_changed);
  // The index definitions naming the field take the new name.
  void RenameField(const std::string& field_name, const std::string& new_field_name);
  // The temporary page manager for a temporary index, else the database's.
  PageManager* GetPageManager(const IndexDef& def) const;
  PageManager* TemporaryPageManager() const { return temporary_page_manager_; }

 private:
  std::unique_ptr<Index> MakeIndex(IndexDef* def);
  void RemoveOpen(int32_t index_id);

  PageManager* page_manager_;
  PageManager* temporary_page_manager_;
  BaseFieldManager* field_manager_;
  IndexRecordSource* rows_;
  IndexTableRows* table_rows_;
  engine::IndexDefs index_defs_;
  std::vector<std::unique_ptr<Index>> open_indexes_;
  bool synchronizing_ = false;
};

}  // namespace engine

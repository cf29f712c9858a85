// Index definitions: the columns of an index (field name, direction, case sensitivity and the
// number of key bytes a column keeps), whether it is unique or the primary key, its root page,
// and, for a temporary index built for one session, that session and the table state it was
// built at. The collection finds an index for a list of columns.
//
// Stream layout (stored in files: do not change). Index column: name length (1; the low byte),
// field name (ANSI), descending (1), case-insensitive (1), max indexed size (int32). Index: the
// base part (name, object ID), index type (1), unique (1), primary (1), column count (int32),
// root page number (int32), then the columns. The collection writes the number of its
// non-temporary indexes (int32) and then those indexes; temporary indexes are never written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metadata/meta_object_def.h"

namespace engine {

class FieldDefs;

// Stored in files as one byte: do not change the ordinals.
enum IndexType : uint8_t {
  itBTree = 0,
  itAnotherOne = 1,
};

// The column size, in bytes of the column's memory encoding, that a key keeps when columns are
// built from name lists.
inline constexpr int32_t kDefaultMaxIndexedSize = 20;

class IndexColumn {
 public:
  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(std::string_view name) { field_name_ = std::string(name); }
  bool Descending() const { return descending_; }
  void SetDescending(bool v) { descending_ = v; }
  bool CaseInsensitive() const { return case_insensitive_; }
  void SetCaseInsensitive(bool v) { case_insensitive_ = v; }
  // The most bytes of the column's memory encoding that the stored key holds.
  int32_t MaxIndexedSize() const { return max_indexed_size_; }
  void SetMaxIndexedSize(int32_t v) { max_indexed_size_ = v; }

  void Assign(const IndexColumn& source);
  void LoadFromStream(Stream& stream);
  // A field name longer than 255 ANSI characters is written cut to 255.
  void SaveToStream(Stream& stream) const;

 private:
  std::string field_name_;
  bool descending_ = false;
  bool case_insensitive_ = false;
  int32_t max_indexed_size_ = 0;
};

class IndexDef : public MetaObjectDef {
 public:
  engine::IndexType IndexType() const { return index_type_; }
  void SetIndexType(engine::IndexType t) { index_type_ = t; }
  bool Unique() const { return unique_; }
  void SetUnique(bool v) { unique_ = v; }
  bool Primary() const { return primary_; }
  void SetPrimary(bool v) { primary_ = v; }
  // Page number of the index's root page in the table's index page space; -1 for none yet.
  int32_t RootPageNo() const { return root_page_no_; }
  void SetRootPageNo(int32_t v) { root_page_no_ = v; }
  // A temporary index is built for one session and never persisted.
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool v) { temporary_ = v; }
  int32_t SessionID() const { return session_id_; }
  void SetSessionID(int32_t v) { session_id_ = v; }
  int32_t TableState() const { return table_state_; }
  void SetTableState(int32_t v) { table_state_ = v; }
  bool NeedRebuild() const { return need_rebuild_; }
  void SetNeedRebuild(bool v) { need_rebuild_ = v; }

  int ColumnCount() const { return static_cast<int>(index_columns_.size()); }
  // Growing creates new (empty) columns, shrinking frees the removed ones.
  void SetColumnCount(int count);
  // Raises EngineException kErrListIndexOutOfBounds for a bad index.
  IndexColumn* GetIndexColumn(int index) const;

  // One column per name: descending when the direction is "DESC", case-insensitive when the
  // case word is "NO_CASE", max indexed size 20. The lists must have the same length: 10278
  // (names against directions) or 10279 (names against cases) "Error - different list lengths.
  // L1 = %d, L2 = %d".
  void AssignByNames(const std::vector<std::string>& field_names,
                     const std::vector<std::string>& directions,
                     const std::vector<std::string>& cases);

  // Copies all fields and columns, the temporary state included.
  void Assign(const MetaObjectDef& source) override;
  // Loads a permanent index: the temporary flag is cleared; session, table state and rebuild
  // flag keep their values.
  void LoadFromStream(Stream& stream) override;
  void SaveToStream(Stream& stream) const override;

 private:
  engine::IndexType index_type_ = itBTree;
  std::vector<std::unique_ptr<IndexColumn>> index_columns_;
  bool unique_ = false;
  bool primary_ = false;
  int32_t root_page_no_ = -1;
  bool temporary_ = false;
  int32_t session_id_ = -1;
  int32_t table_state_ = 0;
  bool need_rebuild_ = false;
};

class IndexDefs : public MetaObjectDefs {
 public:
  // Appends and returns a new index definition.
  IndexDef* AddCreated();
  IndexDef* GetIndexDef(int index) const {
    return static_cast<IndexDef*>(MetaObjectDefs::GetDef(index));
  }
  void SetIndexDef(int index, std::unique_ptr<IndexDef> def) { SetDef(index, std::move(def)); }
  IndexDef* GetDef(int index) const { return GetIndexDef(index); }
  IndexDef* GetIndexDefByName(std::string_view name) const {
    return static_cast<IndexDef*>(GetDefByName(name));
  }
  IndexDef* GetIndexDefByObjectId(int32_t id) const {
    return static_cast<IndexDef*>(GetDefByObjectId(id));
  }

  // The object ID of the first index (in list order) that serves the requested columns, or -1.
  // An index serves them when it has at least as many columns (the request may be a prefix),
  // a temporary index belongs to `session_id`, and each requested column i matches column i of
  // the index: same field name ignoring case; "ASC" needs an ascending and "DESC" a descending
  // column; "CASE" needs a case-sensitive column when the field (looked up in `field_defs`) has
  // a string storage type; "NO_CASE" always needs a case-insensitive column. A missing list
  // raises 10389 (names), 10390 (directions) or 10391 (cases) "Nil pointer occured"; lists of
  // different lengths give -1.
  int32_t FindIndex(const std::vector<std::string>* field_names,
                    const std::vector<std::string>* directions, const FieldDefs* field_defs,
                    int32_t session_id, const std::vector<std::string>* cases) const;
  bool IsIndexExists(const std::vector<std::string>* field_names,
                     const std::vector<std::string>* directions, const FieldDefs* field_defs,
                     int32_t session_id, const std::vector<std::string>* cases) const {
    return FindIndex(field_names, directions, field_defs, session_id, cases) != -1;
  }

  MetaObjectDef* InternalAddCreated() override;
  // Writes only the non-temporary indexes.
  void SaveToStream(Stream& stream) const override;

 protected:
  const char* ClassName() const override { return "IndexDefs"; }
  void CheckItemClass(const MetaObjectDef* def) const override;
};

}  // namespace engine

/*
 * Builds, copies, persists and searches index definitions. An IndexDef owns its IndexColumn
 * objects in a vector. Its Assign, LoadFromStream and SaveToStream handle the base part and the
 * index header first, then each column in order, so the column count is always read before the
 * columns it counts. IndexDefs supplies the IndexDef factory that the shared collection loader and
 * copier call, checks the item class, drops temporary indexes when saving, and matches a requested
 * column list against each index's leading columns. Each stream item carries its own save or load
 * code into the meta_stream call that writes or reads it.
 */
#include "engine/metadata/index_def.h"


#include "engine/metadata/field_def.h"
#include "engine/metadata/meta_names.h"
#include "engine/metadata/meta_stream.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Index column items: save / load codes.
constexpr int kSaveColumnNameLength = 10354;
// Each item has separate save and load codes, and each is passed with its item to the meta_stream
// call that writes or reads it.
constexpr int kLoadColumnNameLength = 10358;
constexpr int kSaveColumnName = 10355;
constexpr int kLoadColumnName = 10359;
constexpr int kSaveDescending = 10356;
constexpr int kLoadDescending = 10360;
constexpr int kSaveCaseInsensitive = 10357;
constexpr int kLoadCaseInsensitive = 10361;
constexpr int kSaveMaxIndexedSize = 20169;
constexpr int kLoadMaxIndexedSize = 20168;

// Index items.
constexpr int kSaveIndexType = 10344;
constexpr int kLoadIndexType = 10349;
constexpr int kSaveUnique = 10345;
constexpr int kLoadUnique = 10350;
constexpr int kSavePrimary = 10346;
constexpr int kLoadPrimary = 10351;
constexpr int kSaveColumnCount = 10347;
constexpr int kLoadColumnCount = 10352;
constexpr int kSaveRootPageNo = 10348;
constexpr int kLoadRootPageNo = 10353;

// Index collection count (the load code is the shared collection code).
constexpr int kSaveIndexCount = 10343;

}  // namespace

// Copies all four column members by value, so the two columns share nothing afterwards.
void IndexColumn::Assign(const IndexColumn& source) {
  field_name_ = source.field_name_;
  descending_ = source.descending_;
  case_insensitive_ = source.case_insensitive_;
  max_indexed_size_ = source.max_indexed_size_;
}

void IndexColumn::LoadFromStream(Stream& stream) {
  // The name is stored as a one-byte length followed by that many ANSI bytes, so it is at most 255
  // bytes long; a zero length reads an empty name.
  uint8_t length = meta_stream::ReadUInt8(stream, kLoadColumnNameLength);
  field_name_ = meta_stream::AnsiToName(meta_stream::ReadBytes(stream, length, kLoadColumnName));
  descending_ = meta_stream::ReadBool(stream, kLoadDescending);
  case_insensitive_ = meta_stream::ReadBool(stream, kLoadCaseInsensitive);
  // The stream holds only positions, no tags, so this read order must match SaveToStream exactly.
  max_indexed_size_ = meta_stream::ReadInt32(stream, kLoadMaxIndexedSize);
}

void IndexColumn::SaveToStream(Stream& stream) const {
  // NameToAnsi already cuts the name to 255 bytes, so the one-byte length below cannot wrap. For
  // example, a 300-character name is written with length 255 and its first 255 bytes.
  std::string ansi = meta_stream::NameToAnsi(field_name_);
  meta_stream::WriteUInt8(stream, static_cast<uint8_t>(ansi.size()), kSaveColumnNameLength);
  meta_stream::WriteBytes(stream, ansi, kSaveColumnName);
  meta_stream::WriteBool(stream, descending_, kSaveDescending);
  meta_stream::WriteBool(stream, case_insensitive_, kSaveCaseInsensitive);
  meta_stream::WriteInt32(stream, max_indexed_size_, kSaveMaxIndexedSize);
}

void IndexDef::SetColumnCount(int count) {
  // A negative count is treated as zero, which empties the column list.
  if (count < 0) count = 0;
  size_t n = static_cast<size_t>(count);
  // Shrinking keeps the leading columns and destroys the rest. Growing keeps every existing column
  // and appends default ones. For example, going from 3 to 5 keeps columns 0-2 and adds two
  // columns with an empty name, ascending, case-sensitive, max size 0.
  if (n < index_columns_.size()) {
    index_columns_.resize(n);
  } else {
    while (index_columns_.size() < n) index_columns_.push_back(std::make_unique<IndexColumn>());
  }
}

// The returned pointer does not own the column. It stays valid until a shrinking SetColumnCount, a
// load or destruction of the IndexDef removes that column.
IndexColumn* IndexDef::GetIndexColumn(int index) const {
  if (index < 0 || index >= ColumnCount()) {
    throw EngineException(kErrListIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  return index_columns_[static_cast<size_t>(index)].get();
}

void IndexDef::AssignByNames(const std::vector<std::string>& field_names,
                             const std::vector<std::string>& directions,
                             const std::vector<std::string>& cases) {
  // Both length checks run before anything changes, so a mismatch leaves the existing columns
  // untouched.
  if (field_names.size() != directions.size()) {
    throw EngineException(metadata_error::kDifferentListLengths1, "Error - different list lengths. L1 = %d, L2 = %d",
                          {field_names.size(), directions.size()});
  }
  if (field_names.size() != cases.size()) {
    throw EngineException(metadata_error::kDifferentListLengths2, "Error - different list lengths. L1 = %d, L2 = %d",
                          {field_names.size(), cases.size()});
  }
  // Existing columns are reused, and the loop overwrites every property of each one, so no setting
  // from the previous list survives.
  SetColumnCount(static_cast<int>(field_names.size()));
  for (size_t i = 0; i < field_names.size(); ++i) {
    IndexColumn* column = index_columns_[i].get();
    column->SetFieldName(field_names[i]);
    // Both comparisons are exact and case-sensitive: "desc" or any other word gives an ascending
    // column, and any word except "NO_CASE" gives a case-sensitive one.
    column->SetDescending(directions[i] == "DESC");
    column->SetCaseInsensitive(cases[i] == "NO_CASE");
    column->SetMaxIndexedSize(kDefaultMaxIndexedSize);
  }
}

void IndexDef::Assign(const MetaObjectDef& source) {
  // A dynamic_cast on a reference throws std::bad_cast when source is not an IndexDef, and it does
  // so before anything is changed.
  const auto& src = dynamic_cast<const IndexDef&>(source);
  if (&src == this) return;
  MetaObjectDef::Assign(source);
  index_type_ = src.index_type_;
  // Sizing to the source first gives both vectors the same length, so the loop can use one index
  // for both. Columns are copied into the existing objects rather than replaced.
  SetColumnCount(src.ColumnCount());
  for (size_t i = 0; i < index_columns_.size(); ++i) {
    index_columns_[i]->Assign(*src.index_columns_[i]);
  }
  unique_ = src.unique_;
  primary_ = src.primary_;
  root_page_no_ = src.root_page_no_;
  // Unlike LoadFromStream, Assign also copies the session-only state, so a copy of a temporary
  // index stays temporary and keeps its session.
  temporary_ = src.temporary_;
  session_id_ = src.session_id_;
  table_state_ = src.table_state_;
  need_rebuild_ = src.need_rebuild_;
}

void IndexDef::LoadFromStream(Stream& stream) {
  MetaObjectDef::LoadFromStream(stream);
  // Items are read in the order SaveToStream writes them: the column count comes before the root
  // page number, and the columns come after it.
  index_type_ = static_cast<engine::IndexType>(meta_stream::ReadUInt8(stream, kLoadIndexType));
  unique_ = meta_stream::ReadBool(stream, kLoadUnique);
  primary_ = meta_stream::ReadBool(stream, kLoadPrimary);
  // ReadCount raises a damaged-stream error for a negative count, so the loop below sees only zero
  // or more.
  int32_t count = meta_stream::ReadCount(stream, kLoadColumnCount);
  root_page_no_ = meta_stream::ReadInt32(stream, kLoadRootPageNo);
  // Only permanent indexes are ever saved, so every loaded index is permanent.
  temporary_ = false;
  // Columns are created as they are read, so a damaged count cannot allocate ahead of the data.
  index_columns_.clear();
  for (int32_t i = 0; i < count; ++i) {
    index_columns_.push_back(std::make_unique<IndexColumn>());
    index_columns_.back()->LoadFromStream(stream);
  }
}

void IndexDef::SaveToStream(Stream& stream) const {
  MetaObjectDef::SaveToStream(stream);
  // IndexType has uint8_t as its underlying type, so it converts to the one-byte item directly.
  meta_stream::WriteUInt8(stream, index_type_, kSaveIndexType);
  meta_stream::WriteBool(stream, unique_, kSaveUnique);
  meta_stream::WriteBool(stream, primary_, kSavePrimary);
  // The count is taken from the vector size, so it always equals the number of columns written
  // after it.
  meta_stream::WriteInt32(stream, ColumnCount(), kSaveColumnCount);
  meta_stream::WriteInt32(stream, root_page_no_, kSaveRootPageNo);
  // Columns are written in order, so a column's place in the stream is its place in the index.
  for (const auto& column : index_columns_) column->SaveToStream(stream);
}

// The static_cast holds because InternalAddCreated below creates only IndexDef objects.
IndexDef* IndexDefs::AddCreated() { return static_cast<IndexDef*>(InternalAddCreated()); }

MetaObjectDef* IndexDefs::InternalAddCreated() {
  // The base collection's LoadFromStream and AddCopyOf create items through this, so loaded and
  // copied items are IndexDef objects.
  defs_list_.push_back(std::make_unique<IndexDef>());
  return defs_list_.back().get();
}

void IndexDefs::CheckItemClass(const MetaObjectDef* def) const {
  // A dynamic_cast of a null pointer yields null, so this check also rejects null, as the base
  // check does.
  if (dynamic_cast<const IndexDef*>(def) == nullptr) {
    throw EngineException(kErrDefinitionRequired, "An index definition is required");
  }
}

void IndexDefs::SaveToStream(Stream& stream) const {
  // Permanent indexes are counted in a first pass because their count precedes them in the stream
  // and must equal the number written.
  int32_t permanent = 0;
  for (int i = 0; i < Count(); ++i) {
    if (!GetIndexDef(i)->Temporary()) ++permanent;
  }
  meta_stream::WriteInt32(stream, permanent, kSaveIndexCount);
  for (int i = 0; i < Count(); ++i) {
    if (!GetIndexDef(i)->Temporary()) GetIndexDef(i)->SaveToStream(stream);
  }
}

int32_t IndexDefs::FindIndex(const std::vector<std::string>* field_names,
                             const std::vector<std::string>* directions,
                             const FieldDefs* field_defs, int32_t session_id,
                             const std::vector<std::string>* cases) const {
  // A missing list raises before any other check; lists of different lengths then return -1
  // instead of raising.
  if (field_names == nullptr) throw EngineException(metadata_error::kNilFieldNames, "Nil pointer occured");
  if (directions == nullptr) throw EngineException(metadata_error::kNilDirections, "Nil pointer occured");
  if (cases == nullptr) throw EngineException(metadata_error::kNilCases, "Nil pointer occured");
  if (field_names->size() != directions->size() || field_names->size() != cases->size()) {
    return -1;
  }
  // One matcher per requested name upper-cases that name once, rather than once for each index it
  // is compared with.
  std::vector<NameMatcher> requested;
  requested.reserve(field_names->size());
  for (const std::string& name : *field_names) requested.emplace_back(name);

  for (int i = 0; i < Count(); ++i) {
    const IndexDef* index = GetIndexDef(i);
    // An index with fewer columns than the request cannot serve it. A longer one can, because only
    // its leading columns are compared.
    if (static_cast<size_t>(index->ColumnCount()) < field_names->size()) continue;
    // A temporary index is visible only to its own session; session_id has no effect on permanent
    // indexes.
    if (index->Temporary() && index->SessionID() != session_id) continue;
    bool serves = true;
    for (size_t c = 0; c < field_names->size() && serves; ++c) {
      const IndexColumn* column = index->GetIndexColumn(static_cast<int>(c));
      if (!requested[c].Matches(column->FieldName())) {
        serves = false;
        break;
      }
      // A direction word other than "ASC" or "DESC", the empty word included, imposes no
      // constraint.
      const std::string& direction = (*directions)[c];
      if (direction == "ASC" && column->Descending()) serves = false;
      if (direction == "DESC" && !column->Descending()) serves = false;
      const std::string& case_word = (*cases)[c];
      // A case-insensitive column still serves a "CASE" request in three cases: field_defs is
      // null, the field is not found, or the field's base type is not a string type.
      if (case_word == "CASE" && column->CaseInsensitive() && field_defs != nullptr) {
        const FieldDef* field = field_defs->GetFieldDefByName((*field_names)[c]);
        if (field != nullptr && IsStringDataType(field->BaseFieldType())) serves = false;
      }
      if (case_word == "NO_CASE" && !column->CaseInsensitive()) serves = false;
    }
    // The first serving index in list order wins. Its object ID is returned, not its position, so
    // callers look it up with GetIndexDefByObjectId.
    if (serves) return index->ObjectID();
  }
  return -1;
}

}  // namespace engine

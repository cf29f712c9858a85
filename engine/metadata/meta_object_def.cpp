/*
 * Implements the name and object ID part shared by every definition, and the ordered, owning
 * collection that holds definitions. The collection keeps unique_ptr entries in a vector, so
 * insert, delete and move only shift ownership. A pointer it hands out stays valid until its
 * definition is removed or replaced. Loading and copying create items through the virtual
 * InternalAddCreated, which a subclass overrides with its own class; Add, Insert and SetDef pass
 * through CheckItemClass. Name lookups ignore case, object ID lookups compare exactly, and both
 * return the first match.
 */
#include "engine/metadata/meta_object_def.h"

#include <string>

#include "engine/metadata/meta_names.h"
#include "engine/metadata/meta_stream.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Codes of the base part of every definition: save / load.
constexpr int kSaveNameLength = 10164;
constexpr int kSaveName = 10165;
constexpr int kLoadNameLength = 10166;
constexpr int kLoadName = 10167;
constexpr int kSaveObjectId = 10168;
constexpr int kLoadObjectId = 10169;

// Codes of the collection's count: save / load.
constexpr int kSaveCount = 10158;
constexpr int kLoadCount = 10159;

}  // namespace

// Cutting the name when it is set keeps in-memory names within the 255-character short string that
// the stream stores.
void MetaObjectDef::SetName(std::string_view name) { name_ = CutName(name); }

// Schema name and ID are copied even though the stream never carries them.
void MetaObjectDef::Assign(const MetaObjectDef& source) {
  name_ = source.name_;
  object_id_ = source.object_id_;
  schema_name_ = source.schema_name_;
  schema_id_ = source.schema_id_;
}

void MetaObjectDef::LoadFromStream(Stream& stream) {
  uint8_t length = meta_stream::ReadUInt8(stream, kLoadNameLength);
  name_ = meta_stream::AnsiToName(meta_stream::ReadBytes(stream, length, kLoadName));
  object_id_ = meta_stream::ReadInt32(stream, kLoadObjectId);
}

void MetaObjectDef::SaveToStream(Stream& stream) const {
  std::string ansi = meta_stream::NameToAnsi(name_);
  meta_stream::WriteUInt8(stream, static_cast<uint8_t>(ansi.size()), kSaveNameLength);
  meta_stream::WriteBytes(stream, ansi, kSaveName);
  meta_stream::WriteInt32(stream, object_id_, kSaveObjectId);
}

MetaObjectDef* MetaObjectDefs::GetDef(int index) const {
  CheckIndex(index);
  return defs_list_[static_cast<size_t>(index)].get();
}

void MetaObjectDefs::SetDef(int index, std::unique_ptr<MetaObjectDef> def) {
  CheckIndex(index);
  CheckItemClass(def.get());
  defs_list_[static_cast<size_t>(index)] = std::move(def);
}

void MetaObjectDefs::Add(std::unique_ptr<MetaObjectDef> def) {
  CheckItemClass(def.get());
  defs_list_.push_back(std::move(def));
}

MetaObjectDef* MetaObjectDefs::InternalAddCreated() {
  throw EngineException(metadata_error::kMethodNotOverridden, "The method '%s' is not overrided in class '%s'",
                        {"InternalAddCreated", ClassName()});
}

void MetaObjectDefs::LoadFromStream(Stream& stream) {
  // Clearing first makes a load replace the collection instead of appending to it.
  Clear();
  // The count is kept for LoadedItemCount even if reading a later item raises.
  loaded_item_count_ = meta_stream::ReadCount(stream, kLoadCount);
  // Each item is appended before it loads. If an item's load raises, the items already read, plus
  // the partly read one, stay in the collection.
  for (int32_t i = 0; i < loaded_item_count_; ++i) InternalAddCreated()->LoadFromStream(stream);
}

void MetaObjectDefs::SaveToStream(Stream& stream) const {
  meta_stream::WriteInt32(stream, Count(), kSaveCount);
  for (const auto& def : defs_list_) def->SaveToStream(stream);
}

MetaObjectDef* MetaObjectDefs::AddCopyOf(const MetaObjectDef& source) {
  // InternalAddCreated appends the new definition, so it is already in the list while Assign fills
  // it.
  MetaObjectDef* def = InternalAddCreated();
  def->Assign(source);
  return def;
}

void MetaObjectDefs::Assign(const MetaObjectDefs& source) {
  if (&source == this) return;
  Clear();
  for (const auto& def : source.defs_list_) {
    // The collection was cleared first, so this finds only names copied earlier from the same
    // source. For example, a source with "ID" then "id" raises at "id", with "ID" already
    // appended.
    if (!def->Name().empty() && GetDefNumberByName(def->Name()) >= 0) {
      throw EngineException(metadata_error::kDuplicateFieldName, "Duplicate field name %s", {def->Name()});
    }
    AddCopyOf(*def);
  }
}

void MetaObjectDefs::Delete(int index) {
  CheckIndex(index);
  defs_list_.erase(defs_list_.begin() + index);
}

void MetaObjectDefs::Insert(int index, std::unique_ptr<MetaObjectDef> def) {
  // An index equal to Count is allowed and appends; at any other position the later definitions
  // shift right.
  if (index < 0 || index > Count()) {
    throw EngineException(kErrListIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  CheckItemClass(def.get());
  defs_list_.insert(defs_list_.begin() + index, std::move(def));
}

void MetaObjectDefs::Move(int from, int to) {
  // Moving to the same position returns at once, even when that position is out of range.
  if (from == to) return;
  CheckIndex(from);
  CheckIndex(to);
  // Removing before inserting makes `to` a position in the final list: moving 0 to 2 in [A, B, C]
  // gives [B, C, A]. `to` was checked against the old count, which is one past the end of the
  // shortened list, so the insert stays in range.
  std::unique_ptr<MetaObjectDef> def = std::move(defs_list_[static_cast<size_t>(from)]);
  defs_list_.erase(defs_list_.begin() + from);
  defs_list_.insert(defs_list_.begin() + to, std::move(def));
}

void MetaObjectDefs::Clear() { defs_list_.clear(); }

int MetaObjectDefs::GetDefNumberByName(std::string_view name) const {
  // Building the matcher once upper-cases the name once for the whole scan.
  NameMatcher matcher(name);
  for (size_t i = 0; i < defs_list_.size(); ++i) {
    if (matcher.Matches(defs_list_[i]->Name())) return static_cast<int>(i);
  }
  return -1;
}

MetaObjectDef* MetaObjectDefs::GetDefByName(std::string_view name) const {
  int i = GetDefNumberByName(name);
  return i < 0 ? nullptr : defs_list_[static_cast<size_t>(i)].get();
}

int MetaObjectDefs::GetDefNumberByObjectId(int32_t id) const {
  for (size_t i = 0; i < defs_list_.size(); ++i) {
    // Every definition not yet given an ID holds -1, so looking up -1 returns the first of them.
    if (defs_list_[i]->ObjectID() == id) return static_cast<int>(i);
  }
  return -1;
}

MetaObjectDef* MetaObjectDefs::GetDefByObjectId(int32_t id) const {
  int i = GetDefNumberByObjectId(id);
  return i < 0 ? nullptr : defs_list_[static_cast<size_t>(i)].get();
}

void MetaObjectDefs::CheckItemClass(const MetaObjectDef* def) const {
  // The base check rejects only null; IndexDefs overrides it to also require its own definition
  // class.
  if (def == nullptr) throw EngineException(kErrDefinitionRequired, "A definition is required");
}

void MetaObjectDefs::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EngineException(kErrListIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
}

}  // namespace engine

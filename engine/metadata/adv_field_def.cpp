/*
 * Implements copying and lookup for declared field definitions and their owning list. AdvFieldDefs
 * holds each definition through a unique_ptr, so a returned pointer stays valid until that item is
 * deleted, the list is cleared or its contents are replaced by Assign.
 */
#include "engine/metadata/adv_field_def.h"


#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

AdvFieldDef::AdvFieldDef(std::string_view name, engine::AdvancedFieldType data_type, int32_t size,
                         bool required)
    : name_(name), data_type_(data_type), required_(required), size_(size) {}

void AdvFieldDef::Assign(const AdvFieldDef& source) {
  // Assigning a definition to itself does nothing.
  if (&source == this) return;
  name_ = source.name_;
  object_id_ = source.object_id_;
  data_type_ = source.data_type_;
  required_ = source.required_;
  size_ = source.size_;
  default_value_ = source.default_value_;
  min_value_ = source.min_value_;
  max_value_ = source.max_value_;
  // The AutoincAndBlobSettings part is copied by its own assignment operator, so settings kept
  // there come along without changes to this method.
  AutoincAndBlobSettings::operator=(source);
}

AdvFieldDef* AdvFieldDefs::Get(int index) const {
  if (index < 0 || index >= Count()) {
    throw EngineException(kErrListIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  return items_[static_cast<size_t>(index)].get();
}

AdvFieldDef* AdvFieldDefs::Add() {
  items_.push_back(std::make_unique<AdvFieldDef>());
  return items_.back().get();
}

AdvFieldDef* AdvFieldDefs::Add(std::string_view name, engine::AdvancedFieldType data_type,
                               int32_t size, bool required) {
  items_.push_back(std::make_unique<AdvFieldDef>(name, data_type, size, required));
  return items_.back().get();
}

void AdvFieldDefs::Delete(int index) {
  // Called only for its bounds check: a bad index throws kErrListIndexOutOfBounds before erase is
  // reached.
  Get(index);
  items_.erase(items_.begin() + index);
}

int AdvFieldDefs::IndexOf(std::string_view name) const {
  // NameMatcher decides equality; when names repeat, the first matching definition wins.
  NameMatcher matcher(name);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (matcher.Matches(items_[i]->Name())) return static_cast<int>(i);
  }
  return -1;
}

AdvFieldDef* AdvFieldDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].get();
}

void AdvFieldDefs::Assign(const AdvFieldDefs& source) {
  if (&source == this) return;
  // Copies are built in a separate vector and moved in at the end, so an exception while copying
  // leaves this list unchanged.
  std::vector<std::unique_ptr<AdvFieldDef>> copies;
  copies.reserve(source.items_.size());
  for (const auto& item : source.items_) {
    copies.push_back(std::make_unique<AdvFieldDef>());
    copies.back()->Assign(*item);
  }
  items_ = std::move(copies);
}

}  // namespace engine

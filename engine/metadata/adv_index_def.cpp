/*
 * Parses the ;-separated name and size lists of declared index definitions and keeps an owning
 * list of them. The per-field questions (descending, case-insensitive, maximum indexed size) split
 * the stored strings again on every call, so a setter's change applies to the next query.
 */
#include "engine/metadata/adv_index_def.h"

#include <charconv>

#include "engine/metadata/meta_names.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

namespace {

// Strips only spaces and tabs, not other whitespace.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ListContains(std::string_view list, std::string_view field) {
  NameMatcher matcher(field);
  for (const std::string& item : SplitNameList(list)) {
    if (matcher.Matches(item)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SplitNameList(std::string_view list) {
  std::vector<std::string> items;
  size_t start = 0;
  // Using <= lets the item after the last separator be read. For "A; ;B;" the loop yields A
  // (0..1), skips the blank item, yields B, then reads an empty tail at 6 and stops with start 7,
  // giving {"A","B"}. An empty list gives no items.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = Trim(list.substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

std::string JoinNameList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Nothing is escaped: an item holding ; or edge blanks does not come back unchanged through
    // SplitNameList.
    if (i > 0) out += ';';
    out += items[i];
  }
  return out;
}

AdvIndexDef::AdvIndexDef(std::string_view name, std::string_view fields, AdvIndexOptions options)
    : name_(name), fields_(fields), options_(options) {}

bool AdvIndexDef::IsDescending(std::string_view field) const {
  // A list holding only blanks and separators counts as empty, so the index-wide option decides.
  if (SplitNameList(desc_fields_).empty()) return HasOption(ixDescending);
  return ListContains(desc_fields_, field);
}

bool AdvIndexDef::IsCaseInsensitive(std::string_view field) const {
  if (SplitNameList(case_ins_fields_).empty()) return HasOption(ixCaseInsensitive);
  return ListContains(case_ins_fields_, field);
}

int32_t AdvIndexDef::MaxIndexedSizeOf(int i) const {
  std::vector<std::string> sizes = SplitNameList(max_indexed_sizes_);
  if (i < 0 || static_cast<size_t>(i) >= sizes.size()) return 0;
  const std::string& text = sizes[static_cast<size_t>(i)];
  int32_t value = 0;
  // from_chars accepts a leading minus but no plus sign. With sizes "12;x;30", i = 1 gives 0 and i
  // = 2 gives 30; a number out of int32 range also gives 0.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void AdvIndexDef::Assign(const AdvIndexDef& source) {
  if (&source == this) return;
  *this = source;
}

AdvIndexDef* AdvIndexDefs::Get(int index) const {
  if (index < 0 || index >= Count()) {
    throw EngineException(kErrListIndexOutOfBounds, "List index out of bounds (%d)", {index});
  }
  return items_[static_cast<size_t>(index)].get();
}

AdvIndexDef* AdvIndexDefs::Add() {
  items_.push_back(std::make_unique<AdvIndexDef>());
  return items_.back().get();
}

AdvIndexDef* AdvIndexDefs::Add(std::string_view name, std::string_view fields,
                               AdvIndexOptions options) {
  items_.push_back(std::make_unique<AdvIndexDef>(name, fields, options));
  return items_.back().get();
}

void AdvIndexDefs::Delete(int index) {
  Get(index);
  items_.erase(items_.begin() + index);
}

int AdvIndexDefs::IndexOf(std::string_view name) const {
  NameMatcher matcher(name);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (matcher.Matches(items_[i]->Name())) return static_cast<int>(i);
  }
  return -1;
}

AdvIndexDef* AdvIndexDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].get();
}

void AdvIndexDefs::Assign(const AdvIndexDefs& source) {
  if (&source == this) return;
  std::vector<std::unique_ptr<AdvIndexDef>> copies;
  copies.reserve(source.items_.size());
  // Each item is copy-constructed and the whole vector is moved in at the end, so an exception
  // partway through leaves this list as it was.
  for (const auto& item : source.items_) copies.push_back(std::make_unique<AdvIndexDef>(*item));
  items_ = std::move(copies);
}

}  // namespace engine

// Declared index definitions: the index descriptions that the datasets and the DDL work with
// before they become engine index definitions. Column lists are ";"-separated field names
// (fields, descending fields, case-insensitive fields) and ";"-separated maximum indexed sizes,
// one per field. Kept in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Options of a declared index (a set: combine with |; bit 0 primary, bit 1 unique, bit 2
// descending, bit 3 case-insensitive).
enum AdvIndexOption : uint8_t {
  ixPrimary = 1 << 0,
  ixUnique = 1 << 1,
  ixDescending = 1 << 2,
  ixCaseInsensitive = 1 << 3,
  ixExpression = 1 << 4,
  ixNonMaintained = 1 << 5,
};
using AdvIndexOptions = uint8_t;

// Splits a ";"-separated list; blanks around each item are dropped, as are empty items.
std::vector<std::string> SplitNameList(std::string_view list);
// Joins items with ";".
std::string JoinNameList(const std::vector<std::string>& items);

class AdvIndexDef {
 public:
  AdvIndexDef() = default;
  AdvIndexDef(std::string_view name, std::string_view fields, AdvIndexOptions options);

  const std::string& Name() const { return name_; }
  void SetName(std::string_view v) { name_ = std::string(v); }
  const std::string& Fields() const { return fields_; }
  void SetFields(std::string_view v) { fields_ = std::string(v); }
  const std::string& DescFields() const { return desc_fields_; }
  void SetDescFields(std::string_view v) { desc_fields_ = std::string(v); }
  const std::string& CaseInsFields() const { return case_ins_fields_; }
  void SetCaseInsFields(std::string_view v) { case_ins_fields_ = std::string(v); }
  AdvIndexOptions Options() const { return options_; }
  void SetOptions(AdvIndexOptions v) { options_ = v; }
  bool HasOption(AdvIndexOption option) const { return (options_ & option) != 0; }
  const std::string& MaxIndexedSizes() const { return max_indexed_sizes_; }
  void SetMaxIndexedSizes(std::string_view v) { max_indexed_sizes_ = std::string(v); }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool v) { temporary_ = v; }

  // The field names, in key order.
  std::vector<std::string> FieldList() const { return SplitNameList(fields_); }
  // Whether a field is descending: when DescFields names any field, exactly the fields it names
  // (ignoring case); otherwise every field when the options hold ixDescending. The same for
  // case-insensitivity with CaseInsFields and ixCaseInsensitive.
  bool IsDescending(std::string_view field) const;
  bool IsCaseInsensitive(std::string_view field) const;
  // The maximum indexed size of the i-th field, or 0 when none is given (or it is not a number).
  int32_t MaxIndexedSizeOf(int i) const;

  void Assign(const AdvIndexDef& source);

 private:
  std::string name_;
  std::string fields_;
  std::string desc_fields_;
  std::string case_ins_fields_;
  AdvIndexOptions options_ = 0;
  std::string max_indexed_sizes_;
  bool temporary_ = false;
};

// An ordered list of owned declared index definitions.
class AdvIndexDefs {
 public:
  AdvIndexDefs() = default;
  AdvIndexDefs(const AdvIndexDefs& other) { Assign(other); }
  AdvIndexDefs& operator=(const AdvIndexDefs& other) {
    Assign(other);
    return *this;
  }

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EngineException kErrListIndexOutOfBounds for a bad index.
  AdvIndexDef* Get(int index) const;
  AdvIndexDef* Add();
  AdvIndexDef* Add(std::string_view name, std::string_view fields, AdvIndexOptions options);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // Position of the first definition whose name equals `name` ignoring case; -1 when absent.
  int IndexOf(std::string_view name) const;
  AdvIndexDef* Find(std::string_view name) const;
  void Assign(const AdvIndexDefs& source);

 private:
  std::vector<std::unique_ptr<AdvIndexDef>> items_;
};

}  // namespace engine

// Expression trees: the node classes the expression parser builds (engine/sql/expression.h) and
// what each computes.
//
// A node owns its children and a value holder with its last result; GetDataValue evaluates the
// node (children first, as the node needs them) and returns that holder, valid until the next
// evaluation. Column references read the current row of a RowSource they are bound to. Sums,
// products, ANDs, ORs and concatenations are n-ary, so long operator chains give flat trees; the
// parser caps nesting, so evaluation recursion is bounded, and destruction is iterative.
//
// Evaluation runs once per row of a filter, so its common paths allocate nothing: a result of
// the same fixed-size type as the previous row's (a Boolean, a 32-bit integer) is overwritten in
// place, chains of 32-bit integers are computed without conversions, column references link to
// the row's values, and text equality and LIKE read 8-bit texts where they lie.
//
// Null rules: comparisons never yield null (with three-valued logic a null operand makes them
// false; without it null sorts lowest and equals null); NOT, AND, OR, IN, BETWEEN and LIKE
// follow three-valued logic; IS tests are two-valued. An empty text is null.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/row_source.h"
#include "engine/types/date_formater.h"
#include "engine/types/field_types.h"
#include "engine/types/variant.h"

namespace engine {

// Operator codes of expression nodes. Ordinals fixed: do not change.
enum DataOperator : uint8_t {
  doUNDEFINED, doEQ, doNE, doGT, doLT, doGE, doLE, doNOT, doAND, doOR, doIN, doNOTIN, doEXISTS,
  doBETWEEN, doNOTBETWEEN, doLIKE, doNOTLIKE, doISNULL, doISNOTNULL, doTRUE, doFALSE, doADD, doSUB,
  doMUL, doDIV, doCONCAT, doUPPER, doLOWER, doTRIM, doLTRIM, doRTRIM, doLENGTH, doPOS, doSUBSTRING,
  doSUM, doAVG, doMIN, doMAX, doCOUNT, doCOUNTALL, doSYSDATE, doCURRENT_DATE, doCURRENT_TIME,
  doTODATE, doTOSTRING, doEXTRACT, doCAST, doLASTAUTOINC, doMIMETOBIN, doROWNUM, doABS, doACOS,
  doASIN, doATAN, doCEIL, doCOS, doEXP, doFLOOR, doLOG, doPOWER, doRAND, doROUND, doSIGN, doSIN,
  doSQR, doSQRT
};
inline constexpr int kDataOperatorCount = 66;
// "doUNDEFINED" ... "doSQRT".
std::string_view DataOperatorName(DataOperator op);

enum DateTimeExtractField : uint8_t {
  dtefYear, dtefMonth, dtefDay, dtefHour, dtefMinute, dtefSecond
};

class ExprNode {
 public:
  explicit ExprNode(DataOperator op) : op_(op) {}
  // Frees the subtree without recursion.
  virtual ~ExprNode();
  ExprNode(const ExprNode&) = delete;
  ExprNode& operator=(const ExprNode&) = delete;

  DataOperator Operator() const { return op_; }
  size_t ChildCount() const { return children_.size(); }
  ExprNode* Child(size_t i) const { return children_[i].get(); }
  void AddChild(std::unique_ptr<ExprNode> child) { children_.push_back(std::move(child)); }
  std::vector<std::unique_ptr<ExprNode>>& Children() { return children_; }
  const Variant& Value() const { return value_; }

  // Evaluates the node for the current row and returns its value holder.
  virtual const Variant& GetDataValue() = 0;

  // Aggregate protocol (grouping): Init before a group, Accumulate per row, GetDataValue after.
  virtual bool IsAggregated() const;
  virtual bool IsAggregatedCountAll() const;
  virtual void Init();
  virtual void Accumulate();
  virtual void SetCountAll(int64_t record_count);

  // Binds the column references of the subtree to `source` (not owned; must outlive the
  // evaluations). Raises sql_error::kFieldNotFound "Field '%s' not found" for a column neither the source nor its
  // parents know.
  virtual void AssignRowSource(RowSource* source);
  // True when the subtree refers to a column.
  virtual bool RefersToFields() const;
  // Index scans are formed by the expression (Expression::CreateIndexScanConditions) from its
  // comparisons and null tests; no node serves one on its own.
  virtual bool CanUseIndex() const { return false; }
  // True when every column the subtree refers to is known to `source` or its parents, so that
  // the subtree can be evaluated on that source's rows. Aggregates only in a HAVING condition.
  virtual bool CanBeAssigned(RowSource* source, bool for_having_clause) const;
  // Subquery results: forget the values kept from the last run (every subquery of the subtree);
  // the value of result column `field_no` of a subquery node (sql_error::kNodeNotSubquery for
  // any other node).
  virtual void ResetSubqueryFieldValues();
  virtual const Variant& GetSubqueryFieldValue(int32_t field_no);

  // Result column type of the node; the size is an upper bound of the characters of a text
  // result.
  virtual AdvancedFieldType GetDataType() const;
  virtual int32_t GetDataSize() const;
  virtual int32_t GetPrecision() const { return 0; }

  bool case_insensitive = false;
  bool partial_key = false;

 protected:
  // Raises "Unknown operator: '%s'".
  [[noreturn]] void UnknownOperator() const;

  DataOperator op_;
  std::vector<std::unique_ptr<ExprNode>> children_;
  Variant value_;
};

class ExprNodeConst : public ExprNode {
 public:
  // A constant; `type` aftUnknown takes the declared type from the value's storage type.
  explicit ExprNodeConst(const Variant& value, AdvancedFieldType type = aftUnknown);
  const Variant& GetDataValue() override { return value_; }
  AdvancedFieldType GetDataType() const override;
  int32_t GetDataSize() const override;

 private:
  AdvancedFieldType type_;
};

class ExprNodeField : public ExprNode {
 public:
  ExprNodeField(std::string table_name, std::string field_name);
  const Variant& GetDataValue() override;
  void AssignRowSource(RowSource* source) override;
  bool RefersToFields() const override { return true; }
  AdvancedFieldType GetDataType() const override { return field_.type; }
  int32_t GetDataSize() const override { return field_.size; }
  int32_t GetPrecision() const override { return field_.precision; }
  const std::string& TableName() const { return table_name_; }
  const std::string& FieldName() const { return field_name_; }
  // True when the reference was resolved in an enclosing query's row (correlated).
  bool GetFromParent() const { return get_from_parent_; }
  bool IsBound() const { return source_ != nullptr; }
  bool CanBeAssigned(RowSource* source, bool for_having_clause) const override;

 private:
  // Raises "Field '%s' not found".
  [[noreturn, gnu::noinline]] void NotFound() const;

  std::string table_name_;
  std::string field_name_;
  RowSource* source_ = nullptr;
  RowSourceField field_;
  bool get_from_parent_ = false;
};

class ExprNodeComparison : public ExprNode {
 public:
  ExprNodeComparison(DataOperator op, std::unique_ptr<ExprNode> left,
                     std::unique_ptr<ExprNode> right, bool three_value_logic);
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override { return aftBoolean; }
  int32_t GetDataSize() const override { return 0; }
  bool ThreeValueLogic() const { return three_value_logic_; }

 private:
  // The value comparison of two operands that are not both 32-bit integers.
  [[gnu::noinline]] CompareResult CompareValues(const Variant& l, const Variant& r) const;

  bool three_value_logic_;
};

// NOT, AND, OR, IN, NOT IN, BETWEEN, NOT BETWEEN, LIKE, NOT LIKE, IS [NOT] NULL, and the
// two-valued IS [NOT] TRUE (doTRUE) and IS [NOT] FALSE (doFALSE).
class ExprNodeBoolean : public ExprNode {
 public:
  explicit ExprNodeBoolean(DataOperator op, bool negated = false) : ExprNode(op), negated_(negated) {}
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override { return aftBoolean; }
  int32_t GetDataSize() const override { return 0; }
  void SetEscape(char16_t escape) {
    has_escape_ = true;
    escape_ = escape;
  }

 private:
  // Every operator but AND and OR (kept out of line: conditions are mostly ANDs and ORs).
  [[gnu::noinline]] const Variant& EvaluateOther();
  void SetBool(bool b);
  bool negated_;
  bool has_escape_ = false;
  char16_t escape_ = 0;
};

// doADD: the n-ary sum (a child marked subtracted is subtracted); doSUB with one child:
// negation; doMUL / doDIV: products and quotients applied left to right (each child after the
// first carries its own operator); the numeric functions.
class ExprNodeArithmetic : public ExprNode {
 public:
  explicit ExprNodeArithmetic(DataOperator op) : ExprNode(op) {}
  // For doADD / doMUL / doDIV chains: the operator that joins `child` to what precedes it.
  void AddOperand(std::unique_ptr<ExprNode> child, DataOperator join);
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override;
  int32_t GetDataSize() const override;
  // ROUND's mode (1..9) when given.
  void SetRoundMode(int mode) { round_mode_ = mode; }

 private:
  // doADD, doMUL, doDIV chains; negation and the numeric functions (out of line, so that the
  // chains evaluated once per row keep a small frame).
  const Variant& EvaluateChain();
  [[gnu::noinline]] const Variant& EvaluateFunction();

  std::vector<DataOperator> joins_;
  int round_mode_ = 1;
  uint64_t rand_state_ = 0x9E3779B97F4A7C15ull;
};

class ExprNodeAggregated : public ExprNode {
 public:
  ExprNodeAggregated(DataOperator op, bool distinct) : ExprNode(op), distinct_(distinct) {}
  const Variant& GetDataValue() override;
  bool IsAggregated() const override { return true; }
  bool IsAggregatedCountAll() const override { return op_ == doCOUNTALL; }
  bool CanBeAssigned(RowSource* source, bool for_having_clause) const override;
  void Init() override;
  void Accumulate() override;
  // Only COUNT(*) takes a record count.
  void SetCountAll(int64_t record_count) override {
    if (op_ == doCOUNTALL) count_ = record_count;
  }
  AdvancedFieldType GetDataType() const override;
  int32_t GetDataSize() const override;
  bool Distinct() const { return distinct_; }

 private:
  bool distinct_;
  int64_t count_ = 0;
  double avg_sum_ = 0;
  bool has_value_ = false;
  Variant running_;
  // Under DISTINCT, the values the group has counted, ordered by the value comparison with the
  // node's case flag, so that a value counts once when the comparison finds it equal to one kept:
  // 0 and -0 are one value, 'a' is one value in either width (and 'A' too when case-insensitive),
  // and 64-bit integers stay exact. Init rebuilds it with the flag as it is then.
  struct DistinctOrder {
    bool case_insensitive = false;
    bool operator()(const Variant& a, const Variant& b) const {
      return a.Compare(b, false, case_insensitive) == cmprLower;
    }
  };
  std::set<Variant, DistinctOrder> seen_;
};

class ExprNodeCast : public ExprNode {
 public:
  // `size` is the character count for text targets (0: 4096).
  ExprNodeCast(std::unique_ptr<ExprNode> operand, AdvancedFieldType cast_type, int32_t size);
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override { return cast_type_; }
  int32_t GetDataSize() const override;

 private:
  AdvancedFieldType cast_type_;
  int32_t size_;
};

// Simple CASE, searched CASE and COALESCE. Children: [input], (when, result)..., [else].
class ExprNodeCase : public ExprNode {
 public:
  enum Kind { kSimple, kSearched, kCoalesce };
  ExprNodeCase(Kind kind, bool has_input, bool has_else)
      : ExprNode(doUNDEFINED), kind_(kind), has_input_(has_input), has_else_(has_else) {}
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override;
  int32_t GetDataSize() const override;
  Kind CaseKind() const { return kind_; }

 private:
  // The children that can be the result.
  std::vector<ExprNode*> Results() const;
  Kind kind_;
  bool has_input_;
  bool has_else_;
};

class ExprNodeBlob : public ExprNode {
 public:
  explicit ExprNodeBlob(std::unique_ptr<ExprNode> text);
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override { return aftBlob; }
  int32_t GetDataSize() const override { return 0; }
};

class ExprNodeStringFunction : public ExprNode {
 public:
  explicit ExprNodeStringFunction(DataOperator op) : ExprNode(op) {}
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override;
  int32_t GetDataSize() const override;
};

// ROWNUM (LASTAUTOINC is built by a hook of the table layer).
class ExprNodeSystem : public ExprNode {
 public:
  explicit ExprNodeSystem(DataOperator op) : ExprNode(op) {}
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override { return aftInteger; }
  int32_t GetDataSize() const override { return 0; }

 private:
  int32_t row_num_value_ = 0;
};

class ExprNodeDateFunction : public ExprNode {
 public:
  explicit ExprNodeDateFunction(DataOperator op) : ExprNode(op) {}
  void SetFormat(std::string_view format) { formater_ = std::make_unique<DateFormater>(format); }
  void SetExtractField(DateTimeExtractField f) { extract_field_ = f; }
  const Variant& GetDataValue() override;
  AdvancedFieldType GetDataType() const override;
  int32_t GetDataSize() const override;

 private:
  std::unique_ptr<DateFormater> formater_;
  DateTimeExtractField extract_field_ = dtefYear;
};

// Builds a value holder that is text of the same width as `like` (wide when `like` is wide).
void SetTextLike(Variant* out, const Variant& like, std::u16string_view text);

}  // namespace engine

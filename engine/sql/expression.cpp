/*
 * Builds and evaluates the expression trees that Expression owns. The ParseFor... methods first
 * clear the root, then fill it in one of two ways: through the expression parser, with the flags
 * returned by ParseOptions, or by building locate and key comparisons directly and binding them to
 * a row source. Evaluation, aggregation and type queries are forwarded to the root. On an empty
 * root they do nothing or return nullptr or 0, except GetDataType and GetResult, which raise.
 * Default values in metadata are parsed by SqlDefaultValueExprParser, which
 * InstallDefaultValueExprParser registers with the metadata layer.
 */
#include "engine/sql/expression.h"

#include <vector>

#include "engine/metadata/default_value_expr.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/types/value_codec.h"

namespace engine {

namespace {

bool IsFieldNode(const ExprNode* n) { return dynamic_cast<const ExprNodeField*>(n) != nullptr; }

// Adapts a parsed Expression to the metadata layer's default-value interface; it owns the
// expression.
class SqlDefaultValueExpr : public DefaultValueExpr {
 public:
  explicit SqlDefaultValueExpr(std::unique_ptr<Expression> e) : expression_(std::move(e)) {}
  bool RefersToFields() const override { return expression_->RefersToFields(); }
  void Evaluate(Variant* result) const override {
    // Three-valued evaluation, so a null default stays null instead of reading as false; an empty
    // expression gives nullptr and the result becomes an unknown-typed cleared value.
    const Variant* v = expression_->GetValue(true);
    if (v == nullptr) {
      result->Clear(bftUnknown);
    } else {
      result->Assign(*v, true);
    }
  }

 private:
  std::unique_ptr<Expression> expression_;
};

class SqlDefaultValueExprParser : public DefaultValueExprParser {
 public:
  // Returns nullptr when the text is not exactly one complete value expression; the parser never
  // raises.
  std::unique_ptr<DefaultValueExpr> Parse(const std::string& text) const override {
    auto e = std::make_unique<Expression>();
    if (!e->ParseForDefaultValueExpression(text)) return nullptr;
    return std::make_unique<SqlDefaultValueExpr>(std::move(e));
  }
};

}  // namespace

ExpressionParseOptions Expression::ParseOptions() const {
  return ExpressionParseOptions{.case_insensitive = case_insensitive_,
                                .partial_key = partial_key_,
                                .three_value_logic = three_value_logic_};
}

// The root is cleared before parsing, so when the parser raises, the expression is left empty
// rather than holding the previous tree.
void Expression::ParseForBooleanExpression(Lexer* lexer) {
  root_.reset();
  root_ = ParseConditionExpression(lexer, ParseOptions());
}

void Expression::ParseForValueExpression(Lexer* lexer) {
  root_.reset();
  root_ = ParseValueExpression(lexer, ParseOptions());
}

void Expression::ParseForRowSubqueryExpression(Lexer* lexer) {
  root_.reset();
  root_ = ParseRowSubqueryExpression(lexer, ParseOptions());
}

// Any std::exception from the lexer or the parser is turned into false with an empty root.
bool Expression::ParseForDefaultValueExpression(std::string_view default_value) {
  try {
    Lexer lexer(default_value, nullptr, true);
    if (lexer.NumCommands() != 1) return false;
    lexer.GetNextCommand();
    ParseForValueExpression(&lexer);
    if (!root_) return false;
    // Rejects trailing tokens: for the text "1 2" the parser stops after token 0, so the current
    // token number 1 differs from the count 2 and the result is false.
    if (lexer.GetCurrentTokenNo() != lexer.Commands()[0].NumTokens()) {
      root_.reset();
      return false;
    }
    return true;
  } catch (const std::exception&) {
    root_.reset();
    return false;
  }
}

void Expression::ParseForFilter(RowSource* source, std::string_view filter, bool case_insensitive,
                                bool partial_key) {
  // An empty parameter set: parameter markers in the filter text get no values.
  SQLParams no_values;
  Lexer lexer(filter, &no_values, false);
  if (lexer.NumCommands() == 0)
    throw EngineException(sql_error::kBlankCommand, "Blank SQL command");
  lexer.GetNextCommand();
  // The flags must be set before parsing, because ParseOptions reads them when the parser is
  // created.
  case_insensitive_ = case_insensitive;
  partial_key_ = partial_key;
  ParseForBooleanExpression(&lexer);
  AssignRowSource(source);
}

namespace {

// The names of a ';'-separated list, without the blanks around them; empty entries are skipped.
std::vector<std::string_view> SplitFieldNames(std::string_view names) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using <= visits the segment after the last ';' as well. For "a; ;b" the segments are "a", " "
  // and "b"; the blank one trims to empty and is skipped, giving ["a", "b"].
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(start, end - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) out.push_back(name);
    start = end + 1;
  }
  return out;
}

std::unique_ptr<ExprNode> KeyComparison(DataOperator op, std::string_view field_name,
                                        const Variant& value, bool case_insensitive,
                                        bool partial_key) {
  // A comparison of an unqualified column with a constant, with three-valued logic off, so a null
  // key matches a null column.
  auto node = std::make_unique<ExprNodeComparison>(
      op, std::make_unique<ExprNodeField>(std::string(), std::string(field_name)),
      std::make_unique<ExprNodeConst>(value), false);
  node->case_insensitive = case_insensitive;
  node->partial_key = partial_key;
  return node;
}

}  // namespace

void Expression::ParseForLocate(RowSource* source, std::string_view field_names,
                                const std::vector<Variant>& key_values, bool case_insensitive,
                                bool partial_key) {
  root_.reset();
  const std::vector<std::string_view> names = SplitFieldNames(field_names);
  // A list such as ";" or " " holds no names and is reported as an unknown field with the whole
  // text.
  if (names.empty()) {
    throw EngineException(sql_error::kFieldNotFound, "Field '%s' not found", {field_names});
  }
  if (names.size() != key_values.size()) {
    throw EngineException(
        sql_error::kLocateCountMismatch,
        "Count of FieldNames (%d) does not equal counts of KeyValues (%d)",
        {static_cast<int64_t>(names.size()), static_cast<int64_t>(key_values.size())});
  }
  case_insensitive_ = case_insensitive;
  partial_key_ = partial_key;
  // Locate compares with two-valued logic; this also affects any later parse through this
  // expression.
  three_value_logic_ = false;
  std::unique_ptr<ExprNode> root;
  // One name gives a bare comparison; several give one AND whose children follow the order of the
  // names and their values.
  if (names.size() == 1) {
    root = KeyComparison(doEQ, names[0], key_values[0], case_insensitive, partial_key);
  } else {
    root = std::make_unique<ExprNodeBoolean>(doAND);
    for (size_t i = 0; i < names.size(); ++i) {
      root->AddChild(KeyComparison(doEQ, names[i], key_values[i], case_insensitive, partial_key));
    }
  }
  // The tree is bound before it becomes the root, so if binding raises, root_ stays empty.
  root->AssignRowSource(source);
  root_ = std::move(root);
}

void Expression::ParseForLocate(RowSource* source, std::string_view field_names,
                                const Variant& key_value, bool case_insensitive, bool partial_key) {
  ParseForLocate(source, field_names, std::vector<Variant>{key_value}, case_insensitive,
                 partial_key);
}

void Expression::ParseForIsAnyRecordMatchCondition(RowSource* source, std::string_view field_name,
                                                   DataOperator op, const Variant& value) {
  root_.reset();
  if (op != doEQ && op != doNE && op != doGT && op != doLT && op != doGE && op != doLE) {
    throw EngineException(sql_error::kUnknownOperator, "Unknown operator: '%s'",
                          {std::string(DataOperatorName(op))});
  }
  // Uses the flags already set on this expression, not parameters of the call.
  auto root = KeyComparison(op, field_name, value, case_insensitive_, partial_key_);
  root->AssignRowSource(source);
  root_ = std::move(root);
}

const Variant* Expression::GetValue(bool true_false_null_logic) {
  if (!root_) return nullptr;
  const Variant& v = root_->GetDataValue();
  // Without three-valued logic a null result is replaced by a false logical value in result_,
  // which is why the returned pointer is valid only until the next evaluation.
  if (v.IsNull() && !true_false_null_logic) {
    result_.Clear(bftLogical);
    result_.SetAsBoolean(false);
    return &result_;
  }
  return &v;
}

bool Expression::GetResult() {
  const Variant* v = GetValue(false);
  if (v == nullptr) throw EngineException(sql_error::kLocateValueNull, "Value is Null");
  // A 2-byte logical value is read straight from its buffer as a little-endian 16-bit integer: any
  // non-zero value is true.
  if (v->DataType() == bftLogical && v->DataSize() == 2) return LoadLE<int16_t>(v->PData()) != 0;
  return v->AsBoolean();
}

void Expression::AssignRowSource(RowSource* source) {
  if (root_) root_->AssignRowSource(source);
}

void Expression::Init() {
  if (root_) root_->Init();
}
void Expression::Accumulate() {
  if (root_) root_->Accumulate();
}
void Expression::SetCountAll(int64_t record_count) {
  if (root_) root_->SetCountAll(record_count);
}

AdvancedFieldType Expression::GetDataType() const {
  if (!root_)
    throw EngineException(sql_error::kCannotDetermineType, "Cannot determine expression type");
  return root_->GetDataType();
}
int32_t Expression::GetDataSize() const { return root_ ? root_->GetDataSize() : 0; }
int32_t Expression::GetPrecision() const { return root_ ? root_->GetPrecision() : 0; }

bool Expression::IsField() const { return root_ && IsFieldNode(root_.get()); }

void Expression::GetFieldInfo(std::string* table_name, std::string* field_name) const {
  const auto* f = dynamic_cast<const ExprNodeField*>(root_.get());
  if (f == nullptr) throw EngineException(sql_error::kNodeNotField, "Node is not a field");
  *table_name = f->TableName();
  *field_name = f->FieldName();
}

void InstallDefaultValueExprParser() {
  // A function-local static, so the registered pointer stays valid for the program's lifetime;
  // repeated calls register the same object again.
  static const SqlDefaultValueExprParser parser;
  SetDefaultValueExprParser(&parser);
}

}  // namespace engine

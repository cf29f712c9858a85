/*
 * Evaluates SQL expression trees row by row. Each node computes its result into its own value_ and
 * returns a reference to it, valid until that node is evaluated again; parents read their
 * children's references directly, and field nodes link value_ to the current row's storage. The
 * base class forwards Init, Accumulate, AssignRowSource and the tree predicates through children_,
 * so a call on the root reaches every node. Fields must be bound with AssignRowSource before
 * GetDataValue. Aggregates need Init for each group, Accumulate for each row, then GetDataValue;
 * GetDataType and GetDataSize answer without evaluating anything.
 */
#include "engine/sql/expr_node.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "engine/platform/locale_equal.h"
#include "engine/types/like.h"
#include "engine/types/stream.h"
#include "engine/types/value_codec.h"

namespace engine {

namespace {

// DataOperatorName indexes this array by the operator's value, so entry i must name operator i and
// the array must keep kDataOperatorCount entries.
constexpr const char* kOperatorNames[kDataOperatorCount] = {
    "doUNDEFINED", "doEQ", "doNE", "doGT", "doLT", "doGE", "doLE", "doNOT", "doAND", "doOR",
    "doIN", "doNOTIN", "doEXISTS", "doBETWEEN", "doNOTBETWEEN", "doLIKE", "doNOTLIKE", "doISNULL",
    "doISNOTNULL", "doTRUE", "doFALSE", "doADD", "doSUB", "doMUL", "doDIV", "doCONCAT", "doUPPER",
    "doLOWER", "doTRIM", "doLTRIM", "doRTRIM", "doLENGTH", "doPOS", "doSUBSTRING", "doSUM",
    "doAVG", "doMIN", "doMAX", "doCOUNT", "doCOUNTALL", "doSYSDATE", "doCURRENT_DATE",
    "doCURRENT_TIME", "doTODATE", "doTOSTRING", "doEXTRACT", "doCAST", "doLASTAUTOINC",
    "doMIMETOBIN", "doROWNUM", "doABS", "doACOS", "doASIN", "doATAN", "doCEIL", "doCOS", "doEXP",
    "doFLOOR", "doLOG", "doPOWER", "doRAND", "doROUND", "doSIGN", "doSIN", "doSQR", "doSQRT"};

// The function name as written in SQL ("SQRT" for doSQRT).
std::string FunctionName(DataOperator op) { return std::string(DataOperatorName(op)).substr(2); }

// CLOBs count as text alongside the string types, for LIKE, LENGTH and the other text checks.
bool IsTextType(BaseFieldType t) {
  return IsStringDataType(t) || t == bftClob || t == bftWideClob;
}
bool IsWideTextType(BaseFieldType t) { return IsWideStringDataType(t) || t == bftWideClob; }

// Characters a value of a non-text type needs at most as text.
int32_t TextSizeOfType(AdvancedFieldType t, int32_t size) {
  // Text types already give their size in characters.
  if (IsStringFieldType(t) || t == aftMemo || t == aftWideMemo || t == aftFormattedMemo) {
    return size;
  }
  // Each integer width is the longest signed decimal text of its group: -32768 is 6 characters,
  // -2147483648 is 11 and -9223372036854775808 is 20. A width of 5 fits FALSE.
  switch (t) {
    case aftShortint: case aftSmallint: case aftByte: case aftWord: case aftAutoIncShortint:
    case aftAutoIncSmallint: case aftAutoIncByte: case aftAutoIncWord:
      return 6;
    case aftInteger: case aftCardinal: case aftAutoInc: case aftAutoIncInteger:
    case aftAutoIncCardinal:
      return 11;
    case aftLargeint: case aftAutoIncLargeint:
      return 20;
    case aftSingle: case aftDouble: case aftExtended: case aftCurrency:
      return 32;
    case aftBoolean:
      return 5;
    case aftDate: case aftTime: case aftDateTime: case aftTimeStamp:
      return 40;
    default:
      return 255;
  }
}

// Used for concatenation and CASE sizes, so a non-text operand contributes the width its text form
// needs.
int32_t TextSizeOf(const ExprNode& n) { return TextSizeOfType(n.GetDataType(), n.GetDataSize()); }


[[noreturn]] void InvalidFloat(DataOperator op) {
  throw EngineException(sql_error::kInvalidFloatOperation,
                        "Invalid floating point operation in function '%s'", {FunctionName(op)});
}

// The negated range test also refuses NaN, which fails both comparisons. Callers pass values
// already made integral (floor, ceil, rounding or a sign), so the cast drops no fraction.
int32_t CheckedInt32(double d, DataOperator op) {
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) {
    throw EngineException(sql_error::kIntegerResultOutOfRange,
                          "Result of function '%s' is out of the integer range",
                          {FunctionName(op)});
  }
  return static_cast<int32_t>(d);
}

// Modes 6 to 9 ignore the fraction (floor, ceil, truncate, away from zero), while the other modes
// differ only on an exact half. Half to even (the default): 2.5 gives f 2 and frac 0.5, and 2 is
// even, so 2; 3.5 gives 4; -2.5 gives f -3, which is odd, so -2.
double RoundByMode(double x, int mode) {
  double f = std::floor(x);
  double frac = x - f;
  switch (mode) {
    case 6: return std::floor(x);
    case 7: return std::ceil(x);
    case 8: return std::trunc(x);
    case 9: return x < 0 ? std::floor(x) : std::ceil(x);
    default: break;
  }
  if (frac < 0.5) return f;
  if (frac > 0.5) return f + 1;
  switch (mode) {
    case 2: return f + 1;                      // half toward +infinity
    case 3: return f;                          // half toward -infinity
    case 4: return x < 0 ? f + 1 : f;          // half toward zero
    case 5: return x < 0 ? f : f + 1;          // half away from zero
    default: return std::fmod(f, 2.0) == 0 ? f : f + 1;  // half to even
  }
}

// Case mapping follows ICU's rules for the engine's locale name, so results can differ by locale
// and can change length (German ß uppercases to SS). The input is only aliased, and the mapping is
// done on the copy.
std::u16string ToUpperLower(std::u16string_view s, bool upper) {
  icu::UnicodeString u(false, reinterpret_cast<const UChar*>(s.data()),
                       static_cast<int32_t>(s.size()));
  icu::UnicodeString copy(u);
  icu::Locale loc(locale::LocaleName().c_str());
  if (upper) {
    copy.toUpper(loc);
  } else {
    copy.toLower(loc);
  }
  return std::u16string(reinterpret_cast<const char16_t*>(copy.getBuffer()),
                        static_cast<size_t>(copy.length()));
}

// The floating date-time of now, local time.
double NowDateTime() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  int32_t date = 0;
  EncodeEngineDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, &date);
  // The milliseconds come from the same instant's epoch count, since time_t holds whole seconds.
  // For 13:05:07.250 the time is ((13*60+5)*60+7)*1000+250 = 47107250.
  int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  int32_t time = static_cast<int32_t>(((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms);
  return EngineDateTimeToDateTime(date, time);
}

// Fast reads and writes of the values conditions pass around most.
bool BoolOf(const Variant& v) {
  // A 2-byte logical is read straight from its little-endian data; any other value goes through
  // AsBoolean.
  if (v.DataType() == bftLogical && v.DataSize() == 2) return LoadLE<int16_t>(v.PData()) != 0;
  return v.AsBoolean();
}

// Makes `v` an owned Boolean holding `b` (the first time a node's result is set, or after it was
// null or of another type).
[[gnu::noinline]] void RetypeBool(Variant* v, bool b) {
  // The slow path of StoreBool: Clear retypes the variant as a logical before SetAsBoolean writes
  // the value.
  v->Clear(bftLogical);
  v->SetAsBoolean(b);
}

inline void StoreBool(Variant* v, bool b) {
  // An owned Boolean is overwritten in place by the typed setter.
  if (v->DataType() == bftLogical && !v->IsNull() && !v->IsDataLinked()) {
    v->SetAsBoolean(b);
  } else {
    RetypeBool(v, b);
  }
}

bool IsAnsiText(const Variant& v) {
  return !v.IsNull() && IsAnsiStringDataType(v.DataType()) && v.PData() != nullptr;
}

// Characters of a non-null ANSI text, up to the first zero within its stored size, but at most
// `limit`: only the bytes that can count are looked at (a prefix test reads the key's length).
int32_t AnsiTextLength(const Variant& v, int32_t limit) {
  // Reads no further than the stored size, so a text without a zero byte ends at its size; "AB\0C"
  // with size 4 gives 2.
  const int32_t n = std::min(v.DataSize(), limit);
  if (n <= 0) return 0;
  const uint8_t* p = v.PData();
  // Short texts are scanned byte by byte; longer ones use memchr.
  if (n <= 16) {
    for (int32_t i = 0; i < n; ++i) {
      if (p[i] == 0) return i;
    }
    return n;
  }
  const void* zero = std::memchr(p, 0, static_cast<size_t>(n));
  return zero == nullptr ? n : static_cast<int32_t>(static_cast<const uint8_t*>(zero) - p);
}

// The text of an 8-bit text value, or of NULL (empty), as AsAnsiString gives it: a VARCHAR in
// place, anything else converted into `copy`.
std::string_view AnsiView(const Variant& v, std::string* copy) {
  if (v.IsNull()) return {};
  // For a VARCHAR the view points into v's data and is valid only while v is unchanged; for other
  // types it points into *copy, which the caller must keep alive as long as the view.
  if (v.DataType() == bftVarchar) {
    return {reinterpret_cast<const char*>(v.PData()),
            static_cast<size_t>(AnsiTextLength(v, std::numeric_limits<int32_t>::max()))};
  }
  *copy = v.AsAnsiString();
  return *copy;
}

bool IsPlainInt32(const Variant& v) {
  // The size check lets the fast paths load exactly four little-endian bytes.
  return v.DataType() == bftSignedInt32 && !v.IsNull() && v.DataSize() == 4;
}

}  // namespace

std::string_view DataOperatorName(DataOperator op) {
  // An operator value out of range is named doUNDEFINED instead of being read past the end of the
  // table.
  if (op >= kDataOperatorCount) return "doUNDEFINED";
  return kOperatorNames[op];
}

void SetTextLike(Variant* out, const Variant& like, std::u16string_view text) {
  // The result is wide exactly when the model value has a wide text type, even when that value is
  // NULL; otherwise the text goes through WideToAnsi.
  bool wide = IsWideTextType(like.DataType());
  if (wide) {
    out->Clear(bftWideVarchar);
    out->SetAsWideString(text);
  } else {
    out->Clear(bftVarchar);
    out->SetAsAnsiString(locale::WideToAnsi(text));
  }
}

// ---- ExprNode ----

ExprNode::~ExprNode() {
  // Destroys the tree without recursion: each popped node's children are moved onto the stack
  // before the node is freed. Its own destructor therefore finds no children, and the nesting
  // depth stays one however deep the tree is.
  std::vector<std::unique_ptr<ExprNode>> stack = std::move(children_);
  while (!stack.empty()) {
    std::unique_ptr<ExprNode> node = std::move(stack.back());
    stack.pop_back();
    for (auto& c : node->children_) stack.push_back(std::move(c));
    node->children_.clear();
  }
}

// The tree counts as aggregated when any descendant does; aggregate nodes override this to answer
// for themselves.
bool ExprNode::IsAggregated() const {
  for (const auto& c : children_) {
    if (c->IsAggregated()) return true;
  }
  return false;
}

bool ExprNode::IsAggregatedCountAll() const {
  for (const auto& c : children_) {
    if (c->IsAggregatedCountAll()) return true;
  }
  return false;
}

// These forwarders call every child in order; overrides such as ExprNodeAggregated::Init and
// ExprNodeField::AssignRowSource do the node's own work.
void ExprNode::Init() {
  for (auto& c : children_) c->Init();
}
void ExprNode::Accumulate() {
  for (auto& c : children_) c->Accumulate();
}
void ExprNode::SetCountAll(int64_t record_count) {
  for (auto& c : children_) c->SetCountAll(record_count);
}
void ExprNode::AssignRowSource(RowSource* source) {
  for (auto& c : children_) c->AssignRowSource(source);
}
bool ExprNode::RefersToFields() const {
  for (const auto& c : children_) {
    if (c->RefersToFields()) return true;
  }
  return false;
}

// True only when every child can be bound; a node without children always can.
bool ExprNode::CanBeAssigned(RowSource* source, bool for_having_clause) const {
  for (const auto& c : children_) {
    if (!c->CanBeAssigned(source, for_having_clause)) return false;
  }
  return true;
}

void ExprNode::ResetSubqueryFieldValues() {
  for (auto& c : children_) c->ResetSubqueryFieldValues();
}

const Variant& ExprNode::GetSubqueryFieldValue(int32_t) {
  throw EngineException(sql_error::kNodeNotSubquery, "Node is not a subquery");
}

// Node types with no type of their own throw here rather than guess one.
AdvancedFieldType ExprNode::GetDataType() const {
  throw EngineException(sql_error::kCannotDetermineType, "Cannot determine expression type");
}
int32_t ExprNode::GetDataSize() const { return 0; }

void ExprNode::UnknownOperator() const {
  throw EngineException(sql_error::kUnknownOperator, "Unknown operator: '%s'",
                        {DataOperatorName(op_)});
}

// ---- Const ----

ExprNodeConst::ExprNodeConst(const Variant& value, AdvancedFieldType type)
    : ExprNode(doUNDEFINED), type_(type) {
  // When the caller gives no type, type_ falls back to the advanced type of the value's base type.
  value_.Assign(value, true);
  if (type_ == aftUnknown) type_ = BaseToAdvancedFieldType(value.DataType());
}

AdvancedFieldType ExprNodeConst::GetDataType() const { return type_; }

int32_t ExprNodeConst::GetDataSize() const {
  // StrLen is negative for values with no text length, and the size is then reported as 0.
  int32_t len = value_.StrLen();
  return len < 0 ? 0 : len;
}

// ---- Field ----

ExprNodeField::ExprNodeField(std::string table_name, std::string field_name)
    : ExprNode(doUNDEFINED), table_name_(std::move(table_name)), field_name_(std::move(field_name)) {}

void ExprNodeField::AssignRowSource(RowSource* source) {
  bool first = true;
  // Searches the given source first, then its parents outward, and the first source that binds the
  // name wins. get_from_parent_ records that the binding came from an enclosing source.
  for (RowSource* s = source; s != nullptr; s = s->Parent()) {
    RowSourceField f;
    if (s->BindField(table_name_, field_name_, &f)) {
      source_ = s;
      field_ = f;
      get_from_parent_ = !first;
      return;
    }
    first = false;
  }
  // Clearing the source before NotFound means a later GetDataValue throws the same error instead
  // of reading a stale binding.
  source_ = nullptr;
  NotFound();
}

void ExprNodeField::NotFound() const {
  throw EngineException(sql_error::kFieldNotFound, "Field '%s' not found",
                        {table_name_.empty() ? field_name_ : table_name_ + "." + field_name_});
}

bool ExprNodeField::CanBeAssigned(RowSource* source, bool) const {
  // The same outward search as AssignRowSource, but storing nothing, so it can be asked before
  // binding.
  for (RowSource* s = source; s != nullptr; s = s->Parent()) {
    RowSourceField f;
    if (s->BindField(table_name_, field_name_, &f)) return true;
  }
  return false;
}

const Variant& ExprNodeField::GetDataValue() {
  if (source_ == nullptr) NotFound();
  // Linked to the row's value, as the source's GetFieldValue would, without its virtual call.
  if (const Variant* row = source_->CurrentValues()) {
    // value_ now refers to the row's own value, so it changes when the source moves to another
    // row.
    value_.LinkTo(row[field_.slot]);
  } else {
    source_->GetFieldValue(field_.slot, &value_);
  }
  return value_;
}

bool ExprNodeAggregated::CanBeAssigned(RowSource* source, bool for_having_clause) const {
  // Aggregates may appear only in a HAVING clause, and then only when their argument fields bind.
  return for_having_clause && ExprNode::CanBeAssigned(source, for_having_clause);
}

// ---- Comparison ----

ExprNodeComparison::ExprNodeComparison(DataOperator op, std::unique_ptr<ExprNode> left,
                                       std::unique_ptr<ExprNode> right, bool three_value_logic)
    : ExprNode(op), three_value_logic_(three_value_logic) {
  AddChild(std::move(left));
  AddChild(std::move(right));
}

const Variant& ExprNodeComparison::GetDataValue() {
  const Variant& l = children_[0]->GetDataValue();
  const Variant& r = children_[1]->GetDataValue();
  bool result;
  // With three-valued logic, a NULL on either side makes every comparison false rather than NULL;
  // without it, NULLs reach CompareValues.
  if (three_value_logic_ && (l.IsNull() || r.IsNull())) {
    result = false;
  } else {
    CompareResult c;
    // Two plain 32-bit integers are compared straight from their little-endian data, skipping the
    // general comparison.
    if (IsPlainInt32(l) && IsPlainInt32(r)) {
      int32_t a = LoadLE<int32_t>(l.PData()), b = LoadLE<int32_t>(r.PData());
      c = a < b ? cmprLower : a > b ? cmprGreater : cmprEqual;
    } else {
      c = CompareValues(l, r);
    }
    switch (op_) {
      case doEQ: result = c == cmprEqual; break;
      case doNE: result = c != cmprEqual; break;
      case doLT: result = c == cmprLower; break;
      case doGT: result = c == cmprGreater; break;
      // LE and GE are the negations of GT and LT, so both also hold for equal values.
      case doLE: result = c != cmprGreater; break;
      case doGE: result = c != cmprLower; break;
      // UnknownOperator throws, so result is never read unset.
      default: UnknownOperator();
    }
  }
  StoreBool(&value_, result);
  return value_;
}

CompareResult ExprNodeComparison::CompareValues(const Variant& l, const Variant& r) const {
  // The shortcut needs both sides to have the same 8-bit text type; any other pair goes to
  // Variant::Compare.
  if ((op_ == doEQ || op_ == doNE) && IsAnsiText(l) && IsAnsiText(r) &&
      l.DataType() == r.DataType()) {
    // Only equality is asked: no order needed, which mostly spares the collator. The lengths
    // are those the value comparison uses (a partial key compares over the key's length).
    const int32_t limit = partial_key ? r.StrLen() : std::numeric_limits<int32_t>::max();
    const int32_t ln = AnsiTextLength(l, limit), rn = AnsiTextLength(r, limit);
    // Unequal texts return cmprLower only to mean "not equal"; doEQ and doNE read nothing more
    // than that.
    return locale::EqualAnsi(reinterpret_cast<const char*>(l.PData()), ln,
                             reinterpret_cast<const char*>(r.PData()), rn, case_insensitive)
               ? cmprEqual
               : cmprLower;
  }
  return l.Compare(r, false, case_insensitive, partial_key);
}

// ---- Boolean ----

void ExprNodeBoolean::SetBool(bool b) { StoreBool(&value_, b); }

const Variant& ExprNodeBoolean::GetDataValue() {
  // AND and OR apply three-valued logic over any number of children, evaluated left to right.
  if (op_ != doAND && op_ != doOR) return EvaluateOther();
  const bool is_and = op_ == doAND;
  bool saw_null = false;
  for (auto& c : children_) {
    const Variant& v = c->GetDataValue();
    if (v.IsNull()) {
      saw_null = true;
      continue;
    }
    // A deciding value (FALSE for AND, TRUE for OR) returns at once, so later children are not
    // evaluated. AND(NULL, FALSE) is FALSE; AND(NULL, TRUE) is NULL.
    if (BoolOf(v) != is_and) {
      SetBool(!is_and);
      return value_;
    }
  }
  // The result is NULL only when no child decided and at least one child was NULL.
  if (saw_null) {
    value_.Clear(bftLogical);
  } else {
    SetBool(is_and);
  }
  return value_;
}

const Variant& ExprNodeBoolean::EvaluateOther() {
  auto set_null = [&]() -> const Variant& {
    value_.Clear(bftLogical);
    return value_;
  };
  switch (op_) {
    case doNOT: {
      const Variant& v = children_[0]->GetDataValue();
      if (v.IsNull()) return set_null();
      SetBool(!BoolOf(v));
      return value_;
    }
    case doIN:
    case doNOTIN: {
      const Variant& v = children_[0]->GetDataValue();
      // A NULL left side gives NULL. NULL list items are skipped, so a list with no match gives
      // FALSE for IN and TRUE for NOT IN even when it holds NULLs.
      if (v.IsNull()) return set_null();
      bool found = false;
      // Stops at the first match; items after it are not evaluated.
      for (size_t i = 1; i < children_.size() && !found; ++i) {
        const Variant& item = children_[i]->GetDataValue();
        if (item.IsNull()) continue;
        found = v.Compare(item, false, case_insensitive, false) == cmprEqual;
      }
      SetBool(op_ == doIN ? found : !found);
      return value_;
    }
    case doBETWEEN:
    case doNOTBETWEEN: {
      const Variant& v = children_[0]->GetDataValue();
      const Variant& lo = children_[1]->GetDataValue();
      const Variant& hi = children_[2]->GetDataValue();
      if (v.IsNull() || lo.IsNull() || hi.IsNull()) return set_null();
      // Both bounds are inclusive: 5 BETWEEN 5 AND 7 holds.
      bool in = v.Compare(lo, false, case_insensitive) != cmprLower &&
                v.Compare(hi, false, case_insensitive) != cmprGreater;
      SetBool(op_ == doBETWEEN ? in : !in);
      return value_;
    }
    case doLIKE:
    case doNOTLIKE: {
      const Variant& v = children_[0]->GetDataValue();
      const Variant& p = children_[1]->GetDataValue();
      // Only a NULL pattern makes the result NULL here.
      if (p.IsNull()) return set_null();
      // The pattern, and the value when it is not NULL, must be text; numbers are refused rather
      // than converted.
      if (!IsTextType(p.DataType()) || (!v.IsNull() && !IsTextType(v.DataType()))) {
        throw EngineException(sql_error::kLikeNonString, "Non-string argument in function '%s'", {"LIKE"});
      }
      bool match;
      // The 8-bit matcher is used only when neither side is wide and the escape character is below
      // 0x80, so the escape fits in one byte of the 8-bit text unchanged.
      if (!IsWideTextType(p.DataType()) && (v.IsNull() || !IsWideTextType(v.DataType())) &&
          escape_ < 0x80) {
        // VARCHAR values are matched where they lie; other 8-bit texts are converted first.
        std::string text_copy, pattern_copy;
        match = MatchLikePattern(AnsiView(v, &text_copy), AnsiView(p, &pattern_copy), has_escape_,
                                 case_insensitive, static_cast<char>(escape_));
      } else {
        match = MatchLikePatternW(v.AsWideString(), p.AsWideString(), has_escape_,
                                  case_insensitive, escape_);
      }
      SetBool(op_ == doLIKE ? match : !match);
      return value_;
    }
    case doISNULL:
      SetBool(children_[0]->GetDataValue().IsNull());
      return value_;
    case doISNOTNULL:
      SetBool(!children_[0]->GetDataValue().IsNull());
      return value_;
    case doTRUE:
    case doFALSE: {
      const Variant& v = children_[0]->GetDataValue();
      // IS TRUE and IS FALSE never yield NULL: a NULL operand does not hold, so with negated_ set
      // it gives TRUE.
      bool holds = !v.IsNull() && BoolOf(v) == (op_ == doTRUE);
      SetBool(negated_ ? !holds : holds);
      return value_;
    }
    default:
      UnknownOperator();
  }
}

// ---- Arithmetic ----

void ExprNodeArithmetic::AddOperand(std::unique_ptr<ExprNode> child, DataOperator join) {
  // joins_[i] is the operator joining child i to the result before it; EvaluateChain never reads
  // joins_[0].
  joins_.push_back(join);
  AddChild(std::move(child));
}

const Variant& ExprNodeArithmetic::GetDataValue() {
  // As the node's own operator, doSUB means unary minus and is handled with the functions;
  // subtraction inside a chain comes from doSUB entries in joins_.
  switch (op_) {
    case doADD:
    case doMUL:
    case doDIV:
      return EvaluateChain();
    default:
      return EvaluateFunction();
  }
}

const Variant& ExprNodeArithmetic::EvaluateChain() {
  const size_t n = children_.size();
  // Joins are applied strictly left to right in child order: ((c0 j1 c1) j2 c2) and so on.
  const Variant* v = &children_[0]->GetDataValue();
  size_t i = 1;
  // Whether *v already holds the value of child i (every child is evaluated once).
  bool evaluated = false;
  if (IsPlainInt32(*v)) {
    // 32-bit integers throughout: wrap-around arithmetic without conversions. Anything
    // else (another type, a null, a division that raises) takes the general path from the
    // child where it appears.
    uint32_t acc = static_cast<uint32_t>(LoadLE<int32_t>(v->PData()));
    // The arithmetic runs in uint32_t, so overflow wraps without undefined behaviour: 2147483647 +
    // 1 gives -2147483648.
    for (; i < n; ++i) {
      v = &children_[i]->GetDataValue();
      if (!IsPlainInt32(*v)) break;
      const int32_t x = LoadLE<int32_t>(v->PData());
      const DataOperator join = joins_[i];
      // A zero divisor, or INT32_MIN / -1, whose quotient does not fit, leaves the fast path so
      // the general Division handles it; *v keeps the divisor's value.
      if (join == doDIV && (x == 0 || (x == -1 && acc == 0x80000000u))) break;
      switch (join) {
        case doSUB: acc -= static_cast<uint32_t>(x); break;
        case doMUL: acc *= static_cast<uint32_t>(x); break;
        // Integer division truncates toward zero: -7 / 2 gives -3.
        case doDIV: acc = static_cast<uint32_t>(static_cast<int32_t>(acc) / x); break;
        default: acc += static_cast<uint32_t>(x); break;
      }
    }
    // The result holder stays a 32-bit integer from row to row: overwritten in place.
    if (!IsPlainInt32(value_) || value_.IsDataLinked()) value_.Clear(bftSignedInt32);
    value_.SetAsInteger(static_cast<int32_t>(acc));
    if (i == n) return value_;
    // Here i is the child that left the fast path, and *v already holds its value. value_ carries
    // the integer result so far into the general loop.
    evaluated = true;
  } else {
    // When the first child is not a plain integer, the general path starts from a copy of it.
    value_.Assign(*v, true);
  }
  for (; i < n; ++i) {
    if (!evaluated) v = &children_[i]->GetDataValue();
    evaluated = false;
    switch (joins_[i]) {
      case doSUB: value_.Sub(*v); break;
      case doMUL: value_.Mul(*v); break;
      case doDIV: value_.Division(*v); break;
      default: value_.Add(*v); break;
    }
  }
  return value_;
}

const Variant& ExprNodeArithmetic::EvaluateFunction() {
  // Unary minus negates a copy of the operand; it runs before the NULL check below.
  if (op_ == doSUB) {
    value_.Assign(children_[0]->GetDataValue(), true);
    value_.InvertValue();
    return value_;
  }
  const Variant& a = children_[0]->GetDataValue();
  if (a.IsNull()) {
    // A NULL first argument gives NULL of the function's result type. For POWER and two-argument
    // ROUND, a NULL second argument is checked further down.
    value_.Clear(AdvancedToBaseFieldType(GetDataType()));
    return value_;
  }
  auto set_double = [&](double d) -> const Variant& {
    // NaN and infinities are refused, so EXP of a huge argument raises instead of returning
    // infinity.
    if (!std::isfinite(d)) InvalidFloat(op_);
    value_.Clear(bftDouble);
    value_.SetAsDouble(d);
    return value_;
  };
  auto set_int = [&](double d) -> const Variant& {
    int32_t i = CheckedInt32(d, op_);
    value_.Clear(bftSignedInt32);
    value_.SetAsInteger(i);
    return value_;
  };
  switch (op_) {
    case doABS:
      value_.Assign(a, true);
      // ABS keeps the argument's type; the copy is negated only when it is below zero as a double.
      if (value_.AsDouble() < 0) value_.InvertValue();
      return value_;
    case doSQR:
      value_.Assign(a, true);
      value_.Mul(a);
      return value_;
    case doACOS:
    case doASIN: {
      double x = a.AsDouble();
      // The negated range test also refuses NaN.
      if (!(x >= -1 && x <= 1)) InvalidFloat(op_);
      return set_double(op_ == doACOS ? std::acos(x) : std::asin(x));
    }
    case doATAN: return set_double(std::atan(a.AsDouble()));
    case doCOS: return set_double(std::cos(a.AsDouble()));
    case doSIN: return set_double(std::sin(a.AsDouble()));
    case doEXP: return set_double(std::exp(a.AsDouble()));
    case doLOG: {
      double x = a.AsDouble();
      if (!(x > 0)) InvalidFloat(op_);
      return set_double(std::log(x));
    }
    case doSQRT: {
      double x = a.AsDouble();
      if (!(x >= 0)) InvalidFloat(op_);
      return set_double(std::sqrt(x));
    }
    case doCEIL: return set_int(std::ceil(a.AsDouble()));
    case doFLOOR: return set_int(std::floor(a.AsDouble()));
    case doSIGN: {
      double x = a.AsDouble();
      return set_int(x > 0 ? 1 : x < 0 ? -1 : 0);
    }
    case doRAND: {
      double n = a.AsDouble();
      // One xorshift step (shifts 13, 7, 17) on the node's own state. The state shifted right by
      // 11 and divided by 2^53 gives the unit fraction.
      rand_state_ ^= rand_state_ << 13;
      rand_state_ ^= rand_state_ >> 7;
      rand_state_ ^= rand_state_ << 17;
      double unit = static_cast<double>(rand_state_ >> 11) / 9007199254740992.0;
      // RAND(n) is floor(unit * floor(n)), from 0 up to floor(n) - 1: RAND(10) gives 0 to 9, and n
      // of 0 or below gives 0.
      return set_int(n > 0 ? std::floor(unit * std::floor(n)) : 0);
    }
    case doPOWER: {
      const Variant& b = children_[1]->GetDataValue();
      if (b.IsNull()) {
        value_.Clear(bftDouble);
        return value_;
      }
      return set_double(std::pow(a.AsDouble(), b.AsDouble()));
    }
    case doROUND: {
      double x = a.AsDouble();
      // With one argument, x is rounded to an integer by round_mode_ and checked against the int32
      // range; with two, it is rounded to that many decimal places and the result is a double.
      if (children_.size() == 1) return set_int(RoundByMode(x, round_mode_));
      const Variant& d = children_[1]->GetDataValue();
      if (d.IsNull()) {
        value_.Clear(bftDouble);
        return value_;
      }
      // The places are clamped to ±300 so 10^digits stays finite; negative places round left of
      // the point. ROUND(1.25, 1) in the default mode scales to 12.5, rounds half to even to 12,
      // and gives 1.2.
      int digits = std::clamp(d.AsInteger(), -300, 300);
      double scale = std::pow(10.0, digits);
      double scaled = x * scale;
      // If scaling overflows, x is returned unrounded.
      if (!std::isfinite(scaled)) return set_double(x);
      return set_double(RoundByMode(scaled, round_mode_) / scale);
    }
    default:
      UnknownOperator();
  }
}

AdvancedFieldType ExprNodeArithmetic::GetDataType() const {
  switch (op_) {
    case doADD:
    case doMUL:
    case doDIV: {
      AdvancedFieldType t = children_[0]->GetDataType();
      for (size_t i = 1; i < children_.size(); ++i) {
        // The chain's type is combined pairwise from left to right; a pair with no common type
        // throws.
        t = GetResultAdvancedDataType(t, children_[i]->GetDataType(), false);
      }
      if (t == aftUnknown) {
        throw EngineException(sql_error::kCannotDetermineType, "Cannot determine expression type");
      }
      return t;
    }
    case doSUB: {
      AdvancedFieldType t = children_[0]->GetDataType();
      // Negation turns the unsigned types into signed ones, since their negatives do not fit.
      if (t == aftByte) return aftShortint;
      if (t == aftWord) return aftSmallint;
      if (t == aftCardinal) return aftInteger;
      return t;
    }
    case doABS:
    case doSQR:
      return children_[0]->GetDataType();
    case doCEIL:
    case doFLOOR:
    case doSIGN:
    case doRAND:
      return aftInteger;
    case doROUND:
      // Matches EvaluateFunction: Integer for one argument, Double when places are given.
      return children_.size() == 1 ? aftInteger : aftDouble;
    default:
      return aftDouble;
  }
}

int32_t ExprNodeArithmetic::GetDataSize() const {
  // Only + over text reports a size: the sum of each operand's text width.
  if (op_ == doADD && IsStringFieldType(GetDataType())) {
    int32_t size = 0;
    for (const auto& c : children_) size += TextSizeOf(*c);
    return size;
  }
  return 0;
}

// ---- Aggregates ----

void ExprNodeAggregated::Init() {
  // Resets all per-group state; it must run before the group's first Accumulate, or counts and
  // sums carry over from the previous group.
  count_ = 0;
  avg_sum_ = 0;
  has_value_ = false;
  running_.Clear(bftUnknown);
  // The DISTINCT set is rebuilt with the current case setting, so its notion of equal follows
  // case_insensitive.
  seen_ = std::set<Variant, DistinctOrder>(DistinctOrder{case_insensitive});
  value_.Clear(bftUnknown);
}

void ExprNodeAggregated::Accumulate() {
  // COUNT(*) counts every row, NULLs included; every other aggregate skips NULL values below.
  if (op_ == doCOUNTALL) {
    ++count_;
    return;
  }
  const Variant& v = children_[0]->GetDataValue();
  if (v.IsNull()) return;
  // A value the group already counted (equal by the value comparison) counts no further.
  if (distinct_ && !seen_.insert(v).second) return;
  switch (op_) {
    case doCOUNT:
      ++count_;
      return;
    case doSUM:
    case doAVG: {
      // The type is checked for each value, so a non-numeric row raises only when it is reached.
      if (!v.IsNumericDataType()) {
        throw EngineException(op_ == doSUM ? sql_error::kSumNonNumeric : sql_error::kAvgNonNumeric,
                              "Non-numeric argument in numeric operator '%s'",
                              {op_ == doSUM ? "SUM" : "AVG"});
      }
      if (op_ == doAVG) {
        // AVG sums in double, whatever the input type.
        avg_sum_ += v.AsDouble();
        ++count_;
        return;
      }
      if (!has_value_) {
        // Integers are summed in 64 bits, whatever their width.
        running_.Assign(v, true);
        if (IsIntegerDataType(v.DataType())) running_.Cast(bftSignedInt64);
        has_value_ = true;
      } else {
        // Later values are added with Variant::Add into the running value, which is 64-bit for
        // integers.
        running_.Add(v);
      }
      ++count_;
      return;
    }
    case doMIN:
    case doMAX: {
      // Only a strictly lower (MIN) or strictly greater (MAX) value replaces the current one, so
      // among equal values the first one is kept.
      if (!has_value_ ||
          v.Compare(running_, false, case_insensitive) == (op_ == doMIN ? cmprLower : cmprGreater)) {
        running_.Assign(v, true);
        has_value_ = true;
      }
      ++count_;
      return;
    }
    default:
      UnknownOperator();
  }
}

const Variant& ExprNodeAggregated::GetDataValue() {
  switch (op_) {
    case doCOUNT:
    case doCOUNTALL:
      value_.Clear(bftSignedInt32);
      // The 64-bit count is clamped to INT32_MAX so it fits the integer result.
      value_.SetAsInteger(static_cast<int32_t>(std::min<int64_t>(count_, INT32_MAX)));
      return value_;
    case doAVG:
      value_.Clear(bftDouble);
      // With nothing counted, the result stays NULL instead of dividing by zero.
      if (count_ > 0) value_.SetAsDouble(avg_sum_ / static_cast<double>(count_));
      return value_;
    case doSUM:
    case doMIN:
    case doMAX:
      if (has_value_) {
        value_.Assign(running_, true);
      } else {
        // A group with no non-NULL values yields NULL of the result type.
        value_.Clear(AdvancedToBaseFieldType(GetDataType()));
      }
      return value_;
    default:
      UnknownOperator();
  }
}

AdvancedFieldType ExprNodeAggregated::GetDataType() const {
  switch (op_) {
    case doCOUNT:
    case doCOUNTALL:
      return aftInteger;
    case doAVG:
      return aftDouble;
    case doSUM: {
      AdvancedFieldType t = children_[0]->GetDataType();
      if (t == aftSingle || t == aftDouble || t == aftExtended || t == aftCurrency) return t;
      // Every non-floating type reports Largeint, matching the 64-bit sum of integers.
      return aftLargeint;
    }
    default:
      return children_[0]->GetDataType();
  }
}

int32_t ExprNodeAggregated::GetDataSize() const {
  if (op_ == doMIN || op_ == doMAX) return children_[0]->GetDataSize();
  return 0;
}

// ---- Cast ----

ExprNodeCast::ExprNodeCast(std::unique_ptr<ExprNode> operand, AdvancedFieldType cast_type,
                           int32_t size)
    : ExprNode(doCAST), cast_type_(cast_type), size_(size > 0 ? size : 4096) {
  AddChild(std::move(operand));
}

int32_t ExprNodeCast::GetDataSize() const {
  return IsStringFieldType(cast_type_) ? size_ : 0;
}

const Variant& ExprNodeCast::GetDataValue() {
  const Variant& v = children_[0]->GetDataValue();
  BaseFieldType target = AdvancedToBaseFieldType(cast_type_);
  value_.Assign(v, true);
  // The value is cast to the base type of the target; the advanced type matters only for the size.
  value_.Cast(target);
  // Text longer than size_ characters is cut to size_, so a 6-character text cast with size 3
  // keeps its first 3; the constructor replaced a size of 0 or below with 4096.
  if (!value_.IsNull() && IsStringDataType(target) && value_.StrLen() > size_) {
    if (IsWideStringDataType(target)) {
      std::u16string s = value_.AsWideString().substr(0, static_cast<size_t>(size_));
      value_.Clear(target);
      value_.SetAsWideString(s);
    } else {
      std::string s = value_.AsAnsiString().substr(0, static_cast<size_t>(size_));
      value_.Clear(target);
      value_.SetAsAnsiString(s);
    }
  }
  return value_;
}

// ---- Case ----

std::vector<ExprNode*> ExprNodeCase::Results() const {
  // Children are laid out as [input] WHEN/THEN pairs [ELSE]; the results are the THEN children and
  // the ELSE. COALESCE has no such layout: every child is a result.
  std::vector<ExprNode*> out;
  if (kind_ == kCoalesce) {
    for (const auto& c : children_) out.push_back(c.get());
    return out;
  }
  size_t first = has_input_ ? 1 : 0;
  size_t pairs_end = children_.size() - (has_else_ ? 1 : 0);
  // With an input, pairs start at 1, so the THEN children are at 2, 4 and so on; without one, they
  // are at 1, 3 and so on.
  for (size_t i = first + 1; i < pairs_end; i += 2) out.push_back(children_[i].get());
  if (has_else_) out.push_back(children_.back().get());
  return out;
}

const Variant& ExprNodeCase::GetDataValue() {
  if (kind_ == kCoalesce) {
    // Returns a copy of the first non-NULL child; children after it are not evaluated.
    for (auto& c : children_) {
      const Variant& v = c->GetDataValue();
      if (!v.IsNull()) {
        value_.Assign(v, true);
        return value_;
      }
    }
    value_.Clear(AdvancedToBaseFieldType(GetDataType()));
    return value_;
  }
  size_t first = has_input_ ? 1 : 0;
  size_t pairs_end = children_.size() - (has_else_ ? 1 : 0);
  const Variant* input = has_input_ ? &children_[0]->GetDataValue() : nullptr;
  for (size_t i = first; i + 1 < pairs_end; i += 2) {
    const Variant& w = children_[i]->GetDataValue();
    bool hit;
    if (kind_ == kSimple) {
      // Simple CASE always compares case-insensitively, whatever the node's case setting.
      hit = input->Compare(w, false, true) == cmprEqual;
    } else {
      // In a searched CASE, a NULL condition counts as no hit.
      hit = !w.IsNull() && BoolOf(w);
    }
    if (hit) {
      value_.Assign(children_[i + 1]->GetDataValue(), true);
      return value_;
    }
  }
  if (has_else_) {
    value_.Assign(children_.back()->GetDataValue(), true);
    return value_;
  }
  // No hit and no ELSE gives NULL of the CASE's type.
  value_.Clear(AdvancedToBaseFieldType(GetDataType()));
  return value_;
}

AdvancedFieldType ExprNodeCase::GetDataType() const {
  AdvancedFieldType t = aftUnknown;
  for (ExprNode* r : Results()) {
    AdvancedFieldType rt = r->GetDataType();
    // Results of unknown type are skipped; if every result is unknown, the CASE reports Integer.
    if (rt == aftUnknown) continue;
    t = t == aftUnknown ? rt : GetResultAdvancedDataType(t, rt, false);
    if (t == aftUnknown) {
      throw EngineException(sql_error::kCannotDetermineType, "Cannot determine expression type");
    }
  }
  return t == aftUnknown ? aftInteger : t;
}

int32_t ExprNodeCase::GetDataSize() const {
  int32_t size = 0;
  bool text = IsStringFieldType(GetDataType());
  // In a text CASE each result is measured by its text width, so a numeric result counts as its
  // longest text.
  for (ExprNode* r : Results()) size = std::max(size, text ? TextSizeOf(*r) : r->GetDataSize());
  return size;
}

// ---- Blob ----

ExprNodeBlob::ExprNodeBlob(std::unique_ptr<ExprNode> text) : ExprNode(doMIMETOBIN) {
  AddChild(std::move(text));
}

const Variant& ExprNodeBlob::GetDataValue() {
  const Variant& v = children_[0]->GetDataValue();
  if (v.IsNull()) {
    value_.Clear(bftBlob);
    return value_;
  }
  std::string text = v.AsAnsiString();
  std::vector<uint8_t> out;
  // Decodes base64 MIME text: each character adds 6 bits to acc, and a byte is emitted whenever 8
  // are pending. "TWE=": 'T'=19 and 'W'=22 give 12 bits and byte 0x4D ('M'); 'E'=4 makes 10 bits
  // and byte 0x61 ('a'); '=' stops. Only the pending low bits are read, so bits shifted out of acc
  // do not matter.
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int d;
    if (ch >= 'A' && ch <= 'Z') d = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') d = ch - '0' + 52;
    else if (ch == '+') d = 62;
    else if (ch == '/') d = 63;
    else if (ch == '=') break;
    else continue;  // line breaks and other separators of MIME text
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Text with no decodable bytes gives NULL.
  if (out.empty()) {
    value_.Clear(bftBlob);
    return value_;
  }
  // A zero byte is stored after the decoded bytes and counted in the size passed to SetData.
  out.push_back(0);
  value_.SetData(out.data(), static_cast<int32_t>(out.size()), bftBlob, true);
  return value_;
}

// ---- String functions ----

const Variant& ExprNodeStringFunction::GetDataValue() {
  if (op_ == doCONCAT) {
    // CONCAT skips NULL arguments instead of propagating them, gathers everything as UTF-16, and
    // is wide when any argument has a wide text type.
    bool wide = false;
    std::u16string text;
    for (auto& c : children_) {
      const Variant& v = c->GetDataValue();
      if (IsWideTextType(v.DataType())) wide = true;
      if (!v.IsNull()) text += v.AsWideString();
    }
    BaseFieldType t = wide ? bftWideVarchar : bftVarchar;
    value_.Clear(t);
    // An empty concatenation leaves value_ cleared.
    if (!text.empty()) {
      if (wide) {
        value_.SetAsWideString(text);
      } else {
        value_.SetAsAnsiString(locale::WideToAnsi(text));
      }
    }
    return value_;
  }
  const Variant& a = children_[0]->GetDataValue();
  switch (op_) {
    case doUPPER:
    case doLOWER:
    case doTRIM:
    case doLTRIM:
    case doRTRIM: {
      if (a.IsNull()) {
        // The NULL result keeps the argument's width.
        value_.Clear(IsWideTextType(a.DataType()) ? bftWideVarchar : bftVarchar);
        return value_;
      }
      std::u16string s = a.AsWideString();
      if (op_ == doUPPER || op_ == doLOWER) {
        s = ToUpperLower(s, op_ == doUPPER);
      } else {
        size_t b = 0, e = s.size();
        // Trimming removes every code unit up to U+0020, so tabs and line breaks go too; TRIM
        // trims both ends.
        if (op_ != doRTRIM) {
          while (b < e && s[b] <= u' ') ++b;
        }
        if (op_ != doLTRIM) {
          while (e > b && s[e - 1] <= u' ') --e;
        }
        s = s.substr(b, e - b);
      }
      // SetTextLike makes the result wide only when the argument was wide.
      SetTextLike(&value_, a, s);
      return value_;
    }
    case doLENGTH:
      value_.Clear(bftSignedInt32);
      if (!a.IsNull()) {
        // Wide texts and non-text values are measured in UTF-16 code units; 8-bit texts in the
        // bytes AsAnsiString gives.
        value_.SetAsInteger(static_cast<int32_t>(
            IsWideTextType(a.DataType()) || !IsTextType(a.DataType()) ? a.AsWideString().size()
                                                                     : a.AsAnsiString().size()));
      }
      return value_;
    case doPOS: {
      const Variant& b = children_[1]->GetDataValue();
      value_.Clear(bftSignedInt32);
      if (a.IsNull() || b.IsNull()) return value_;
      // The first argument is searched for in the second. The position is 1-based, with 0 for no
      // match, and an empty needle gives 1.
      std::u16string needle = a.AsWideString(), hay = b.AsWideString();
      size_t p = hay.find(needle);
      value_.SetAsInteger(p == std::u16string::npos ? 0 : static_cast<int32_t>(p + 1));
      return value_;
    }
    case doSUBSTRING: {
      const Variant& from = children_[1]->GetDataValue();
      const Variant* count = children_.size() > 2 ? &children_[2]->GetDataValue() : nullptr;
      if (a.IsNull() || from.IsNull() || (count != nullptr && count->IsNull())) {
        value_.Clear(IsWideTextType(a.DataType()) ? bftWideVarchar : bftVarchar);
        return value_;
      }
      std::u16string s = a.AsWideString();
      // Positions are 1-based and anything below 1 counts as 1; with no count, the rest of the
      // text is taken. SUBSTRING of "abcdef" from 2 for 3 gives start 1 and "bcd". A count of 0 or
      // less, or a start past the end, gives empty text.
      int64_t start = std::max<int64_t>(from.AsInt64(), 1) - 1;
      int64_t n = count != nullptr ? count->AsInt64() : static_cast<int64_t>(s.size());
      std::u16string part;
      if (start < static_cast<int64_t>(s.size()) && n > 0) {
        part = s.substr(static_cast<size_t>(start),
                        static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(s.size()))));
      }
      SetTextLike(&value_, a, part);
      return value_;
    }
    default:
      UnknownOperator();
  }
}

AdvancedFieldType ExprNodeStringFunction::GetDataType() const {
  switch (op_) {
    case doLENGTH:
    case doPOS:
      return aftInteger;
    case doCONCAT: {
      for (const auto& c : children_) {
        AdvancedFieldType t = c->GetDataType();
        if (IsWideStringFieldType(t) || t == aftWideMemo) return aftWideString;
      }
      return aftString;
    }
    default: {
      AdvancedFieldType t = children_[0]->GetDataType();
      return (IsWideStringFieldType(t) || t == aftWideMemo) ? aftWideString : aftString;
    }
  }
}

int32_t ExprNodeStringFunction::GetDataSize() const {
  switch (op_) {
    case doLENGTH:
    case doPOS:
      return 0;
    case doCONCAT: {
      int32_t size = 0;
      for (const auto& c : children_) size += TextSizeOf(*c);
      return size;
    }
    default:
      return TextSizeOf(*children_[0]);
  }
}

// ---- System ----

const Variant& ExprNodeSystem::GetDataValue() {
  if (op_ != doROWNUM) UnknownOperator();
  // Each evaluation returns one more than the last, so the number counts this node's evaluations,
  // not rows.
  ++row_num_value_;
  value_.Clear(bftSignedInt32);
  value_.SetAsInteger(row_num_value_);
  return value_;
}

// ---- Date functions ----

const Variant& ExprNodeDateFunction::GetDataValue() {
  switch (op_) {
    case doSYSDATE:
      // Each call reads the clock again, so two evaluations in one statement can differ.
      value_.Clear(bftDateTime);
      value_.SetAsTDateTime(NowDateTime());
      return value_;
    case doCURRENT_DATE:
      value_.Clear(bftDate);
      // The integral part of the floating date-time is the date; the fraction is the time of day.
      value_.SetAsTDate(std::floor(NowDateTime()));
      return value_;
    case doCURRENT_TIME: {
      double now = NowDateTime();
      value_.Clear(bftTime);
      value_.SetAsTTime(now - std::floor(now));
      return value_;
    }
    default:
      break;
  }
  const Variant& a = children_[0]->GetDataValue();
  // Computed before the NULL test, so a NULL argument still gets a NULL of the right type.
  BaseFieldType result_type = AdvancedToBaseFieldType(GetDataType());
  if (a.IsNull()) {
    value_.Clear(result_type);
    return value_;
  }
  switch (op_) {
    case doTODATE: {
      // The formatter decides the result type, and the parsed value is stored as a date, time or
      // date-time to match it.
      double dt = formater_->ToDate(a.AsUtf8String());
      value_.Clear(result_type);
      if (result_type == bftDate) {
        value_.SetAsTDate(dt);
      } else if (result_type == bftTime) {
        value_.SetAsTTime(dt);
      } else {
        value_.SetAsTDateTime(dt);
      }
      return value_;
    }
    case doTOSTRING: {
      std::string text = formater_->ToString(a.AsTDateTime());
      value_.Clear(bftWideVarchar);
      // The text is stored wide, then narrowed to 8-bit where TryToReduceWideStringToAnsiString
      // allows.
      value_.SetAsUtf8String(text);
      value_.TryToReduceWideStringToAnsiString();
      return value_;
    }
    case doEXTRACT: {
      int32_t date = 0, time = 0;
      DateTimeToEngineDateTime(a.AsTDateTime(), &date, &time);
      int y = 0, m = 0, d = 0;
      DecodeEngineDate(date, &y, &m, &d);
      int part = 0;
      switch (extract_field_) {
        case dtefYear: part = y; break;
        case dtefMonth: part = m; break;
        case dtefDay: part = d; break;
        // time is in milliseconds since midnight: 47107250 gives hour 13, minute 785 % 60 = 5 and
        // second 47107 % 60 = 7.
        case dtefHour: part = time / 3600000; break;
        case dtefMinute: part = time / 60000 % 60; break;
        case dtefSecond: part = time / 1000 % 60; break;
      }
      // For an extract field not listed above, part stays 0.
      value_.Clear(bftUnsignedInt16);
      value_.SetAsWord(static_cast<uint16_t>(part));
      return value_;
    }
    default:
      UnknownOperator();
  }
}

AdvancedFieldType ExprNodeDateFunction::GetDataType() const {
  switch (op_) {
    case doSYSDATE: return aftDateTime;
    case doCURRENT_DATE: return aftDate;
    case doCURRENT_TIME: return aftTime;
    case doTODATE: return formater_->GetDataType();
    case doTOSTRING: return aftString;
    case doEXTRACT: return aftWord;
    default: UnknownOperator();
  }
}

int32_t ExprNodeDateFunction::GetDataSize() const {
  // Only TOSTRING reports a size: the formatter's longest output.
  return op_ == doTOSTRING ? formater_->GetStringMaxSize() : 0;
}

}  // namespace engine

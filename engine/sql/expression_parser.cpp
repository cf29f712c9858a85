/*
 * Turns a lexer's token list into an ExprNode tree by recursive descent with backtracking. A
 * Parser reads tokens by index from its own position. Each rule either returns a node and
 * advances, or returns nullptr and restores the position so the caller can try another reading.
 * Errors are raised only where no other reading is possible. Per-position failure flags stop
 * repeated retries of the same value expression or parenthesised condition. Subqueries and
 * LASTAUTOINC are built through hooks installed by InstallExpressionHooks, with the lexer's
 * current token synchronised before and after each call. The three entry points create a Parser,
 * check for an empty command, and write the final position back to the lexer.
 */
#include "engine/sql/expression_parser.h"

#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/locale.h"
#include "engine/types/iso_date_time.h"

namespace engine {

namespace {

// A function-local static, so hooks installed once serve every later parse; a hook left unset
// makes its construct raise sql_error::kNotInstalled.
ExpressionHooks& Hooks() {
  static ExpressionHooks hooks;
  return hooks;
}

[[noreturn]] void NotInstalled(const char* what) {
  throw EngineException(sql_error::kNotInstalled, "%s is not available here", {what});
}

// Symbols that can never be a column name; IsNameToken uses this list to reject them.
bool IsOperatorSymbol(const std::string& s) {
  return s == "+" || s == "-" || s == "*" || s == "/" || s == "=" || s == "<" || s == ">" ||
         s == "<=" || s == ">=" || s == "<>" || s == "||" || s == "|";
}

// The comparison operator a symbol names, or doUNDEFINED.
DataOperator ComparisonOf(const Token& t) {
  // Only plain string tokens carry comparison symbols; for example a quoted '=' is a
  // tktQuotedString and gives doUNDEFINED.
  if (t.token_type != tktString) return doUNDEFINED;
  if (t.text == "=") return doEQ;
  if (t.text == "<>") return doNE;
  if (t.text == "<") return doLT;
  if (t.text == ">") return doGT;
  if (t.text == "<=") return doLE;
  if (t.text == ">=") return doGE;
  return doUNDEFINED;
}

bool IsConst(const ExprNode* n) { return dynamic_cast<const ExprNodeConst*>(n) != nullptr; }
bool IsFieldNode(const ExprNode* n) { return dynamic_cast<const ExprNodeField*>(n) != nullptr; }

// True for a non-null or null constant whose value type is text or date/time; such comparisons
// with a column drop three-valued logic.
bool IsTextOrDateConst(const ExprNode* n) {
  const auto* c = dynamic_cast<const ExprNodeConst*>(n);
  if (c == nullptr) return false;
  BaseFieldType t = c->Value().DataType();
  return IsStringDataType(t) || IsDateTimeDataType(t);
}

bool IsNullConst(const ExprNode* n) { return IsConst(n) && n->Value().IsNull(); }

class Parser {
 public:
  Parser(Lexer* lexer, bool case_insensitive, bool partial_key, bool three_value_logic)
      : lexer_(lexer),
        case_insensitive_(case_insensitive),
        partial_key_(partial_key),
        three_value_logic_(three_value_logic) {
    // A negative current token number is read as the start of the list.
    pos_ = lexer->GetCurrentTokenNo();
    if (pos_ < 0) pos_ = 0;
    int32_t n = 0;
    while (lexer->TokenAt(n) != nullptr) ++n;
    count_ = n;
    // Both vectors have one slot more than there are tokens, so the end position (count_) can also
    // be marked.
    value_fail_.assign(static_cast<size_t>(n) + 1, false);
    paren_condition_fail_.assign(static_cast<size_t>(n) + 1, false);
  }

  int32_t Pos() const { return pos_; }
  const Token* Cur() const { return lexer_->TokenAt(pos_); }

  // The token for messages: the current one, else the last one.
  const Token& Shown() const {
    // Messages point at the current token, at the last token when parsing ran off the end, and at
    // an empty token when there are no tokens.
    static const Token kEmpty;
    const Token* t = Cur();
    if (t == nullptr && count_ > 0) t = lexer_->TokenAt(count_ - 1);
    return t != nullptr ? *t : kEmpty;
  }
  std::string ShownText() const { return Cur() != nullptr ? Cur()->text : std::string(); }

  // An OR list of conjunctions. Once an OR has been consumed, a missing operand raises, because no
  // other reading of the tokens remains.
  std::unique_ptr<ExprNode> Condition() {
    Depth guard(this);
    auto first = Conjunction();
    if (!first) return nullptr;
    if (!IsKw(rwOR)) return first;
    auto node = std::make_unique<ExprNodeBoolean>(doOR);
    node->AddChild(std::move(first));
    while (IsKw(rwOR)) {
      ++pos_;
      auto next = Conjunction();
      if (!next) {
        throw EngineException(sql_error::kBooleanExpectedAfterOr,
                              "Boolean expression expected, but '%s' found at line %d, column %d",
                              {ShownText(), Shown().line_num, Shown().column_num});
      }
      node->AddChild(std::move(next));
    }
    return node;
  }

  std::unique_ptr<ExprNode> ValueExpression() {
    Depth guard(this);
    const int32_t start = pos_;
    // Memoised failure: when every reading from this position failed before, it fails again at
    // once, which keeps nested backtracking over '(' from repeating work.
    if (Cur() == nullptr || value_fail_[static_cast<size_t>(start)]) return nullptr;
    // The alternatives are tried in order, each from the same start. Arithmetic rejects text and
    // date operands, so for "a + 'x'" Arithmetic fails on 'x' and StringExpression then reads it
    // as a concatenation.
    if (auto r = Arithmetic()) return r;
    pos_ = start;
    if (auto r = DateArithmetic()) return r;
    pos_ = start;
    if (auto r = StringExpression()) return r;
    pos_ = start;
    const Token* t = Cur();
    if (t->Is(rwTRUE) || t->Is(rwFALSE)) {
      ++pos_;
      return BoolConst(t->Is(rwTRUE));
    }
    if (t->Is(rwNULL)) {
      ++pos_;
      // The keyword NULL becomes a null constant typed as a 32-bit integer; Comparison does not
      // turn it into a null test, because that needs a text or date type.
      Variant v(bftSignedInt32);
      return Node(std::make_unique<ExprNodeConst>(v, aftInteger));
    }
    if (t->Is(rwMIMETOBIN)) {
      ++pos_;
      Expect("(");
      auto arg = Argument("MIMETOBIN");
      Expect(")");
      return Node(std::make_unique<ExprNodeBlob>(std::move(arg)));
    }
    // Marked only after all alternatives failed at this start.
    value_fail_[static_cast<size_t>(start)] = true;
    return nullptr;
  }

  // Syncs the lexer to the parser position before handing over to the subquery hook, then reads
  // back where the hook stopped.
  std::unique_ptr<ExprNode> RowSubquery() {
    if (!Hooks().build_subquery) NotInstalled("Subquery");
    lexer_->SetCurrentTokenNo(pos_);
    auto node = Hooks().build_subquery(lexer_, SubqueryUse::kRow, nullptr, doUNDEFINED);
    pos_ = lexer_->GetCurrentTokenNo();
    return node;
  }

 private:
  // Counts nesting; raises past kMaxNestingDepth.
  struct Depth {
    // Depth is decremented before the throw, because a constructor that raises leaves no object
    // whose destructor would undo the increment.
    explicit Depth(Parser* p) : p_(p) {
      if (++p_->depth_ > kMaxNestingDepth) {
        --p_->depth_;
        throw EngineException(sql_error::kNestingTooDeep,
                              "Expression is nested too deeply at line %d, column %d",
                              {p_->Shown().line_num, p_->Shown().column_num});
      }
    }
    ~Depth() { --p_->depth_; }
    Parser* p_;
  };

  bool IsKw(ReservedWord w) const { return Cur() != nullptr && Cur()->Is(w); }
  bool IsSym(std::string_view s) const { return Cur() != nullptr && Cur()->IsSymbol(s); }
  bool IsType(TokenType t) const { return Cur() != nullptr && Cur()->token_type == t; }
  bool IsLeftParen() const { return IsType(tktLeftParenthesis); }
  bool IsRightParen() const { return IsType(tktRightParenthesis); }
  bool IsComma() const { return IsType(tktComma); }

  [[noreturn]] void TokenExpected(const std::string& expected,
                                  int code = sql_error::kTokenExpected) {
    throw EngineException(code, "Token '%s' expected, but '%s' found at line %d, column %d",
                          {expected, ShownText(), Shown().line_num, Shown().column_num});
  }
  // Only '(', ')' and ',' are recognised, by their first character; the position advances only on
  // a match.
  void Expect(const char* symbol) {
    bool ok = (symbol[0] == '(' && IsLeftParen()) || (symbol[0] == ')' && IsRightParen()) ||
              (symbol[0] == ',' && IsComma());
    if (!ok) TokenExpected(symbol);
    ++pos_;
  }
  void ExpectKw(ReservedWord w) {
    if (!IsKw(w)) TokenExpected(std::string(ReservedWordText(w)));
    ++pos_;
  }

  template <typename T>
  std::unique_ptr<ExprNode> Node(std::unique_ptr<T> n) {
    // Every node passing through Node gets the case flag and partial_key cleared; Comparison sets
    // partial_key itself after construction.
    n->case_insensitive = case_insensitive_;
    n->partial_key = false;
    return n;
  }
  std::unique_ptr<ExprNode> BoolConst(bool b) {
    Variant v(bftLogical);
    v.SetAsBoolean(b);
    return Node(std::make_unique<ExprNodeConst>(v));
  }

  std::unique_ptr<ExprNode> Conjunction() {
    auto first = Negation();
    if (!first) return nullptr;
    // A single operand is returned as it is; an AND node is built only when AND follows.
    if (!IsKw(rwAND)) return first;
    auto node = std::make_unique<ExprNodeBoolean>(doAND);
    node->AddChild(std::move(first));
    while (IsKw(rwAND)) {
      ++pos_;
      auto next = Negation();
      if (!next) {
        throw EngineException(sql_error::kBooleanExpectedAfterAnd,
                              "Boolean expression expected, but '%s' found at line %d, column %d",
                              {ShownText(), Shown().line_num, Shown().column_num});
      }
      node->AddChild(std::move(next));
    }
    return node;
  }

  // NOT with no condition after it restores the position to the NOT itself, so a caller can read
  // the tokens another way.
  std::unique_ptr<ExprNode> Negation() {
    if (IsKw(rwNOT)) {
      Depth guard(this);
      const int32_t start = pos_;
      ++pos_;
      auto operand = Negation();
      if (!operand) {
        pos_ = start;
        return nullptr;
      }
      auto node = Node(std::make_unique<ExprNodeBoolean>(doNOT));
      node->AddChild(std::move(operand));
      return node;
    }
    return Test();
  }

  std::unique_ptr<ExprNode> Test() {
    auto p = PrimaryCondition();
    // IS TRUE/FALSE/UNKNOWN apply to the primary condition. IS [NOT] NULL is taken earlier by
    // Predicate, so it never reaches this point.
    if (!p || !IsKw(rwIS)) return p;
    ++pos_;
    bool negated = false;
    if (IsKw(rwNOT)) {
      negated = true;
      ++pos_;
    }
    std::unique_ptr<ExprNode> node;
    if (IsKw(rwTRUE)) {
      node = Node(std::make_unique<ExprNodeBoolean>(doTRUE, negated));
    } else if (IsKw(rwFALSE)) {
      node = Node(std::make_unique<ExprNodeBoolean>(doFALSE, negated));
    } else if (IsKw(rwUNKNOWN)) {
      // UNKNOWN is a null test: IS UNKNOWN becomes doISNULL and IS NOT UNKNOWN becomes
      // doISNOTNULL; TRUE and FALSE keep the negation as a flag.
      node = Node(std::make_unique<ExprNodeBoolean>(negated ? doISNOTNULL : doISNULL));
    } else {
      TokenExpected("TRUE, FALSE or UNKNOWN", sql_error::kTruthValueExpected);
    }
    ++pos_;
    node->AddChild(std::move(p));
    return node;
  }

  std::unique_ptr<ExprNode> PrimaryCondition() {
    const Token* t = Cur();
    if (t == nullptr) return nullptr;
    if (t->Is(rwTRUE) || t->Is(rwFALSE)) {
      ++pos_;
      return BoolConst(t->Is(rwTRUE));
    }
    // Only a parameter whose value is logical stands for a condition here; other parameters are
    // read as operands below.
    if (t->token_type == tktParameter && t->param_value != nullptr &&
        t->param_value->DataType() == bftLogical) {
      ++pos_;
      return Node(std::make_unique<ExprNodeConst>(*t->param_value));
    }
    if (t->Is(rwEXISTS)) return Exists();
    const int32_t start = pos_;
    // Three readings of '(' are tried in order. For "(a + 1) = 2" the operand with a predicate
    // succeeds. For "(a = 1 OR b = 2)" that reading fails, and the parenthesised condition is
    // used. Otherwise the operand is taken on its own.
    if (t->token_type == tktLeftParenthesis) {
      auto operand = Operand();
      if (operand) {
        if (auto pred = Predicate(&operand)) return pred;
      }
      operand.reset();
      // A parenthesised condition.
      pos_ = start + 1;
      // A failed parenthesised condition at this '(' is remembered, so later retries skip straight
      // to the operand reading.
      if (!paren_condition_fail_[static_cast<size_t>(start)]) {
        auto c = Condition();
        if (c && IsRightParen()) {
          ++pos_;
          return c;
        }
        paren_condition_fail_[static_cast<size_t>(start)] = true;
      }
      // Any operand used as a condition.
      pos_ = start;
      // Parsed again from the '(' because the first operand was discarded; value_fail_ makes a
      // repeated failure cheap.
      return Operand();
    }
    auto operand = Operand();
    if (!operand) {
      pos_ = start;
      return nullptr;
    }
    if (auto pred = Predicate(&operand)) return pred;
    // An operand with no predicate is returned as the condition itself, for example a logical
    // column.
    return operand;
  }

  std::unique_ptr<ExprNode> Exists() {
    ++pos_;
    if (!Hooks().build_subquery) NotInstalled("Subquery");
    lexer_->SetCurrentTokenNo(pos_);
    auto node = Hooks().build_subquery(lexer_, SubqueryUse::kExists, nullptr, doEXISTS);
    pos_ = lexer_->GetCurrentTokenNo();
    return node;
  }

  // A '(' directly followed by SELECT; one token of lookahead decides between a subquery and a
  // parenthesised expression.
  bool AtSubquery() const {
    const Token* next = lexer_->TokenAt(pos_ + 1);
    return IsLeftParen() && next != nullptr && next->Is(rwSELECT);
  }

  std::unique_ptr<ExprNode> Subquery(SubqueryUse use, std::unique_ptr<ExprNode> tested,
                                     DataOperator op) {
    if (!Hooks().build_subquery) NotInstalled("Subquery");
    lexer_->SetCurrentTokenNo(pos_);
    auto node = Hooks().build_subquery(lexer_, use, std::move(tested), op);
    pos_ = lexer_->GetCurrentTokenNo();
    return node;
  }

  std::unique_ptr<ExprNode> Operand() {
    if (AtSubquery()) return Subquery(SubqueryUse::kScalar, nullptr, doUNDEFINED);
    return ValueExpression();
  }

  // A predicate on `*operand` when one follows; nullptr (operand kept, position after it) when
  // none does.
  std::unique_ptr<ExprNode> Predicate(std::unique_ptr<ExprNode>* operand) {
    // Each failing path below resets the position to after, so the operand can still stand alone;
    // failure only raises once the tokens are committed, as with a bad ESCAPE.
    const int32_t after = pos_;
    const Token* t = Cur();
    if (t == nullptr) return nullptr;
    DataOperator cmp = ComparisonOf(*t);
    if (cmp != doUNDEFINED) {
      ++pos_;
      // A comparison followed by ALL, ANY or SOME is a quantified subquery test; the subquery hook
      // gets the left operand and the operator.
      if (IsKw(rwALL) || IsKw(rwANY) || IsKw(rwSOME)) {
        ++pos_;
        return Subquery(SubqueryUse::kQuantified, std::move(*operand), cmp);
      }
      auto right = Operand();
      if (!right) {
        pos_ = after;
        return nullptr;
      }
      return Comparison(cmp, std::move(*operand), std::move(right));
    }
    bool negated = false;
    if (t->Is(rwNOT)) {
      negated = true;
      ++pos_;
    }
    if (IsKw(rwLIKE)) {
      ++pos_;
      auto pattern = Operand();
      if (!pattern) {
        pos_ = after;
        return nullptr;
      }
      bool has_escape = false;
      char16_t escape = 0;
      if (IsKw(rwESCAPE)) {
        ++pos_;
        const Token* e = Cur();
        std::u16string text;
        if (e != nullptr && e->token_type == tktParameter && e->param_value != nullptr) {
          text = e->param_value->AsWideString();
        } else if (e != nullptr) {
          text = locale::Utf8ToWide(e->text);
        }
        // The escape must be exactly one UTF-16 code unit, taken from a parameter's value or from
        // the token text.
        if (e == nullptr || text.size() != 1) {
          throw EngineException(sql_error::kEscapeLength,
                                "Invalid escape character length (should be a single character) at "
                                "line %d, column %d",
                                {Shown().line_num, Shown().column_num});
        }
        ++pos_;
        has_escape = true;
        escape = text[0];
      }
      // A plain LIKE with a pattern such as 'abc%' becomes an equality with the constant 'abc' and
      // partial_key set, so it can be treated as a prefix comparison.
      if (!negated && !has_escape) {
        if (auto prefix = LikePrefix(pattern.get())) {
          auto node = Comparison(doEQ, std::move(*operand), std::move(prefix));
          node->partial_key = true;
          return node;
        }
      }
      auto node = Node(std::make_unique<ExprNodeBoolean>(negated ? doNOTLIKE : doLIKE));
      if (has_escape) static_cast<ExprNodeBoolean*>(node.get())->SetEscape(escape);
      node->AddChild(std::move(*operand));
      node->AddChild(std::move(pattern));
      return node;
    }
    // Only IS [NOT] NULL is handled here. Other IS forms leave the position after the operand, so
    // Test can read IS TRUE/FALSE/UNKNOWN.
    if (!negated && IsKw(rwIS)) {
      const Token* next = lexer_->TokenAt(pos_ + 1);
      const Token* next2 = lexer_->TokenAt(pos_ + 2);
      bool is_not = next != nullptr && next->Is(rwNOT);
      const Token* what = is_not ? next2 : next;
      if (what != nullptr && what->Is(rwNULL)) {
        // Skips IS NULL (2 tokens) or IS NOT NULL (3 tokens).
        pos_ += is_not ? 3 : 2;
        auto node = Node(std::make_unique<ExprNodeBoolean>(is_not ? doISNOTNULL : doISNULL));
        node->AddChild(std::move(*operand));
        return node;
      }
      pos_ = after;
      return nullptr;
    }
    if (IsKw(rwBETWEEN)) {
      ++pos_;
      auto lo = Operand();
      // The AND of BETWEEN is consumed here, so it is not read as a conjunction.
      if (!lo || !IsKw(rwAND)) {
        pos_ = after;
        return nullptr;
      }
      ++pos_;
      auto hi = Operand();
      if (!hi) {
        pos_ = after;
        return nullptr;
      }
      auto node = Node(std::make_unique<ExprNodeBoolean>(negated ? doNOTBETWEEN : doBETWEEN));
      node->AddChild(std::move(*operand));
      node->AddChild(std::move(lo));
      node->AddChild(std::move(hi));
      return node;
    }
    if (IsKw(rwIN)) {
      ++pos_;
      // IN (SELECT ...) goes to the subquery hook. NOT IN wraps that result in a NOT node, because
      // the hook is always asked for doIN.
      if (AtSubquery()) {
        auto node = Subquery(SubqueryUse::kIn, std::move(*operand), doIN);
        if (!negated) return node;
        auto n = Node(std::make_unique<ExprNodeBoolean>(doNOT));
        n->AddChild(std::move(node));
        return n;
      }
      if (!IsLeftParen()) {
        pos_ = after;
        return nullptr;
      }
      ++pos_;
      auto node = Node(std::make_unique<ExprNodeBoolean>(negated ? doNOTIN : doIN));
      std::vector<std::unique_ptr<ExprNode>> items;
      for (;;) {
        // Each list item must be a value expression, not a subquery or condition; any malformed
        // list makes the whole predicate fail with the position reset.
        auto item = ValueExpression();
        if (!item) {
          pos_ = after;
          return nullptr;
        }
        items.push_back(std::move(item));
        if (IsComma()) {
          ++pos_;
          continue;
        }
        if (IsRightParen()) {
          ++pos_;
          break;
        }
        pos_ = after;
        return nullptr;
      }
      node->AddChild(std::move(*operand));
      for (auto& i : items) node->AddChild(std::move(i));
      return node;
    }
    pos_ = after;
    return nullptr;
  }

  // The constant prefix of a LIKE pattern that is a non-empty text without wildcards followed by
  // one trailing '%'; nullptr otherwise.
  std::unique_ptr<ExprNode> LikePrefix(ExprNode* pattern) {
    // Only a non-null text constant qualifies. Examples: 'abc%' gives 'abc'; '%' is too short;
    // 'a_c%' contains a wildcard in the prefix and gives nullptr.
    if (!IsConst(pattern)) return nullptr;
    const Variant& v = pattern->Value();
    if (v.IsNull() || !IsStringDataType(v.DataType())) return nullptr;
    std::u16string s = v.AsWideString();
    if (s.size() < 2 || s.back() != u'%') return nullptr;
    std::u16string prefix = s.substr(0, s.size() - 1);
    if (prefix.find_first_of(u"%_") != std::u16string::npos) return nullptr;
    Variant p;
    // The prefix keeps the text type of the original pattern value.
    SetTextLike(&p, v, prefix);
    return Node(std::make_unique<ExprNodeConst>(p));
  }

  std::unique_ptr<ExprNode> Comparison(DataOperator op, std::unique_ptr<ExprNode> left,
                                       std::unique_ptr<ExprNode> right) {
    const bool lf = IsFieldNode(left.get()), rf = IsFieldNode(right.get());
    // A column against a typed null constant (a null parameter) is a null test.
    if ((op == doEQ || op == doNE) &&
        ((lf && IsNullConst(right.get()) && IsTextOrDateTyped(right.get())) ||
         (rf && IsNullConst(left.get()) && IsTextOrDateTyped(left.get())))) {
      auto node = Node(std::make_unique<ExprNodeBoolean>(op == doEQ ? doISNULL : doISNOTNULL));
      node->AddChild(lf ? std::move(left) : std::move(right));
      return node;
    }
    bool three_valued = three_value_logic_;
    // A column compared with a text or date constant, or with any null constant, uses two-valued
    // logic whatever the parser's setting.
    if ((lf && (IsTextOrDateConst(right.get()) || IsNullConst(right.get()))) ||
        (rf && (IsTextOrDateConst(left.get()) || IsNullConst(left.get())))) {
      three_valued = false;
    }
    bool prefix = false;
    // With partial keys, a text constant ending in '*' is made a prefix: 'Smi*' becomes 'Smi' and
    // the comparison gets partial_key set.
    if (partial_key_) {
      for (auto* side : {&left, &right}) {
        ExprNode* n = side->get();
        if (!IsConst(n) || n->Value().IsNull() || !IsStringDataType(n->Value().DataType()))
          continue;
        std::u16string s = n->Value().AsWideString();
        if (!s.empty() && s.back() == u'*') {
          Variant p;
          SetTextLike(&p, n->Value(), s.substr(0, s.size() - 1));
          *side = Node(std::make_unique<ExprNodeConst>(p));
          prefix = true;
        }
      }
    }
    auto node =
        std::make_unique<ExprNodeComparison>(op, std::move(left), std::move(right), three_valued);
    node->case_insensitive = case_insensitive_;
    node->partial_key = prefix;
    return node;
  }

  static bool IsTextOrDateTyped(const ExprNode* n) {
    BaseFieldType t = n->Value().DataType();
    return IsStringDataType(t) || IsDateTimeDataType(t);
  }

  // ---- value expressions ----

  std::unique_ptr<ExprNode> Arithmetic() {
    // Sums are kept flat: "a - b + c" gives one doADD node with operands a (doADD), b (doSUB) and
    // c (doADD). A failed term after an operator fails the whole sum.
    auto first = Term();
    if (!first) return nullptr;
    std::unique_ptr<ExprNodeArithmetic> sum;
    while (IsSym("+") || IsSym("-")) {
      DataOperator join = IsSym("+") ? doADD : doSUB;
      ++pos_;
      auto next = Term();
      if (!next) return nullptr;
      if (!sum) {
        sum = std::make_unique<ExprNodeArithmetic>(doADD);
        sum->case_insensitive = case_insensitive_;
        sum->AddOperand(std::move(first), doADD);
      }
      sum->AddOperand(std::move(next), join);
    }
    // A following "||" gives up the arithmetic reading, so ValueExpression retries from the start
    // as a string concatenation.
    if (IsSym("||")) return nullptr;
    if (sum) return sum;
    return first;
  }

  std::unique_ptr<ExprNode> Term() {
    auto first = Factor();
    if (!first) return nullptr;
    std::unique_ptr<ExprNodeArithmetic> product;
    while (IsSym("*") || IsSym("/")) {
      DataOperator join = IsSym("*") ? doMUL : doDIV;
      ++pos_;
      auto next = Factor();
      if (!next) return nullptr;
      if (!product) {
        // The product node and its first operand take the operator of the first join; "a * b / c"
        // gives operands a (doMUL), b (doMUL) and c (doDIV).
        product = std::make_unique<ExprNodeArithmetic>(join);
        product->AddOperand(std::move(first), join);
      }
      product->AddOperand(std::move(next), join);
    }
    if (product) return product;
    return first;
  }

  std::unique_ptr<ExprNode> Factor() {
    if (IsSym("-") || IsSym("+")) {
      Depth guard(this);
      bool minus = IsSym("-");
      ++pos_;
      auto operand = Factor();
      if (!operand) return nullptr;
      // Unary plus leaves the operand unchanged; unary minus wraps it in a one-child doSUB node.
      if (!minus) return operand;
      auto node = Node(std::make_unique<ExprNodeArithmetic>(doSUB));
      node->AddChild(std::move(operand));
      return node;
    }
    // Operands inside arithmetic are read with in_arithmetic set, so text constants, non-numeric
    // parameters and date literals are refused here.
    return Primary(true);
  }

  std::unique_ptr<ExprNode> DateArithmetic() {
    const Token* t = Cur();
    if (t == nullptr) return nullptr;
    // Only expressions starting with a date keyword, such as CURRENT_DATE + 7, are tried; the
    // right side may be any value expression.
    if (!(t->Is(rwDATE) || t->Is(rwTIME) || t->Is(rwTIMESTAMP) || t->Is(rwSYSDATE) ||
          t->Is(rwNOW) || t->Is(rwCURRENT_TIMESTAMP) || t->Is(rwCURRENT_DATE) ||
          t->Is(rwCURRENT_TIME) || t->Is(rwTODATE))) {
      return nullptr;
    }
    auto date = Primary(false);
    // A date with no following + or - fails this reading, and StringExpression then reads the date
    // alone.
    if (!date || !(IsSym("+") || IsSym("-"))) return nullptr;
    DataOperator join = IsSym("+") ? doADD : doSUB;
    ++pos_;
    auto operand = ValueExpression();
    if (!operand) return nullptr;
    auto sum = std::make_unique<ExprNodeArithmetic>(doADD);
    sum->AddOperand(std::move(date), doADD);
    sum->AddOperand(std::move(operand), join);
    return sum;
  }

  std::unique_ptr<ExprNode> StringExpression() {
    auto first = Primary(false);
    if (!first) return nullptr;
    // Both "||" and "+" concatenate here. This reading is reached only after the arithmetic one
    // failed, for example because an operand is text.
    if (!(IsSym("||") || IsSym("+"))) return first;
    auto node = Node(std::make_unique<ExprNodeStringFunction>(doCONCAT));
    node->AddChild(std::move(first));
    while (IsSym("||") || IsSym("+")) {
      ++pos_;
      auto next = Primary(false);
      if (!next) return nullptr;
      node->AddChild(std::move(next));
    }
    return node;
  }

  bool IsNameToken(const Token* t) const {
    if (t == nullptr) return false;
    if (t->token_type == tktBracketedString) return true;
    // A backquoted name that spells a keyword has the keyword type without its code.
    if (t->token_type == tktReservedWord) return t->reserved_word == rwNone;
    return t->token_type == tktString && !IsOperatorSymbol(t->text) && !t->text.empty();
  }

  std::unique_ptr<ExprNode> TextConst(const std::string& utf8) {
    Variant v(bftWideVarchar);
    if (!utf8.empty()) {
      v.SetAsUtf8String(utf8);
      // Text is stored wide, then narrowed when possible; an empty text is cleared to a plain
      // varchar type instead.
      v.TryToReduceWideStringToAnsiString();
    } else {
      v.Clear(bftVarchar);
    }
    return Node(std::make_unique<ExprNodeConst>(v));
  }

  std::unique_ptr<ExprNode> DateLiteral(ReservedWord kind) {
    ++pos_;
    const Token* s = Cur();
    // The expected form, used in the error messages.
    const char* pattern = kind == rwDATE   ? "YYYY-MM-DD"
                          : kind == rwTIME ? "HH:MM:SS"
                                           : "YYYY-MM-DD HH:MM:SS";
    if (s == nullptr || s->token_type != tktQuotedString) {
      // A missing string after DATE raises kDateStringExpected with the date form; TIME and
      // TIMESTAMP both raise kTimeStringExpected with the time form.
      if (kind == rwDATE) {
        throw EngineException(sql_error::kDateStringExpected,
                              "Date string expected \"%s\", but found \"%s\" at line %d, column %d",
                              {pattern, ShownText(), Shown().line_num, Shown().column_num});
      }
      throw EngineException(
          sql_error::kTimeStringExpected,
          "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d",
          {ShownText(), Shown().line_num, Shown().column_num});
    }
    int32_t date = 0, time = 0;
    bool ok;
    Variant v;
    if (kind == rwDATE) {
      ok = ParseIsoDate(s->text, kSqlIsoForm, &date) == IsoParse::kOk;
      if (ok) v.SetAsEngineDate(date);
    } else if (kind == rwTIME) {
      ok = ParseIsoTime(s->text, kSqlIsoForm, &time) == IsoParse::kOk;
      if (ok) v.SetAsEngineTime(time);
    } else {
      ok = ParseIsoDateTime(s->text, kSqlIsoForm, &date, &time) == IsoParse::kOk;
      if (ok) v.SetAsEngineDateTime({date, time});
    }
    // A string that does not match the SQL ISO form raises kDateTimeConstantInvalid, naming the
    // expected pattern.
    if (!ok) TokenExpected(pattern, sql_error::kDateTimeConstantInvalid);
    ++pos_;
    return Node(std::make_unique<ExprNodeConst>(v));
  }

  std::unique_ptr<ExprNode> Primary(bool in_arithmetic) {
    const Token* t = Cur();
    if (t == nullptr) return nullptr;
    switch (t->token_type) {
      case tktInt:
      case tktFloat: {
        Variant v;
        NumberTokenToVariant(*t, &v);
        ++pos_;
        return Node(std::make_unique<ExprNodeConst>(v));
      }
      case tktParameter: {
        // A token list built without text may carry a parameter without a value: null.
        static const Variant kNoValue;
        const Variant& v = t->param_value != nullptr ? *t->param_value : kNoValue;
        BaseFieldType type = v.DataType();
        // Parameters of unknown type or logical type count as numeric, so they may take part in
        // arithmetic.
        bool numeric = IsNumericDataType(type) || type == bftUnknown || type == bftLogical;
        if (in_arithmetic && !numeric) return nullptr;
        ++pos_;
        // A parameter without a typed value becomes an integer-typed null constant.
        if (type == bftUnknown) {
          Variant n(bftSignedInt32);
          return Node(std::make_unique<ExprNodeConst>(n, aftInteger));
        }
        return Node(std::make_unique<ExprNodeConst>(v));
      }
      case tktQuotedString: {
        if (in_arithmetic) return nullptr;
        ++pos_;
        return TextConst(t->text);
      }
      case tktLeftParenthesis: {
        if (AtSubquery()) return Subquery(SubqueryUse::kScalar, nullptr, doUNDEFINED);
        const int32_t start = pos_;
        ++pos_;
        auto inner = ValueExpression();
        // A '(' that does not enclose exactly one value expression restores the position, so
        // callers can read it as a condition.
        if (!inner || !IsRightParen()) {
          pos_ = start;
          return nullptr;
        }
        ++pos_;
        return inner;
      }
      default:
        break;
    }
    // Name tokens go to ColumnReference, which also turns away a name followed by '(' so that
    // unknown function calls fail.
    if (IsNameToken(t)) return ColumnReference();
    if (t->token_type != tktReservedWord) return nullptr;
    switch (t->reserved_word) {
      case rwDATE:
      case rwTIME:
      case rwTIMESTAMP:
        // Date literals are not arithmetic factors; DateArithmetic and StringExpression read them
        // instead.
        if (in_arithmetic) return nullptr;
        return DateLiteral(t->reserved_word);
      case rwCOUNT:
      case rwSUM:
      case rwAVG:
      case rwMIN:
      case rwMAX:
        return Aggregate();
      case rwCOALESCE:
        return Coalesce();
      case rwCASE:
        return Case();
      case rwCAST:
        return Cast();
      default:
        // Every other reserved word is tried as a scalar function; Function returns nullptr for
        // words it does not know.
        return Function();
    }
  }

  std::unique_ptr<ExprNode> ColumnReference() {
    const Token* first = Cur();
    const Token* next = lexer_->TokenAt(pos_ + 1);
    // A name followed by '(' looks like a function call and is not a column.
    if (next != nullptr && next->token_type == tktLeftParenthesis) return nullptr;
    if (next != nullptr && next->token_type == tktDot) {
      const Token* name = lexer_->TokenAt(pos_ + 2);
      // Accepts "t.c" and "t.*"; a dot followed by anything else fails without consuming tokens.
      if (name != nullptr && (IsNameToken(name) || name->IsSymbol("*"))) {
        pos_ += 3;
        return Node(std::make_unique<ExprNodeField>(first->text, name->text));
      }
      return nullptr;
    }
    ++pos_;
    return Node(std::make_unique<ExprNodeField>(std::string(), first->text));
  }

  // One value expression argument of a function; raises when there is none.
  std::unique_ptr<ExprNode> Argument(const std::string& function) {
    auto arg = ValueExpression();
    if (!arg) {
      throw EngineException(sql_error::kArgumentExpected,
                            "Argument expected for function '%s' at line %d, column %d",
                            {function, Shown().line_num, Shown().column_num});
    }
    return arg;
  }

  std::unique_ptr<ExprNode> TextArgument(const std::string& function) {
    // Copied before parsing, so the message points at the start of the argument. Only a non-null,
    // non-text constant is rejected; columns and other expressions pass.
    const Token shown = Shown();
    auto arg = Argument(function);
    if (IsConst(arg.get()) && !arg->Value().IsNull() &&
        !IsStringDataType(arg->Value().DataType())) {
      throw EngineException(
          sql_error::kStringArgumentExpected,
          "String argument expected for function '%s', but '%s' found at line %d, column %d",
          {function, shown.text, shown.line_num, shown.column_num});
    }
    return arg;
  }

  std::unique_ptr<ExprNode> Aggregate() {
    const Token* t = Cur();
    DataOperator op = t->Is(rwCOUNT) ? doCOUNT
                      : t->Is(rwSUM) ? doSUM
                      : t->Is(rwAVG) ? doAVG
                      : t->Is(rwMIN) ? doMIN
                                     : doMAX;
    std::string name(ReservedWordText(t->reserved_word));
    ++pos_;
    Expect("(");
    // COUNT(*) becomes doCOUNTALL with no child; other aggregates take one argument, optionally
    // after DISTINCT or ALL.
    if (op == doCOUNT && IsSym("*")) {
      ++pos_;
      Expect(")");
      return Node(std::make_unique<ExprNodeAggregated>(doCOUNTALL, false));
    }
    bool distinct = false;
    if (IsKw(rwDISTINCT)) {
      distinct = true;
      ++pos_;
    } else if (IsKw(rwALL)) {
      ++pos_;
    }
    auto arg = Argument(name);
    Expect(")");
    auto node = Node(std::make_unique<ExprNodeAggregated>(op, distinct));
    node->AddChild(std::move(arg));
    return node;
  }

  std::unique_ptr<ExprNode> Coalesce() {
    const Token at = *Cur();
    ++pos_;
    Expect("(");
    auto node = Node(std::make_unique<ExprNodeCase>(ExprNodeCase::kCoalesce, false, false));
    // COALESCE() with no arguments raises, reporting the COALESCE token's position.
    if (IsRightParen()) {
      throw EngineException(sql_error::kCoalesceArgumentsMissing,
                            "COALESCE arguments are missing at line %d, column %d",
                            {at.line_num, at.column_num});
    }
    for (;;) {
      node->AddChild(Argument("COALESCE"));
      if (IsComma()) {
        ++pos_;
        continue;
      }
      Expect(")");
      return node;
    }
  }

  std::unique_ptr<ExprNode> Case() {
    ++pos_;
    // Without WHEN right after CASE it is a simple CASE, and the next expression is its input.
    bool searched = IsKw(rwWHEN);
    std::unique_ptr<ExprNode> input;
    if (!searched) input = Argument("CASE");
    std::vector<std::unique_ptr<ExprNode>> parts;
    if (!IsKw(rwWHEN)) TokenExpected("WHEN");
    while (IsKw(rwWHEN)) {
      ++pos_;
      std::unique_ptr<ExprNode> when;
      if (searched) {
        when = Condition();
        if (!when) {
          throw EngineException(sql_error::kBooleanExpected,
                                "Boolean expression expected, but '%s' found at line %d, column %d",
                                {ShownText(), Shown().line_num, Shown().column_num});
        }
      } else {
        when = Argument("CASE");
      }
      ExpectKw(rwTHEN);
      parts.push_back(std::move(when));
      parts.push_back(Argument("CASE"));
    }
    std::unique_ptr<ExprNode> otherwise;
    if (IsKw(rwELSE)) {
      ++pos_;
      otherwise = Argument("CASE");
    }
    ExpectKw(rwEND);
    // Children are laid out as input (simple CASE only), then WHEN and THEN values in pairs, then
    // ELSE when present. The constructor is told whether there is an input and whether there is an
    // ELSE.
    auto node = Node(
        std::make_unique<ExprNodeCase>(searched ? ExprNodeCase::kSearched : ExprNodeCase::kSimple,
                                       !searched, otherwise != nullptr));
    if (input) node->AddChild(std::move(input));
    for (auto& p : parts) node->AddChild(std::move(p));
    if (otherwise) node->AddChild(std::move(otherwise));
    return node;
  }

  std::unique_ptr<ExprNode> Cast() {
    ++pos_;
    Expect("(");
    auto operand = Argument("CAST");
    ExpectKw(rwAS);
    const Token* type_token = Cur();
    if (type_token == nullptr) TokenExpected("type");
    AdvancedFieldType type = SQLNameToAdvancedFieldType(type_token->text);
    // These types are refused as CAST targets, along with unrecognised type names.
    if (type == aftUnknown || type == aftBytes || type == aftVarBytes || type == aftBlob ||
        type == aftGraphic || type == aftGuid) {
      throw EngineException(sql_error::kCannotCastToType,
                            "Cannot convert an expression to specified type: '%s'",
                            {type_token->text});
    }
    ++pos_;
    int32_t size = 0;
    if (IsLeftParen()) {
      ++pos_;
      if (!IsType(tktInt)) TokenExpected("size");
      Variant v;
      NumberTokenToVariant(*Cur(), &v);
      int64_t n = v.AsInt64();
      // A size outside 1..65535 is stored as 0; CAST(x AS VARCHAR(70000)) gets size 0.
      size = n > 0 && n <= 65535 ? static_cast<int32_t>(n) : 0;
      ++pos_;
      Expect(")");
    }
    Expect(")");
    return Node(std::make_unique<ExprNodeCast>(std::move(operand), type, size));
  }

  std::unique_ptr<ExprNode> Function() {
    const Token* t = Cur();
    const ReservedWord w = t->reserved_word;
    const std::string name(ReservedWordText(w));
    // Shared form of one-argument functions: name, '(', one argument (text-checked when text is
    // set), ')'.
    auto unary = [&](auto node, bool text) -> std::unique_ptr<ExprNode> {
      ++pos_;
      Expect("(");
      node->AddChild(text ? TextArgument(name) : Argument(name));
      Expect(")");
      return Node(std::move(node));
    };
    switch (w) {
      // These take no parentheses; only the keyword is consumed.
      case rwSYSDATE:
      case rwNOW:
      case rwCURRENT_TIMESTAMP:
        ++pos_;
        return Node(std::make_unique<ExprNodeDateFunction>(doSYSDATE));
      case rwCURRENT_DATE:
        ++pos_;
        return Node(std::make_unique<ExprNodeDateFunction>(doCURRENT_DATE));
      case rwCURRENT_TIME:
        ++pos_;
        return Node(std::make_unique<ExprNodeDateFunction>(doCURRENT_TIME));
      case rwROWNUM:
        ++pos_;
        return Node(std::make_unique<ExprNodeSystem>(doROWNUM));
      case rwUPPER:
        return unary(std::make_unique<ExprNodeStringFunction>(doUPPER), true);
      case rwLOWER:
        return unary(std::make_unique<ExprNodeStringFunction>(doLOWER), true);
      case rwTRIM:
        return unary(std::make_unique<ExprNodeStringFunction>(doTRIM), true);
      case rwLTRIM:
        return unary(std::make_unique<ExprNodeStringFunction>(doLTRIM), true);
      case rwRTRIM:
        return unary(std::make_unique<ExprNodeStringFunction>(doRTRIM), true);
      case rwLENGTH:
        return unary(std::make_unique<ExprNodeStringFunction>(doLENGTH), true);
      case rwABS:
        return unary(std::make_unique<ExprNodeArithmetic>(doABS), false);
      case rwACOS:
        return unary(std::make_unique<ExprNodeArithmetic>(doACOS), false);
      case rwASIN:
        return unary(std::make_unique<ExprNodeArithmetic>(doASIN), false);
      case rwATAN:
        return unary(std::make_unique<ExprNodeArithmetic>(doATAN), false);
      case rwCEIL:
        return unary(std::make_unique<ExprNodeArithmetic>(doCEIL), false);
      case rwCOS:
        return unary(std::make_unique<ExprNodeArithmetic>(doCOS), false);
      case rwEXP:
        return unary(std::make_unique<ExprNodeArithmetic>(doEXP), false);
      case rwFLOOR:
        return unary(std::make_unique<ExprNodeArithmetic>(doFLOOR), false);
      case rwLOG:
        return unary(std::make_unique<ExprNodeArithmetic>(doLOG), false);
      case rwSIGN:
        return unary(std::make_unique<ExprNodeArithmetic>(doSIGN), false);
      case rwSIN:
        return unary(std::make_unique<ExprNodeArithmetic>(doSIN), false);
      case rwSQR:
        return unary(std::make_unique<ExprNodeArithmetic>(doSQR), false);
      case rwSQRT:
        return unary(std::make_unique<ExprNodeArithmetic>(doSQRT), false);
      case rwRAND:
        return unary(std::make_unique<ExprNodeArithmetic>(doRAND), false);
      case rwPOWER: {
        ++pos_;
        Expect("(");
        auto node = Node(std::make_unique<ExprNodeArithmetic>(doPOWER));
        node->AddChild(Argument(name));
        // POWER needs exactly two arguments; a missing comma raises kCommaExpected.
        if (!IsComma()) {
          throw EngineException(sql_error::kCommaExpected,
                                "comma (\",\") expected but not found at line %d, column %d",
                                {Shown().line_num, Shown().column_num});
        }
        ++pos_;
        node->AddChild(Argument(name));
        Expect(")");
        return node;
      }
      case rwROUND: {
        ++pos_;
        Expect("(");
        auto node = std::make_unique<ExprNodeArithmetic>(doROUND);
        node->AddChild(Argument(name));
        if (IsComma()) {
          ++pos_;
          node->AddChild(Argument(name));
          if (IsComma()) {
            ++pos_;
            const Token* m = Cur();
            // Round modes are numbered 1 to 9 in the order listed; 0 marks a missing or unknown
            // mode word and raises.
            int mode = m == nullptr        ? 0
                       : m->Is(rwHALFEVEN) ? 1
                       : m->Is(rwHALFPOS)  ? 2
                       : m->Is(rwHALFNEG)  ? 3
                       : m->Is(rwHALFDOWN) ? 4
                       : m->Is(rwHALFUP)   ? 5
                       : m->Is(rwRNDNEG)   ? 6
                       : m->Is(rwRNDPOS)   ? 7
                       : m->Is(rwRNDDOWN)  ? 8
                       : m->Is(rwRNDUP)    ? 9
                                           : 0;
            if (mode == 0)
              TokenExpected(
                  "HALFEVEN, HALFPOS, HALFNEG, HALFDOWN, HALFUP, RNDNEG, RNDPOS, RNDDOWN or RNDUP");
            node->SetRoundMode(mode);
            ++pos_;
          }
        }
        Expect(")");
        return Node(std::move(node));
      }
      case rwPOSITION:
      case rwPOS: {
        ++pos_;
        Expect("(");
        auto node = Node(std::make_unique<ExprNodeStringFunction>(doPOS));
        node->AddChild(Argument(name));
        // POSITION accepts IN or a comma between its arguments; POS accepts only a comma.
        if (w == rwPOSITION ? !IsKw(rwIN) && !IsComma() : !IsComma()) {
          TokenExpected(w == rwPOSITION ? "IN" : ",");
        }
        ++pos_;
        node->AddChild(Argument(name));
        Expect(")");
        return node;
      }
      case rwSUBSTRING: {
        ++pos_;
        Expect("(");
        auto node = Node(std::make_unique<ExprNodeStringFunction>(doSUBSTRING));
        node->AddChild(TextArgument(name));
        // The FROM (or comma) part is required; the FOR (or comma) length part is optional.
        if (!IsKw(rwFROM) && !IsComma()) TokenExpected("FROM");
        ++pos_;
        node->AddChild(Argument(name));
        if (IsKw(rwFOR) || IsComma()) {
          ++pos_;
          node->AddChild(Argument(name));
        }
        Expect(")");
        return node;
      }
      case rwTOSTRING:
      case rwTODATE: {
        ++pos_;
        Expect("(");
        auto node = std::make_unique<ExprNodeDateFunction>(w == rwTOSTRING ? doTOSTRING : doTODATE);
        node->AddChild(Argument(name));
        // Both accept a comma before the format; TOSTRING also accepts FROM.
        if (!IsComma() && !(w == rwTOSTRING && IsKw(rwFROM))) TokenExpected(",");
        ++pos_;
        // The format must be a literal quoted string; it is stored on the node, not parsed as an
        // argument.
        if (!IsType(tktQuotedString)) {
          throw EngineException(
              sql_error::kDateFormatExpected,
              "Const DateFormat string expected, but '%s' found at line %d, column %d",
              {ShownText(), Shown().line_num, Shown().column_num});
        }
        node->SetFormat(Cur()->text);
        ++pos_;
        Expect(")");
        return Node(std::move(node));
      }
      case rwEXTRACT: {
        ++pos_;
        Expect("(");
        const Token* f = Cur();
        DateTimeExtractField field;
        // A missing or unknown field word raises through TokenExpected, so field is always set
        // past this chain.
        if (f != nullptr && f->Is(rwYEAR))
          field = dtefYear;
        else if (f != nullptr && f->Is(rwMONTH))
          field = dtefMonth;
        else if (f != nullptr && f->Is(rwDAY))
          field = dtefDay;
        else if (f != nullptr && f->Is(rwHOUR))
          field = dtefHour;
        else if (f != nullptr && f->Is(rwMINUTE))
          field = dtefMinute;
        else if (f != nullptr && f->Is(rwSECOND))
          field = dtefSecond;
        else
          TokenExpected("YEAR, MONTH, DAY, HOUR, MINUTE or SECOND");
        ++pos_;
        ExpectKw(rwFROM);
        auto node = std::make_unique<ExprNodeDateFunction>(doEXTRACT);
        node->SetExtractField(field);
        node->AddChild(Argument(name));
        Expect(")");
        return Node(std::move(node));
      }
      case rwLAST_AUTOINC: {
        ++pos_;
        Expect("(");
        const Token* table = Cur();
        // The table and column are taken from any single token, whatever its type; MEMORY after
        // the table sets the in-memory flag passed to the hook.
        if (table == nullptr) TokenExpected("table name");
        ++pos_;
        bool in_memory = false;
        if (IsKw(rwMEMORY)) {
          in_memory = true;
          ++pos_;
        }
        Expect(",");
        const Token* column = Cur();
        if (column == nullptr) TokenExpected("column name");
        ++pos_;
        Expect(")");
        if (!Hooks().build_last_auto_inc) NotInstalled("LASTAUTOINC");
        return Hooks().build_last_auto_inc(table->text, in_memory, column->text);
      }
      default:
        return nullptr;
    }
  }

  Lexer* lexer_;
  bool case_insensitive_;
  bool partial_key_;
  bool three_value_logic_;
  int32_t pos_ = 0;
  int32_t count_ = 0;
  int depth_ = 0;
  // Per token position: a value expression does not start here / a parenthesised condition does
  // not start at this '('.
  std::vector<bool> value_fail_;
  std::vector<bool> paren_condition_fail_;
};

// Merges ANDs under a root AND into it.
void MoveAndNodesToRoot(ExprNode* root) {
  // Only a root AND is flattened; an AND nested under OR or NOT keeps its shape.
  if (root == nullptr || root->Operator() != doAND) return;
  auto& children = root->Children();
  std::vector<std::unique_ptr<ExprNode>> flat;
  std::vector<std::unique_ptr<ExprNode>> pending;
  // The children are pushed reversed so popping keeps left-to-right order. AND(a, AND(b, c), d)
  // becomes AND(a, b, c, d): the inner AND is replaced by its children at its place.
  for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
  children.clear();
  while (!pending.empty()) {
    auto n = std::move(pending.back());
    pending.pop_back();
    // Only Boolean AND nodes are opened; other node kinds that report doAND are kept as conjuncts.
    if (n->Operator() == doAND && dynamic_cast<ExprNodeBoolean*>(n.get()) != nullptr) {
      auto& inner = n->Children();
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) pending.push_back(std::move(*it));
      inner.clear();
      continue;
    }
    flat.push_back(std::move(n));
  }
  children = std::move(flat);
}

// Counts the tokens again to find the last one, for end-of-command messages; gives an empty token
// when there are none.
const Token& LastToken(Lexer* lexer) {
  static const Token kEmpty;
  int32_t n = 0;
  while (lexer->TokenAt(n) != nullptr) ++n;
  const Token* t = n > 0 ? lexer->TokenAt(n - 1) : nullptr;
  return t != nullptr ? *t : kEmpty;
}

}  // namespace

void InstallExpressionHooks(ExpressionHooks hooks) { Hooks() = std::move(hooks); }

std::unique_ptr<ExprNode> ParseConditionExpression(Lexer* lexer,
                                                   const ExpressionParseOptions& options) {
  Parser parser(lexer, options.case_insensitive, options.partial_key, options.three_value_logic);
  // No token at the start position raises kEndOfCommandInCondition, reporting the position of the
  // command's last token.
  if (parser.Cur() == nullptr) {
    const Token& last = LastToken(lexer);
    throw EngineException(sql_error::kEndOfCommandInCondition,
                          "Unexpected end of SQL command found at line %d, column %d",
                          {last.line_num, last.column_num});
  }
  std::unique_ptr<ExprNode> root = parser.Condition();
  // The parser returns nullptr when nothing at the start reads as a condition; that is reported
  // here, pointing at the token where parsing stopped.
  if (!root) {
    throw EngineException(sql_error::kBooleanExpected,
                          "Boolean expression expected, but '%s' found at line %d, column %d",
                          {parser.ShownText(), parser.Shown().line_num, parser.Shown().column_num});
  }
  // Leaves the lexer at the first token the condition did not use, so the statement parser
  // continues from there.
  lexer->SetCurrentTokenNo(parser.Pos());
  MoveAndNodesToRoot(root.get());
  return root;
}

std::unique_ptr<ExprNode> ParseValueExpression(Lexer* lexer,
                                               const ExpressionParseOptions& options) {
  Parser parser(lexer, options.case_insensitive, options.partial_key, options.three_value_logic);
  if (parser.Cur() == nullptr) {
    const Token& last = LastToken(lexer);
    throw EngineException(sql_error::kEndOfCommandInValue,
                          "Unexpected end of SQL command found at line %d, column %d",
                          {last.line_num, last.column_num});
  }
  // The value may be nullptr; the lexer position is written back in either case, and the caller
  // reports an empty result.
  std::unique_ptr<ExprNode> root = parser.ValueExpression();
  lexer->SetCurrentTokenNo(parser.Pos());
  return root;
}

std::unique_ptr<ExprNode> ParseRowSubqueryExpression(Lexer* lexer,
                                                     const ExpressionParseOptions& options) {
  Parser parser(lexer, options.case_insensitive, options.partial_key, options.three_value_logic);
  if (parser.Cur() == nullptr) {
    const Token& last = LastToken(lexer);
    throw EngineException(sql_error::kEndOfCommandInRowSubquery,
                          "Unexpected end of SQL command found at line %d, column %d",
                          {last.line_num, last.column_num});
  }
  // The row subquery hook moves the lexer itself, so there is no position to write back here.
  return parser.RowSubquery();
}

}  // namespace engine

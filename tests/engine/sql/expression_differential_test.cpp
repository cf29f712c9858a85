// Random expressions checked against a small reference evaluator written from the rules:
// 32-bit integer arithmetic with wrap-around, null propagation, division by zero and overflow of
// negation raising; comparisons that never yield null (three-valued logic makes a null operand
// false, except a column against a NULL constant, where null equals null); NOT, AND, OR, IN and
// BETWEEN in three-valued logic; two-valued IS tests; CASE and COALESCE evaluating only what they
// need; texts where the empty text is null and concatenation skips nulls.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/locale.h"
#include "engine/sql/expression.h"
#include "engine/sql/memory_row_source.h"

namespace engine {
namespace {

// A reference value: null, an int32, a Boolean or a text (never empty: the empty text is null).
struct Ref {
  // Only the field that matches kind is meaningful; a default Ref is null.
  enum Kind { kNull, kInt, kBool, kText } kind = kNull;
  int32_t i = 0;
  bool b = false;
  std::string s;
  static Ref Null() { return Ref(); }
  static Ref Int(int32_t v) {
    Ref r;
    r.kind = kInt;
    r.i = v;
    return r;
  }
  static Ref Bool(bool v) {
    Ref r;
    r.kind = kBool;
    r.b = v;
    return r;
  }
  static Ref Text(std::string v) {
    // Collapsing the empty text to null lets '' and a concatenation of two nulls both read as
    // null, following the engine's rule.
    if (v.empty()) return Null();
    Ref r;
    r.kind = kText;
    r.s = std::move(v);
    return r;
  }
};

// Thrown where the engine is expected to raise; the test turns both sides' failures into "error"
// before comparing.
struct EvalError {};

// nullopt stands for a null column value; Row has no member for N, which the evaluator always
// treats as null.
struct Row {
  std::optional<int32_t> a, b;
  std::optional<std::string> c;
};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Each generator returns SQL text and a closure evaluating the reference on a row.
  struct Expr {
    std::string sql;
    std::function<Ref(const Row&)> eval;
    bool is_column = false;
    bool is_null_literal = false;
  };

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // NULL is no operand of arithmetic (it is a value expression of its own, not a primary).
  Expr IntExpr(int depth, bool allow_null = true) {
    // At depth 0 only leaves are chosen (literal, column, NULL); above it choices 3 to 11 recurse.
    // When allow_null is false, a pick of NULL turns into a literal.
    int choice = depth <= 0 ? Pick(3) : Pick(12);
    if (choice == 2 && !allow_null) choice = 0;
    switch (choice) {
      case 0: {
        // Literals run from 0 to 20, so 0 can appear as a divisor.
        int v = Pick(21);
        return {std::to_string(v), [v](const Row&) { return Ref::Int(v); }};
      }
      case 1: {
        static const char* kCols[] = {"A", "B", "N"};
        int c = Pick(3);
        Expr e{kCols[c], [c](const Row& r) {
                 // Index 2 is column N, which is null in every row.
                 std::optional<int32_t> v = c == 0 ? r.a : c == 1 ? r.b : std::nullopt;
                 return v ? Ref::Int(*v) : Ref::Null();
               }};
        e.is_column = true;
        return e;
      }
      case 2: {
        Expr e{"NULL", [](const Row&) { return Ref::Null(); }};
        e.is_null_literal = true;
        return e;
      }
      case 3:
      case 4:
      case 5:
      case 6: {
        static const char* kOps[] = {"+", "-", "*", "/"};
        int op = choice - 3;
        // Operands may not be the NULL literal, but they can still evaluate to null through N,
        // COALESCE or CASE.
        Expr l = IntExpr(depth - 1, false), r = IntExpr(depth - 1, false);
        // The right operand is parenthesised so that the text groups as the tree does.
        return {"(" + l.sql + " " + kOps[op] + " (" + r.sql + "))",
                [op, le = l.eval, re = r.eval](const Row& row) {
                  Ref x = le(row), y = re(row);
                  if (x.kind == Ref::kNull || y.kind == Ref::kNull) return Ref::Null();
                  // Working in uint32_t gives 32-bit wrap-around without signed overflow:
                  // INT32_MAX + 1 becomes INT32_MIN.
                  uint32_t ux = static_cast<uint32_t>(x.i), uy = static_cast<uint32_t>(y.i);
                  switch (op) {
                    case 0: return Ref::Int(static_cast<int32_t>(ux + uy));
                    case 1: return Ref::Int(static_cast<int32_t>(ux - uy));
                    case 2: return Ref::Int(static_cast<int32_t>(ux * uy));
                    default:
                      // Division raises on a zero divisor and on INT32_MIN / -1, whose quotient
                      // 2^31 does not fit; otherwise it truncates toward zero, so -5 / 2 is -2.
                      if (y.i == 0) throw EvalError();
                      if (y.i == -1 && x.i == INT32_MIN) throw EvalError();
                      return Ref::Int(x.i / y.i);
                  }
                }};
      }
      case 7: {
        Expr o = IntExpr(depth - 1, false);
        return {"-(" + o.sql + ")", [oe = o.eval](const Row& row) {
                  Ref x = oe(row);
                  if (x.kind == Ref::kNull) return x;
                  // -INT32_MIN has no int32 value, so negation raises here instead of wrapping.
                  if (x.i == INT32_MIN) throw EvalError();
                  return Ref::Int(-x.i);
                }};
      }
      case 8: {
        // ABS is a function call, so its argument may be the NULL literal.
        Expr o = IntExpr(depth - 1);
        return {"ABS(" + o.sql + ")", [oe = o.eval](const Row& row) {
                  Ref x = oe(row);
                  if (x.kind == Ref::kNull) return x;
                  if (x.i == INT32_MIN) throw EvalError();
                  return Ref::Int(x.i < 0 ? -x.i : x.i);
                }};
      }
      case 9: {
        // Only a true condition picks THEN; false and null both pick ELSE. Only the chosen branch
        // is evaluated, so an error in the other branch never raises.
        Expr c = BoolExpr(depth - 1), t = IntExpr(depth - 1), f = IntExpr(depth - 1);
        return {"CASE WHEN " + c.sql + " THEN " + t.sql + " ELSE " + f.sql + " END",
                [ce = c.eval, te = t.eval, fe = f.eval](const Row& row) {
                  Ref x = ce(row);
                  return (x.kind == Ref::kBool && x.b) ? te(row) : fe(row);
                }};
      }
      case 10: {
        Expr a = IntExpr(depth - 1), b = IntExpr(depth - 1);
        return {"COALESCE(" + a.sql + ", " + b.sql + ")",
                [ae = a.eval, be = b.eval](const Row& row) {
                  Ref x = ae(row);
                  // The second argument is evaluated only when the first is null, so its errors
                  // surface only then.
                  return x.kind != Ref::kNull ? x : be(row);
                }};
      }
      default: {
        // WHEN values are depth-0 leaves. With no ELSE, an operand that matches neither value
        // yields null.
        Expr a = IntExpr(depth - 1), v1 = IntExpr(0), v2 = IntExpr(0);
        return {"CASE " + a.sql + " WHEN " + v1.sql + " THEN 1 WHEN " + v2.sql + " THEN 2 END",
                [ae = a.eval, e1 = v1.eval, e2 = v2.eval](const Row& row) {
                  Ref x = ae(row);
                  // Simple CASE compares without three-valued logic: null equals null.
                  auto eq = [](const Ref& p, const Ref& q) {
                    // Null matches only null: a null operand against a NULL WHEN value gives 1.
                    if (p.kind == Ref::kNull || q.kind == Ref::kNull) {
                      return p.kind == q.kind;
                    }
                    return p.i == q.i;
                  };
                  if (eq(x, e1(row))) return Ref::Int(1);
                  // The second WHEN is evaluated only when the first one fails to match.
                  if (eq(x, e2(row))) return Ref::Int(2);
                  return Ref::Null();
                }};
      }
    }
  }

  Expr TextExpr(int depth) {
    // At depth 0 a column is twice as likely as a literal, since choices 1 and 2 both give C.
    int choice = depth <= 0 ? Pick(3) : Pick(5);
    switch (choice) {
      case 0: {
        static const char* kTexts[] = {"", "a", "b", "ab", "xyz"};
        int t = Pick(5);
        return {"'" + std::string(kTexts[t]) + "'",
                [t](const Row&) { return Ref::Text(kTexts[t]); }};
      }
      case 1:
      case 2: {
        Expr e{"C", [](const Row& r) { return r.c ? Ref::Text(*r.c) : Ref::Null(); }};
        e.is_column = true;
        return e;
      }
      case 3: {
        Expr a = TextExpr(depth - 1), b = TextExpr(depth - 1);
        // Nulls are skipped: 'a' || C on a row with null C gives 'a', and two nulls give the empty
        // text, which Ref::Text turns back into null.
        return {"(" + a.sql + " || " + b.sql + ")", [ae = a.eval, be = b.eval](const Row& row) {
                  Ref x = ae(row), y = be(row);
                  return Ref::Text((x.kind == Ref::kText ? x.s : "") +
                                   (y.kind == Ref::kText ? y.s : ""));
                }};
      }
      default: {
        Expr a = TextExpr(depth - 1);
        return {"UPPER(" + a.sql + ")", [ae = a.eval](const Row& row) {
                  Ref x = ae(row);
                  if (x.kind == Ref::kNull) return x;
                  std::string s = x.s;
                  // All row and literal texts are ASCII, so upper-casing byte by byte is enough
                  // here.
                  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return Ref::Text(s);
                }};
      }
    }
  }

  Expr BoolExpr(int depth) {
    // At depth 0 only the two comparison kinds are chosen, and their operands are leaves.
    int choice = depth <= 0 ? Pick(2) : Pick(11);
    switch (choice) {
      case 0: {
        static const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
        int op = Pick(6);
        Expr l = IntExpr(depth - 1), r = IntExpr(depth - 1);
        // Three-valued logic is dropped only when a bare column faces the NULL literal: "N = NULL"
        // holds, while "(A + 1) = NULL" is false.
        bool three_valued = !((l.is_column && r.is_null_literal) || (r.is_column && l.is_null_literal));
        return {"(" + l.sql + " " + kOps[op] + " " + r.sql + ")",
                [op, three_valued, le = l.eval, re = r.eval](const Row& row) {
                  Ref x = le(row), y = re(row);
                  bool xn = x.kind == Ref::kNull, yn = y.kind == Ref::kNull;
                  // A null operand makes the comparison false, never null.
                  if (three_valued && (xn || yn)) return Ref::Bool(false);
                  // Null sorts lowest and equals null.
                  int c = xn && yn ? 0 : xn ? -1 : yn ? 1 : (x.i < y.i ? -1 : x.i > y.i ? 1 : 0);
                  bool v[] = {c == 0, c != 0, c < 0, c > 0, c <= 0, c >= 0};
                  return Ref::Bool(v[op]);
                }};
      }
      case 1: {
        bool eq = Pick(2) == 0;
        Expr l = TextExpr(depth - 1), r = TextExpr(depth - 1);
        // A column against a text constant compares without three-valued logic.
        bool three_valued = !(l.is_column && r.sql[0] == '\'') && !(r.is_column && l.sql[0] == '\'');
        return {"(" + l.sql + (eq ? " = " : " <> ") + r.sql + ")",
                [eq, three_valued, le = l.eval, re = r.eval](const Row& row) {
                  Ref x = le(row), y = re(row);
                  bool xn = x.kind == Ref::kNull, yn = y.kind == Ref::kNull;
                  if (three_valued && (xn || yn)) return Ref::Bool(false);
                  bool same = (xn && yn) || (!xn && !yn && x.s == y.s);
                  return Ref::Bool(eq ? same : !same);
                }};
      }
      case 2: {
        Expr o = BoolExpr(depth - 1);
        return {"NOT (" + o.sql + ")", [oe = o.eval](const Row& row) {
                  Ref x = oe(row);
                  // NOT keeps null as null.
                  return x.kind == Ref::kNull ? x : Ref::Bool(!x.b);
                }};
      }
      case 3:
      case 4: {
        bool is_and = choice == 3;
        Expr a = BoolExpr(depth - 1), b = BoolExpr(depth - 1);
        return {"(" + a.sql + (is_and ? " AND " : " OR ") + b.sql + ")",
                [is_and, ae = a.eval, be = b.eval](const Row& row) {
                  // A nested Boolean never raises, so evaluation order matters only for speed. An
                  // operand equal to !is_and decides at once: for AND, (null, false) gives false
                  // and (null, true) gives null.
                  bool saw_null = false;
                  for (const auto* e : {&ae, &be}) {
                    Ref x = (*e)(row);
                    if (x.kind == Ref::kNull) {
                      saw_null = true;
                      continue;
                    }
                    if (x.b != is_and) return Ref::Bool(!is_and);
                  }
                  return saw_null ? Ref::Null() : Ref::Bool(is_and);
                }};
      }
      case 5: {
        Expr o = IntExpr(depth - 1);
        bool neg = Pick(2) == 0;
        return {"(" + o.sql + (neg ? " IS NOT NULL)" : " IS NULL)"),
                [neg, oe = o.eval](const Row& row) {
                  // IS NULL and IS NOT NULL are always true or false, never null.
                  bool n = oe(row).kind == Ref::kNull;
                  return Ref::Bool(neg ? !n : n);
                }};
      }
      case 6: {
        Expr o = IntExpr(depth - 1), lo = IntExpr(depth - 1), hi = IntExpr(depth - 1);
        return {"(" + o.sql + " BETWEEN " + lo.sql + " AND " + hi.sql + ")",
                [oe = o.eval, le = lo.eval, he = hi.eval](const Row& row) {
                  Ref x = oe(row), l = le(row), h = he(row);
                  // All three operands are evaluated before the null check, so an error in any of
                  // them raises even when another is null.
                  if (x.kind == Ref::kNull || l.kind == Ref::kNull || h.kind == Ref::kNull) {
                    return Ref::Null();
                  }
                  return Ref::Bool(x.i >= l.i && x.i <= h.i);
                }};
      }
      case 7: {
        Expr o = IntExpr(depth - 1), v1 = IntExpr(0), v2 = IntExpr(0);
        bool neg = Pick(2) == 0;
        return {"(" + o.sql + (neg ? " NOT IN (" : " IN (") + v1.sql + ", " + v2.sql + "))",
                [neg, oe = o.eval, e1 = v1.eval, e2 = v2.eval](const Row& row) {
                  Ref x = oe(row);
                  // A null operand gives null, while null list items are skipped: with x = 1, "1
                  // NOT IN (NULL, 2)" is true.
                  if (x.kind == Ref::kNull) return Ref::Null();
                  bool found = false;
                  for (Ref y : {e1(row), e2(row)}) {
                    if (y.kind != Ref::kNull && y.i == x.i) found = true;
                  }
                  return Ref::Bool(neg ? !found : found);
                }};
      }
      case 8: {
        Expr o = BoolExpr(depth - 1);
        int kind = Pick(4);
        static const char* kTests[] = {" IS TRUE)", " IS NOT TRUE)", " IS FALSE)", " IS NOT FALSE)"};
        return {"((" + o.sql + ")" + kTests[kind], [kind, oe = o.eval](const Row& row) {
                  Ref x = oe(row);
                  // kind 0 is IS TRUE, 1 IS NOT TRUE, 2 IS FALSE and 3 IS NOT FALSE. A null
                  // operand satisfies neither TRUE nor FALSE, so "null IS NOT TRUE" is true.
                  bool want = kind < 2;
                  bool holds = x.kind != Ref::kNull && x.b == want;
                  return Ref::Bool(kind % 2 == 1 ? !holds : holds);
                }};
      }
      case 9: {
        Expr o = TextExpr(depth - 1);
        static const char* kPatterns[] = {"a%", "%b", "_", "%", "x_z", "A%"};
        int p = Pick(6);
        return {"(" + o.sql + " LIKE '" + kPatterns[p] + "')", [p, oe = o.eval](const Row& row) {
                  Ref x = oe(row);
                  // Null is matched as the empty text, so the result is never null: null LIKE '%'
                  // is true and null LIKE '_' is false.
                  std::string s = x.kind == Ref::kText ? x.s : "";
                  bool m;
                  switch (p) {
                    case 0: m = !s.empty() && s[0] == 'a'; break;
                    case 1: m = !s.empty() && s.back() == 'b'; break;
                    case 2: m = s.size() == 1; break;
                    case 3: m = true; break;
                    case 4: m = s.size() == 3 && s[0] == 'x' && s[2] == 'z'; break;
                    // The match is case-sensitive: 'A%' matches UPPER('ab') but not 'ab'.
                    default: m = !s.empty() && s[0] == 'A'; break;
                  }
                  return Ref::Bool(m);
                }};
      }
      default: {
        bool v = Pick(2) == 0;
        return {v ? "TRUE" : "FALSE", [v](const Row&) { return Ref::Bool(v); }};
      }
    }
  }

 private:
  // The generator's fixed seed makes the expression sequence the same on every run.
  std::mt19937 rng_;
};

std::string Show(const Ref& r) {
  switch (r.kind) {
    case Ref::kNull: return "NULL";
    case Ref::kInt: return std::to_string(r.i);
    case Ref::kBool: return r.b ? "true" : "false";
    default: return "'" + r.s + "'";
  }
}

// Renders the engine's result in Show's format so that the two can be compared as strings.
// Top-level expressions are only Boolean or integer, so no text case is needed.
std::string ShowEngine(const Variant* v, bool boolean) {
  if (v->IsNull()) return "NULL";
  if (boolean) return v->AsBoolean() ? "true" : "false";
  return std::to_string(v->AsInteger());
}

TEST(ExpressionDifferentialTest, RandomExpressionsAgreeWithTheReference) {
  locale::ScopedLocale locale("en_US");
  // The rows reach the edges: INT32_MAX with -1, INT32_MIN with a zero divisor, and a row where A
  // is 0 and B and C are null.
  const std::vector<Row> rows = {
      {7, 3, "ab"}, {0, std::nullopt, std::nullopt}, {INT32_MAX, -1, "xyz"},
      {INT32_MIN, 0, "a"}, {-5, 2, "b"}};
  MemoryRowSource source({{"T", "A", aftInteger, 0},
                          {"T", "B", aftInteger, 0},
                          {"T", "N", aftInteger, 0},
                          {"T", "C", aftString, 20}});
  for (const Row& r : rows) {
    // A Variant left unset stays null; column N gets one in every row.
    Variant a(bftSignedInt32), b(bftSignedInt32), c(bftVarchar);
    if (r.a) a.SetAsInteger(*r.a);
    if (r.b) b.SetAsInteger(*r.b);
    if (r.c) c.SetAsAnsiString(*r.c);
    source.AddRow({a, b, Variant(bftSignedInt32), c});
  }

  Gen gen(20261213);
  int checked = 0, errors = 0;
  for (int n = 0; n < 4000; ++n) {
    // Even iterations test Boolean expressions and odd ones value expressions, all at depth 4.
    const bool boolean = n % 2 == 0;
    Gen::Expr expr = boolean ? gen.BoolExpr(4) : gen.IntExpr(4);
    Lexer lexer(expr.sql, nullptr, false);
    lexer.GetNextCommand();
    Expression e;
    try {
      if (boolean) {
        e.ParseForBooleanExpression(&lexer);
      } else {
        e.ParseForValueExpression(&lexer);
      }
    } catch (const std::exception& ex) {
      FAIL() << expr.sql << ": " << ex.what();
    }
    ASSERT_FALSE(e.IsEmpty()) << expr.sql;
    // The parser must consume every token. Stopping early would mean it read a shorter expression
    // than the reference evaluates.
    ASSERT_EQ(lexer.GetCurrentTokenNo(), lexer.Commands()[0].NumTokens()) << expr.sql;
    e.AssignRowSource(&source);
    for (size_t r = 0; r < rows.size(); ++r) {
      source.SetCurrentRow(r);
      std::string want, got;
      try {
        // Each side runs in its own try block so that a raise on only one side shows up as a
        // mismatch.
        want = Show(expr.eval(rows[r]));
      } catch (const EvalError&) {
        want = "error";
      }
      try {
        got = ShowEngine(e.GetValue(true), boolean);
      } catch (const std::exception&) {
        got = "error";
      }
      if (want == "error") ++errors;
      ASSERT_EQ(got, want) << expr.sql << " on row " << r;
      ++checked;
    }
  }
  // 4000 expressions on 5 rows each; any skipped row would lower the count.
  EXPECT_EQ(checked, 4000 * 5);
  EXPECT_GT(errors, 0);  // the generator reaches the raising paths
}

}  // namespace
}  // namespace engine

// SQL lexer, expression parser and condition evaluation.
//
// BM_LexInsertScript / BM_LexAndParseInsertScript: a 1 MiB script of INSERT statements (bytes/s).
// BM_EvaluateCondition: "A * 2 + B > 100 AND C LIKE 'x%'" over one million rows of a row source
// (items/s = rows/s).
// BM_TextEquality/0 and /1: the prefix test of that LIKE ('x' against the first character of the
// row texts) by the collator's order and by the equality that spares it (items/s = tests/s).
// BM_ParseNestedCondition/N: "A=7" inside N pairs of parentheses, parsed as a condition and
// evaluated over one row (a condition in parentheses may be a value or a condition, so a parser
// that tries both at every level takes exponential time; this one must stay polynomial).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/platform/locale.h"
#include "engine/platform/locale_equal.h"
#include "engine/sql/expression.h"
#include "engine/sql/memory_row_source.h"

namespace {

std::string InsertScript() {
  std::string script;
  int i = 0;
  while (script.size() < (1u << 20)) {
    script += "INSERT INTO Kunder (Nr, Navn, Beloeb, Oprettet) VALUES (" + std::to_string(i) +
              ", 'Kunde nr. " + std::to_string(i) + "', " + std::to_string(i % 1000) +
              ".25 * 2, DATE '2024-01-02'); -- række " + std::to_string(i) + "\n";
    ++i;
  }
  return script;
}

void BM_LexInsertScript(benchmark::State& state) {
  const std::string script = InsertScript();
  for (auto _ : state) {
    engine::Lexer lexer(script, nullptr, false);
    benchmark::DoNotOptimize(lexer.NumCommands());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_LexInsertScript)->Unit(benchmark::kMillisecond);

void BM_LexAndParseInsertScript(benchmark::State& state) {
  engine::locale::ScopedLocale locale("da_DK");
  const std::string script = InsertScript();
  int64_t expressions = 0;
  for (auto _ : state) {
    engine::Lexer lexer(script, nullptr, false);
    while (lexer.GetNextCommand()) {
      // The value list: every expression after "VALUES (".
      int32_t n = lexer.Commands()[static_cast<size_t>(lexer.CurrentCommandNo())].NumTokens();
      int32_t pos = 0;
      while (pos < n && !lexer.TokenAt(pos)->Is(engine::rwVALUES)) ++pos;
      pos += 2;
      while (pos < n) {
        lexer.SetCurrentTokenNo(pos);
        engine::Expression e;
        e.ParseForValueExpression(&lexer);
        benchmark::DoNotOptimize(e.Root());
        ++expressions;
        pos = lexer.GetCurrentTokenNo() + 1;  // past the ',' or ')'
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
  state.counters["expressions"] = benchmark::Counter(static_cast<double>(expressions),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LexAndParseInsertScript)->Unit(benchmark::kMillisecond);

void BM_EvaluateCondition(benchmark::State& state) {
  engine::locale::ScopedLocale locale("da_DK");
  constexpr int kRows = 1000000;
  engine::MemoryRowSource rows({{"T", "A", engine::aftInteger, 0},
                                {"T", "B", engine::aftInteger, 0},
                                {"T", "C", engine::aftString, 10}});
  static const char* kTexts[] = {"xa", "ya", "xb", "abc"};
  for (int i = 0; i < kRows; ++i) {
    engine::Variant a, b, c(engine::bftVarchar);
    a.SetAsInteger(i % 97);
    b.SetAsInteger(i % 13);
    c.SetAsAnsiString(kTexts[i % 4]);
    rows.AddRow({a, b, c});
  }
  engine::Lexer lexer("A * 2 + B > 100 AND C LIKE 'x%'", nullptr, false);
  lexer.GetNextCommand();
  engine::Expression e;
  e.ParseForBooleanExpression(&lexer);
  e.AssignRowSource(&rows);
  int64_t matches = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      rows.SetCurrentRow(static_cast<size_t>(i));
      matches += e.GetResult() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_EvaluateCondition)->Unit(benchmark::kMillisecond);

void BM_ParseNestedCondition(benchmark::State& state) {
  engine::locale::ScopedLocale locale("da_DK");
  const size_t depth = static_cast<size_t>(state.range(0));
  const std::string text = std::string(depth, '(') + "A=7" + std::string(depth, ')');
  engine::MemoryRowSource rows({{"T", "A", engine::aftInteger, 0}});
  engine::Variant a;
  a.SetAsInteger(7);
  rows.AddRow({a});
  rows.SetCurrentRow(0);
  for (auto _ : state) {
    engine::Lexer lexer(text, nullptr, false);
    lexer.GetNextCommand();
    engine::Expression e;
    e.ParseForBooleanExpression(&lexer);
    e.AssignRowSource(&rows);
    if (!e.GetResult()) state.SkipWithError("the nested condition is not true");
  }
}
BENCHMARK(BM_ParseNestedCondition)->Arg(10)->Arg(30)->Arg(60)->Unit(benchmark::kMicrosecond);

void BM_TextEquality(benchmark::State& state) {
  engine::locale::ScopedLocale locale("da_DK");
  const bool fast = state.range(0) != 0;
  static const char* kTexts[] = {"xa", "ya", "xb", "abc"};
  int64_t equal = 0;
  int64_t tests = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const char* t = kTexts[i % 4];
      equal += fast ? engine::locale::EqualAnsi(t, 1, "x", 1, false)
                    : engine::locale::CompareAnsi(t, 1, "x", 1, false) == 0;
    }
    tests += 1000;
  }
  benchmark::DoNotOptimize(equal);
  state.SetItemsProcessed(tests);
}
BENCHMARK(BM_TextEquality)->Arg(0)->Arg(1);

}  // namespace

// Fuzz target: the expression parser over every command of a script, conditions and value
// expressions alike, then binding to a small row source, evaluation and the aggregate protocol.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/sql/expression.h"
#include "engine/sql/memory_row_source.h"

namespace {

// Built once and never freed, so every input binds against the same columns and the same single
// row. A is declared under both T and U, so an unqualified A has two candidate columns.
engine::MemoryRowSource* Rows() {
  static engine::MemoryRowSource* rows = [] {
    auto* r = new engine::MemoryRowSource({{"T", "A", engine::aftInteger, 0},
                                           {"T", "B", engine::aftDouble, 0},
                                           {"T", "C", engine::aftString, 20},
                                           {"U", "D", engine::aftDate, 0},
                                           {"U", "A", engine::aftInteger, 0}});
    // C gets a varchar type before its string is set. The fifth value, for U.A, is only
    // constructed with a type and never assigned.
    engine::Variant a, b, c(engine::bftVarchar), d;
    a.SetAsInteger(7);
    b.SetAsDouble(-2.5);
    c.SetAsAnsiString("xyz");
    d.SetAsEngineDate(738000);
    r->AddRow({a, b, c, d, engine::Variant(engine::bftSignedInt32)});
    return r;
  }();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Allocated once and never destroyed, so the locale stays in force for every run of the process.
  static engine::locale::ScopedLocale* locale = new engine::locale::ScopedLocale("da_DK");
  (void)locale;
  std::string_view script(reinterpret_cast<const char*>(data), size);
  // Registers a parameter P with value 3, so a script that refers to P finds one.
  engine::SQLParams params;
  engine::SQLParam* p = params.AddCreated();
  p->SetName("P");
  p->SetAsInteger(3);
  try {
    engine::Lexer lexer(script, &params, false);
    // Each command is parsed twice, first as a condition and then as a value expression. The token
    // cursor is reset to 0 before each parse so both parses see the same tokens.
    while (lexer.GetNextCommand()) {
      for (int kind = 0; kind < 2; ++kind) {
        lexer.SetCurrentTokenNo(0);
        engine::Expression e;
        try {
          if (kind == 0) {
            e.ParseForBooleanExpression(&lexer);
          } else {
            e.ParseForValueExpression(&lexer);
          }
          if (e.IsEmpty()) continue;
          // Follows the aggregate protocol in order: bind to the rows, Init, Accumulate over the
          // one row, then read the value.
          e.AssignRowSource(Rows());
          e.Init();
          e.Accumulate();
          (void)e.GetValue(kind == 0);
          (void)e.GetDataType();
          (void)e.GetDataSize();
        } catch (const std::exception&) {
          // Engine errors and the value routines' conversion and arithmetic errors.
        }
      }
    }
    // After the command loop, the whole script is also parsed as a default value. An
    // EngineException from this parse or from the lexer ends at the outer catch; any other
    // exception escapes.
    engine::Expression d;
    (void)d.ParseForDefaultValueExpression(script);
  } catch (const engine::EngineException&) {
  }
  return 0;
}

// Fuzz target: the SQL lexer over arbitrary bytes (invalid UTF-8 included), then every cursor
// operation over the tokens it produced.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/platform/engine_exception.h"
#include "engine/sql/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the parameter mode.
  const uint8_t mode = data[0];
  std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
  engine::SQLParams params;
  for (int i = 0; i < (mode & 3); ++i) {
    engine::SQLParam* p = params.AddCreated();
    p->SetName(i == 0 ? "P" : i == 1 ? "name" : "x");
    p->SetAsInteger(i);
  }
  try {
    engine::Lexer lexer(script, (mode & 4) ? nullptr : &params, (mode & 8) != 0);
    engine::Token t;
    while (lexer.GetNextCommand()) {
      int32_t n = 0;
      while (lexer.GetNextToken(&t)) ++n;
      lexer.SetCurrentTokenNo(-1, &t);
      lexer.SetCurrentTokenNo(n + 5, &t);
      lexer.LookNextToken(&t);
      lexer.SetCurrentTokenNo(0);
      lexer.GetNextSpecifiedToken(&t, engine::TokenTypeBit(engine::tktFloat));
      for (const engine::Token& tok : lexer.Commands()[static_cast<size_t>(lexer.CurrentCommandNo())].tokens) {
        if (tok.token_type == engine::tktInt || tok.token_type == engine::tktFloat) {
          engine::Variant v;
          try {
            engine::NumberTokenToVariant(tok, &v);
          } catch (const engine::EngineException&) {
          }
        }
      }
    }
    (void)lexer.Test(false, true);
  } catch (const engine::EngineException&) {
    // Lexical errors are the expected outcome of most inputs.
  }
  return 0;
}

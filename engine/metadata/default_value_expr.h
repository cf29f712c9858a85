// The default-value expression of a field, as the metadata layer sees it.
//
// A field's default is stored as a value. When that value is text that parses as an expression
// (for example a function of the current date), refers to no field and evaluates to something
// other than the text itself, the field keeps the parsed expression and evaluates it whenever a
// new record is initialised. Parsing and evaluation belong to the SQL layer, which sits above
// the metadata: it implements DefaultValueExprParser and installs it at start-up with
// SetDefaultValueExprParser. Without a parser every default is a constant.
#pragma once

#include <memory>
#include <string>

namespace engine {

class Variant;

class DefaultValueExpr {
 public:
  virtual ~DefaultValueExpr() = default;
  // True when the expression refers to a field (such a text is not taken as an expression).
  virtual bool RefersToFields() const = 0;
  // Evaluates the expression into `result`. May raise.
  virtual void Evaluate(Variant* result) const = 0;
};

class DefaultValueExprParser {
 public:
  virtual ~DefaultValueExprParser() = default;
  // The parsed expression, or nullptr when `text` (UTF-8) is not an expression. May raise.
  virtual std::unique_ptr<DefaultValueExpr> Parse(const std::string& text) const = 0;
};

// Installs the process-wide parser (not owned; it must outlive its use). nullptr removes it.
// Called at start-up, before definitions are loaded.
void SetDefaultValueExprParser(const DefaultValueExprParser* parser);
const DefaultValueExprParser* GetDefaultValueExprParser();

}  // namespace engine

// The SQL lexer: turns a whole script into statements ("commands") of tokens in one pass, and the
// parameter list whose values it binds while it scans.
//
// Every statement parser and the expression parser walk the tokens of the current command through
// the cursor operations below; none of them looks at characters again. A lexical error anywhere
// in the script (unterminated string, unbalanced parentheses, bad character in a number, missing
// parameter value, invalid UTF-8) is raised by the constructor, before any statement runs.
//
// The script is UTF-8. Positions count lines from 1 and columns from 1, one column per Unicode
// character; token texts are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types/variant.h"

namespace engine {

// Kind of a token. The ordinals are the engine's token type codes: do not change them.
enum TokenType : uint8_t {
  tktNone = 0,             // never stored: "no token" from the cursor operations
  tktString = 1,           // unquoted word or operator symbol, or a backquoted name
  tktQuotedString = 2,     // 'text' or "text"
  tktBracketedString = 3,  // [name]
  tktInt = 4,              // number without decimal point or exponent
  tktFloat = 5,            // number with a decimal point or an exponent letter
  tktReservedWord = 6,     // unquoted word of the keyword table
  tktParameter = 7,        // :name, :"name", :'name', :[name] or ?
  tktLeftParenthesis = 8,
  tktRightParenthesis = 9,
  tktComma = 10,
  tktDot = 11,
};
// A set of token types: bit n stands for the type with ordinal n.
using TokenTypes = uint32_t;
constexpr TokenTypes TokenTypeBit(TokenType t) { return TokenTypes{1} << t; }

// Keyword codes, in the order of the keyword table (0 = rwABSOLUTE ... 291 = rwRNDUP), and
// rwNone = 292. The ordinals are fixed: do not change them.
enum ReservedWord : uint16_t {
#define X(name, text) name,
#include "engine/sql/reserved_words.inc"
#undef X
  rwNone
};
inline constexpr int kReservedWordCount = 292;

// The keyword as written ("END-EXEC" for rwEND_EXEC); "None" for rwNone.
std::string_view ReservedWordText(ReservedWord word);
// The keyword code of an unquoted word (compared upper-cased), rwNone when it is no keyword.
ReservedWord LookupReservedWord(std::string_view word);
// "tktNone" ... "tktDot".
std::string_view TokenTypeName(TokenType type);

// One token; copied by value. A parameter token shares the lexer's copy of the bound value.
struct Token {
  TokenType token_type = tktNone;
  ReservedWord reserved_word = rwNone;
  // The word or symbol as written; the inner text of quoted forms (doubled quotes collapsed);
  // the name of a parameter.
  std::string text;
  // tktParameter only: the value bound when the script was scanned (owned by the lexer and the
  // tokens copied from it; later changes of the parameter list do not reach it).
  std::shared_ptr<const Variant> param_value;
  int32_t line_num = 0;
  int32_t column_num = 0;

  bool Is(ReservedWord word) const { return token_type == tktReservedWord && reserved_word == word; }
  bool IsSymbol(std::string_view symbol) const {
    return token_type == tktString && text == symbol;
  }
};

// Reads a tktInt or tktFloat token's text as a number into `value`: a tktInt as a 64-bit integer
// (a 32-bit integer when its magnitude is below 2147483647), a tktFloat as a double. Raises
// kInvalidNumber for a malformed number ("1.2.3", "1e", "1e+") and kIntegerOutOfRange for an
// integer beyond 64 bits. Independent of the C library's locale.
void NumberTokenToVariant(const Token& token, Variant* value);

// One named value of a parameter list.
class SQLParam : public Variant {
 public:
  SQLParam() = default;
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
};

// The ordered parameter list the query dataset fills before running a script. Owns its items.
class SQLParams {
 public:
  // Appends a new empty parameter (NULL of bftUnknown, empty name) and returns it.
  SQLParam* AddCreated();
  int32_t Count() const { return static_cast<int32_t>(params_.size()); }
  // REQUIRES: 0 <= index < Count().
  SQLParam* GetValue(int32_t index) const { return params_.at(static_cast<size_t>(index)).get(); }
  // Replaces the parameter at `index`.
  void SetValue(int32_t index, std::unique_ptr<SQLParam> value);
  void Clear() { params_.clear(); }
  // The first parameter whose name equals `name` without regard to case, or nullptr.
  SQLParam* GetParamByName(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<SQLParam>> params_;
};

// One statement of the script.
struct SQLCommand {
  std::vector<Token> tokens;
  int32_t current_token_no = 0;
  int32_t NumTokens() const { return static_cast<int32_t>(tokens.size()); }
};

class Lexer {
 public:
  // Scans `sql_script` (UTF-8). `sql_params` (not owned, may be nullptr) supplies the values of
  // parameter markers; with `no_params` ':' and '?' are no parameter markers. Raises the lexical
  // errors (30059, 30060, 30061, 30062, 30358, and kInvalidUtf8).
  Lexer(std::string_view sql_script, const SQLParams* sql_params, bool no_params);

  int32_t NumCommands() const { return static_cast<int32_t>(commands_.size()); }
  int32_t CurrentCommandNo() const { return current_command_no_; }
  const std::vector<SQLCommand>& Commands() const { return commands_; }

  // Selects the next command; false when there is none.
  bool GetNextCommand();
  // Position the command cursor directly (statement parsers re-reading a command).
  void SetCurrentCommandNo(int32_t command_no) { current_command_no_ = command_no; }

  // The cursor operations over the current command. "No token" (any position outside the
  // command, or no current command) gives a token of type tktNone with empty text.
  bool GetCurrentToken(Token* token) const;
  bool LookNextToken(Token* token) const;
  bool GetNextToken(Token* token);
  int32_t GetCurrentTokenNo() const;
  bool SetCurrentTokenNo(int32_t token_no, Token* token);
  bool SetCurrentTokenNo(int32_t token_no);
  // Moves forward until a token of one of `token_types` is current; false when none is left.
  bool GetNextSpecifiedToken(Token* token, TokenTypes token_types);
  // Direct access for the parsers: the token at `token_no` of the current command, or nullptr.
  const Token* TokenAt(int32_t token_no) const;

  // Building token lists without text.
  void AddCommand();
  void AddToken(const Token& token);

  // Text dump for diagnostics (`generate` has no effect).
  std::string Test(bool generate, bool show_details) const;

 private:
  void Scan();
  SQLCommand* Current();
  const SQLCommand* Current() const;

  std::string sql_;
  const SQLParams* sql_params_;
  bool no_params_;
  std::vector<SQLCommand> commands_;
  int32_t current_command_no_ = -1;
};

}  // namespace engine

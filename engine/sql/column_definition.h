// The column definitions of the table statements and of dbtool's column lists:
//
//   column     := name type [ '(' length ')' ] { NOT NULL | NULL }
//
// where name is a word, a quoted or a bracketed name, and type a word looked up in the SQL
// type-name table (engine/types/field_types.h, first row with the name, any case). The text and
// byte-string types (CHAR, VARCHAR, WIDECHAR, WIDESTRING and their synonyms, BYTES, VARBYTES)
// require a length of 1 to kMaxColumnLength; every other type (GUID included) takes none. No type
// of the table takes a precision. A definition ends at ',', ')' or the end of the command; the
// statements that read more attributes (DEFAULT, AUTOINC options, BLOB settings, column PRIMARY
// KEY / UNIQUE) extend Attribute() and SQLFieldDef.
//
// Refusals carry the code of the error registry and a short reason naming what was found, so
// that a statement can raise its own message around them and dbtool name the column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/lexer.h"
#include "engine/types/field_types.h"

namespace engine {

// The largest length a column may declare.
inline constexpr int32_t kMaxColumnLength = 0x3FFFFFFE;

// One parsed column definition. Every attribute has a "given" flag, so that a statement that
// changes a column changes only what its text names.
struct SQLFieldDef {
  std::string field_name;
  bool new_field_type = false;
  AdvancedFieldType field_type = aftUnknown;
  bool new_length = false;
  int32_t length = 0;
  bool new_required = false;
  bool required = false;
};

// Why a definition was refused: the registry code, a short lower-case reason ("unknown type
// NUMERIC", "size required for VARCHAR") and where the offending token is (0, 0 at the end).
struct ColumnDefinitionFault {
  int code = 0;
  std::string reason;
  int32_t line_num = 0;
  int32_t column_num = 0;
};

// Reads column definitions from the current command of a lexer.
// REQUIRES: `lexer` outlives the parser.
class ColumnDefinitionParser {
 public:
  explicit ColumnDefinitionParser(const Lexer* lexer) : lexer_(lexer) {}

  // Reads one definition starting at token `*token_no` into *def; on success *token_no is the
  // token that ended it (',', ')' or one past the last). False with *fault filled, and *def
  // unspecified, when the tokens are not a definition.
  bool Parse(int32_t* token_no, SQLFieldDef* def, ColumnDefinitionFault* fault) const;

 private:
  const Lexer* lexer_;
};

// dbtool's form: definitions separated by commas, with no parentheses around the list
// ("ID INTEGER NOT NULL, NAME VARCHAR(35)"). Names are plain words of ASCII letters, digits and
// '_' (case kept) and must differ without regard to case. Raises EngineException with the
// fault's code and the message `column N ("ITEM TEXT"): reason`, N counted from 1.
std::vector<SQLFieldDef> ParseColumnDefinitionList(std::string_view text);

}  // namespace engine

/*
 * Each test lexes a statement's text and reads the definitions from its first command, so
 * GetNextCommand must succeed before a ColumnDefinitionParser is built on the lexer. Parse reads
 * one definition starting at a token index, moves that index onto the ',' or ')' that ends it and
 * fills an SQLFieldDef. On refusal it returns false and fills a ColumnDefinitionFault with a code,
 * a reason and a column. ParseColumnDefinitionList handles a whole list and raises an
 * EngineException that keeps the same code and puts the column's ordinal and text before the
 * reason.
 */
#include "engine/sql/column_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {
namespace {

// The definitions of a statement's column list: each ends at ',' or ')', which the statement
// reads; quoted and bracketed names are names.
TEST(ColumnDefinitionTest, ReadsDefinitionsUpToCommaOrParenthesis) {
  Lexer lexer("CREATE TABLE T (ID integer NOT NULL, [Full name] VarChar(35) null, \"Note\" "
              "WIDEMEMO, Raw BYTES ( 16 ))",
              nullptr, true);
  ASSERT_TRUE(lexer.GetNextCommand());
  const ColumnDefinitionParser parser(&lexer);
  struct Expected {
    const char* name;
    AdvancedFieldType type;
    bool new_length;
    int32_t length;
    bool new_required;
    bool required;
  };
  // new_length and new_required are set only where the text states a size or a nullability: "null"
  // on Full name gives new_required true with required false, while Note states neither.
  const Expected expected[] = {
      {"ID", aftInteger, false, 0, true, true},
      {"Full name", aftString, true, 35, true, false},
      {"Note", aftWideMemo, false, 0, false, false},
      {"Raw", aftBytes, true, 16, false, false},
  };
  // Tokens 0 to 3 are CREATE, TABLE, T and '(', so index 4 is the first column name.
  int32_t pos = 4;  // after '('
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    SQLFieldDef def;
    ColumnDefinitionFault fault;
    ASSERT_TRUE(parser.Parse(&pos, &def, &fault)) << fault.reason;
    EXPECT_EQ(def.field_name, expected[i].name);
    EXPECT_TRUE(def.new_field_type);
    EXPECT_EQ(def.field_type, expected[i].type);
    EXPECT_EQ(def.new_length, expected[i].new_length);
    EXPECT_EQ(def.length, expected[i].length);
    EXPECT_EQ(def.new_required, expected[i].new_required);
    EXPECT_EQ(def.required, expected[i].required);
    const Token* end = lexer.TokenAt(pos);
    ASSERT_NE(end, nullptr);
    // Parse leaves pos on the ending token without consuming it, so the last definition must stop
    // on the list's ')' and the loop steps over each ending token with ++pos.
    EXPECT_EQ(end->token_type, i + 1 < std::size(expected) ? tktComma : tktRightParenthesis);
    ++pos;
  }
}

TEST(ColumnDefinitionTest, RefusalsCarryTheirCodeReasonAndPosition) {
  struct Case {
    const char* text;
    int code;
    const char* reason;
    // Columns count characters from 1: in "ID NUMERIC" the type starts at 4 and in "(ID)" the ')'
    // is at 4.
    int32_t column;  // of the offending token, 0 at the end
  };
  const Case cases[] = {
      {"(ID)", sql_error::kColumnTypeExpected, "type expected, found ')'", 4},
      {"ID", sql_error::kColumnTypeExpected, "missing type", 0},
      {", X", sql_error::kColumnNameExpected, "column name expected, found ','", 1},
      {"ID NUMERIC", sql_error::kUnknownColumnType, "unknown type NUMERIC", 4},
      {"N VARCHAR NOT NULL", sql_error::kColumnLengthRequired, "size required for VARCHAR", 3},
      {"N VARCHAR(x)", sql_error::kColumnLengthExpected, "invalid size (x)", 11},
      {"N VARCHAR(1 2)", sql_error::kColumnLengthEndExpected, "invalid size (1 2)", 13},
      {"N CHAR(0)", sql_error::kColumnLengthOutOfRange, "size out of range (0)", 8},
      {"N INTEGER(4)", sql_error::kColumnLengthNotAllowed, "no size allowed for INTEGER", 10},
      {"N INTEGER NOT 5", sql_error::kNullExpectedAfterNot, "NULL expected after NOT, found '5'",
       15},
      {"N INTEGER DEFAULT", sql_error::kColumnEndExpected, "unexpected text: DEFAULT", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Lexer lexer(c.text, nullptr, true);
    ASSERT_TRUE(lexer.GetNextCommand());
    // Only "(ID)" starts with '(', so Parse begins at ID and meets ')' where a type belongs.
    int32_t pos = c.text[0] == '(' ? 1 : 0;
    SQLFieldDef def;
    ColumnDefinitionFault fault;
    ASSERT_FALSE(ColumnDefinitionParser(&lexer).Parse(&pos, &def, &fault));
    EXPECT_EQ(fault.code, c.code);
    EXPECT_EQ(fault.reason, c.reason);
    EXPECT_EQ(fault.column_num, c.column);
  }
}

TEST(ColumnDefinitionTest, ListRefusalsNameTheColumnAndKeepTheCode) {
  try {
    // The second definition lacks a size, so the message names column 2 and its text before the
    // reason Parse would give.
    ParseColumnDefinitionList("ID INTEGER, N VARCHAR");
    FAIL() << "accepted";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), sql_error::kColumnLengthRequired);
    EXPECT_EQ(e.Message(), "column 2 (\"N VARCHAR\"): size required for VARCHAR");
  }
  try {
    // The unterminated quote makes the name unreadable, and only the code is checked.
    ParseColumnDefinitionList("ID INTEGER, 'N VARCHAR(3)");
    FAIL() << "accepted";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), sql_error::kInvalidColumnName);
  }
}

}  // namespace
}  // namespace engine

/*
 * Tests the SQL lexer by building it over a text and checking what it produced: each command's
 * tokens with their types, reserved words and line and column positions, the exceptions raised
 * while lexing, the filling of named and positional parameters, the cursor that steps through
 * commands and tokens, and the conversion of number tokens into variants. Lexing happens in the
 * Lexer constructor, so errors are checked by constructing one inside a lambda. Dump flattens a
 * lexer into one string, so most cases fit a table of input and expected output.
 */
#include "engine/sql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "support/exceptions.h"

namespace engine {
namespace {

using engine::testing::CodeOf;
using engine::testing::ExpectEngineException;
using engine::testing::MessageOf;

// "text:type" per token, commands separated by "|".
std::string Dump(const Lexer& lex) {
  std::string out;
  for (const SQLCommand& c : lex.Commands()) {
    // Commands are joined by " | " and tokens by a space, so "a;b" dumps as "a:String | b:String".
    if (!out.empty()) out += " | ";
    bool first = true;
    for (const Token& t : c.tokens) {
      if (!first) out += " ";
      first = false;
      // TokenTypeName returns names with a three-letter prefix, e.g. "tktReservedWord"; substr(3)
      // leaves "ReservedWord". The text is printed as stored, so quote and bracket delimiters do
      // not appear.
      out += t.text + ":" + std::string(TokenTypeName(t.token_type)).substr(3);
    }
  }
  return out;
}

// Setting no_params makes parameter markers plain words instead of lookups into params; with
// neither set, a marker raises an error (see Errors).
std::string Lex(const std::string& sql, const SQLParams* params = nullptr, bool no_params = false) {
  Lexer lex(sql, params, no_params);
  return Dump(lex);
}

TEST(LexerTest, TokenTable) {
  struct Case {
    const char* sql;
    const char* tokens;
  };
  // Empty and comment-only commands are dropped entirely. A doubled quote or "]]" stands for one
  // such character. "--" starts a comment even right after a digit, while a single '-' is its own
  // token. A '.' directly before a digit starts a Float even after a word ("T.5"); otherwise it is
  // a Dot. Inside backticks a doubled backtick is one backtick, and a backslash is dropped without
  // protecting the next backtick. Backticked words are still looked up as reserved words.
  // "end-exec" lexes as two words.
  const Case cases[] = {
      {"", ""},
      {"  ;; -- only a comment\n /* and another */ ;", ""},
      {"Select TOP 0 *\r\nFrom T",
       "Select:ReservedWord TOP:ReservedWord 0:Int *:String From:ReservedWord T:String"},
      {"INSERT INTO T VALUES ('It''s', 1.5E-3)",
       "INSERT:ReservedWord INTO:ReservedWord T:String VALUES:ReservedWord (:LeftParenthesis "
       "It's:QuotedString ,:Comma 1.5E-3:Float ):RightParenthesis"},
      {"VALUES (8, \"\");", "VALUES:ReservedWord (:LeftParenthesis 8:Int ,:Comma :QuotedString "
                            "):RightParenthesis"},
      {"a.b", "a:String .:Dot b:String"},
      {"a . b", "a:String .:Dot b:String"},
      {"[a b].[c]", "a b:BracketedString .:Dot c:BracketedString"},
      {"[a]]b]", "a]b:BracketedString"},
      {"COUNT(*)", "COUNT:ReservedWord (:LeftParenthesis *:String ):RightParenthesis"},
      {"x<>y", "x:String <>:String y:String"},
      {"x<=y", "x:String <=:String y:String"},
      {"x>=y", "x:String >=:String y:String"},
      {"x||y", "x:String ||:String y:String"},
      {"x<y", "x:String <:String y:String"},
      {"x|y", "x:String |:String y:String"},
      {"5--3", "5:Int"},
      {"5 -3", "5:Int -:String 3:Int"},
      {"5-3", "5:Int -:String 3:Int"},
      {"1e-3+2", "1e-3:Float +:String 2:Int"},
      {"a-b+c*d/e=f", "a:String -:String b:String +:String c:String *:String d:String /:String "
                      "e:String =:String f:String"},
      {"T.5", "T:String .5:Float"},
      {".5", ".5:Float"},
      {"1.2.3", "1.2.3:Float"},
      {"a;b", "a:String | b:String"},
      {"'a;b' /* ; */ -- ;\nc", "a;b:QuotedString c:String"},
      {"abc'd'", "abc'd':String"},
      {"`se lect`", "se lect:String"},
      {"`a\\`b`", "a:String b`:String"},
      {"`a\\xb`", "axb:String"},
      {"`a``b`", "a`b:String"},
      {"`select`", "select:ReservedWord"},
      {"end-exec", "end:ReservedWord -:String exec:ReservedWord"},
      {"'line\nbreak'", "line\nbreak:QuotedString"},
      {"'ø' æ", "ø:QuotedString æ:String"},
      {") (", "):RightParenthesis (:LeftParenthesis"},
      {":P1", nullptr},  // see Parameters
  };
  for (const Case& c : cases) {
    // The null row only records that ":P1" is covered by the Parameters test, since it cannot lex
    // without parameters.
    if (c.tokens == nullptr) continue;
    EXPECT_EQ(Lex(c.sql), c.tokens) << c.sql;
  }
}

TEST(LexerTest, KeywordTable) {
  // Lookup ignores case, and "END-EXEC" is found as one word even though the lexer splits that
  // text at '-'.
  EXPECT_EQ(LookupReservedWord("absolute"), rwABSOLUTE);
  EXPECT_EQ(LookupReservedWord("RNDUP"), rwRNDUP);
  EXPECT_EQ(static_cast<int>(rwRNDUP), 291);
  // rwNone follows the last word, 291 + 1; these fixed numbers pin the enum's numbering.
  EXPECT_EQ(static_cast<int>(rwNone), 292);
  EXPECT_EQ(LookupReservedWord("END-EXEC"), rwEND_EXEC);
  EXPECT_EQ(LookupReservedWord("LastAutoInc"), rwLAST_AUTOINC);
  EXPECT_EQ(static_cast<int>(rwSELECT), 179);
  EXPECT_EQ(LookupReservedWord("Reference"), rwNone);
  // Every index below kReservedWordCount must go to text and back unchanged, so no two words may
  // share a text.
  for (int i = 0; i < kReservedWordCount; ++i) {
    EXPECT_EQ(LookupReservedWord(ReservedWordText(ReservedWord(i))), ReservedWord(i));
  }
}

TEST(LexerTest, Positions) {
  Lexer lex("Select TOP 0 *\r\nFrom T /* a\nb */ x\n  -- c\n 'q\nr' y", nullptr, false);
  ASSERT_EQ(lex.NumCommands(), 1);
  struct Pos {
    const char* text;
    int line, col;
  };
  const Pos expected[] = {{"Select", 1, 1}, {"TOP", 1, 8}, {"0", 1, 12}, {"*", 1, 14},
                          {"From", 2, 1},   {"T", 2, 6},   {"x", 3, 6},  {"q\nr", 5, 2},
                          {"y", 6, 4}};
  const auto& tokens = lex.Commands()[0].tokens;
  ASSERT_EQ(tokens.size(), std::size(expected));
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].text, expected[i].text);
    EXPECT_EQ(tokens[i].line_num, expected[i].line) << expected[i].text;
    EXPECT_EQ(tokens[i].column_num, expected[i].col) << expected[i].text;
  }
  EXPECT_EQ(tokens[0].reserved_word, rwSELECT);
}

TEST(LexerTest, Errors) {
  struct Case {
    const char* sql;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT (1", 30059, "Missing symbol ')' at line 1, column 8"},
      {"SELECT 1)", 30060, "Unexpected symbol ')' found at line 1, column 9"},
      {"SELECT 'abc", 30061, "Unterminated string at line 1, column 8"},
      {"x [abc", 30061, "Unterminated string at line 1, column 3"},
      {"x\n 12abc", 30062, "Invalid numeric symbol 'a' at line 2, column 4"},
      {"1e5x", 30062, "Invalid numeric symbol 'x' at line 1, column 4"},
      {":P1", 30358, "Value for parameter 'P1' not found"},
      {"?", 30358, "Value for parameter 'Param1' not found"},
      {"a\n b \xff", sql_error::kInvalidUtf8, "Invalid UTF-8 text at line 2, column 4"},
      {"\xc0\x80", sql_error::kInvalidUtf8, "Invalid UTF-8 text at line 1, column 1"},
      {"'\xed\xa0\x80'", sql_error::kInvalidUtf8, "Invalid UTF-8 text at line 1, column 2"},
      {"x \xe2\x82", sql_error::kInvalidUtf8, "Invalid UTF-8 text at line 1, column 3"},
      // Only the balance at the end of the command counts, first the open parenthesis.
      {"(a; (b", 30059, "Missing symbol ')' at line 1, column 1"},
      {"a; (b", 30059, "Missing symbol ')' at line 1, column 4"},
  };
  for (const Case& c : cases) {
    // The lexer is built inside the lambda because the constructor is what throws.
    ExpectEngineException([&] { Lexer lex(c.sql, nullptr, false); }, c.code, c.message);
  }
  // An error in a later statement stops the whole script.
  EXPECT_EQ(CodeOf([] { Lexer lex("SELECT 1; SELECT (2", nullptr, false); }), 30059);
}

TEST(LexerTest, Parameters) {
  SQLParams params;
  SQLParam* p = params.AddCreated();
  p->SetName("p1");
  p->SetAsInteger(42);
  SQLParam* q = params.AddCreated();
  q->SetName("Name With Space");
  q->SetAsUtf8String("x");

  // Names match without regard to case: :P1 finds "p1", and the quoted :"name with space" finds
  // "Name With Space", but the token keeps the spelling of the text. Positional markers take the
  // list in order and are named Param1, Param2, so the first ? gets 42 from the first parameter.
  Lexer lex("a = :P1 AND b = :\"name with space\" AND c = ? AND d = ?", &params, false);
  const auto& t = lex.Commands()[0].tokens;
  // Each marker is a single token, at indexes 2, 6, 10 and 14 of the 15.
  ASSERT_EQ(t.size(), 15u);
  EXPECT_EQ(t[2].token_type, tktParameter);
  EXPECT_EQ(t[2].text, "P1");
  EXPECT_EQ(t[2].param_value->AsInteger(), 42);
  EXPECT_EQ(t[6].text, "name with space");
  EXPECT_EQ(t[6].param_value->AsUtf8String(), "x");
  EXPECT_EQ(t[10].text, "Param1");
  EXPECT_EQ(t[10].param_value->AsInteger(), 42);
  EXPECT_EQ(t[14].text, "Param2");

  // The token keeps its own copy.
  p->SetAsInteger(7);
  EXPECT_EQ(t[2].param_value->AsInteger(), 42);

  // A positional marker past a non-empty list names the marker.
  ExpectEngineException([&] { Lexer l("? ? ?", &params, false); }, 30358,
                        "Value for parameter 'Param3' not found");
  // Without parameters the markers are words.
  EXPECT_EQ(Lex(":P1 ? :'x'", nullptr, true), ":P1:String ?:String :x:String");
}

TEST(LexerTest, CursorOperations) {
  Lexer lex("a b c; d", nullptr, false);
  Token t;
  // Before the first GetNextCommand there is no current command; the failed read still resets the
  // token to tktNone.
  EXPECT_FALSE(lex.GetCurrentToken(&t));  // no command selected yet
  EXPECT_EQ(t.token_type, tktNone);
  ASSERT_TRUE(lex.GetNextCommand());
  EXPECT_TRUE(lex.GetCurrentToken(&t));
  EXPECT_EQ(t.text, "a");
  // LookNextToken reads ahead without moving, so the position stays 0.
  EXPECT_TRUE(lex.LookNextToken(&t));
  EXPECT_EQ(t.text, "b");
  EXPECT_EQ(lex.GetCurrentTokenNo(), 0);
  EXPECT_TRUE(lex.GetNextToken(&t));
  EXPECT_TRUE(lex.GetNextToken(&t));
  EXPECT_EQ(t.text, "c");
  // Reading past the last token fails and empties the token. The position stays at the token
  // count, 3, however often this is repeated.
  EXPECT_FALSE(lex.GetNextToken(&t));
  EXPECT_EQ(t.token_type, tktNone);
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(lex.GetCurrentTokenNo(), 3);  // one past the end
  EXPECT_FALSE(lex.GetNextToken(&t));
  EXPECT_EQ(lex.GetCurrentTokenNo(), 3);
  EXPECT_FALSE(lex.GetCurrentToken(&t));
  // Negative and past-the-end positions give "no token".
  EXPECT_FALSE(lex.SetCurrentTokenNo(-5, &t));
  EXPECT_EQ(t.token_type, tktNone);
  EXPECT_FALSE(lex.LookNextToken(&t) && t.text != "a");
  EXPECT_FALSE(lex.SetCurrentTokenNo(99, &t));
  EXPECT_FALSE(lex.LookNextToken(&t));
  EXPECT_TRUE(lex.SetCurrentTokenNo(1, &t));
  EXPECT_EQ(t.text, "b");
  EXPECT_TRUE(lex.SetCurrentTokenNo(0));
  // The search starts after the current token and accepts any type whose bit is in the mask, so
  // from "a" it stops at "b"; no Int follows.
  EXPECT_TRUE(lex.GetNextSpecifiedToken(&t, TokenTypeBit(tktString)));
  EXPECT_EQ(t.text, "b");
  EXPECT_FALSE(lex.GetNextSpecifiedToken(&t, TokenTypeBit(tktInt)));
  ASSERT_TRUE(lex.GetNextCommand());
  EXPECT_TRUE(lex.GetCurrentToken(&t));
  EXPECT_EQ(t.text, "d");
  // After the last command, GetNextCommand keeps returning false and there is no current token.
  EXPECT_FALSE(lex.GetNextCommand());
  EXPECT_FALSE(lex.GetNextCommand());
  EXPECT_FALSE(lex.GetCurrentToken(&t));

  // AddCommand appends a third command and makes it current, so the added token is readable
  // without calling GetNextCommand.
  lex.AddCommand();
  Token x;
  x.token_type = tktInt;
  x.text = "9";
  lex.AddToken(x);
  EXPECT_EQ(lex.NumCommands(), 3);
  EXPECT_TRUE(lex.GetCurrentToken(&t));
  EXPECT_EQ(t.text, "9");
}

TEST(LexerTest, TestDump) {
  Lexer lex("select 'x'", nullptr, false);
  EXPECT_EQ(lex.Test(false, false), "Number of commands: 1\nCommand #1:\nselect\nx\n");
  // With both flags set, each token also lists its type, reserved word, line and column, followed
  // by a blank line.
  EXPECT_EQ(lex.Test(true, true),
            "Number of commands: 1\nCommand #1:\nselect\nType = tktReservedWord\n"
            "ReservedWord = SELECT\nLine = 1\nColumn = 1\n\nx\nType = tktQuotedString\n"
            "ReservedWord = None\nLine = 1\nColumn = 8\n\n");
}

TEST(LexerTest, NumberValues) {
  struct Case {
    const char* text;
    TokenType type;
    BaseFieldType value_type;
    const char* value;  // as the integer or "%.17g" text; nullptr: error
    int code;
  };
  // Integers below 2147483647 become Int32; 2147483647 itself already becomes Int64, and anything
  // beyond INT64_MAX fails. The lexer accepts "1.2.3", "1e", "1e+" and "1e5e5" as Float tokens,
  // and only NumberTokenToVariant rejects them. "1e-400" underflows to 0, while "1e400" is
  // rejected.
  const Case cases[] = {
      {"0", tktInt, bftSignedInt32, "0", 0},
      {"2147483646", tktInt, bftSignedInt32, "2147483646", 0},
      {"2147483647", tktInt, bftSignedInt64, "2147483647", 0},
      {"9223372036854775807", tktInt, bftSignedInt64, "9223372036854775807", 0},
      {"9223372036854775808", tktInt, bftUnknown, nullptr, sql_error::kIntegerOutOfRange},
      {"99999999999999999999999", tktInt, bftUnknown, nullptr, sql_error::kIntegerOutOfRange},
      {"1.5", tktFloat, bftDouble, "1.5", 0},
      {".5", tktFloat, bftDouble, "0.5", 0},
      {"1.", tktFloat, bftDouble, "1", 0},
      {"1.5E-3", tktFloat, bftDouble, "0.0015", 0},
      {"2e+2", tktFloat, bftDouble, "200", 0},
      {"1e-400", tktFloat, bftDouble, "0", 0},
      {"1.2.3", tktFloat, bftUnknown, nullptr, sql_error::kInvalidNumber},
      {"1e", tktFloat, bftUnknown, nullptr, sql_error::kInvalidNumber},
      {"1e+", tktFloat, bftUnknown, nullptr, sql_error::kInvalidNumber},
      {"1e5e5", tktFloat, bftUnknown, nullptr, sql_error::kInvalidNumber},
      {"1e400", tktFloat, bftUnknown, nullptr, sql_error::kInvalidNumber},
  };
  for (const Case& c : cases) {
    Lexer lex(c.text, nullptr, false);
    const Token& t = lex.Commands()[0].tokens[0];
    EXPECT_EQ(t.token_type, c.type) << c.text;
    Variant v;
    if (c.value == nullptr) {
      EXPECT_EQ(CodeOf([&] { NumberTokenToVariant(t, &v); }), c.code) << c.text;
      continue;
    }
    NumberTokenToVariant(t, &v);
    EXPECT_EQ(v.DataType(), c.value_type) << c.text;
    char buf[64];
    // Ints are printed as 64-bit integers and floats with 17 significant digits, so a rounding
    // difference would show in the text.
    if (c.type == tktInt) {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.AsInt64()));
    } else {
      std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble());
    }
    EXPECT_EQ(std::string(buf), c.value) << c.text;
  }
  // The conversion error names the token's text and its position, column 3 of "x 1.2.3".
  EXPECT_EQ(MessageOf([] {
              Lexer lex("x 1.2.3", nullptr, false);
              Variant v;
              NumberTokenToVariant(lex.Commands()[0].tokens[1], &v);
            }),
            "Invalid number '1.2.3' at line 1, column 3");
}

}  // namespace
}  // namespace engine

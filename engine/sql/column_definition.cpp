/*
 * Parses column definitions from lexer tokens and from dbtool's comma-separated column text.
 * ColumnDefinitionParser::Parse walks the tokens of the lexer's current command by index: the
 * name, the type, an optional parenthesized length, then NULL / NOT NULL attributes, stopping at
 * ',', ')' or the end. Every refusal goes through Fail, which fills a ColumnDefinitionFault and
 * returns false. ParseColumnDefinitionList splits its text into items at top-level commas and
 * checks each item's written name. It then runs a fresh Lexer and parser on that item alone, turns
 * any fault into an EngineException naming the item, and refuses names that repeat regardless of
 * ASCII case.
 */
#include "engine/sql/column_definition.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {
namespace {

// Quoted names are accepted here but not by IsTypeToken, so a quoted word in the type position is
// refused as a type.
bool IsNameToken(const Token& t) {
  return t.token_type == tktString || t.token_type == tktQuotedString ||
         t.token_type == tktBracketedString || t.token_type == tktReservedWord;
}

bool IsTypeToken(const Token& t) {
  return t.token_type == tktString || t.token_type == tktBracketedString ||
         t.token_type == tktReservedWord;
}

// A null token means the command has no more tokens, which also ends a definition.
bool EndsDefinition(const Token* t) {
  return t == nullptr || t->token_type == tktComma || t->token_type == tktRightParenthesis;
}

// Always returns false, so callers can write `return Fail(...)`; with no token (the end of the
// command) the position is 0, 0.
bool Fail(int code, std::string reason, const Token* at, ColumnDefinitionFault* fault) {
  fault->code = code;
  fault->reason = std::move(reason);
  fault->line_num = at != nullptr ? at->line_num : 0;
  fault->column_num = at != nullptr ? at->column_num : 0;
  return false;
}

// The text the fault shows for a token, "the end" for none.
std::string Found(const Token* t) { return t != nullptr ? "'" + t->text + "'" : "the end"; }

// Counts UTF-8 characters: each byte that is not a continuation byte (10xxxxxx) starts one, so "é"
// (two bytes) counts 1.
int32_t CharCount(std::string_view text) {
  int32_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// GUID counts as a string-or-bytes type, yet it takes no length.
bool TakesLength(AdvancedFieldType type) {
  return type != aftGuid && IsStringOrBytesFieldType(type);
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Folds only ASCII a-z to upper case, so "Id" and "ID" compare equal; list names have already
// passed IsPlainName, so nothing else needs folding.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
           if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
           return x == y;
         });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ColumnDefinitionParser::Parse(int32_t* token_no, SQLFieldDef* def,
                                   ColumnDefinitionFault* fault) const {
  // Works on a local index and writes it back only on success, so on failure *token_no still
  // points at the start of the definition.
  int32_t pos = *token_no;
  const Token* t = lexer_->TokenAt(pos);
  if (t == nullptr || !IsNameToken(*t)) {
    return Fail(sql_error::kColumnNameExpected,
                t == nullptr ? "missing column name" : "column name expected, found " + Found(t), t,
                fault);
  }
  *def = SQLFieldDef();
  // *def is reset only after the name is accepted, so every "given" flag starts false and only
  // what this text names gets set.
  def->field_name = t->text;

  t = lexer_->TokenAt(++pos);
  if (t == nullptr) return Fail(sql_error::kColumnTypeExpected, "missing type", t, fault);
  if (!IsTypeToken(*t)) {
    return Fail(sql_error::kColumnTypeExpected, "type expected, found " + Found(t), t, fault);
  }
  // A reference into the type token's text; it stays valid because the lexer outlives the parser.
  const std::string& type_name = t->text;
  def->field_type = SQLNameToAdvancedFieldType(type_name);
  if (def->field_type == aftUnknown) {
    return Fail(sql_error::kUnknownColumnType, "unknown type " + type_name, t, fault);
  }
  def->new_field_type = true;

  const Token* type_token = t;
  t = lexer_->TokenAt(++pos);
  if (t != nullptr && t->token_type == tktLeftParenthesis) {
    if (!TakesLength(def->field_type)) {
      return Fail(sql_error::kColumnLengthNotAllowed, "no size allowed for " + type_name, t, fault);
    }
    // The length as written, for the reasons: the tokens up to ')', a blank where the text had
    // space between two of them.
    std::string written;
    const Token* previous = nullptr;
    for (int32_t k = pos + 1;; ++k) {
      const Token* part = lexer_->TokenAt(k);
      if (part == nullptr || part->token_type == tktRightParenthesis) break;
      // A token that starts on another line, or past the column where the previous token's
      // characters end, had space before it: "(1 0)" gives written "1 0", while "(10x)" gives
      // "10x".
      if (previous != nullptr &&
          (part->line_num != previous->line_num ||
           part->column_num > previous->column_num + CharCount(previous->text))) {
        written += ' ';
      }
      written += part->text;
      previous = part;
    }
    // The size must be exactly one integer token followed by ')'. "(10,2)" passes the integer
    // check and is refused at the ')' check with the reason "invalid size (10,2)".
    const Token* number = lexer_->TokenAt(pos + 1);
    if (number == nullptr || number->token_type != tktInt) {
      return Fail(sql_error::kColumnLengthExpected, "invalid size (" + written + ")", number,
                  fault);
    }
    const Token* after = lexer_->TokenAt(pos + 2);
    if (after == nullptr || after->token_type != tktRightParenthesis) {
      return Fail(
          sql_error::kColumnLengthEndExpected,
          after == nullptr ? "missing ')' after the size" : "invalid size (" + written + ")", after,
          fault);
    }
    int64_t length = 0;
    const std::string& digits = number->text;
    // The number is parsed into 64 bits. A number too long for int64 sets ec and is refused as out
    // of range, the same as 0 or anything above kMaxColumnLength; leftover characters in the token
    // text are refused too.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || end != digits.data() + digits.size() || length < 1 ||
        length > kMaxColumnLength) {
      return Fail(sql_error::kColumnLengthOutOfRange, "size out of range (" + digits + ")", number,
                  fault);
    }
    def->new_length = true;
    def->length = static_cast<int32_t>(length);
    // Steps over '(', the number and ')'.
    pos += 3;
    t = lexer_->TokenAt(pos);
  } else if (TakesLength(def->field_type)) {
    return Fail(sql_error::kColumnLengthRequired, "size required for " + type_name, type_token,
                fault);
  }

  // Attributes, in any order, up to the end of the definition.
  while (!EndsDefinition(t)) {
    // Attributes may repeat and the last one wins: "NOT NULL NULL" leaves required false, with
    // new_required true.
    if (t->Is(rwNOT)) {
      const Token* null = lexer_->TokenAt(pos + 1);
      if (null == nullptr || !null->Is(rwNULL)) {
        return Fail(sql_error::kNullExpectedAfterNot,
                    "NULL expected after NOT, found " + Found(null), null, fault);
      }
      def->new_required = true;
      def->required = true;
      pos += 2;
    } else if (t->Is(rwNULL)) {
      def->new_required = true;
      def->required = false;
      pos += 1;
    } else {
      // Any other token, such as an attribute this parser does not read, is refused here.
      return Fail(sql_error::kColumnEndExpected, "unexpected text: " + t->text, t, fault);
    }
    t = lexer_->TokenAt(pos);
  }
  *token_no = pos;
  return true;
}

std::vector<SQLFieldDef> ParseColumnDefinitionList(std::string_view text) {
  // Split at the commas outside parentheses, so that each column's own text can be shown and
  // "DECIMAL(10,2)" stays one column to refuse.
  std::vector<std::string_view> items;
  // A ')' with no open '(' is ignored rather than driving depth below zero, so later commas still
  // split.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && depth > 0) {
      --depth;
    } else if (text[i] == ',' && depth == 0) {
      items.push_back(Trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  items.push_back(Trimmed(text.substr(start)));
  // Only empty or all-blank text gives a single empty item. "A INT," gives a second, empty item,
  // which the loop refuses as column 2.
  if (items.size() == 1 && items[0].empty()) {
    throw EngineException(sql_error::kNoColumns, "no columns given");
  }

  std::vector<SQLFieldDef> columns;
  columns.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view item = items[i];
    // Builds the exception rather than throwing it, so each check reads `throw refuse(...)`; i + 1
    // makes the column count start at 1.
    const auto refuse = [&](int code, const std::string& reason) {
      return EngineException(code, "column %d (\"%s\"): %s",
                             {static_cast<int64_t>(i + 1), item, reason});
    };
    if (item.empty())
      throw refuse(sql_error::kEmptyColumnItem, "no column (empty text between commas)");
    // The name as written runs to the first blank or '('; the lexer would read "MY-ID" as two
    // tokens and a quoted name as a name, neither of which a CSV header matches plainly.
    const size_t name_end =
        std::find_if(item.begin(), item.end(), [](char c) { return IsBlank(c) || c == '('; }) -
        item.begin();
    const std::string_view written_name = item.substr(0, name_end);
    // "MY-ID INTEGER" stops at the blank, so written_name is "MY-ID", which is refused for its
    // '-'.
    if (!IsPlainName(written_name)) {
      throw refuse(
          sql_error::kInvalidColumnName,
          "invalid column name " + std::string(written_name) + " (letters, digits and '_' only)");
    }
    std::unique_ptr<Lexer> lexer;
    try {
      lexer = std::make_unique<Lexer>(item, nullptr, /*no_params=*/true);
    } catch (const EngineException& e) {
      // A lexical error of the item: an unterminated quote, an unbalanced parenthesis.
      throw refuse(e.NativeError(), e.Message());
    }
    // More than one command means the item held a command separator such as ';'.
    if (lexer->NumCommands() != 1)
      throw refuse(sql_error::kColumnEndExpected, "unexpected text: ;");
    // Makes the item's one command current, since the parser reads the current command's tokens
    // starting from index 0.
    lexer->GetNextCommand();
    SQLFieldDef def;
    ColumnDefinitionFault fault;
    int32_t pos = 0;
    if (!ColumnDefinitionParser(lexer.get()).Parse(&pos, &def, &fault)) {
      throw refuse(fault.code, fault.reason);
    }
    // Parse also stops at ',' or ')', so a token left over means the item held more than one
    // definition or stray text after it.
    if (const Token* rest = lexer->TokenAt(pos); rest != nullptr) {
      throw refuse(sql_error::kColumnEndExpected, "unexpected text: " + rest->text);
    }
    // Each new column is compared with every column accepted before it, so the later of two
    // clashing names is the one refused.
    for (const SQLFieldDef& earlier : columns) {
      if (SameNameIgnoringCase(earlier.field_name, def.field_name)) {
        throw refuse(sql_error::kDuplicateColumnName, "duplicate column name " + def.field_name);
      }
    }
    columns.push_back(std::move(def));
  }
  return columns;
}

}  // namespace engine

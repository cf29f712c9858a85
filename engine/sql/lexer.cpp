#include "engine/sql/lexer.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/types/utf8.h"

namespace engine {

namespace {

constexpr const char* kKeywordTexts[kReservedWordCount] = {
#define X(name, text) text,
#include "engine/sql/reserved_words.inc"
#undef X
};

constexpr const char* kTokenTypeNames[] = {
    "tktNone", "tktString",         "tktQuotedString",     "tktBracketedString",
    "tktInt",  "tktFloat",          "tktReservedWord",     "tktParameter",
    "tktLeftParenthesis", "tktRightParenthesis", "tktComma", "tktDot"};

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiUpperString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

const std::unordered_map<std::string, ReservedWord>& KeywordMap() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, ReservedWord>();
    for (int i = 0; i < kReservedWordCount; ++i) m->emplace(kKeywordTexts[i], ReservedWord(i));
    return m;
  }();
  return *map;
}

// Decodes the text into characters. Returns the index of the first byte that is not UTF-8, or -1.
int64_t DecodeUtf8(std::string_view s, std::u32string* out) {
  out->reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (!DecodeUtf8Char(s, &i, &cp)) return static_cast<int64_t>(i);
    out->push_back(cp);
  }
  return -1;
}

bool IsWhitespace(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Characters that start a new token even while one is open.
bool IsBreakSymbol(char32_t c) {
  switch (c) {
    case '>': case '<': case '=': case '(': case ')': case ',': case '/': case '*': case ':':
    case '?': case '|':
      return true;
    default:
      return false;
  }
}

// The one-pass scanner behind Lexer's constructor.
class Scanner {
 public:
  Scanner(std::string_view sql, const SQLParams* params, bool no_params,
          std::vector<SQLCommand>* commands)
      : sql_(sql), params_(params), no_params_(no_params), commands_(commands) {}

  void Run() {
    int64_t bad = DecodeUtf8(sql_, &text_);
    if (bad >= 0) {
      // Position of the bad byte: count the characters before it.
      std::u32string before;
      DecodeUtf8(sql_.substr(0, static_cast<size_t>(bad)), &before);
      int32_t line = 1, col = 1;
      for (char32_t c : before) Advance(c, &line, &col);
      throw EngineException(sql_error::kInvalidUtf8, "Invalid UTF-8 text at line %d, column %d",
                            {line, col});
    }
    const size_t n = text_.size();
    size_t i = 0;
    while (i < n) {
      char32_t c = text_[i];
      char32_t next = i + 1 < n ? text_[i + 1] : 0;
      // Comments come first: "--" starts one even directly after a number.
      if (c == '-' && next == '-') {
        CloseToken();
        i += 2;
        while (i < n && text_[i] != '\n') ++i;
        if (i < n) ++i;  // the line feed belongs to the comment
        ++line_;
        col_ = 1;
        prev_ = '\n';
        continue;
      }
      if (c == '/' && next == '*') {
        CloseToken();
        Step('/');
        Step('*');
        i += 2;
        while (i < n && !(text_[i] == '*' && i + 1 < n && text_[i + 1] == '/')) Step(text_[i++]);
        if (i < n) {
          Step('*');
          Step('/');
          i += 2;
        }
        prev_ = ' ';
        continue;
      }
      if (c == ';') {
        CloseToken();
        EndCommand();
        Step(c);
        ++i;
        continue;
      }
      if (IsWhitespace(c)) {
        CloseToken();
        Step(c);
        ++i;
        continue;
      }
      if (open_ && !StartsNewToken(c)) {
        if (kind_ == kNumber && !NumberAccepts(c)) {
          std::string ch;
          AppendUtf8(c, &ch);
          throw EngineException(sql_error::kInvalidNumericSymbol, "Invalid numeric symbol '%s' at line %d, column %d",
                                {ch, line_, col_});
        }
        if (kind_ == kDot) kind_ = kNumber;  // ".5"
        Step(c);
        ++i;
        token_end_ = i;
        continue;
      }
      CloseToken();
      i = StartToken(i);
    }
    CloseToken();
    EndCommand();
  }

 private:
  enum Kind { kWord, kNumber, kDot };

  static void Advance(char32_t c, int32_t* line, int32_t* col) {
    if (c == '\n') {
      ++*line;
      *col = 1;
    } else if (c != '\r') {
      ++*col;
    }
  }
  void Step(char32_t c) {
    Advance(c, &line_, &col_);
    prev_ = c;
  }

  bool StartsNewToken(char32_t c) const {
    if (IsBreakSymbol(c)) return true;
    if (c == '.' && kind_ != kNumber) return true;
    if (kind_ == kDot && !IsDigit(c)) return true;
    if ((c == '+' || c == '-') && kind_ == kWord) return true;
    if ((c == '+' || c == '-') && kind_ == kNumber && prev_ != 'E' && prev_ != 'e') return true;
    return false;
  }

  bool NumberAccepts(char32_t c) const {
    if (IsDigit(c) || c == '.' || c == 'E' || c == 'e') return true;
    return (c == '+' || c == '-') && (prev_ == 'E' || prev_ == 'e');
  }

  // Byte offset of character `i` in the UTF-8 text (computed incrementally).
  std::string Utf8Of(size_t begin, size_t end) const {
    std::string out;
    for (size_t k = begin; k < end; ++k) AppendUtf8(text_[k], &out);
    return out;
  }

  // Reads a quoted form whose opening character is at `i`; returns the index after it.
  size_t ReadQuoted(size_t i, char32_t close, bool backquote, std::string* out) {
    const size_t n = text_.size();
    Step(text_[i]);
    ++i;
    for (;;) {
      if (i >= n) {
        unterminated_ = true;
        return i;
      }
      char32_t c = text_[i];
      if (backquote && c == '\\') {
        // The backslash is dropped; the character after it is taken as it is, except the
        // backquote, which still closes the name.
        Step(c);
        ++i;
        if (i >= n) continue;
        if (text_[i] != close) {
          Step(text_[i]);
          AppendUtf8(text_[i], out);
          ++i;
          continue;
        }
        Step(close);
        return i + 1;
      }
      if (c == close) {
        if (i + 1 < n && text_[i + 1] == close) {
          AppendUtf8(c, out);
          Step(c);
          Step(c);
          i += 2;
          continue;
        }
        Step(c);
        return i + 1;
      }
      AppendUtf8(c, out);
      Step(c);
      ++i;
    }
  }

  size_t StartToken(size_t i) {
    const size_t n = text_.size();
    char32_t c = text_[i];
    char32_t next = i + 1 < n ? text_[i + 1] : 0;
    cur_ = Token();
    cur_.line_num = line_;
    cur_.column_num = col_;
    if (c == '\'' || c == '"' || c == '[' || c == '`') {
      if (unterminated_ == false) {
        unterminated_line_ = line_;
        unterminated_col_ = col_;
      }
      std::string inner;
      size_t end = ReadQuoted(i, c == '[' ? U']' : c, c == '`', &inner);
      cur_.text = std::move(inner);
      if (c == '[') {
        cur_.token_type = tktBracketedString;
      } else if (c == '`') {
        // A backquoted name that spells a keyword keeps the keyword type without its code, so
        // that no parser takes it for the keyword.
        cur_.token_type = LookupReservedWord(cur_.text) != rwNone ? tktReservedWord : tktString;
      } else {
        cur_.token_type = tktQuotedString;
      }
      Push(std::move(cur_));
      return end;
    }
    if (c == ':' && (next == '\'' || next == '"' || next == '[')) {
      unterminated_line_ = line_;
      unterminated_col_ = col_;
      Step(c);
      std::string inner;
      size_t end = ReadQuoted(i + 1, next == '[' ? U']' : next, false, &inner);
      cur_.text = ":" + inner;
      cur_.token_type = tktString;
      FinishWord(&cur_);
      Push(std::move(cur_));
      return end;
    }
    auto single = [&](TokenType type, std::string text, size_t len) {
      cur_.token_type = type;
      cur_.text = std::move(text);
      for (size_t k = 0; k < len; ++k) Step(text_[i + k]);
      Push(std::move(cur_));
      return i + len;
    };
    switch (c) {
      case '(':
        ++depth_;
        lparen_line_ = line_, lparen_col_ = col_;
        return single(tktLeftParenthesis, "(", 1);
      case ')':
        --depth_;
        rparen_line_ = line_, rparen_col_ = col_;
        return single(tktRightParenthesis, ")", 1);
      case ',':
        return single(tktComma, ",", 1);
      case '-': case '+': case '*': case '/': case '=':
        return single(tktString, std::string(1, static_cast<char>(c)), 1);
      case '|':
        if (next == '|') return single(tktString, "||", 2);
        return single(tktString, "|", 1);
      case '<':
        if (next == '=') return single(tktString, "<=", 2);
        if (next == '>') return single(tktString, "<>", 2);
        return single(tktString, "<", 1);
      case '>':
        if (next == '=') return single(tktString, ">=", 2);
        return single(tktString, ">", 1);
      default:
        break;
    }
    open_ = true;
    token_begin_ = i;
    token_end_ = i + 1;
    kind_ = c == '.' ? kDot : IsDigit(c) ? kNumber : kWord;
    Step(c);
    return i + 1;
  }

  void FinishWord(Token* t) {
    if (!no_params_ && !t->text.empty() && (t->text[0] == ':' || t->text[0] == '?')) {
      const SQLParam* value = nullptr;
      if (t->text[0] == '?') {
        ++positional_;
        t->text = "Param" + std::to_string(positional_);
        if (params_ != nullptr && positional_ <= params_->Count()) {
          value = params_->GetValue(positional_ - 1);
        }
      } else {
        t->text.erase(0, 1);
        if (params_ != nullptr) value = params_->GetParamByName(t->text);
      }
      if (value == nullptr) {
        throw EngineException(sql_error::kParameterValueNotFound, "Value for parameter '%s' not found", {t->text});
      }
      t->token_type = tktParameter;
      auto copy = std::make_shared<Variant>();
      copy->Assign(*value, true);
      t->param_value = std::move(copy);
      return;
    }
    ReservedWord word = LookupReservedWord(t->text);
    if (word != rwNone) {
      t->token_type = tktReservedWord;
      t->reserved_word = word;
    }
  }

  void CloseToken() {
    if (!open_) return;
    open_ = false;
    cur_.text = Utf8Of(token_begin_, token_end_);
    if (kind_ == kDot) {
      cur_.token_type = tktDot;
    } else if (kind_ == kNumber) {
      bool is_float = cur_.text.find_first_of(".eE") != std::string::npos;
      cur_.token_type = is_float ? tktFloat : tktInt;
    } else {
      cur_.token_type = tktString;
      FinishWord(&cur_);
    }
    Push(std::move(cur_));
  }

  void Push(Token t) {
    if (!command_open_) {
      commands_->emplace_back();
      command_open_ = true;
    }
    commands_->back().tokens.push_back(std::move(t));
  }

  void EndCommand() {
    if (depth_ > 0) {
      throw EngineException(sql_error::kMissingRightParenthesis, "Missing symbol ')' at line %d, column %d",
                            {lparen_line_, lparen_col_});
    }
    if (depth_ < 0) {
      throw EngineException(sql_error::kUnexpectedRightParenthesis, "Unexpected symbol ')' found at line %d, column %d",
                            {rparen_line_, rparen_col_});
    }
    if (unterminated_) {
      throw EngineException(sql_error::kUnterminatedString, "Unterminated string at line %d, column %d",
                            {unterminated_line_, unterminated_col_});
    }
    depth_ = 0;
    command_open_ = false;
  }

  std::string_view sql_;
  const SQLParams* params_;
  bool no_params_;
  std::vector<SQLCommand>* commands_;
  std::u32string text_;
  int32_t line_ = 1, col_ = 1;
  char32_t prev_ = 0;
  bool open_ = false;
  Kind kind_ = kWord;
  size_t token_begin_ = 0, token_end_ = 0;
  Token cur_;
  int32_t depth_ = 0;
  int32_t lparen_line_ = 0, lparen_col_ = 0, rparen_line_ = 0, rparen_col_ = 0;
  bool unterminated_ = false;
  int32_t unterminated_line_ = 0, unterminated_col_ = 0;
  bool command_open_ = false;
  int32_t positional_ = 0;
};

}  // namespace

std::string_view ReservedWordText(ReservedWord word) {
  if (word >= kReservedWordCount) return "None";
  return kKeywordTexts[word];
}

ReservedWord LookupReservedWord(std::string_view word) {
  if (word.empty() || word.size() > 32) return rwNone;
  char buf[33];
  for (size_t k = 0; k < word.size(); ++k) buf[k] = AsciiUpper(word[k]);
  const auto& map = KeywordMap();
  auto it = map.find(std::string(buf, word.size()));
  return it == map.end() ? rwNone : it->second;
}

std::string_view TokenTypeName(TokenType type) {
  if (type > tktDot) return "tktNone";
  return kTokenTypeNames[type];
}

void NumberTokenToVariant(const Token& token, Variant* value) {
  const std::string& s = token.text;
  auto invalid = [&]() {
    throw EngineException(sql_error::kInvalidNumber, "Invalid number '%s' at line %d, column %d",
                          {s, token.line_num, token.column_num});
  };
  if (token.token_type == tktInt) {
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && p == s.data() + s.size() &&
         magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      throw EngineException(sql_error::kIntegerOutOfRange,
                            "Integer constant '%s' is out of range at line %d, column %d",
                            {s, token.line_num, token.column_num});
    }
    if (ec != std::errc() || p != s.data() + s.size()) invalid();
    value->Clear(bftUnknown);
    if (magnitude < 2147483647u) {
      value->SetAsInteger(static_cast<int32_t>(magnitude));
    } else {
      value->SetAsInt64(static_cast<int64_t>(magnitude));
    }
    return;
  }
  // [digits][.digits][(e|E)[+|-]digits] with at least one mantissa digit.
  size_t i = 0, n = s.size();
  size_t mantissa_digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) invalid();
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) invalid();
  }
  if (i != n) invalid();
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, d);
  if (p != s.data() + n || (ec != std::errc() && ec != std::errc::result_out_of_range)) invalid();
  if (ec == std::errc::result_out_of_range) {
    // Out of the double range: overflow is an error, underflow reads as zero.
    bool tiny = s.find_first_of("eE") != std::string::npos &&
                s.find('-', s.find_first_of("eE")) != std::string::npos;
    if (!tiny) {
      throw EngineException(sql_error::kInvalidNumber, "Invalid number '%s' at line %d, column %d",
                            {s, token.line_num, token.column_num});
    }
    d = 0;
  }
  value->Clear(bftUnknown);
  value->SetAsDouble(d);
}

SQLParam* SQLParams::AddCreated() {
  params_.push_back(std::make_unique<SQLParam>());
  return params_.back().get();
}

void SQLParams::SetValue(int32_t index, std::unique_ptr<SQLParam> value) {
  params_.at(static_cast<size_t>(index)) = std::move(value);
}

SQLParam* SQLParams::GetParamByName(std::string_view name) const {
  std::string wanted = AsciiUpperString(name);
  for (const auto& p : params_) {
    if (AsciiUpperString(p->Name()) == wanted) return p.get();
  }
  return nullptr;
}

Lexer::Lexer(std::string_view sql_script, const SQLParams* sql_params, bool no_params)
    : sql_(sql_script), sql_params_(sql_params), no_params_(no_params) {
  Scan();
  current_command_no_ = -1;
  for (auto& c : commands_) c.current_token_no = 0;
}

void Lexer::Scan() {
  Scanner scanner(sql_, sql_params_, no_params_, &commands_);
  scanner.Run();
}

bool Lexer::GetNextCommand() {
  if (current_command_no_ < NumCommands()) ++current_command_no_;
  return current_command_no_ < NumCommands();
}

SQLCommand* Lexer::Current() {
  if (current_command_no_ < 0 || current_command_no_ >= NumCommands()) return nullptr;
  return &commands_[static_cast<size_t>(current_command_no_)];
}

const SQLCommand* Lexer::Current() const {
  if (current_command_no_ < 0 || current_command_no_ >= NumCommands()) return nullptr;
  return &commands_[static_cast<size_t>(current_command_no_)];
}

const Token* Lexer::TokenAt(int32_t token_no) const {
  const SQLCommand* c = Current();
  if (c == nullptr || token_no < 0 || token_no >= c->NumTokens()) return nullptr;
  return &c->tokens[static_cast<size_t>(token_no)];
}

namespace {
void NoToken(Token* token) {
  token->token_type = tktNone;
  token->reserved_word = rwNone;
  token->text.clear();
  token->param_value.reset();
}
}  // namespace

bool Lexer::GetCurrentToken(Token* token) const {
  const Token* t = TokenAt(GetCurrentTokenNo());
  if (t == nullptr) {
    NoToken(token);
    return false;
  }
  *token = *t;
  return true;
}

bool Lexer::LookNextToken(Token* token) const {
  const SQLCommand* c = Current();
  const Token* t = c == nullptr ? nullptr : TokenAt(c->current_token_no + 1);
  if (t == nullptr) {
    NoToken(token);
    return false;
  }
  *token = *t;
  return true;
}

bool Lexer::GetNextToken(Token* token) {
  bool found = LookNextToken(token);
  SQLCommand* c = Current();
  // The position may run one past the end, never further.
  if (c != nullptr && c->current_token_no < c->NumTokens()) ++c->current_token_no;
  return found;
}

int32_t Lexer::GetCurrentTokenNo() const {
  const SQLCommand* c = Current();
  return c == nullptr ? 0 : c->current_token_no;
}

bool Lexer::SetCurrentTokenNo(int32_t token_no, Token* token) {
  SetCurrentTokenNo(token_no);
  return GetCurrentToken(token);
}

bool Lexer::SetCurrentTokenNo(int32_t token_no) {
  SQLCommand* c = Current();
  if (c == nullptr) return false;
  c->current_token_no = token_no;
  return token_no >= 0 && token_no < c->NumTokens();
}

bool Lexer::GetNextSpecifiedToken(Token* token, TokenTypes token_types) {
  for (;;) {
    if (!LookNextToken(token)) return false;
    ++Current()->current_token_no;
    if (token_types & TokenTypeBit(token->token_type)) return true;
  }
}

void Lexer::AddCommand() {
  commands_.emplace_back();
  current_command_no_ = NumCommands() - 1;
}

void Lexer::AddToken(const Token& token) {
  if (Current() == nullptr) AddCommand();
  SQLCommand* c = Current();
  c->tokens.push_back(token);
  c->current_token_no = c->NumTokens() - 1;
}

std::string Lexer::Test(bool /*generate*/, bool show_details) const {
  std::string out = "Number of commands: " + std::to_string(NumCommands());
  for (int32_t i = 0; i < NumCommands(); ++i) {
    out += "\nCommand #" + std::to_string(i + 1) + ":\n";
    for (const Token& t : commands_[static_cast<size_t>(i)].tokens) {
      out += t.text + "\n";
      if (show_details) {
        out += "Type = " + std::string(TokenTypeName(t.token_type)) + "\n";
        out += "ReservedWord = " +
               std::string(t.reserved_word == rwNone ? "None" : ReservedWordText(t.reserved_word)) +
               "\n";
        out += "Line = " + std::to_string(t.line_num) + "\n";
        out += "Column = " + std::to_string(t.column_num) + "\n\n";
      }
    }
  }
  return out;
}

}  // namespace engine

// The engine's exception and the message formatter behind it.
//
// Every engine failure is raised as EngineException: a message and a native error code that
// names the place that raised it. The exception text is the message followed by
// " - Native error: " and the code, zero-padded to five digits ("%.5d") when the exception is
// built from a fixed message, and blank-padded to five characters ("%5d") when it is built from
// a format and its arguments. A format that does not fit its arguments is taken unformatted,
// followed by " Arguments are invalid!".
//
// Dataset edit failures are EngineError (codes -1 to -13), raised by the datasets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace engine {

// One argument of a printf-style engine message: an integer, a floating number or a text.
class FormatArg {
 public:
  FormatArg(int v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(double v) : value_(v) {}
  FormatArg(const char* v) : value_(std::string(v ? v : "")) {}
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  FormatArg(const std::string& v) : value_(v) {}

  const std::variant<int64_t, double, std::string>& value() const { return value_; }

 private:
  std::variant<int64_t, double, std::string> value_;
};

// Formats `format` with `args` in the printf manner the engine's messages use: conversions
// %d %u %x %X %s %f %g %e %%, with flags, width and precision. Returns false (and leaves `out`
// unspecified) when a conversion is malformed, the argument kind does not match, or the counts
// of conversions and arguments differ.
bool TryFormatMessage(std::string_view format, std::initializer_list<FormatArg> args,
                      std::string* out);

class EngineException : public std::runtime_error {
 public:
  // Built from a fixed message: text is message + " - Native error: " + "%.5d" of the code.
  EngineException(int native_error, std::string_view message);

  // Built from a format and its arguments: text uses "%5d" for the code.
  EngineException(int native_error, std::string_view format,
                  std::initializer_list<FormatArg> args);

  int NativeError() const { return native_error_; }
  // The message without the " - Native error: ..." suffix.
  const std::string& Message() const { return message_; }

 private:
  struct Formatted {};
  EngineException(int native_error, std::string message, Formatted);

  int native_error_;
  std::string message_;
};

// The datasets' edit error, codes -1 to -13 with fixed texts.
class EngineError : public std::runtime_error {
 public:
  EngineError(int error_code, std::string_view message)
      : std::runtime_error(std::string(message)), error_code_(error_code) {}
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

}  // namespace engine

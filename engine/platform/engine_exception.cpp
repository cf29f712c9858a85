#include "engine/platform/engine_exception.h"

#include <cstdio>
#include <vector>

namespace engine {

namespace {

std::string FixedText(int native_error, const std::string& message) {
  char code[32];
  std::snprintf(code, sizeof code, "%.5d", native_error);
  return message + " - Native error: " + code;
}

std::string FormattedText(int native_error, const std::string& message) {
  char code[32];
  std::snprintf(code, sizeof code, "%5d", native_error);
  return message + " - Native error: " + code;
}

std::string FormatOrFallback(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  if (TryFormatMessage(format, args, &out)) return out;
  return std::string(format) + " Arguments are invalid!";
}

}  // namespace

bool TryFormatMessage(std::string_view format, std::initializer_list<FormatArg> args,
                      std::string* out) {
  std::vector<const FormatArg*> list;
  for (const FormatArg& a : args) list.push_back(&a);
  size_t next = 0;
  std::string result;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      result += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      result += '%';
      ++i;
      continue;
    }
    // %[flags][width][.precision]conv
    size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() && (format[j] == '-' || format[j] == '+' || format[j] == ' ' ||
                                 format[j] == '0' || format[j] == '#')) {
      spec += format[j++];
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
    if (j < format.size() && format[j] == '.') {
      spec += format[j++];
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
    }
    if (j >= format.size() || spec.size() > 16) return false;
    char conv = format[j];
    if (next >= list.size()) return false;
    const auto& v = list[next++]->value();
    char buf[512];
    switch (conv) {
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        if (!std::holds_alternative<int64_t>(v)) return false;
        int64_t n = std::get<int64_t>(v);
        std::string f = spec + "ll" + conv;
        if (conv == 'u' || conv == 'x' || conv == 'X') {
          std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(n));
        } else {
          std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(n));
        }
        result += buf;
        break;
      }
      case 'f':
      case 'g':
      case 'e': {
        double d;
        if (std::holds_alternative<double>(v)) {
          d = std::get<double>(v);
        } else {
          return false;
        }
        std::string f = spec + conv;
        std::snprintf(buf, sizeof buf, f.c_str(), d);
        result += buf;
        break;
      }
      case 's': {
        if (!std::holds_alternative<std::string>(v)) return false;
        const std::string& s = std::get<std::string>(v);
        if (spec == "%") {
          result += s;
        } else {
          std::string f = spec + "s";
          std::vector<char> big(s.size() + 512);
          std::snprintf(big.data(), big.size(), f.c_str(), s.c_str());
          result += big.data();
        }
        break;
      }
      default:
        return false;
    }
    i = j;
  }
  if (next != list.size()) return false;
  *out = std::move(result);
  return true;
}

EngineException::EngineException(int native_error, std::string_view message)
    : std::runtime_error(FixedText(native_error, std::string(message))),
      native_error_(native_error),
      message_(message) {}

EngineException::EngineException(int native_error, std::string_view format,
                                 std::initializer_list<FormatArg> args)
    : EngineException(native_error, FormatOrFallback(format, args), Formatted{}) {}

EngineException::EngineException(int native_error, std::string message, Formatted)
    : std::runtime_error(FormattedText(native_error, message)),
      native_error_(native_error),
      message_(std::move(message)) {}

}  // namespace engine

/*
 * Implements the engine's printf-style message formatter and EngineException's constructors.
 * TryFormatMessage walks the format, rebuilds each conversion's spec and checks its argument's
 * kind. Integers and texts go through snprintf, while floating values go through FormatFloat,
 * which uses to_chars so the decimal point never depends on the C locale. The format-and-arguments
 * constructor formats the message through FormatOrFallback and then reaches the private tagged
 * constructor. That constructor and the fixed-message one differ only in how the native code is
 * padded.
 */
#include "engine/platform/engine_exception.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace engine {

namespace {

std::string FixedText(int native_error, const std::string& message) {
  char code[32];
  // "%.5d" pads the digits with zeros, so -5 gives "-00005" and 42 gives "00042".
  std::snprintf(code, sizeof code, "%.5d", native_error);
  return message + " - Native error: " + code;
}

std::string FormattedText(int native_error, const std::string& message) {
  char code[32];
  // "%5d" pads with blanks to five characters, so 42 gives "   42".
  std::snprintf(code, sizeof code, "%5d", native_error);
  return message + " - Native error: " + code;
}

std::string FormatOrFallback(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  if (TryFormatMessage(format, args, &out)) return out;
  // A format that fails, such as "%d" with no argument, yields "%d Arguments are invalid!".
  return std::string(format) + " Arguments are invalid!";
}

// printf's %f, %e or %g of `value` in the C locale, with its flags (any of "-+ 0#"), width and
// precision (-1: none given); the point is "." whatever the C library's locale is.
std::string FormatFloat(double value, char conv, std::string_view flags, int width, int precision) {
  auto has = [flags](char f) { return flags.find(f) != std::string_view::npos; };
  // With no precision given, the default is six digits, as in printf.
  if (precision < 0) precision = 6;
  char buf[400];
  char* end = buf;
  bool finite = std::isfinite(value);
  if (conv == 'g' && has('#') && finite) {
    // The alternate form keeps the trailing zeros: the fixed or exponent form that %g picks,
    // with its full precision.
    int p = precision == 0 ? 1 : precision;
    int x = 0;
    if (value != 0) {
      std::to_chars_result r =
          std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, p - 1);
      std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
      // The exponent digits are parsed after an optional '+' is skipped, because from_chars
      // accepts '-' but not '+'. For 123.0 with precision 6, "1.23000e+02" gives x = 2.
      std::from_chars(text.data() + text.find('e') + 1 + (text[text.find('e') + 1] == '+'),
                      text.data() + text.size(), x);
    }
    // For 123.0, p = 6 > x = 2 >= -4, so the fixed form is used with 6-1-2 = 3 decimals, giving
    // "123.000".
    end =
        p > x && x >= -4
            ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, p - 1 - x).ptr
            : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, p - 1).ptr;
  } else {
    std::chars_format format = conv == 'f'   ? std::chars_format::fixed
                               : conv == 'e' ? std::chars_format::scientific
                                             : std::chars_format::general;
    end = std::to_chars(buf, buf + sizeof buf, value, format, precision).ptr;
  }
  std::string body(buf, end);
  // With '#', a point is forced in even when there are no decimals. "%#.0f" of 3 gives "3.", and a
  // point is put before the 'e' in the exponent form.
  if (has('#') && finite && body.find('.') == std::string::npos) {
    // One character by iterator: GCC 12 at -O3 misreads the text-insert overload (-Wrestrict).
    const size_t e = body.find('e');
    body.insert(
        body.begin() + static_cast<std::ptrdiff_t>(e == std::string::npos ? body.size() : e), '.');
  }
  std::string sign;
  // The sign is split from the digits so that zero padding goes between them. "%08.2f" of -1.5
  // gives "-0001.50".
  if (!body.empty() && body[0] == '-') {
    sign = "-";
    body.erase(0, 1);
  } else if (has('+')) {
    sign = "+";
  } else if (has(' ')) {
    sign = " ";
  }
  size_t length = sign.size() + body.size();
  if (width > 0 && length < static_cast<size_t>(width)) {
    size_t pad = static_cast<size_t>(width) - length;
    if (has('-')) return sign + body + std::string(pad, ' ');
    // Infinities and NaNs are padded with blanks even when the '0' flag is given.
    if (has('0') && finite) return sign + std::string(pad, '0') + body;
    return std::string(pad, ' ') + sign + body;
  }
  return sign + body;
}

}  // namespace

bool TryFormatMessage(std::string_view format, std::initializer_list<FormatArg> args,
                      std::string* out) {
  // Pointers to the arguments let them be consumed in order by index.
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
    // A format that ends inside a conversion, or a spec longer than 16 characters, makes the whole
    // format fail.
    if (j >= format.size() || spec.size() > 16) return false;
    char conv = format[j];
    // More conversions than arguments makes the format fail; extra arguments are caught at the
    // end.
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
        // The "ll" modifier matches the 64-bit integer every argument is stored as.
        std::string f = spec + "ll" + conv;
        if (conv == 'u' || conv == 'x' || conv == 'X') {
          // Unsigned conversions reinterpret the stored value, so -1 with "%x" prints
          // "ffffffffffffffff".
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
        // spec is "%", the flags, the width and "." with the precision.
        size_t flags_end = 1;
        while (flags_end < spec.size() &&
               std::string_view("-+ 0#").find(spec[flags_end]) != std::string_view::npos) {
          ++flags_end;
        }
        int width = 0, precision = -1;
        size_t k = flags_end;
        // The width and precision are read back from spec. "%-8.3f" gives width 8 and precision 3,
        // and "%.f" gives precision 0.
        for (; k < spec.size() && spec[k] != '.'; ++k) width = width * 10 + (spec[k] - '0');
        if (k < spec.size()) {
          precision = 0;
          for (++k; k < spec.size(); ++k) precision = precision * 10 + (spec[k] - '0');
        }
        result +=
            FormatFloat(d, conv, std::string_view(spec).substr(1, flags_end - 1), width, precision);
        break;
      }
      case 's': {
        if (!std::holds_alternative<std::string>(v)) return false;
        const std::string& s = std::get<std::string>(v);
        // A bare "%s" appends the text as it is, without snprintf.
        if (spec == "%") {
          result += s;
        } else {
          std::string f = spec + "s";
          // The buffer holds the whole text plus up to 511 characters of padding.
          std::vector<char> big(s.size() + 512);
          std::snprintf(big.data(), big.size(), f.c_str(), s.c_str());
          result += big.data();
        }
        break;
      }
      default:
        return false;
    }
    // The loop's increment then moves past the conversion character.
    i = j;
  }
  // Leftover arguments also make the format fail.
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

// The Formatted tag keeps this constructor apart from the public (int, string_view) one, which
// pads the code with "%.5d" instead.
EngineException::EngineException(int native_error, std::string message, Formatted)
    : std::runtime_error(FormattedText(native_error, message)),
      native_error_(native_error),
      message_(std::move(message)) {}

}  // namespace engine

#include "engine/platform/locale.h"
#include "engine/platform/locale_equal.h"

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/platform/engine_exception.h"

namespace engine {
namespace locale {
namespace {

// Milliseconds between 1899-12-30 and 1970-01-01 (the ICU epoch).
constexpr double kUnixEpochDays = 25569.0;
constexpr double kMSecsPerDay = 86400000.0;

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// Everything derived from one locale. Built once per SetLocale and then only read.
struct LocaleData {
  std::string name;
  icu::Locale icu_locale;
  CollatorPtr collator;              // tertiary strength: case matters
  CollatorPtr collator_ignore_case;  // secondary strength: case ignored, accents kept
  // Per collator (case-sensitive, ignoring case): the ASCII characters that sort by a single
  // weight of their own, so that texts made only of them are equal exactly when identical.
  std::array<std::array<bool, 128>, 2> distinct_ascii{};
  // The printable ASCII characters that sort by a single primary weight of their own, ranked
  // by it from 1 (characters of equal weight share a rank); 0 for every other character.
  std::array<uint8_t, 128> primary_rank{};
  // How many characters before a character outside printable ASCII a mapping may reach.
  int32_t primary_back_off = 0;
  std::unique_ptr<icu::DateFormat> date_format;
  std::unique_ptr<icu::DateFormat> time_format;
  std::unique_ptr<icu::DateFormat> date_time_format;
  std::string decimal_separator;
  std::array<std::string, 12> month_names, short_month_names;
  std::array<std::string, 8> day_names, short_day_names;  // ICU order: 1 = Sunday
  std::mutex format_mutex;  // ICU formatters are not safe for concurrent use
};

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The locale name from the environment, in ICU form ("da_DK.UTF-8" -> "da_DK").
std::string EnvironmentLocaleName() {
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string name(v);
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    return name;
  }
  return "da_DK";
}

// Dates are written with four-digit years so that texts parse back to the same date.
std::unique_ptr<icu::DateFormat> PrepareFormat(icu::DateFormat* raw, const std::string& name) {
  std::unique_ptr<icu::DateFormat> format(raw);
  if (!format) {
    throw EngineException(kLocaleDateFormatUnavailable,
                          "Date and time formats are not available for locale '%s'", {name});
  }
  if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format.get())) {
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    icu::UnicodeString fixed;
    for (int32_t i = 0; i < pattern.length();) {
      UChar c = pattern.charAt(i);
      if (c == u'\'') {  // quoted literal: copy through the closing quote
        int32_t j = i + 1;
        while (j < pattern.length() && pattern.charAt(j) != u'\'') ++j;
        fixed.append(pattern, i, std::min(j + 1, pattern.length()) - i);
        i = j + 1;
        continue;
      }
      if (c == u'y') {
        int32_t j = i;
        while (j < pattern.length() && pattern.charAt(j) == u'y') ++j;
        fixed.append(u"yyyy");
        i = j;
        continue;
      }
      // Narrow and non-breaking spaces would not survive the ANSI code page.
      fixed.append(c == 0x202F || c == 0x00A0 ? UChar(u' ') : c);
      ++i;
    }
    simple->applyPattern(fixed);
  }
  format->setTimeZone(*icu::TimeZone::getGMT());
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
  if (U_SUCCESS(status)) {
    // Proleptic Gregorian calendar throughout, as the engine dates are.
    calendar->setGregorianChange(-1e300, status);
    format->adoptCalendar(calendar.release());
  }
  format->setLenient(false);
  return format;
}

// How the contractions, expansions and context mappings of a collator touch printable ASCII.
// One walk of the mappings serves every collator of a locale (strength does not change them).
struct AsciiMappings {
  // In no mapping at all.
  std::array<bool, 128> context_free{};
  // In no mapping made only of ASCII characters.
  std::array<bool, 128> ascii_context_free{};
  // How many characters before a character outside ASCII a mapping holding both may reach.
  int32_t back_off = 0;
};

AsciiMappings ScanAsciiMappings(UCollator* coll) {
  AsciiMappings m;
  for (int c = 0x20; c < 0x7F; ++c) {
    m.context_free[static_cast<size_t>(c)] = true;
    m.ascii_context_free[static_cast<size_t>(c)] = true;
  }
  UErrorCode status = U_ZERO_ERROR;
  USet* contractions = uset_openEmpty();
  USet* expansions = uset_openEmpty();
  ucol_getContractionsAndExpansions(coll, contractions, expansions, true, &status);
  bool failed = U_FAILURE(status);
  for (USet* set : {contractions, expansions}) {
    const int32_t count = failed ? 0 : uset_getItemCount(set);
    for (int32_t i = 0; i < count; ++i) {
      UChar32 start = 0, end = 0;
      UChar str[64];
      UErrorCode item_status = U_ZERO_ERROR;
      const int32_t len = uset_getItem(set, i, &start, &end, str, 64, &item_status);
      if (U_FAILURE(item_status)) {
        failed = true;
        break;
      }
      if (len == 0) {
        for (UChar32 c = start; c <= end && c < 128; ++c) {
          m.context_free[static_cast<size_t>(c)] = false;
          m.ascii_context_free[static_cast<size_t>(c)] = false;
        }
        continue;
      }
      bool all_ascii = true;
      for (int32_t k = 0; k < len; ++k) {
        if (str[k] < 128) {
          m.context_free[str[k]] = false;
        } else {
          all_ascii = false;
        }
      }
      if (all_ascii) {
        for (int32_t k = 0; k < len; ++k) m.ascii_context_free[str[k]] = false;
      } else {
        m.back_off = std::max(m.back_off, len - 1);
      }
    }
  }
  uset_close(contractions);
  uset_close(expansions);
  if (failed) {
    m.context_free.fill(false);
    m.ascii_context_free.fill(false);
  }
  return m;
}

// The printable ASCII characters that, for `coll`, take part in no contraction, expansion or
// context mapping, are not ignorable, and equal no other such character.
std::array<bool, 128> DistinctAsciiCharacters(UCollator* coll, const AsciiMappings& mappings) {
  std::array<bool, 128> ok = mappings.context_free;
  const UChar empty = 0;
  for (int c = 0x20; c < 0x7F; ++c) {
    const UChar a = static_cast<UChar>(c);
    if (ok[static_cast<size_t>(c)] && ucol_strcoll(coll, &a, 1, &empty, 0) == UCOL_EQUAL) {
      ok[static_cast<size_t>(c)] = false;
    }
  }
  for (int c = 0x20; c < 0x7F; ++c) {
    for (int d = c + 1; d < 0x7F; ++d) {
      const UChar a = static_cast<UChar>(c), b = static_cast<UChar>(d);
      if (ucol_strcoll(coll, &a, 1, &b, 1) == UCOL_EQUAL) {
        ok[static_cast<size_t>(c)] = false;
        ok[static_cast<size_t>(d)] = false;
      }
    }
  }
  return ok;
}

// The primary ranks of printable ASCII characters for `coll` (see LocaleData::primary_rank).
// A character is left out when a contraction, expansion or context mapping made only of ASCII
// characters holds it, or when it is ignorable; a mapping that also holds other characters only
// sets how far before such a character a weight may change (back_off). Nothing is ranked when
// the collator orders digits numerically, where a digit's weight depends on its neighbours.
void RankAscii(UCollator* coll, const std::string& name, const AsciiMappings& mappings,
               LocaleData* data) {
  std::array<uint8_t, 128>& rank = data->primary_rank;
  rank.fill(0);
  data->primary_back_off = 0;
  UErrorCode status = U_ZERO_ERROR;
  if (ucol_getAttribute(coll, UCOL_NUMERIC_COLLATION, &status) != UCOL_OFF || U_FAILURE(status)) {
    return;
  }
  const std::array<bool, 128>& ok = mappings.ascii_context_free;
  const int32_t back_off = mappings.back_off;
  CollatorPtr primary(ucol_open(name.c_str(), &status));
  if (U_FAILURE(status)) return;
  ucol_setStrength(primary.get(), UCOL_PRIMARY);
  auto order = [&](UChar a, UChar b) { return ucol_strcoll(primary.get(), &a, 1, &b, 1); };
  std::vector<UChar> chars;
  const UChar empty = 0;
  for (int c = 0x20; c < 0x7F; ++c) {
    const UChar u = static_cast<UChar>(c);
    // An ignorable character has no primary weight to stand for it.
    if (ok[static_cast<size_t>(c)] && ucol_strcoll(primary.get(), &u, 1, &empty, 0) != UCOL_EQUAL) {
      chars.push_back(u);
    }
  }
  std::sort(chars.begin(), chars.end(), [&](UChar a, UChar b) { return order(a, b) == UCOL_LESS; });
  uint8_t r = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i == 0 || order(chars[i - 1], chars[i]) != UCOL_EQUAL) ++r;
    rank[chars[i]] = r;
  }
  data->primary_back_off = back_off;
}

std::unique_ptr<LocaleData> BuildLocaleData(const std::string& name) {
  auto data = std::make_unique<LocaleData>();
  data->name = name;
  data->icu_locale = icu::Locale::createFromName(name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  auto collator_unavailable = [&name] {
    throw EngineException(kLocaleCollatorUnavailable,
                          "String ordering is not available for locale '%s'", {name});
  };
  data->collator.reset(ucol_open(name.c_str(), &status));
  if (U_FAILURE(status)) collator_unavailable();
  ucol_setStrength(data->collator.get(), UCOL_TERTIARY);
  // Lower case sorts before upper case at equal letters in every locale: index order depends on
  // it, and some tailorings (Danish among them) would put upper case first.
  ucol_setAttribute(data->collator.get(), UCOL_CASE_FIRST, UCOL_LOWER_FIRST, &status);
  if (U_FAILURE(status)) collator_unavailable();
  data->collator_ignore_case.reset(ucol_open(name.c_str(), &status));
  if (U_FAILURE(status)) collator_unavailable();
  ucol_setStrength(data->collator_ignore_case.get(), UCOL_SECONDARY);
  const AsciiMappings mappings = ScanAsciiMappings(data->collator.get());
  data->distinct_ascii[0] = DistinctAsciiCharacters(data->collator.get(), mappings);
  data->distinct_ascii[1] = DistinctAsciiCharacters(data->collator_ignore_case.get(), mappings);
  RankAscii(data->collator.get(), name, mappings, data.get());

  const icu::Locale& loc = data->icu_locale;
  data->date_format =
      PrepareFormat(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, loc), name);
  data->time_format =
      PrepareFormat(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, loc), name);
  data->date_time_format =
      PrepareFormat(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort,
                                                            icu::DateFormat::kMedium, loc),
                    name);

  status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(loc, status);
  data->decimal_separator =
      U_SUCCESS(status)
          ? ToUtf8(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol))
          : ".";
  status = U_ZERO_ERROR;
  icu::DateFormatSymbols date_symbols(loc, status);
  if (U_SUCCESS(status)) {
    int32_t count = 0;
    const icu::UnicodeString* months = date_symbols.getMonths(count);
    for (int i = 0; i < 12 && i < count; ++i) data->month_names[i] = ToUtf8(months[i]);
    months = date_symbols.getShortMonths(count);
    for (int i = 0; i < 12 && i < count; ++i) data->short_month_names[i] = ToUtf8(months[i]);
    const icu::UnicodeString* days = date_symbols.getWeekdays(count);
    for (int i = 1; i < 8 && i < count; ++i) data->day_names[i] = ToUtf8(days[i]);
    days = date_symbols.getShortWeekdays(count);
    for (int i = 1; i < 8 && i < count; ++i) data->short_day_names[i] = ToUtf8(days[i]);
  }
  return data;
}

// The current locale. Replaced locales are kept alive (a handful at most, from tests) so that a
// reader holding the old pointer never sees it freed.
std::mutex g_locale_mutex;
std::vector<std::unique_ptr<LocaleData>> g_locales;
std::atomic<LocaleData*> g_current{nullptr};

LocaleData& Current() {
  LocaleData* data = g_current.load(std::memory_order_acquire);
  if (data != nullptr) return *data;
  std::lock_guard<std::mutex> lock(g_locale_mutex);
  data = g_current.load(std::memory_order_acquire);
  if (data == nullptr) {
    g_locales.push_back(BuildLocaleData(EnvironmentLocaleName()));
    data = g_locales.back().get();
    g_current.store(data, std::memory_order_release);
  }
  return *data;
}

[[noreturn]] void ThrowConverterUnavailable() {
  throw EngineException(kAnsiConverterUnavailable, "The ANSI code page converter is not available");
}

// Windows-1252 byte -> UTF-16, taken from the ICU converter. Bytes the code page leaves
// undefined map to the C1 control of the same value, as the platform's conversion does.
struct AnsiTable {
  std::array<char16_t, 256> to_wide{};
  AnsiTable() {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) ThrowConverterUnavailable();
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      status = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(conv, out, 4, &in, 1, &status);
      to_wide[b] = (U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD && out[0] != 0x1A)
                       ? static_cast<char16_t>(out[0])
                       : static_cast<char16_t>(b);
    }
    ucnv_close(conv);
  }
};

const AnsiTable& Table() {
  static const AnsiTable table;
  return table;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

UConverter* ThreadAnsiConverter() {
  thread_local std::unique_ptr<UConverter, ConverterCloser> conv = [] {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* c = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) ThrowConverterUnavailable();
    status = U_ZERO_ERROR;
    ucnv_setSubstChars(c, "?", 1, &status);
    return std::unique_ptr<UConverter, ConverterCloser>(c);
  }();
  return conv.get();
}

int Sign(UCollationResult r) { return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0); }

int32_t WideLength(const char16_t* s, int32_t length) {
  if (length >= 0) return length;
  int32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// A stack buffer for short texts with a heap fall-back.
class WideBuffer {
 public:
  explicit WideBuffer(int32_t length) {
    if (length > kStack) {
      heap_ = std::make_unique<char16_t[]>(length);
      data_ = heap_.get();
    }
  }
  char16_t* data() { return data_; }

 private:
  static constexpr int32_t kStack = 256;
  char16_t stack_[kStack];
  std::unique_ptr<char16_t[]> heap_;
  char16_t* data_ = stack_;
};

}  // namespace

std::string LocaleName() { return Current().name; }

void SetLocale(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_locale_mutex);
  std::string n = name.empty() ? EnvironmentLocaleName() : std::string(name);
  for (auto& data : g_locales) {
    if (data->name == n) {
      g_current.store(data.get(), std::memory_order_release);
      return;
    }
  }
  g_locales.push_back(BuildLocaleData(n));
  g_current.store(g_locales.back().get(), std::memory_order_release);
}

ScopedLocale::ScopedLocale(std::string_view name) : previous_(LocaleName()) { SetLocale(name); }
ScopedLocale::~ScopedLocale() { SetLocale(previous_); }

int CompareWideCollator(const char16_t* left, int32_t left_length, const char16_t* right,
                        int32_t right_length, bool ignore_case) {
  LocaleData& data = Current();
  UCollator* coll = ignore_case ? data.collator_ignore_case.get() : data.collator.get();
  return Sign(ucol_strcoll(coll, reinterpret_cast<const UChar*>(left), left_length,
                           reinterpret_cast<const UChar*>(right), right_length));
}

int CompareWide(const char16_t* left, int32_t left_length, const char16_t* right,
                int32_t right_length, bool ignore_case) {
  left_length = WideLength(left, left_length);
  right_length = WideLength(right, right_length);
  if (left_length == right_length &&
      std::memcmp(left, right, sizeof(char16_t) * static_cast<size_t>(left_length)) == 0) {
    return 0;
  }
  return CompareWideCollator(left, left_length, right, right_length, ignore_case);
}

int CompareAnsi(const char* left, int32_t left_length, const char* right, int32_t right_length,
                bool ignore_case) {
  if (left_length < 0) left_length = static_cast<int32_t>(std::strlen(left));
  if (right_length < 0) right_length = static_cast<int32_t>(std::strlen(right));
  if (left_length == right_length &&
      std::memcmp(left, right, static_cast<size_t>(left_length)) == 0) {
    return 0;
  }
  const AnsiTable& table = Table();
  WideBuffer l(left_length), r(right_length);
  for (int32_t i = 0; i < left_length; ++i) l.data()[i] = table.to_wide[uint8_t(left[i])];
  for (int32_t i = 0; i < right_length; ++i) r.data()[i] = table.to_wide[uint8_t(right[i])];
  return CompareWideCollator(l.data(), left_length, r.data(), right_length, ignore_case);
}

namespace {

// The sort prefix of a text of `length` characters (see AnsiSortPrefix); `at(i)` reads
// character i as a code point of 0..0xFFFF.
template <typename CharAt>
int32_t SortPrefix(int32_t length, CharAt at, uint8_t prefix[8]) {
  const LocaleData& data = Current();
  std::memset(prefix, 0, 8);
  int32_t known = 8;
  // A mapping through a character outside ASCII may change the weights of up to back_off
  // characters before it: look that far past the prefix.
  const int32_t look = 8 + data.primary_back_off;
  for (int32_t i = 0; i < look && i < length; ++i) {
    const uint32_t c = at(i);
    if (c >= 128) {
      known = std::min(known, std::max(0, i - data.primary_back_off));
      break;
    }
    const uint8_t r = data.primary_rank[c];
    if (r == 0) {
      known = std::min(known, i);
      break;
    }
    if (i < 8) prefix[i] = r;
  }
  for (int32_t i = known; i < 8; ++i) prefix[i] = 0;
  return known;
}

}  // namespace

int32_t AnsiSortPrefix(const char* text, int32_t length, uint8_t prefix[8]) {
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  const AnsiTable& table = Table();
  return SortPrefix(
      length, [&](int32_t i) -> uint32_t { return table.to_wide[uint8_t(text[i])]; }, prefix);
}

int32_t WideSortPrefix(const char16_t* text, int32_t length, uint8_t prefix[8]) {
  length = WideLength(text, length);
  return SortPrefix(
      length, [&](int32_t i) -> uint32_t { return text[i]; }, prefix);
}

bool EqualAnsi(const char* left, int32_t left_length, const char* right, int32_t right_length,
               bool ignore_case) {
  if (left_length < 0) left_length = static_cast<int32_t>(std::strlen(left));
  if (right_length < 0) right_length = static_cast<int32_t>(std::strlen(right));
  if (left_length == right_length &&
      std::memcmp(left, right, static_cast<size_t>(left_length)) == 0) {
    return true;
  }
  const std::array<bool, 128>& distinct = Current().distinct_ascii[ignore_case ? 1 : 0];
  auto all_distinct = [&distinct](const char* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      const auto c = static_cast<uint8_t>(s[i]);
      if (c >= 128 || !distinct[c]) return false;
    }
    return true;
  };
  if (all_distinct(left, left_length) && all_distinct(right, right_length)) return false;
  return CompareAnsi(left, left_length, right, right_length, ignore_case) == 0;
}

char16_t AnsiCharToWide(uint8_t c) { return Table().to_wide[c]; }

std::u16string AnsiToWide(std::string_view ansi) {
  const AnsiTable& table = Table();
  std::u16string out(ansi.size(), u'\0');
  for (size_t i = 0; i < ansi.size(); ++i) out[i] = table.to_wide[uint8_t(ansi[i])];
  return out;
}

std::string WideToAnsi(std::u16string_view wide) {
  // Plain ASCII needs no converter.
  bool ascii = true;
  for (char16_t c : wide) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(wide.begin(), wide.end());
  // Characters of the code page itself (including the C1 controls that stand for its undefined
  // bytes) map through the table; anything else goes through the converter's fall-backs.
  const AnsiTable& table = Table();
  std::string direct;
  direct.reserve(wide.size());
  bool all_direct = true;
  for (char16_t c : wide) {
    int byte = -1;
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      byte = c;
    } else {
      for (int b = 0x80; b < 0xA0; ++b) {
        if (table.to_wide[b] == c) {
          byte = b;
          break;
        }
      }
    }
    if (byte < 0) {
      all_direct = false;
      break;
    }
    direct.push_back(static_cast<char>(byte));
  }
  if (all_direct) return direct;
  UConverter* conv = ThreadAnsiConverter();
  ucnv_reset(conv);
  std::string out(wide.size() * 2 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                              reinterpret_cast<const UChar*>(wide.data()),
                              static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) {
    throw EngineException(kAnsiConversionFailed, "Text cannot be converted to the ANSI code page");
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) { return WideToUtf8(AnsiToWide(ansi)); }
std::string Utf8ToAnsi(std::string_view utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

std::string WideToUtf8(std::u16string_view wide) {
  return ToUtf8(icu::UnicodeString(reinterpret_cast<const UChar*>(wide.data()),
                                   static_cast<int32_t>(wide.size())));
}

std::u16string Utf8ToWide(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()),
                        static_cast<size_t>(s.length()));
}

std::string DecimalSeparator() { return Current().decimal_separator; }

namespace {

std::string FormatWith(icu::DateFormat& format, std::mutex& mutex, double date_time) {
  // A floating date-time of a whole second often lies a fraction of a millisecond below it;
  // the formatter truncates to seconds, so the instant is taken to the nearest millisecond first.
  UDate udate = std::round((date_time - kUnixEpochDays) * kMSecsPerDay);
  icu::UnicodeString out;
  {
    std::lock_guard<std::mutex> lock(mutex);
    format.format(udate, out);
  }
  return ToUtf8(out);
}

bool ParseWith(icu::DateFormat& format, std::mutex& mutex, std::string_view text,
               double* date_time) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.trim();
  if (s.isEmpty()) return false;
  icu::ParsePosition pos(0);
  UDate udate;
  {
    std::lock_guard<std::mutex> lock(mutex);
    udate = format.parse(s, pos);
  }
  if (pos.getErrorIndex() >= 0 || pos.getIndex() != s.length()) return false;
  *date_time = udate / kMSecsPerDay + kUnixEpochDays;
  return true;
}

}  // namespace

std::string FormatDate(double date_time) {
  LocaleData& d = Current();
  return FormatWith(*d.date_format, d.format_mutex, std::floor(date_time));
}

std::string FormatTime(double date_time) {
  LocaleData& d = Current();
  return FormatWith(*d.time_format, d.format_mutex, date_time - std::floor(date_time));
}

std::string FormatDateTime(double date_time) {
  LocaleData& d = Current();
  if (date_time == std::floor(date_time)) return FormatDate(date_time);
  return FormatWith(*d.date_time_format, d.format_mutex, date_time);
}

bool ParseDate(std::string_view text, double* date_time) {
  LocaleData& d = Current();
  return ParseWith(*d.date_format, d.format_mutex, text, date_time);
}

bool ParseTime(std::string_view text, double* date_time) {
  LocaleData& d = Current();
  double v;
  if (!ParseWith(*d.time_format, d.format_mutex, text, &v)) return false;
  *date_time = v - std::floor(v);
  return true;
}

bool ParseDateTime(std::string_view text, double* date_time) {
  LocaleData& d = Current();
  if (ParseWith(*d.date_time_format, d.format_mutex, text, date_time)) return true;
  return ParseWith(*d.date_format, d.format_mutex, text, date_time);
}

std::string FormatCurrency(double amount) {
  double rounded = std::round(amount * 10000.0) / 10000.0;
  // Scaling the largest amounts overflows; they have no decimals to round anyway.
  if (!std::isfinite(rounded)) rounded = amount;
  // Room for every digit of the largest double, its sign and four decimals. to_chars writes
  // the point whatever the C library's locale says.
  char buf[400];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), rounded, std::chars_format::fixed, 4);
  std::string s(buf, r.ptr);
  size_t dot = s.find('.');
  if (dot != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  dot = s.find('.');
  if (dot != std::string::npos) s.replace(dot, 1, DecimalSeparator());
  return s;
}

bool ParseCurrency(std::string_view text, double* amount) {
  std::string sep = DecimalSeparator();
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  std::string s(text.substr(b, e - b));
  std::string plain;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) plain += s[i++];
  bool digits = false, fraction = false;
  while (i < s.size()) {
    if (s[i] >= '0' && s[i] <= '9') {
      plain += s[i++];
      digits = true;
    } else if (!fraction && s.compare(i, sep.size(), sep) == 0) {
      plain += '.';
      i += sep.size();
      fraction = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  // from_chars reads the point whatever the C library's locale says; it takes no plus sign.
  const char* first = plain.data() + (plain[0] == '+' ? 1 : 0);
  const char* last = plain.data() + plain.size();
  double value = 0;
  std::from_chars_result r = std::from_chars(first, last, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Too many integer digits overflow to infinity; a fraction too small for a double is zero.
    bool integer_digits = false;
    for (const char* p = first; p < last && *p != '.'; ++p)
      integer_digits |= *p >= '1' && *p <= '9';
    value = integer_digits ? HUGE_VAL : 0.0;
    if (plain[0] == '-') value = -value;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return false;
  }
  *amount = value;
  return true;
}

std::string MonthName(int month, bool abbreviated) {
  if (month < 1 || month > 12) return std::string();
  LocaleData& d = Current();
  return abbreviated ? d.short_month_names[month - 1] : d.month_names[month - 1];
}

std::string DayName(int day_of_week, bool abbreviated) {
  if (day_of_week < 1 || day_of_week > 7) return std::string();
  LocaleData& d = Current();
  int icu_index = day_of_week % 7 + 1;  // Monday (1) -> 2, Sunday (7) -> 1
  return abbreviated ? d.short_day_names[icu_index] : d.day_names[icu_index];
}

}  // namespace locale
}  // namespace engine

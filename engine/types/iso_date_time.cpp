/*
 * Reads ISO date and time texts into engine day numbers and milliseconds since midnight, as far as
 * an IsoForm allows. Each parser builds an IsoScanner over the text. The scanner consumes digit
 * groups and separators in order from a single position. The parser then requires End(), so no
 * text may trail. Shape failures give kNotTheForm before any range check, and range failures give
 * kNoSuchValue. Too fine a fraction is reported last, and the outputs are written only on kOk.
 */
#include "engine/types/iso_date_time.h"

#include "engine/types/field_types.h"

namespace engine {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Walks one text left to right; every step either consumes what the form asks for or fails.
class IsoScanner {
 public:
  IsoScanner(std::string_view text, const IsoForm& form) : text_(text), form_(form) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  // Exactly `width` digits.
  bool Group(int width, int* value) {
    // The remaining length is checked first so the digit loop never reads past the end; a short
    // text fails without setting *value.
    if (text_.size() - pos_ < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i, ++pos_) {
      if (!IsDigit(text_[pos_])) return false;
      v = v * 10 + (text_[pos_] - '0');
    }
    *value = v;
    return true;
  }

  bool Separator(char expected) {
    if (AtEnd()) return false;
    const char c = text_[pos_];
    // With any_separator the expected character is ignored and any non-digit passes, so
    // '2024/01/02' reads like '2024-01-02' in the lenient form.
    if (form_.any_separator ? IsDigit(c) : c != expected) return false;
    ++pos_;
    return true;
  }

  bool DateTimeSeparator() {
    if (AtEnd()) return false;
    const char c = text_[pos_];
    if (form_.any_separator ? IsDigit(c)
                            : form_.date_time_separators.find(c) == std::string_view::npos) {
      return false;
    }
    ++pos_;
    return true;
  }

  // The end of the text, past the one trailing separator the lenient form allows.
  bool End() {
    // Only a single non-digit in the very last place is skipped: '2024-01-02.' ends,
    // '2024-01-02..' does not. It advances only when it succeeds, so a failed End() leaves the
    // position unchanged.
    if (form_.any_separator && text_.size() - pos_ == 1 && !IsDigit(text_[pos_])) ++pos_;
    return AtEnd();
  }

  bool Date(int* year, int* month, int* day) {
    return Group(4, year) && Separator('-') && Group(2, month) && Separator('-') && Group(2, day);
  }

  // The time with its optional fraction: *millisecond from its first three digits, *finer when
  // a later one is not zero.
  bool Time(int* hour, int* minute, int* second, int* millisecond, bool* finer) {
    if (!(Group(2, hour) && Separator(':') && Group(2, minute) && Separator(':') &&
          Group(2, second))) {
      return false;
    }
    *millisecond = 0;
    *finer = false;
    // When the form reads no fraction, a '.' after the seconds is left for End() to reject, or,
    // leniently, to accept as the one trailing separator.
    if (form_.max_fraction_digits == 0 || AtEnd() || text_[pos_] != '.') return true;
    ++pos_;
    size_t digits = 0;
    // Every digit is consumed, even past the form's limit, so that the count can be checked after
    // the loop.
    for (; !AtEnd() && IsDigit(text_[pos_]); ++pos_, ++digits) {
      if (digits < 3) {
        *millisecond = *millisecond * 10 + (text_[pos_] - '0');
      } else if (text_[pos_] != '0') {
        *finer = true;
      }
    }
    // '12:00:00.' with no digits fails, and so does a fraction longer than max_fraction_digits.
    if (digits == 0 || digits > form_.max_fraction_digits) return false;
    // Short fractions are scaled to milliseconds: '.5' gives 5 then 500, and '.05' gives 5 then
    // 50.
    for (size_t i = digits; i < 3; ++i) *millisecond *= 10;
    return true;
  }

 private:
  std::string_view text_;
  const IsoForm& form_;
  size_t pos_ = 0;
};

// Only upper bounds are needed because Group yields digits only, never a negative value.
bool ValidTime(int hour, int minute, int second) {
  return hour <= 23 && minute <= 59 && second <= 59;
}

int32_t TimeOf(int hour, int minute, int second, int millisecond) {
  // Example: 01:02:03.004 gives ((1*60+2)*60+3)*1000+4 = 3723004.
  return ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
}

}  // namespace

IsoParse ParseIsoDate(std::string_view text, const IsoForm& form, int32_t* date) {
  IsoScanner scan(text, form);
  int year, month, day;
  // EncodeEngineDate decides whether the day exists; its false means the groups read but name no
  // day.
  if (!scan.Date(&year, &month, &day) || !scan.End()) return IsoParse::kNotTheForm;
  return EncodeEngineDate(year, month, day, date) ? IsoParse::kOk : IsoParse::kNoSuchValue;
}

IsoParse ParseIsoTime(std::string_view text, const IsoForm& form, int32_t* time) {
  IsoScanner scan(text, form);
  int hour, minute, second, millisecond;
  bool finer;
  if (!scan.Time(&hour, &minute, &second, &millisecond, &finer) || !scan.End()) {
    return IsoParse::kNotTheForm;
  }
  if (!ValidTime(hour, minute, second)) return IsoParse::kNoSuchValue;
  // The fraction check comes after the range check, so '24:00:00.0001' reports kNoSuchValue.
  if (finer) return IsoParse::kFinerThanMilliseconds;
  *time = TimeOf(hour, minute, second, millisecond);
  return IsoParse::kOk;
}

IsoParse ParseIsoDateTime(std::string_view text, const IsoForm& form, int32_t* date,
                          int32_t* time) {
  // Only the third character decides this. A date has a digit there, while '12:30:00' is read as a
  // time with a null date.
  if (form.time_alone && text.size() >= 3 && text[2] == ':') {
    const IsoParse parsed = ParseIsoTime(text, form, time);
    if (parsed == IsoParse::kOk) *date = NullDateValue;
    return parsed;
  }
  IsoScanner scan(text, form);
  int year, month, day;
  if (!scan.Date(&year, &month, &day)) return IsoParse::kNotTheForm;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  bool finer = false;
  // With date_alone, a text that ends right after the date keeps the zeroed time, midnight.
  // Otherwise a separator and a full time must follow.
  if (!(form.date_alone && scan.End())) {
    if (!scan.DateTimeSeparator() || !scan.Time(&hour, &minute, &second, &millisecond, &finer) ||
        !scan.End()) {
      return IsoParse::kNotTheForm;
    }
  }
  int32_t day_number;
  if (!EncodeEngineDate(year, month, day, &day_number) || !ValidTime(hour, minute, second)) {
    return IsoParse::kNoSuchValue;
  }
  if (finer) return IsoParse::kFinerThanMilliseconds;
  *date = day_number;
  *time = TimeOf(hour, minute, second, millisecond);
  return IsoParse::kOk;
}

}  // namespace engine

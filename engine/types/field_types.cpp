/*
 * Binds SQL type names to declared, storage and host field types through one table, and answers
 * every type lookup by a linear scan of that table in which the first matching row wins. It also
 * gives the byte size of a value of each storage type. It converts between the floating date-time
 * and the engine's day and millisecond counts. Proleptic Gregorian encode and decode work on the
 * engine day count, where 0001-01-01 is day 1.
 */
#include "engine/types/field_types.h"

#include <cmath>

#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"

namespace engine {

// Duplicate names ("FLOAT" twice, "BLOB" six times) let a reverse lookup find host types such as
// ftBCD or ftOraClob. Name and forward lookups stop at the first of them, so row order decides
// those results.
const SQLFieldType kSQLFieldTypes[kSQLFieldTypeCount] = {
    {"CHAR", aftChar, bftChar, ftFixedChar},
    {"FIXEDCHAR", aftChar, bftChar, ftFixedChar},
    {"STRING", aftString, bftVarchar, ftString},
    {"VARCHAR", aftString, bftVarchar, ftString},
    {"VARCHAR2", aftString, bftVarchar, ftString},
    {"WIDECHAR", aftWideChar, bftWideChar, ftWideString},
    {"FIXEDWIDECHAR", aftWideChar, bftWideChar, ftWideString},
    {"WIDESTRING", aftWideString, bftWideVarchar, ftWideString},
    {"WIDEVARCHAR", aftWideString, bftWideVarchar, ftWideString},
    {"SMALLINT", aftSmallint, bftSignedInt16, ftSmallint},
    {"SIGNEDINT16", aftSmallint, bftSignedInt16, ftSmallint},
    {"SHORTINT", aftShortint, bftSignedInt8, ftSmallint},
    {"SIGNEDINT8", aftShortint, bftSignedInt8, ftSmallint},
    {"INTEGER", aftInteger, bftSignedInt32, ftInteger},
    {"SIGNEDINT32", aftInteger, bftSignedInt32, ftInteger},
    {"LARGEINT", aftLargeint, bftSignedInt64, ftLargeint},
    {"INT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"SIGNEDINT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"WORD", aftWord, bftUnsignedInt16, ftWord},
    {"UNSIGNEDINT16", aftWord, bftUnsignedInt16, ftWord},
    {"BYTE", aftByte, bftUnsignedInt8, ftWord},
    {"UNSIGNEDINT8", aftByte, bftUnsignedInt8, ftWord},
    {"CARDINAL", aftCardinal, bftUnsignedInt32, ftLargeint},
    {"UNSIGNEDINT32", aftCardinal, bftUnsignedInt32, ftLargeint},
    {"AUTOINC", aftAutoInc, bftSignedInt32, ftAutoInc},
    {"AUTOINCSHORTINT", aftAutoIncShortint, bftSignedInt8, ftAutoInc},
    {"AUTOINCSMALLINT", aftAutoIncSmallint, bftSignedInt16, ftAutoInc},
    {"AUTOINCINTEGER", aftAutoIncInteger, bftSignedInt32, ftAutoInc},
    {"AUTOINCLARGEINT", aftAutoIncLargeint, bftSignedInt64, ftLargeint},
    {"AUTOINCBYTE", aftAutoIncByte, bftUnsignedInt8, ftAutoInc},
    {"AUTOINCWORD", aftAutoIncWord, bftUnsignedInt16, ftAutoInc},
    {"AUTOINCCARDINAL", aftAutoIncCardinal, bftUnsignedInt32, ftAutoInc},
    {"FLOAT", aftDouble, bftDouble, ftFloat},
    {"FLOAT", aftDouble, bftDouble, ftBCD},
    {"SINGLE", aftSingle, bftSingle, ftFloat},
    {"DOUBLE", aftDouble, bftDouble, ftFloat},
    {"EXTENDED", aftExtended, bftExtended, ftFloat},
    {"LOGICAL", aftBoolean, bftLogical, ftBoolean},
    {"BOOLEAN", aftBoolean, bftLogical, ftBoolean},
    {"BOOL", aftBoolean, bftLogical, ftBoolean},
    {"BIT", aftBoolean, bftLogical, ftBoolean},
    {"CURRENCY", aftCurrency, bftCurrency, ftCurrency},
    {"MONEY", aftCurrency, bftCurrency, ftCurrency},
    {"DATE", aftDate, bftDate, ftDate},
    {"TIME", aftTime, bftTime, ftTime},
    {"DATETIME", aftDateTime, bftDateTime, ftDateTime},
    {"TIMESTAMP", aftTimeStamp, bftDateTime, ftTimeStamp},
    {"BYTES", aftBytes, bftBytes, ftBytes},
    {"VARBYTES", aftVarBytes, bftVarBytes, ftVarBytes},
    {"BLOB", aftBlob, bftBlob, ftBlob},
    {"BLOB", aftBlob, bftBlob, ftParadoxOle},
    {"BLOB", aftBlob, bftBlob, ftTypedBinary},
    {"BLOB", aftBlob, bftBlob, ftDBaseOle},
    {"BLOB", aftBlob, bftBlob, ftOraBlob},
    {"BLOB", aftBlob, bftBlob, ftOraClob},
    {"GRAPHIC", aftGraphic, bftBlob, ftGraphic},
    {"MEMO", aftMemo, bftClob, ftMemo},
    {"CLOB", aftMemo, bftClob, ftMemo},
    {"FORMATTEDMEMO", aftFormattedMemo, bftClob, ftFmtMemo},
    {"WIDEMEMO", aftWideMemo, bftWideClob, ftWideMemo},
    {"WIDECLOB", aftWideMemo, bftWideClob, ftWideMemo},
    {"GUID", aftGuid, bftChar, ftGuid},
};

// Only ASCII letters are upper-cased and the match is exact: "varchar2" gives aftString, but "
// INTEGER" with a space gives aftUnknown.
AdvancedFieldType SQLNameToAdvancedFieldType(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (upper == row.sql_name) return row.advanced_field_type;
  }
  return aftUnknown;
}

BaseFieldType AdvancedToBaseFieldType(AdvancedFieldType type) {
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (row.advanced_field_type == type) return row.base_field_type;
  }
  return bftUnknown;
}

// Earlier rows shadow later ones: bftSignedInt32 gives aftInteger, never an AUTOINC type, and
// bftClob gives aftMemo.
AdvancedFieldType BaseToAdvancedFieldType(BaseFieldType type) {
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (row.base_field_type == type) return row.advanced_field_type;
  }
  return aftUnknown;
}

// A host type found in no row, such as ftCursor, ftVariant or ftFixedWideChar, raises instead of
// returning ftUnknown's counterpart. ftBCD maps to aftDouble through the second FLOAT row.
AdvancedFieldType FieldTypeToAdvancedFieldType(HostFieldType type) {
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (row.field_type == type) return row.advanced_field_type;
  }
  throw EngineException(value_error::kUnknownHostFieldType, "Unknown DataType: '%s'", {std::to_string(static_cast<int>(type))});
}

// aftBlob gives ftBlob, the first of its six rows.
HostFieldType AdvancedToFieldType(AdvancedFieldType type) {
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (row.advanced_field_type == type) return row.field_type;
  }
  return ftUnknown;
}

// aftDouble gives "FLOAT", not "DOUBLE", because the FLOAT row comes first.
std::string AdvancedFieldTypeToSQLName(AdvancedFieldType type) {
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (row.advanced_field_type == type) return row.sql_name;
  }
  return "Unknown";
}

// For example, bftSignedInt32 gives "INTEGER" and bftClob gives "MEMO".
std::string BaseFieldTypeToSQLName(BaseFieldType type) {
  for (const SQLFieldType& row : kSQLFieldTypes) {
    if (row.base_field_type == type) return row.sql_name;
  }
  return "Unknown";
}

// Fixed-size types are answered first; only the remaining types reach the switch.
int32_t GetValueDataSize(BaseFieldType type, int32_t size) {
  if (const int32_t fixed = FixedValueDataSize(type); fixed >= 0) return fixed;
  switch (type) {
    case bftChar:
    case bftVarchar:
    case bftBytes:
    case bftVarBytes:
      // One unit more than the declared size, so VARCHAR(20) takes 21 bytes; the wide types double
      // that, so WIDESTRING(20) takes 42.
      return size + 1;
    case bftWideChar:
    case bftWideVarchar:
      return (size + 1) * 2;
    case bftBlob:
    case bftClob:
    case bftWideClob:
      return kBlobMemoryRefSize;
    default:
      throw EngineException(value_error::kUnknownValueSizeType, "Unknown DataType: '%s'", {BaseFieldTypeToSQLName(type)});
  }
}

// kDateDelta (1899-12-30) maps to 0.0, and the next day maps to 1.0.
double EngineDateToDateTime(int32_t engine_date) {
  return static_cast<double>(engine_date) - kDateDelta;
}

// The whole days are taken toward minus infinity so that a date-time before 1899-12-30 keeps a
// time of day in 0..86,399,999 (truncation toward zero would give a negative time there).
int32_t DateTimeToEngineDate(double date_time) {
  // Example: -0.25 floors to -1, giving engine date 693593 with a time of 0.75, which is 18:00.
  double days = std::floor(date_time);
  // NaN fails both comparisons, so NaN, the infinities and huge magnitudes all give NullDateValue
  // before any integer conversion.
  if (!(days > -3e9 && days < 3e9)) return NullDateValue;
  int64_t engine_date = static_cast<int64_t>(days) + kDateDelta;
  // INT32_MIN itself is excluded because it is NullDateValue.
  if (engine_date < INT32_MIN + 1 || engine_date > INT32_MAX) return NullDateValue;
  // A time of day that rounds up to midnight belongs to the next day.
  if (std::nearbyint((date_time - days) * kMSecsPerDay) >= kMSecsPerDay) ++engine_date;
  return static_cast<int32_t>(engine_date);
}

double EngineTimeToDateTime(int32_t engine_time) {
  return static_cast<double>(engine_time) / kMSecsPerDay;
}

int32_t DateTimeToEngineTime(double date_time) {
  // A non-finite input has no time of day, so it gives midnight.
  if (!std::isfinite(date_time)) return 0;
  double frac = date_time - std::floor(date_time);
  // nearbyint uses the current rounding mode, which is round-half-to-even by default.
  double ms = std::nearbyint(frac * kMSecsPerDay);
  // 0.99999999999 day rounds to 86,400,000 ms, which becomes 0 here, while DateTimeToEngineDate
  // moves the date on by one day.
  return ms >= kMSecsPerDay ? 0 : static_cast<int32_t>(ms);
}

double EngineDateTimeToDateTime(int32_t engine_date, int32_t engine_time) {
  return EngineDateToDateTime(engine_date) + EngineTimeToDateTime(engine_time);
}

void DateTimeToEngineDateTime(double date_time, int32_t* engine_date, int32_t* engine_time) {
  *engine_date = DateTimeToEngineDate(date_time);
  *engine_time = DateTimeToEngineTime(date_time);
}

// Example: 1900 is not a leap year; 2000 and 2024 are.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

namespace {
// month must already be 1..12; EncodeEngineDate checks the month before it calls this.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}
}  // namespace

bool EncodeEngineDate(int year, int month, int day, int32_t* engine_date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  // Counts the days in the whole years before `year`. For 1899: 1898*365 + 474 - 18 + 4 = 693230,
  // then plus 334 days for Jan..Nov and 30 gives 693594, which equals kDateDelta.
  int y = year - 1;
  int32_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  *engine_date = days + day;
  return true;
}

void DecodeEngineDate(int32_t engine_date, int* year, int* month, int* day) {
  // Civil-from-days over a day count whose epoch is 0000-03-01 (valid for any int32 input).
  int64_t z = static_cast<int64_t>(engine_date) - 1 + 306;  // days since 0000-03-01
  // Floor division, so negative day counts fall into the previous 400-year era of 146097 days.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 = March, 11 = February), which puts the leap day at the end of
  // the counting year.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Trace for engine date 1: z = 306, doe = 306, yoe = 0, doy = 306, mp = 10, d = 1, m = 1, giving
  // year 0 + 1, that is 0001-01-01; January and February belong to the next civil year.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

}  // namespace engine

// The engine's type system: storage types, declared (SQL-level) types, the SQL type-name table
// that binds them, the size of a value of each storage type, and the engine date/time numbers.
//
// The ordinals of BaseFieldType and AdvancedFieldType are stored in files (record layouts, field
// definitions, value streams): do not change them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// Storage type of a value. Stored in files as one byte: do not change the ordinals.
enum BaseFieldType : uint8_t {
  bftUnknown = 0,
  bftChar = 1,
  bftWideChar = 2,
  bftVarchar = 3,
  bftWideVarchar = 4,
  bftSignedInt8 = 5,
  bftSignedInt16 = 6,
  bftSignedInt32 = 7,
  bftSignedInt64 = 8,
  bftUnsignedInt8 = 9,
  bftUnsignedInt16 = 10,
  bftUnsignedInt32 = 11,
  bftSingle = 12,
  bftDouble = 13,
  bftExtended = 14,
  bftDate = 15,
  bftTime = 16,
  bftDateTime = 17,
  bftBlob = 18,
  bftClob = 19,
  bftWideClob = 20,
  bftLogical = 21,
  bftCurrency = 22,
  bftBytes = 23,
  bftVarBytes = 24,
  bftBFile = 25,
};
inline constexpr int kBaseFieldTypeCount = 26;

// Declared type of a field. Stored in field definitions as one byte: do not change the ordinals.
enum AdvancedFieldType : uint8_t {
  aftUnknown = 0,
  aftChar = 1,
  aftString = 2,
  aftWideChar = 3,
  aftWideString = 4,
  aftShortint = 5,
  aftSmallint = 6,
  aftInteger = 7,
  aftLargeint = 8,
  aftByte = 9,
  aftWord = 10,
  aftCardinal = 11,
  aftAutoInc = 12,
  aftAutoIncShortint = 13,
  aftAutoIncSmallint = 14,
  aftAutoIncInteger = 15,
  aftAutoIncLargeint = 16,
  aftAutoIncByte = 17,
  aftAutoIncWord = 18,
  aftAutoIncCardinal = 19,
  aftSingle = 20,
  aftDouble = 21,
  aftExtended = 22,
  aftBoolean = 23,
  aftCurrency = 24,
  aftDate = 25,
  aftTime = 26,
  aftDateTime = 27,
  aftTimeStamp = 28,
  aftBytes = 29,
  aftVarBytes = 30,
  aftBlob = 31,
  aftGraphic = 32,
  aftMemo = 33,
  aftFormattedMemo = 34,
  aftWideMemo = 35,
  aftGuid = 36,
};
inline constexpr int kAdvancedFieldTypeCount = 37;

// Field type of the host data-access layer (the dataset fields the front exposes). Only the
// ordinal matters to the engine; 0 is the host's "unknown".
enum HostFieldType : uint8_t {
  ftUnknown = 0,
  ftString = 1,
  ftSmallint = 2,
  ftInteger = 3,
  ftWord = 4,
  ftBoolean = 5,
  ftFloat = 6,
  ftCurrency = 7,
  ftBCD = 8,
  ftDate = 9,
  ftTime = 10,
  ftDateTime = 11,
  ftBytes = 12,
  ftVarBytes = 13,
  ftAutoInc = 14,
  ftBlob = 15,
  ftMemo = 16,
  ftGraphic = 17,
  ftFmtMemo = 18,
  ftParadoxOle = 19,
  ftDBaseOle = 20,
  ftTypedBinary = 21,
  ftCursor = 22,
  ftFixedChar = 23,
  ftWideString = 24,
  ftLargeint = 25,
  ftADT = 26,
  ftArray = 27,
  ftReference = 28,
  ftDataSet = 29,
  ftOraBlob = 30,
  ftOraClob = 31,
  ftVariant = 32,
  ftInterface = 33,
  ftIDispatch = 34,
  ftGuid = 35,
  ftTimeStamp = 36,
  ftFMTBcd = 37,
  ftFixedWideChar = 38,
  ftWideMemo = 39,
};

// Result of comparing two values. "Lower" means the left operand sorts before the right one.
enum CompareResult : uint8_t {
  cmprEqual = 0,
  cmprLower = 1,
  cmprGreater = 2,
  cmprLeftNull = 3,
  cmprRightNull = 4,
  cmprBothNull = 5,
};

// One row of the SQL type-name table.
struct SQLFieldType {
  const char* sql_name;
  AdvancedFieldType advanced_field_type;
  BaseFieldType base_field_type;
  HostFieldType field_type;
};

inline constexpr int kSQLFieldTypeCount = 62;
// The SQL type-name table, in its search order (the first matching row wins).
extern const SQLFieldType kSQLFieldTypes[kSQLFieldTypeCount];

// --- Type-table lookups (first matching row wins) ---

// Upper-cases `name` and looks it up exactly; aftUnknown when no row matches.
AdvancedFieldType SQLNameToAdvancedFieldType(std::string_view name);
// bftUnknown when no row matches.
BaseFieldType AdvancedToBaseFieldType(AdvancedFieldType type);
// aftUnknown when no row matches.
AdvancedFieldType BaseToAdvancedFieldType(BaseFieldType type);
// Raises 30289 "Unknown DataType: '%s'" (the ordinal as text) when no row matches.
AdvancedFieldType FieldTypeToAdvancedFieldType(HostFieldType type);
// ftUnknown when no row matches.
HostFieldType AdvancedToFieldType(AdvancedFieldType type);
// The SqlName of the first matching row, or "Unknown".
std::string AdvancedFieldTypeToSQLName(AdvancedFieldType type);
std::string BaseFieldTypeToSQLName(BaseFieldType type);

// Size in bytes of a value of a fixed-size `type` (integers, floats, logical, currency, dates and
// times), or -1 for every other type, whose size depends on the declaration or the value. Typed
// setters ask for every value, so it stays inline.
inline constexpr int32_t FixedValueDataSize(BaseFieldType type) {
  switch (type) {
    case bftSignedInt8:
    case bftUnsignedInt8:
      return 1;
    case bftSignedInt16:
    case bftUnsignedInt16:
    case bftLogical:
      return 2;
    case bftSignedInt32:
    case bftUnsignedInt32:
    case bftSingle:
    case bftDate:
    case bftTime:
      return 4;
    case bftSignedInt64:
    case bftDouble:
    case bftDateTime:
    case bftCurrency:
      return 8;
    case bftExtended:
      return 10;
    default:
      return -1;
  }
}

// Size in bytes of a value of `type` with the declared size `size` (characters for the string
// types, bytes for the byte strings). BLOB types give the memory-record size (10). Raises 30050
// "Unknown DataType: '%s'" for bftUnknown, bftBFile and ordinals outside the enumeration.
int32_t GetValueDataSize(BaseFieldType type, int32_t size);

// Size of a BLOB reference in a memory record and in a stored record.
inline constexpr int32_t kBlobMemoryRefSize = 10;
inline constexpr int32_t kBlobDiskRefSize = 6;

// --- Families of declared types ---
inline bool IsAutoIncFieldType(AdvancedFieldType t) {
  return t >= aftAutoInc && t <= aftAutoIncCardinal;
}
inline bool IsBlobFieldType(AdvancedFieldType t) { return t >= aftBlob && t <= aftWideMemo; }
inline bool IsStringFieldType(AdvancedFieldType t) {
  return t == aftChar || t == aftString || t == aftWideChar || t == aftWideString || t == aftGuid;
}
inline bool IsWideStringFieldType(AdvancedFieldType t) {
  return t == aftWideChar || t == aftWideString;
}
inline bool IsBytesFieldType(AdvancedFieldType t) { return t == aftBytes || t == aftVarBytes; }
// String or byte string, excluding aftGuid.
inline bool IsStringOrBytesFieldType(AdvancedFieldType t) {
  return t == aftChar || t == aftString || t == aftWideChar || t == aftWideString ||
         IsBytesFieldType(t);
}
// Ordinals 1..28 and 33..35.
inline bool IsScalarOrMemoFieldType(AdvancedFieldType t) {
  return (t >= aftChar && t <= aftTimeStamp) || (t >= aftMemo && t <= aftWideMemo);
}

// --- Families of storage types ---
inline bool IsStringDataType(BaseFieldType t) { return t >= bftChar && t <= bftWideVarchar; }
inline bool IsAnsiStringDataType(BaseFieldType t) { return t == bftChar || t == bftVarchar; }
inline bool IsWideStringDataType(BaseFieldType t) {
  return t == bftWideChar || t == bftWideVarchar;
}
inline bool IsBlobDataType(BaseFieldType t) { return t >= bftBlob && t <= bftWideClob; }
inline bool IsDateTimeDataType(BaseFieldType t) { return t >= bftDate && t <= bftDateTime; }
inline bool IsNumericDataType(BaseFieldType t) {
  return (t >= bftSignedInt8 && t <= bftExtended) || t == bftCurrency;
}
inline bool IsIntegerDataType(BaseFieldType t) {
  return t >= bftSignedInt8 && t <= bftUnsignedInt32;
}
inline bool IsFloatDataType(BaseFieldType t) {
  return t == bftSingle || t == bftDouble || t == bftExtended || t == bftCurrency;
}

// --- Engine date and time ---
// An engine date counts days so that 0001-01-01 is day 1; an engine time counts milliseconds
// since midnight. The floating date-time counts days since 1899-12-30 (fraction = time of day).
inline constexpr int32_t kDateDelta = 693594;  // engine date of 1899-12-30
inline constexpr int32_t kMSecsPerDay = 86400000;
// The no-date value in a date position.
inline constexpr int32_t NullDateValue = INT32_MIN;

// Engine date <-> floating date-time. The date of a floating date-time is its whole days
// counted toward minus infinity (so that times before 1899-12-30 stay in 0..86,399,999), plus one
// when its time of day rounds up to midnight. Out-of-range values give NullDateValue.
double EngineDateToDateTime(int32_t engine_date);
int32_t DateTimeToEngineDate(double date_time);
// Engine time <-> floating date-time (the fraction of a day, rounded half to even; a fraction
// that rounds to a whole day gives 0).
double EngineTimeToDateTime(int32_t engine_time);
int32_t DateTimeToEngineTime(double date_time);
// (engine date, engine time) <-> floating date-time.
double EngineDateTimeToDateTime(int32_t engine_date, int32_t engine_time);
void DateTimeToEngineDateTime(double date_time, int32_t* engine_date, int32_t* engine_time);

// Proleptic Gregorian calendar helpers over engine dates. `EncodeEngineDate` returns false for an
// impossible date.
bool EncodeEngineDate(int year, int month, int day, int32_t* engine_date);
void DecodeEngineDate(int32_t engine_date, int* year, int* month, int* day);
bool IsLeapYear(int year);

}  // namespace engine

/*
 * Tests the field-type table and the lookups built on it. The table has 62 rows, each linking an
 * SQL name to a base, an advanced and a host field type. The tests cover name resolution, reverse
 * lookups between the type families, value buffer sizes, family predicates, and the engine's
 * day-number and millisecond date-time encoding. Reverse lookups return the earliest matching row,
 * so reordering the table changes their results. For unknown input, some lookups fall back to an
 * Unknown value while others raise EngineException with a fixed native code and message.
 */
#include "engine/types/field_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/platform/engine_exception.h"

namespace engine {
namespace {

// Pins rows by position, so inserting or moving a row shifts these indices. The row named FLOAT
// carries the host type ftBCD, while the advanced type aftDouble is also named FLOAT.
TEST(FieldTypesTest, TableHasItsRowsInOrder) {
  ASSERT_EQ(kSQLFieldTypeCount, 62);
  EXPECT_STREQ(kSQLFieldTypes[0].sql_name, "CHAR");
  EXPECT_STREQ(kSQLFieldTypes[24].sql_name, "AUTOINC");
  EXPECT_EQ(kSQLFieldTypes[24].base_field_type, bftSignedInt32);
  EXPECT_STREQ(kSQLFieldTypes[33].sql_name, "FLOAT");
  EXPECT_EQ(kSQLFieldTypes[33].field_type, ftBCD);
  EXPECT_STREQ(kSQLFieldTypes[61].sql_name, "GUID");
  EXPECT_EQ(kSQLFieldTypes[61].base_field_type, bftChar);
}

// Case is ignored, but nothing else is: "VARCHAR " with a trailing space, the empty text and
// NUMERIC all resolve to aftUnknown.
TEST(FieldTypesTest, SqlNamesResolveCaseInsensitively) {
  struct Case {
    const char* name;
    AdvancedFieldType expected;
  };
  const Case cases[] = {
      {"varchar", aftString},
      {"VarChar", aftString},
      {"VARCHAR", aftString},
      {"NUMERIC", aftUnknown},
      {"", aftUnknown},
      {"int64", aftLargeint},
      {"bit", aftBoolean},
      {"timestamp", aftTimeStamp},
      {"clob", aftMemo},
      {"WideClob", aftWideMemo},
      {"autoinccardinal", aftAutoIncCardinal},
      {"VARCHAR ", aftUnknown},  // exact comparison
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLNameToAdvancedFieldType(c.name), c.expected) << c.name;
  }
  // Chains the two lookups: "varchar" resolves to aftString, whose base type is bftVarchar.
  EXPECT_EQ(AdvancedToBaseFieldType(SQLNameToAdvancedFieldType("varchar")), bftVarchar);
}

// Several advanced types share a base type; for example, bftSignedInt32 backs both aftInteger and
// aftAutoInc. The reverse lookup therefore yields the earliest row's advanced type. Types with no
// row give aftUnknown, bftUnknown, ftUnknown or the name "Unknown".
TEST(FieldTypesTest, ReverseLookupsTakeTheFirstRow) {
  EXPECT_EQ(BaseToAdvancedFieldType(bftVarchar), aftString);
  EXPECT_EQ(BaseToAdvancedFieldType(bftSignedInt32), aftInteger);
  EXPECT_EQ(BaseToAdvancedFieldType(bftDouble), aftDouble);
  EXPECT_EQ(BaseToAdvancedFieldType(bftBlob), aftBlob);
  EXPECT_EQ(BaseToAdvancedFieldType(bftClob), aftMemo);
  EXPECT_EQ(BaseToAdvancedFieldType(bftChar), aftChar);
  EXPECT_EQ(BaseToAdvancedFieldType(bftBFile), aftUnknown);
  EXPECT_EQ(AdvancedToBaseFieldType(aftAutoInc), bftSignedInt32);
  EXPECT_EQ(AdvancedToBaseFieldType(aftGuid), bftChar);
  EXPECT_EQ(AdvancedToBaseFieldType(aftUnknown), bftUnknown);
  EXPECT_EQ(AdvancedFieldTypeToSQLName(aftDouble), "FLOAT");
  EXPECT_EQ(AdvancedFieldTypeToSQLName(aftUnknown), "Unknown");
  EXPECT_EQ(BaseFieldTypeToSQLName(bftSignedInt32), "INTEGER");
  EXPECT_EQ(BaseFieldTypeToSQLName(bftBFile), "Unknown");
  EXPECT_EQ(AdvancedToFieldType(aftCardinal), ftLargeint);
  EXPECT_EQ(AdvancedToFieldType(aftByte), ftWord);
  EXPECT_EQ(AdvancedToFieldType(aftUnknown), ftUnknown);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftMemo), aftMemo);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftAutoInc), aftAutoInc);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftFloat), aftDouble);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftOraClob), aftBlob);
}

// FieldTypeToAdvancedFieldType throws for a host type it cannot map, unlike the lookups above. The
// message quotes the host type's numeric value. FAIL() is reached only if no exception was thrown.
TEST(FieldTypesTest, UnmappedHostTypeRaises) {
  try {
    FieldTypeToAdvancedFieldType(ftCursor);
    FAIL() << "expected an exception";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 30289);
    EXPECT_EQ(e.Message(), "Unknown DataType: '22'");
  }
}

// The expected sizes show the rules. ANSI strings add one terminator byte (20 gives 21). Wide
// strings take two bytes per character plus two (20 gives 42, 1 gives 4). bftBytes and bftVarBytes
// add one byte. Fixed types ignore the declared size (bftSignedInt8 with 99 gives 1). The blob and
// clob types take 10 bytes.
TEST(FieldTypesTest, ValueDataSizes) {
  struct Case {
    BaseFieldType type;
    int32_t declared;
    int32_t expected;
  };
  const Case cases[] = {
      {bftVarchar, 20, 21},   {bftWideVarchar, 20, 42}, {bftBytes, 16, 17},
      {bftChar, 0, 1},        {bftWideChar, 1, 4},      {bftSignedInt8, 99, 1},
      {bftSignedInt64, 0, 8}, {bftExtended, 0, 10},     {bftDateTime, 0, 8},
      {bftLogical, 0, 2},     {bftCurrency, 0, 8},      {bftBlob, 0, 10},
      {bftWideClob, 0, 10},   {bftVarBytes, 3, 4},      {bftUnsignedInt32, 0, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(GetValueDataSize(c.type, c.declared), c.expected);
  // An out-of-range value (200) is refused the same way as the two named types, with a message
  // that says 'Unknown' instead of a type name.
  for (BaseFieldType t : {bftUnknown, bftBFile, static_cast<BaseFieldType>(200)}) {
    try {
      GetValueDataSize(t, 1);
      FAIL();
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 30050);
      EXPECT_EQ(e.Message(), "Unknown DataType: 'Unknown'");
    }
  }
}

// The counts run over every advanced type, so adding a type to a family changes these totals.
// aftGuid counts as a string for IsStringFieldType but not for IsStringOrBytesFieldType or
// IsScalarOrMemoFieldType.
TEST(FieldTypesTest, Families) {
  int auto_inc = 0, blob = 0, scalar = 0;
  for (int i = 0; i < kAdvancedFieldTypeCount; ++i) {
    auto t = static_cast<AdvancedFieldType>(i);
    auto_inc += IsAutoIncFieldType(t);
    blob += IsBlobFieldType(t);
    scalar += IsScalarOrMemoFieldType(t);
  }
  EXPECT_EQ(auto_inc, 8);
  EXPECT_EQ(blob, 5);
  EXPECT_EQ(scalar, 31);
  EXPECT_FALSE(IsScalarOrMemoFieldType(aftGuid));
  EXPECT_TRUE(IsStringFieldType(aftGuid));
  EXPECT_FALSE(IsStringOrBytesFieldType(aftGuid));
  EXPECT_TRUE(IsStringOrBytesFieldType(aftVarBytes));
  EXPECT_TRUE(IsNumericDataType(bftCurrency));
  EXPECT_FALSE(IsNumericDataType(bftLogical));
  EXPECT_TRUE(IsDateTimeDataType(bftTime));
  EXPECT_TRUE(IsBlobDataType(bftWideClob));
  EXPECT_FALSE(IsStringDataType(bftClob));
}

// Engine dates count days from 0001-01-01 as day 1. 1899-12-30 is both day kDateDelta and floating
// date-time 0.0, so a floating value's whole days plus kDateDelta give the engine date. Engine
// times are milliseconds since midnight.
TEST(FieldTypesTest, EngineDatesAndTimes) {
  int32_t d = 0;
  ASSERT_TRUE(EncodeEngineDate(1, 1, 1, &d));
  EXPECT_EQ(d, 1);
  ASSERT_TRUE(EncodeEngineDate(1899, 12, 30, &d));
  EXPECT_EQ(d, kDateDelta);
  EXPECT_EQ(EngineDateToDateTime(d), 0.0);
  ASSERT_TRUE(EncodeEngineDate(2024, 2, 29, &d));
  int y, m, day;
  DecodeEngineDate(d, &y, &m, &day);
  EXPECT_EQ(y * 10000 + m * 100 + day, 20240229);
  EXPECT_FALSE(EncodeEngineDate(2023, 2, 29, &d));
  EXPECT_FALSE(EncodeEngineDate(2024, 13, 1, &d));
  // Every day of a few centuries decodes back to itself.
  for (int32_t x = 1; x < 800000; x += 37) {
    DecodeEngineDate(x, &y, &m, &day);
    int32_t back = 0;
    ASSERT_TRUE(EncodeEngineDate(y, m, day, &back));
    ASSERT_EQ(back, x);
  }
  // The whole part 45657 is shifted by kDateDelta. The fraction 0.75 of a day is 18:00, which is
  // 64,800,000 ms.
  EXPECT_EQ(DateTimeToEngineDate(45657.75), 45657 + kDateDelta);
  EXPECT_EQ(DateTimeToEngineTime(0.75), 64800000);
  // Half a millisecond rounds to even.
  EXPECT_EQ(DateTimeToEngineTime(0.5 / kMSecsPerDay), 0);
  EXPECT_EQ(DateTimeToEngineTime(1.5 / kMSecsPerDay), 2);
  // Before 1899-12-30 the time of day stays positive.
  EXPECT_EQ(DateTimeToEngineDate(-0.25), kDateDelta - 1);
  EXPECT_EQ(DateTimeToEngineTime(-0.25), 64800000);
  // A time that rounds up to midnight moves to the next day.
  double almost = 10.0 + 0.9999999999;
  EXPECT_EQ(DateTimeToEngineDate(almost), kDateDelta + 11);
  EXPECT_EQ(DateTimeToEngineTime(almost), 0);
  // Day kDateDelta + 2 at 43,200,000 ms (noon) gives 2.5.
  EXPECT_EQ(EngineDateTimeToDateTime(kDateDelta + 2, 43200000), 2.5);
}

}  // namespace
}  // namespace engine

// The text forms of field values in dbtool's CSV import and export, and the --columns list.
// The global allocation functions are replaced (support/allocation_counter.h) for this test
// program as a whole, to check that reading values does not allocate.
#include "tools/dbtool/csv_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/coding.h"
#include "engine/platform/locale.h"
#include "engine/storage/base_field_manager.h"
#include "engine/types/value_codec.h"
#include "support/allocation_counter.h"

namespace dbtool {
namespace {

using namespace engine;

using Bytes = std::vector<uint8_t>;

// A record of two fields: an INTEGER first, so that the field under test (number 1) has a NULL
// bit and an offset of its own, then the field of the given type.
class Record {
 public:
  // Both definitions must be added before RecalcFieldOffsets, and the buffer size and every
  // MemoryOffset are read only after it. Byte 0 holds the NULL bits, one per field number: the
  // field-number test below turns 0x07 into 0x03 by reading field 2, so 0x03 here covers fields 0
  // and 1.
  Record(AdvancedFieldType type, int32_t size) {
    FieldDef* key = defs_.AddCreated();
    key->SetName("K");
    key->SetFieldDefDataType(aftInteger, 0);
    FieldDef* value = defs_.AddCreated();
    value->SetName("V");
    value->SetFieldDefDataType(type, size);
    // Offsets and the record's buffer size are only valid from here on, so the buffer is sized
    // after this call.
    defs_.RecalcFieldOffsets();
    buffer_.assign(static_cast<size_t>(defs_.GetMemoryRecordBufferSize()), 0);
    buffer_[0] = 0x03;  // both fields NULL, as a new record
  }
  // Definition 1 is the field under test; definition 0 is the INTEGER key, which only gives this
  // field a NULL bit and offset not at the start.
  const FieldDef& Field() const { return *defs_.GetDef(1); }
  uint8_t* Data() { return buffer_.data(); }
  const Bytes& Buffer() const { return buffer_; }
  // Copies MemoryDataSize bytes from the field's offset, so the expected bytes cover the whole
  // area, padding included. For example, STRING of size 4 gives 5 bytes (four characters and a
  // terminator), and WIDESTRING of size 4 gives 10.
  Bytes Value() const {
    const auto begin = buffer_.begin() + Field().MemoryOffset();
    return Bytes(begin, begin + Field().MemoryDataSize());
  }
  // Reads field 1's NULL bit from the record, not from any state kept in this class.
  bool IsNull() const { return IsRecordFieldNull(buffer_.data(), 1); }
  // Overwrites every byte, the NULL-bit byte and the key field too, so a refusal test can see if
  // anything at all was written.
  void FillWith(uint8_t byte) { std::fill(buffer_.begin(), buffer_.end(), byte); }
  // Passes field number 1 explicitly. An empty returned string means the text was taken; otherwise
  // it is the reason for refusal. Only BLOB-type fields use the blob vector.
  std::string Parse(std::string_view text, Bytes* blob = nullptr) {
    return ParseFieldText(Field(), 1, text, buffer_.data(), blob);
  }
  // The "<" prefix catches a FormatFieldText that replaces the string instead of appending to it:
  // the prefix would then be lost, substr(1) would drop a real character, and the comparisons
  // would fail.
  std::string Format() const {
    std::string out = "<";  // appends, not replaces
    FormatFieldText(Field(), buffer_.data(), &out);
    return out.substr(1);
  }

 private:
  // defs_ describes the layout; buffer_ is the memory record it lays out, zero-filled to
  // GetMemoryRecordBufferSize bytes.
  FieldDefs defs_;
  Bytes buffer_;
};

// The number and date forms must not follow the process locale: da_DK writes "1,5" and
// "31.12.2024".
class CsvValuesTest : public ::testing::Test {
 protected:
  // As a member, pin_ holds the locale for the whole of each test, so every parse and format below
  // runs under a locale whose decimal comma would make "1,5" a number if the code followed it.
  locale::ScopedLocale pin_{"da_DK"};
};

// Little-endian, whatever the host's byte order. For example, Le32(-1) is FF FF FF FF, the stored
// form of CARDINAL 4294967295.
Bytes Le32(int32_t v) {
  Bytes b(4);
  StoreLE<int32_t>(b.data(), v);
  return b;
}
Bytes Le64(int64_t v) {
  Bytes b(8);
  StoreLE<int64_t>(b.data(), v);
  return b;
}
// These reinterpret the bits rather than convert the value, so -0.0 keeps its sign bit and differs
// from Le64(0).
Bytes DoubleBytes(double v) { return Le64(std::bit_cast<int64_t>(v)); }
Bytes FloatBytes(float v) { return Le32(std::bit_cast<int32_t>(v)); }
// Takes a by value and appends b. Date-times are built this way: the day number first, then the
// milliseconds.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case is read, checked as non-NULL and compared byte for byte. The written text is checked,
// then read into a fresh record, and the whole buffers (NULL bits, key and value) must match, so
// the written form reads back to the same record.
TEST_F(CsvValuesTest, EveryTypeReadsItsTextAndWritesItBack) {
  struct Case {
    AdvancedFieldType type;
    int32_t size;
    std::string text;
    Bytes stored;              // the field's whole area in the memory record
    std::string written = "";  // "" = the text itself
  };
  // Dates are day numbers with 0001-01-01 as 1. Times are milliseconds since midnight: 12:30:00 is
  // 12*3600000 + 30*60000 = 45000000, and 16:13:02.088 is 57600000 + 780000 + 2088 = 58382088. A
  // date-time with no date stores NullDateValue in its day half.
  const Case cases[] = {
      {aftShortint, 0, "-128", {0x80}},
      {aftShortint, 0, "127", {0x7F}},
      {aftSmallint, 0, "-32768", {0x00, 0x80}},
      {aftSmallint, 0, "32767", {0xFF, 0x7F}},
      {aftInteger, 0, "-2147483648", Le32(INT32_MIN)},
      {aftInteger, 0, "2147483647", Le32(INT32_MAX)},
      {aftInteger, 0, "+42", Le32(42), "42"},
      {aftInteger, 0, "-0", Le32(0), "0"},
      {aftLargeint, 0, "-9223372036854775808", Le64(INT64_MIN)},
      {aftLargeint, 0, "9223372036854775807", Le64(INT64_MAX)},
      {aftByte, 0, "0", {0x00}},
      {aftByte, 0, "255", {0xFF}},
      {aftWord, 0, "65535", {0xFF, 0xFF}},
      {aftCardinal, 0, "4294967295", Le32(-1)},
      {aftAutoInc, 0, "7", Le32(7)},
      {aftAutoIncLargeint, 0, "-1", Le64(-1)},
      {aftAutoIncCardinal, 0, "4000000000", Le32(static_cast<int32_t>(4000000000u))},
      {aftSingle, 0, "0.1", FloatBytes(0.1f)},
      {aftSingle, 0, "3.4028235e+38", FloatBytes(3.4028235e+38f)},
      {aftSingle, 0, "1e-45", FloatBytes(1e-45f)},  // the smallest subnormal
      {aftDouble, 0, "0.1", DoubleBytes(0.1)},
      {aftDouble, 0, "-0", DoubleBytes(-0.0)},
      {aftDouble, 0, "1e+308", DoubleBytes(1e308)},
      {aftDouble, 0, "1e308", DoubleBytes(1e308), "1e+308"},
      {aftDouble, 0, "1.7976931348623157e+308", DoubleBytes(1.7976931348623157e308)},
      {aftDouble, 0, "5e-324", DoubleBytes(5e-324)},
      {aftDouble, 0, "2.225073858507201e-308", DoubleBytes(2.225073858507201e-308)},
      {aftDouble, 0, "1.5E3", DoubleBytes(1500), "1500"},
      {aftDouble, 0, "+.5", DoubleBytes(0.5), "0.5"},
      {aftDouble, 0, "inf", DoubleBytes(HUGE_VAL)},
      {aftDouble, 0, "-Infinity", DoubleBytes(-HUGE_VAL), "-inf"},
      {aftCurrency, 0, "-1234.5678", DoubleBytes(-1234.5678)},
      // 0.1 as the nearest x87 value: mantissa 0xCCCCCCCCCCCCCCCD, exponent 0x3FFB.
      {aftExtended, 0, "0.1", {0xCD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFB, 0x3F}},
      {aftExtended, 0, "-2", {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
      {aftExtended,
       0,
       "1.189731495357231765e+4932",  // the largest value
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x7F}},
      {aftExtended, 0, "4e-4951", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // the smallest subnormal
      {aftExtended, 0, "-0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {aftDate, 0, "0001-01-01", Le32(1)},
      {aftDate, 0, "9999-12-31", Le32(3652059)},
      {aftDate, 0, "2024-02-29", Le32(738945)},
      {aftTime, 0, "00:00:00", Le32(0)},
      {aftTime, 0, "23:59:59.999", Le32(86399999)},
      {aftTime, 0, "12:30:00.000", Le32(45000000), "12:30:00"},
      // Up to nine fraction digits (what common tools write), those past the third all 0.
      {aftTime, 0, "16:13:02.088000", Le32(58382088), "16:13:02.088"},
      {aftTime, 0, "16:13:02.088000000", Le32(58382088), "16:13:02.088"},
      {aftTime, 0, "16:13:02.5", Le32(58382500), "16:13:02.500"},
      {aftTime, 0, "16:13:02.25", Le32(58382250), "16:13:02.250"},
      {aftTime, 0, "16:13:02.0880", Le32(58382088), "16:13:02.088"},
      {aftDateTime, 0, "2024-02-29T16:13:02.088000", Concat(Le32(738945), Le32(58382088)),
       "2024-02-29T16:13:02.088"},
      {aftTimeStamp, 0, "2024-02-29 16:13:02.999000000", Concat(Le32(738945), Le32(58382999)),
       "2024-02-29T16:13:02.999"},
      {aftDateTime, 0, "16:13:02.100000", Concat(Le32(NullDateValue), Le32(58382100)),
       "16:13:02.100"},
      {aftDateTime, 0, "0001-01-01T00:00:00", Concat(Le32(1), Le32(0))},
      {aftDateTime, 0, "9999-12-31T23:59:59.999", Concat(Le32(3652059), Le32(86399999))},
      {aftTimeStamp, 0, "2024-02-29 08:15:00.250", Concat(Le32(738945), Le32(29700250)),
       "2024-02-29T08:15:00.250"},
      // A date-time without a date (a time cast to a date-time) is its time alone.
      {aftDateTime, 0, "08:15:00", Concat(Le32(NullDateValue), Le32(29700000))},
      {aftBoolean, 0, "true", {0xFF, 0xFF}},
      {aftBoolean, 0, "FALSE", {0, 0}, "false"},
      {aftBoolean, 0, "1", {0xFF, 0xFF}, "true"},
      {aftBoolean, 0, "0", {0, 0}, "false"},
      {aftString, 4, "æøå€", {0xE6, 0xF8, 0xE5, 0x80, 0}},
      {aftString, 5, "ab", {'a', 'b', 0, 0, 0, 0}},
      {aftChar, 3, "a\"c", {'a', '"', 'c', 0}},
      {aftGuid, 38, "{01234567-89AB-CDEF-0123-456789ABCDEF}",
       Concat(Bytes{'{', '0', '1', '2', '3', '4', '5', '6', '7', '-', '8', '9', 'A',
                    'B', '-', 'C', 'D', 'E', 'F', '-', '0', '1', '2', '3', '-', '4',
                    '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', '}'},
              {0})},
      {aftWideString, 3, "日本語", {0xE5, 0x65, 0x2C, 0x67, 0x9E, 0x8A, 0, 0}},
      {aftWideChar, 3, "a😀", {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},  // a surrogate pair
      {aftWideString, 4, "ab", {'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0}},
      {aftBytes, 4, "AAECAw==", {0, 1, 2, 3, 0}},
      {aftVarBytes, 6, "AAEAAg==", {0, 1, 0, 2, 0, 0, 0}},  // zeros inside, zero padding
      {aftBytes, 3, "/+8=", {0xFF, 0xEF, 0, 0}},
      // A value of zero bytes only keeps one, so that it is not written as empty text (NULL).
      {aftVarBytes, 3, "AAAA", {0, 0, 0, 0}, "AA=="},
  };
  // Each case gets new records, so no NULL bit or value carries over from the previous case.
  for (const Case& c : cases) {
    // Labels any failure with the type's SQL name and the input text, since the loop runs many
    // cases under one test.
    SCOPED_TRACE(AdvancedFieldTypeToSQLName(c.type) + " " + c.text);
    Record record(c.type, c.size);
    ASSERT_EQ(record.Parse(c.text), "");
    EXPECT_FALSE(record.IsNull());
    EXPECT_EQ(record.Value(), c.stored);
    // An empty written field means the output must equal the input. A case therefore cannot expect
    // empty output, which is how NULL is written anyway.
    const std::string written = c.written.empty() ? c.text : c.written;
    EXPECT_EQ(record.Format(), written);
    // Reading the written text back into a fresh record and comparing whole buffers checks that
    // formatting loses nothing the reader needs.
    Record again(c.type, c.size);
    ASSERT_EQ(again.Parse(written), "");
    EXPECT_EQ(again.Buffer(), record.Buffer());
  }
}

// Every bit pattern a float or double may hold, and every canonical x87 extended encoding, is
// written as text that reads back to the same bytes.
TEST_F(CsvValuesTest, FloatsOfEveryBitPatternComeBackExactly) {
  // A fixed seed makes every run draw the same 20000 patterns, so a failure can be reproduced.
  std::mt19937_64 random(20261213);
  Record single(aftSingle, 0), dbl(aftDouble, 0), ext(aftExtended, 0);
  for (int i = 0; i < 20000; ++i) {
    // One draw feeds all three fields: its low 32 bits become the float, all 64 the double, and it
    // supplies the mantissa and sign for the extended value.
    const uint64_t bits = random();
    // Exponents spread evenly, so subnormals and the largest values come up often.
    StoreLE<uint32_t>(single.Data() + single.Field().MemoryOffset(), static_cast<uint32_t>(bits));
    StoreLE<uint64_t>(dbl.Data() + dbl.Field().MemoryOffset(), bits);
    // The extended value is ten bytes: an 8-byte mantissa followed by a 16-bit sign-and-exponent
    // word.
    uint8_t* e = ext.Data() + ext.Field().MemoryOffset();
    const uint16_t exponent = static_cast<uint16_t>(random() % 0x7FFF);  // below inf/NaN
    // Canonical: the integer bit is set exactly when the exponent is not zero.
    const uint64_t mantissa = exponent == 0 ? bits >> 1 : bits | (1ULL << 63);
    StoreLE<uint64_t>(e, mantissa);
    // Bit 15 of the draw becomes the sign. For example, exponent 0x3FFF with that bit set gives
    // the word 0xBFFF, a negative value of magnitude from 1 up to 2.
    StoreLE<uint16_t>(e + 8, static_cast<uint16_t>(exponent | (bits & 0x8000)));
    for (Record* r : {&single, &dbl, &ext}) {
      // Only the float and the double can hold NaN here; the extended exponent is drawn below
      // all-ones, so it never can.
      const bool nan = (r == &single && std::isnan(std::bit_cast<float>(uint32_t(bits)))) ||
                       (r == &dbl && std::isnan(std::bit_cast<double>(bits)));
      if (nan) continue;  // NaN payloads are not kept (below)
      const std::string text = r->Format();
      // The copy is rebuilt from the stored field's own type, so the same text is read by the same
      // type's parser.
      Record back(r->Field().AdvancedFieldType(), 0);
      ASSERT_EQ(back.Parse(text), "") << text;
      // Only the value areas are compared. The originals were written raw, not parsed, so their
      // NULL bits differ from those of the parsed copies.
      ASSERT_EQ(back.Value(), r->Value()) << text;
    }
  }
}

// NaN keeps only its sign through text. The check therefore reads the written text back and
// formats it again, instead of comparing bytes, because a payload such as the second case's cannot
// survive.
TEST_F(CsvValuesTest, NaNIsWrittenAsNanOfItsSignAndReadAsTheQuietNaN) {
  struct Case {
    AdvancedFieldType type;
    Bytes stored;
    std::string written;
  };
  const Case cases[] = {
      {aftDouble, DoubleBytes(std::nan("")), "nan"},
      {aftDouble, Le64(static_cast<int64_t>(0xFFF0000000000001ULL)), "-nan"},  // a payload
      {aftSingle, FloatBytes(-std::nanf("")), "-nan"},
      {aftExtended, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F}, "nan"},
      {aftExtended, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF}, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Record record(c.type, 0);
    // Raw bytes go straight into the field's area, bypassing the parser, so a payload NaN or an
    // x87 pattern can be set up exactly.
    std::copy(c.stored.begin(), c.stored.end(), record.Data() + record.Field().MemoryOffset());
    EXPECT_EQ(record.Format(), c.written);
    Record back(c.type, 0);
    ASSERT_EQ(back.Parse(c.written), "");
    // Comparing text, not bytes: the value read back is the quiet NaN of that sign, not the
    // original pattern.
    EXPECT_EQ(back.Format(), c.written);
  }
}

// For the text and byte types, empty text first needs a real value in place, so the test shows
// that it clears an existing value. The other types keep the record NULL and return a reason.
TEST_F(CsvValuesTest, EmptyTextMakesAStringOrByteStringNullAndIsRefusedElsewhere) {
  for (AdvancedFieldType type :
       {aftChar, aftString, aftWideChar, aftWideString, aftGuid, aftBytes, aftVarBytes}) {
    SCOPED_TRACE(AdvancedFieldTypeToSQLName(type));
    Record record(type, 4);
    // Byte types read base64, so they get base64 text; the others get plain characters.
    ASSERT_EQ(record.Parse(IsBytesFieldType(type) ? "YWI=" : "ab"), "");
    ASSERT_FALSE(record.IsNull());
    EXPECT_EQ(record.Parse(""), "");
    EXPECT_TRUE(record.IsNull());
    // After empty text the area is all zeros, not the earlier value with only the NULL bit set.
    EXPECT_EQ(record.Value(), Bytes(record.Value().size(), 0));
  }
  struct Case {
    AdvancedFieldType type;
    const char* reason;
  };
  const Case refused[] = {
      {aftInteger, "no value (empty text) for INTEGER"},
      {aftDouble, "no value (empty text) for FLOAT"},
      {aftDate, "no value (empty text) for DATE"},
      {aftBoolean, "no value (empty text) for LOGICAL"},
  };
  for (const Case& c : refused) {
    Record record(c.type, 0);
    EXPECT_EQ(record.Parse(""), c.reason);
    // The record began NULL, and a refusal writes nothing, so it stays NULL.
    EXPECT_TRUE(record.IsNull());
  }
}

TEST_F(CsvValuesTest, RefusedTextSaysWhyAndLeavesTheRecordAsItWas) {
  struct Case {
    AdvancedFieldType type;
    int32_t size;
    std::string text;
    std::string reason;
  };
  // Reasons quote the input as given: " 1" and "1 " show no trimming takes place. The 50-digit
  // case shows long input cut to its first 40 characters plus "...". Ranges follow each type's
  // width, e.g. SMALLINT stops at 32767, so 70000 is refused.
  const Case cases[] = {
      {aftSmallint, 0, "70000", "out of range for SMALLINT: 70000"},
      {aftShortint, 0, "-129", "out of range for SHORTINT: -129"},
      {aftByte, 0, "-1", "out of range for BYTE: -1"},
      {aftCardinal, 0, "4294967296", "out of range for CARDINAL: 4294967296"},
      {aftLargeint, 0, "9223372036854775808", "out of range for LARGEINT: 9223372036854775808"},
      {aftInteger, 0, "1.5", "not an integer: 1.5"},
      {aftInteger, 0, " 1", "not an integer:  1"},
      {aftInteger, 0, "1 ", "not an integer: 1 "},
      {aftInteger, 0, "+-1", "not an integer: +-1"},
      {aftInteger, 0, "0x10", "not an integer: 0x10"},
      {aftInteger, 0, std::string(50, '7'),
       "out of range for INTEGER: " + std::string(40, '7') + "..."},
      {aftInteger, 0, "\xFF", "invalid UTF-8"},
      {aftDouble, 0, "1,5", "not a number: 1,5"},
      {aftDouble, 0, "1e400", "out of range for FLOAT: 1e400"},
      {aftDouble, 0, "1e-400", "out of range for FLOAT: 1e-400"},
      {aftDouble, 0, "1e", "not a number: 1e"},
      {aftSingle, 0, "1e39", "out of range for SINGLE: 1e39"},
      {aftCurrency, 0, "12 kr.", "not a number: 12 kr."},
      {aftExtended, 0, "1e5000", "out of range for EXTENDED: 1e5000"},
      {aftExtended, 0, "1e-5000", "out of range for EXTENDED: 1e-5000"},
      {aftExtended, 0, "1,5", "not a number: 1,5"},
      {aftDate, 0, "31.12.2024", "not a date (YYYY-MM-DD): 31.12.2024"},
      {aftDate, 0, "2024-1-01", "not a date (YYYY-MM-DD): 2024-1-01"},
      {aftDate, 0, "2024-13-01", "no such date: 2024-13-01"},
      {aftDate, 0, "2023-02-29", "no such date: 2023-02-29"},
      {aftDate, 0, "2024-04-31", "no such date: 2024-04-31"},
      {aftDate, 0, "0000-12-31", "no such date: 0000-12-31"},
      {aftTime, 0, "24:00:00", "no such time: 24:00:00"},
      {aftTime, 0, "12:60:00", "no such time: 12:60:00"},
      {aftTime, 0, "12:00", "not a time (HH:MM:SS[.mmm]): 12:00"},
      {aftTime, 0, "12:00:00.", "not a time (HH:MM:SS[.mmm]): 12:00:00."},
      {aftTime, 0, "12:00:00.0000000000", "not a time (HH:MM:SS[.mmm]): 12:00:00.0000000000"},
      {aftTime, 0, "12:00:00.12a", "not a time (HH:MM:SS[.mmm]): 12:00:00.12a"},
      {aftTime, 0, "12:00:00,5", "not a time (HH:MM:SS[.mmm]): 12:00:00,5"},
      {aftTime, 0, "16:13:02.0881",
       "finer than a millisecond, the precision of stored times (up to 9 fraction digits are "
       "read, those past the third must be 0): 16:13:02.0881"},
      {aftTime, 0, "16:13:02.088000001",
       "finer than a millisecond, the precision of stored times (up to 9 fraction digits are "
       "read, those past the third must be 0): 16:13:02.088000001"},
      {aftDateTime, 0, "2024-02-29T16:13:02.999999999",
       "finer than a millisecond, the precision of stored times (up to 9 fraction digits are "
       "read, those past the third must be 0): 2024-02-29T16:13:02.999999999"},
      {aftTime, 0, "24:00:00.000000", "no such time: 24:00:00.000000"},
      {aftDateTime, 0, "2024-01-01X00:00:00",
       "not a date-time (YYYY-MM-DDTHH:MM:SS[.mmm]): 2024-01-01X00:00:00"},
      {aftDateTime, 0, "2024-02-30T00:00:00", "no such date-time: 2024-02-30T00:00:00"},
      {aftDateTime, 0, "2024-02-01T00:00:60", "no such date-time: 2024-02-01T00:00:60"},
      {aftBoolean, 0, "yes", "not a boolean (true/false/1/0): yes"},
      {aftString, 3, "abcd", "longer than 3 characters"},
      {aftString, 3, "æøåæ", "longer than 3 characters"},
      {aftString, 10, "Łódź", "character U+0141 (Ł) cannot be stored in STRING (Windows-1252)"},
      {aftChar, 10, "日", "character U+65E5 (日) cannot be stored in CHAR (Windows-1252)"},
      {aftString, 10, std::string("a\0b", 3), "character U+0000 cannot be stored in STRING"},
      {aftString, 10, "a\xC3(", "invalid UTF-8"},            // a cut sequence
      {aftString, 10, "\xC0\xAF", "invalid UTF-8"},          // overlong '/'
      {aftString, 10, "\xED\xA0\x80", "invalid UTF-8"},      // a surrogate
      {aftString, 10, "\xF4\x90\x80\x80", "invalid UTF-8"},  // beyond U+10FFFF
      {aftWideString, 2, "日本語", "longer than 2 UTF-16 units"},
      {aftWideString, 1, "😀", "longer than 1 UTF-16 units"},
      {aftWideChar, 5, std::string("\0", 1), "character U+0000 cannot be stored in WIDECHAR"},
      {aftWideString, 5, "\x80", "invalid UTF-8"},
      {aftBytes, 2, "AAECAw==", "longer than 2 bytes"},
      {aftBytes, 4, "AQ=", "invalid base64"},
      {aftBytes, 4, "AR==", "invalid base64"},  // bits beyond the last byte
      {aftVarBytes, 4, "A=AA", "invalid base64"},
      {aftVarBytes, 4, "AQ==\n", "invalid base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AdvancedFieldTypeToSQLName(c.type) + " " + c.text);
    Record record(c.type, c.size);
    record.FillWith(0x5A);  // some bits NULL, some not, and a value that is no text's
    // The snapshot includes the 0x5A NULL-bit byte and the key field, not only the field under
    // test.
    const Bytes before = record.Buffer();
    EXPECT_EQ(record.Parse(c.text), c.reason);
    // Whole-buffer equality shows that a refusal changes nothing: no NULL bit, no partial value,
    // no padding.
    EXPECT_EQ(record.Buffer(), before);
  }
}

// Every byte of the code page is written as a character that reads back as the same byte,
// the bytes the code page leaves undefined (0x81, 0x8D, ...) included.
TEST_F(CsvValuesTest, EveryAnsiByteComesBackAsItself) {
  // 255 characters hold bytes 1 to 255. Byte 0 is left out because it ends the text and U+0000 is
  // refused on input.
  Record record(aftString, 255);
  uint8_t* at = record.Data() + record.Field().MemoryOffset();
  for (int b = 1; b < 256; ++b) at[b - 1] = static_cast<uint8_t>(b);
  // The parse writes "x" and a terminator over the first bytes, which is why the fill is repeated
  // after it.
  record.Parse("x");  // clears the NULL bit
  for (int b = 1; b < 256; ++b) at[b - 1] = static_cast<uint8_t>(b);
  const std::string text = record.Format();
  // Bytes 1 to 0x7E are ASCII, one character each, so offset 0x7E holds byte 0x7F. The nine bytes
  // are 0x7F (1), € (3), U+0081 as C2 81 (2) and ‚ (3).
  EXPECT_EQ(text.substr(0x7E, 9), "\x7F€\xC2\x81‚");  // bytes 0x7F .. 0x82
  Record back(aftString, 255);
  ASSERT_EQ(back.Parse(text), "");
  EXPECT_EQ(back.Value(), record.Value());
}

TEST_F(CsvValuesTest, StoredTextTheCsvCannotCarryIsWrittenReadably) {
  // An unpaired surrogate has no UTF-8 form.
  Record wide(aftWideString, 3);
  ASSERT_EQ(wide.Parse("abc"), "");
  // Offset +2 is the second UTF-16 unit, replacing 'b' with a lone high surrogate.
  StoreLE<uint16_t>(wide.Data() + wide.Field().MemoryOffset() + 2, 0xD800);
  EXPECT_EQ(wide.Format(), "a\uFFFDc");
  // A date or time outside what the engine makes has no text form the import takes.
  Record date(aftDate, 0);
  ASSERT_EQ(date.Parse("2024-01-01"), "");
  // Day 0 is one before 0001-01-01, the lowest day the parser accepts.
  StoreLE<int32_t>(date.Data() + date.Field().MemoryOffset(), 0);
  EXPECT_THROW(date.Format(), std::out_of_range);
  Record time(aftTime, 0);
  ASSERT_EQ(time.Parse("00:00:00"), "");
  // kMSecsPerDay is one past 23:59:59.999 (86399999), the largest time accepted on input.
  StoreLE<int32_t>(time.Data() + time.Field().MemoryOffset(), kMSecsPerDay);
  EXPECT_THROW(time.Format(), std::out_of_range);
}

// For BLOB types the value is written to the given vector, replacing its contents, while the
// record buffer is left unchanged. FormatBlobText takes the bytes back to the same text.
TEST_F(CsvValuesTest, BlobValuesGoToTheBlobBufferAndBack) {
  struct Case {
    AdvancedFieldType type;
    std::string text;
    Bytes stored;
  };
  const Case cases[] = {
      {aftMemo, "æø\n€", {0xE6, 0xF8, '\n', 0x80}},
      {aftFormattedMemo, std::string("a\0b", 3), {'a', 0, 'b'}},  // no terminator in a memo
      {aftWideMemo, "日😀", {0xE5, 0x65, 0x3D, 0xD8, 0x00, 0xDE}},
      {aftBlob, "AAEAAgAA", {0, 1, 0, 2, 0, 0}},  // trailing zeros are kept in a BLOB
      {aftGraphic, "/w==", {0xFF}},
      {aftBlob, "", {}},
      {aftMemo, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AdvancedFieldTypeToSQLName(c.type) + " " + c.text);
    Record record(c.type, 0);
    const Bytes before = record.Buffer();
    // The {9, 9} sentinel shows the output replaces the vector's contents rather than appending,
    // and in the refusals below that a failed read leaves it alone.
    Bytes blob = {9, 9};
    ASSERT_EQ(record.Parse(c.text, &blob), "");
    EXPECT_EQ(blob, c.stored);
    EXPECT_EQ(record.Buffer(), before);  // the BLOB's reference is the table's business
    std::string out;
    // The formatter takes the base field type and a raw pointer and length, not the record,
    // because the bytes live outside it.
    FormatBlobText(record.Field().BaseFieldType(), blob.data(), blob.size(), &out);
    EXPECT_EQ(out, c.text);
  }
  struct Refusal {
    AdvancedFieldType type;
    std::string text;
    std::string reason;
  };
  const Refusal refused[] = {
      {aftMemo, "Łódź", "character U+0141 (Ł) cannot be stored in MEMO (Windows-1252)"},
      {aftWideMemo, "a\xE2\x82", "invalid UTF-8"},
      {aftBlob, "AAE", "invalid base64"},
  };
  for (const Refusal& c : refused) {
    Record record(c.type, 0);
    Bytes blob = {9, 9};
    EXPECT_EQ(record.Parse(c.text, &blob), c.reason);
    // A refused read leaves the blob vector exactly as it was.
    EXPECT_EQ(blob, (Bytes{9, 9}));
  }
}

// Reading is counted only on the second parse of each text, so setup done on first use is not
// counted. Cases include code-page conversion, UTF-16, base64 and empty text.
TEST_F(CsvValuesTest, NumbersDatesAndTextAreReadWithoutAllocating) {
  struct Case {
    AdvancedFieldType type;
    int32_t size;
    const char* text;
  };
  const Case cases[] = {
      {aftInteger, 0, "-123456"},
      {aftLargeint, 0, "9223372036854775807"},
      {aftSmallint, 0, "12"},
      {aftDouble, 0, "1234.5678"},
      {aftSingle, 0, "0.1"},
      {aftCurrency, 0, "-99.95"},
      {aftDate, 0, "2024-12-31"},
      {aftTime, 0, "12:34:56.789"},
      {aftDateTime, 0, "2024-12-31T12:34:56"},
      {aftBoolean, 0, "TRUE"},
      {aftString, 35, "customer number 00001234"},
      {aftString, 35, "Ærø Å€"},
      {aftWideString, 35, "customer"},
      {aftWideString, 35, "日本語😀"},
      {aftBytes, 16, "AAECAwQFBgc="},
      {aftString, 35, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record record(c.type, c.size);
    ASSERT_EQ(record.Parse(c.text), "");  // first use sets up the code page table
    // The counter is read directly around the call, before any assertion that could allocate for
    // its own messages.
    const int64_t before = engine::testing::AllocationCount();
    const std::string reason = record.Parse(c.text);
    EXPECT_EQ(engine::testing::AllocationCount() - before, 0);
    EXPECT_EQ(reason, "");
  }
}

// The contract's form takes the field's number from FieldNoReference.
TEST_F(CsvValuesTest, TheFieldNumberComesFromTheFieldNoReference) {
  // Three SMALLINT fields. Only the third gets a FieldNoReference, and the four-argument
  // ParseFieldText, which has no field-number parameter, must take the number from it.
  FieldDefs defs;
  for (const char* name : {"A", "B", "C"}) {
    FieldDef* def = defs.AddCreated();
    def->SetName(name);
    def->SetFieldDefDataType(aftSmallint, 0);
  }
  defs.RecalcFieldOffsets();
  defs.GetDef(2)->SetFieldNoReference(2);
  Bytes record(static_cast<size_t>(defs.GetMemoryRecordBufferSize()), 0);
  // 0x07 sets the NULL bits of fields 0, 1 and 2. Reading field 2 must clear only bit 2 (value 4),
  // leaving 0x03.
  record[0] = 0x07;
  ASSERT_EQ(ParseFieldText(*defs.GetDef(2), "-5", record.data(), nullptr), "");
  EXPECT_EQ(record[0], 0x03);
  // The value is stored little-endian at field 2's own offset.
  EXPECT_EQ(LoadLE<int16_t>(record.data() + defs.GetDef(2)->MemoryOffset()), -5);
}

// Type names are matched without regard to case, and aliases map to types: VARCHAR is STRING,
// int64 is LARGEINT, Money is CURRENCY. Tabs and spaces may surround names, types, parentheses and
// NOT NULL. An explicit NULL gives not_null false. Names keep their case, and GUID gets
// kGuidTextSize without a size.
TEST_F(CsvValuesTest, ColumnListsAreRead) {
  const std::vector<ColumnSpec> columns = ParseColumnList(
      " Id integer NOT NULL,NAME VARCHAR(35) ,\tnote   widestring ( 12 )  not \t null, "
      "when_ timestamp, g GUID, raw bytes(16), amount Money not null, pic graphic, opt int64 "
      "NULL");
  struct Expected {
    const char* name;
    AdvancedFieldType type;
    int32_t size;
    bool not_null;
  };
  const Expected expected[] = {
      {"Id", aftInteger, 0, true},          {"NAME", aftString, 35, false},
      {"note", aftWideString, 12, true},    {"when_", aftTimeStamp, 0, false},
      {"g", aftGuid, kGuidTextSize, false}, {"raw", aftBytes, 16, false},
      {"amount", aftCurrency, 0, true},     {"pic", aftGraphic, 0, false},
      {"opt", aftLargeint, 0, false},
  };
  // ASSERT rather than EXPECT, so the loop below never indexes past either array.
  ASSERT_EQ(columns.size(), std::size(expected));
  for (size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(columns[i].name, expected[i].name);
    EXPECT_EQ(columns[i].type, expected[i].type);
    EXPECT_EQ(columns[i].size, expected[i].size);
    EXPECT_EQ(columns[i].not_null, expected[i].not_null);
  }
}

TEST_F(CsvValuesTest, BadColumnListsAreRefusedNamingTheColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages number columns from 1 and quote each column's text trimmed. The comma in
  // DECIMAL(10,2) shows commas inside parentheses do not split columns. A duplicate is found
  // regardless of case (ID, id), and unknown type names are echoed in the case they were written.
  const Case cases[] = {
      {"ID INTEGER, N INTEGER, AMOUNT NUMERIC",
       "column 3 (\"AMOUNT NUMERIC\"): unknown type NUMERIC"},
      {"ID INTEGER, PRICE DECIMAL(10,2)",
       "column 2 (\"PRICE DECIMAL(10,2)\"): unknown type DECIMAL"},
      {"NAME VARCHAR", "column 1 (\"NAME VARCHAR\"): size required for VARCHAR"},
      {"B varbytes", "column 1 (\"B varbytes\"): size required for varbytes"},
      {"ID INTEGER(4)", "column 1 (\"ID INTEGER(4)\"): no size allowed for INTEGER"},
      {"M MEMO(10)", "column 1 (\"M MEMO(10)\"): no size allowed for MEMO"},
      {"NAME VARCHAR(0)", "column 1 (\"NAME VARCHAR(0)\"): size out of range (0)"},
      {"NAME VARCHAR(-3)", "column 1 (\"NAME VARCHAR(-3)\"): invalid size (-3)"},
      {"NAME VARCHAR(x)", "column 1 (\"NAME VARCHAR(x)\"): invalid size (x)"},
      {"NAME VARCHAR(10",
       "column 1 (\"NAME VARCHAR(10\"): Missing symbol ')' at line 1, column 13"},
      {"NAME VARCHAR(10 20)", "column 1 (\"NAME VARCHAR(10 20)\"): invalid size (10 20)"},
      {"NAME VARCHAR(4294967296)",
       "column 1 (\"NAME VARCHAR(4294967296)\"): size out of range (4294967296)"},
      {"G GUID(38)", "column 1 (\"G GUID(38)\"): no size allowed for GUID"},
      {"ID INTEGER NOT", "column 1 (\"ID INTEGER NOT\"): NULL expected after NOT, found the end"},
      {"ID INTEGER; X INTEGER", "column 1 (\"ID INTEGER; X INTEGER\"): unexpected text: ;"},
      {"ID 'INTEGER'", "column 1 (\"ID 'INTEGER'\"): type expected, found 'INTEGER'"},
      {"'ID' INTEGER",
       "column 1 (\"'ID' INTEGER\"): invalid column name 'ID' (letters, digits and '_' only)"},
      {"ID", "column 1 (\"ID\"): missing type"},
      {"ID INTEGER,", "column 2 (\"\"): no column (empty text between commas)"},
      {"ID INTEGER NOT NULL X", "column 1 (\"ID INTEGER NOT NULL X\"): unexpected text: X"},
      {"ID INTEGER NOTNULL", "column 1 (\"ID INTEGER NOTNULL\"): unexpected text: NOTNULL"},
      {"MY-ID INTEGER",
       "column 1 (\"MY-ID INTEGER\"): invalid column name MY-ID (letters, digits and '_' only)"},
      {"ID INTEGER, id SMALLINT", "column 2 (\"id SMALLINT\"): duplicate column name id"},
      {"  ", "no columns given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only std::invalid_argument is caught. Any other exception escapes and fails the test, and a
    // call that returns normally reaches ADD_FAILURE.
    try {
      ParseColumnList(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace dbtool

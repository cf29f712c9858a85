/*
 * Unit tests for Variant, a typed value that owns its bytes or links to someone else's buffer.
 * Tests build values through typed setters, raw SetData buffers, Assign and LinkTo, or stream
 * loads, and then check the type, NULL state, byte size and converted reads. Table-driven cases
 * pair a setter or operation with an expected type and value, and results are checked with
 * DataType and Compare. The stream tests cover the saved byte layout, the error codes for
 * truncated reads and capped writes, malformed input, and a seeded fuzz loop that reads back
 * whatever loads.
 */
#include "engine/types/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "engine/platform/engine_exception.h"
#include "engine/platform/locale.h"
#include "engine/types/stream.h"
#include "engine/types/value_codec.h"
#include "engine/types/value_errors.h"
#include "support/exceptions.h"

namespace engine {
namespace {

class VariantTest : public ::testing::Test {
 protected:
  // Held for the whole of each test, so conversions between text and booleans, numbers or dates
  // always run under the same locale and can be compared with fixed strings.
  locale::ScopedLocale pin_{"en_US"};
};

using testing::ExpectEngineException;

// A variant created with a type keeps that type, and each setter converts its argument into it.
TEST_F(VariantTest, SettersKeepTheVariantsType) {
  Variant v(bftWideVarchar);
  v.SetAsInteger(42);
  EXPECT_EQ(v.DataType(), bftWideVarchar);
  EXPECT_EQ(v.AsWideString(), u"42");
  EXPECT_EQ(v.AsInteger(), 42);
  // Two UTF-16 code units plus a terminator give 3 × 2 = 6 bytes.
  EXPECT_EQ(v.DataSize(), 6);

  Variant s(bftVarchar);
  s.SetAsInteger(5);
  EXPECT_EQ(s.AsAnsiString(), "5");

  Variant i(bftSignedInt16);
  i.SetAsAnsiString("123");
  EXPECT_EQ(i.DataType(), bftSignedInt16);
  EXPECT_EQ(i.AsSmallint(), 123);
  EXPECT_EQ(i.AsDouble(), 123.0);

  Variant u;  // bftUnknown adopts the setter's type
  u.SetAsDouble(2.5);
  EXPECT_EQ(u.DataType(), bftDouble);
  Variant b;
  b.SetAsBoolean(true);
  EXPECT_EQ(b.DataType(), bftLogical);
  EXPECT_EQ(LoadLE<int16_t>(b.PData()), -1);  // true is written as -1
  EXPECT_EQ(b.AsAnsiString(), "True");
}

// Each setter is applied to an untyped variant, which takes the setter's own type, and is then
// read back through the matching getter.
TEST_F(VariantTest, EverySetterRoundTripsInItsOwnType) {
  struct Case {
    std::function<void(Variant&)> set;
    BaseFieldType type;
    std::function<bool(const Variant&)> check;
  };
  // The date case shows that engine day numbers are the TDate day number shifted by kDateDelta.
  // The time case shows that half a day is 0.5 × 86,400,000 = 43,200,000 in the engine's time
  // unit.
  const Case cases[] = {
      {[](Variant& v) { v.SetAsShortint(-5); }, bftSignedInt8,
       [](const Variant& v) { return v.AsShortint() == -5; }},
      {[](Variant& v) { v.SetAsSmallint(-500); }, bftSignedInt16,
       [](const Variant& v) { return v.AsSmallint() == -500; }},
      {[](Variant& v) { v.SetAsInteger(INT32_MIN); }, bftSignedInt32,
       [](const Variant& v) { return v.AsInteger() == INT32_MIN; }},
      {[](Variant& v) { v.SetAsInt64(INT64_MAX); }, bftSignedInt64,
       [](const Variant& v) { return v.AsInt64() == INT64_MAX; }},
      {[](Variant& v) { v.SetAsByte(250); }, bftUnsignedInt8,
       [](const Variant& v) { return v.AsByte() == 250; }},
      {[](Variant& v) { v.SetAsWord(65000); }, bftUnsignedInt16,
       [](const Variant& v) { return v.AsWord() == 65000; }},
      {[](Variant& v) { v.SetAsLongWord(4000000000u); }, bftUnsignedInt32,
       [](const Variant& v) { return v.AsCardinal() == 4000000000u; }},
      {[](Variant& v) { v.SetAsSingle(0.25f); }, bftSingle,
       [](const Variant& v) { return v.AsSingle() == 0.25f; }},
      {[](Variant& v) { v.SetAsExtended(0.1L); }, bftExtended,
       [](const Variant& v) { return v.AsExtended() == 0.1L; }},
      {[](Variant& v) { v.SetAsCurrency(9.99); }, bftCurrency,
       [](const Variant& v) { return v.AsCurrency() == 9.99; }},
      {[](Variant& v) { v.SetAsTDate(45657.0); }, bftDate,
       [](const Variant& v) { return v.AsEngineDate() == 45657 + kDateDelta; }},
      {[](Variant& v) { v.SetAsTTime(0.5); }, bftTime,
       [](const Variant& v) { return v.AsEngineTime() == 43200000 && v.AsTTime() == 0.5; }},
      {[](Variant& v) { v.SetAsTDateTime(2.25); }, bftDateTime,
       [](const Variant& v) { return v.AsTDateTime() == 2.25; }},
      {[](Variant& v) {
         // The pair is set as (day number, time) and must read back as the same pair, not be
         // normalised.
         v.SetAsEngineDateTime({3, 4});
       },
       bftDateTime,
       [](const Variant& v) {
         return v.AsEngineDateTime() == EngineDateTime{3, 4};
       }},
      {[](Variant& v) { v.SetAsLogical(false); }, bftLogical,
       [](const Variant& v) { return !v.AsLogical(); }},
      {[](Variant& v) { v.SetAsAnsiString("\xE6x"); }, bftVarchar,
       [](const Variant& v) {
         return v.AsAnsiString() == "\xE6x" && v.AsUtf8String() == "\xC3\xA6x";
       }},
      {[](Variant& v) { v.SetAsUtf8String("\xC3\xA6"); }, bftWideVarchar,
       [](const Variant& v) { return v.AsWideString() == u"\u00E6"; }},
  };
  for (const Case& c : cases) {
    Variant v;
    c.set(v);
    EXPECT_EQ(v.DataType(), c.type);
    EXPECT_FALSE(v.IsNull());
    // Text types pass their character count and fixed types pass 0, because StrLen is -1 for
    // non-strings.
    EXPECT_EQ(v.DataSize(), GetValueDataSize(c.type, v.StrLen() < 0 ? 0 : v.StrLen()));
    // The type is streamed so that a failing case can be identified in the output.
    EXPECT_TRUE(c.check(v)) << int(c.type);
  }
}

// Setting a value of the held type must reuse the buffer instead of reallocating, so the data
// pointer is stable.
TEST_F(VariantTest, SameTypeSetterOverwritesInPlace) {
  Variant v;
  v.SetAsInteger(1);
  const uint8_t* before = v.PData();
  for (int i = 0; i < 10; ++i) v.SetAsInteger(i);
  EXPECT_EQ(v.PData(), before);
  EXPECT_EQ(v.AsInteger(), 9);
}

TEST_F(VariantTest, LinkedBufferIsNeverWritten) {
  uint8_t record[4];
  StoreLE<int32_t>(record, 7);
  Variant v;
  // With the last argument false the variant points at the record instead of copying it, so later
  // changes to the record show through.
  v.SetData(record, 4, bftSignedInt32, false);
  EXPECT_TRUE(v.IsDataLinked());
  EXPECT_EQ(v.PData(), record);
  StoreLE<int32_t>(record, 8);  // the variant sees the record change
  EXPECT_EQ(v.AsInteger(), 8);
  // A setter on a linked variant gives it storage of its own instead of writing through the link,
  // so the record keeps 8.
  v.SetAsInteger(99);
  EXPECT_EQ(LoadLE<int32_t>(record), 8);
  EXPECT_FALSE(v.IsDataLinked());
  EXPECT_EQ(v.AsInteger(), 99);

  Variant src;
  src.SetAsAnsiString("abc");
  Variant linked, copied;
  // The second argument of Assign chooses between sharing the source's bytes (false) and copying
  // them (true). Both forms compare equal.
  linked.Assign(src, false);
  copied.Assign(src, true);
  EXPECT_EQ(linked.PData(), src.PData());
  EXPECT_NE(copied.PData(), src.PData());
  EXPECT_EQ(copied.AsAnsiString(), "abc");
  EXPECT_EQ(linked.Compare(copied), cmprEqual);
}

TEST_F(VariantTest, TypedSettersOverwriteOnlyOwnedValuesOfTheirType) {
  // A value marked NULL keeps its buffer; the next setter makes it a value again.
  Variant v;
  v.SetAsInteger(1);
  v.SetNull();
  EXPECT_TRUE(v.IsNull());
  v.SetAsInteger(2);
  EXPECT_FALSE(v.IsNull());
  EXPECT_EQ(v.AsInteger(), 2);
  // Another type's setter converts into the held type, every time.
  Variant d(bftDouble);
  d.SetAsDouble(0.5);
  d.SetAsInteger(3);
  EXPECT_EQ(d.DataType(), bftDouble);
  EXPECT_EQ(d.AsDouble(), 3.0);
  // A Boolean overwritten in place keeps the stored form of true (-1).
  Variant b;
  b.SetAsBoolean(false);
  b.SetAsBoolean(true);
  // A Boolean takes two bytes, read here as a little-endian int16.
  ASSERT_EQ(b.DataSize(), 2);
  EXPECT_EQ(LoadLE<int16_t>(b.PData()), -1);
  // Linking takes the source's NULL state and type, and drops the variant's own value.
  Variant owner;
  owner.SetAsInt64(5);
  Variant null_text(bftVarchar);
  // Linking to a NULL source leaves nothing to point at, so owner becomes a NULL of the source's
  // type and is not linked.
  owner.LinkTo(null_text);
  EXPECT_TRUE(owner.IsNull());
  EXPECT_EQ(owner.DataType(), bftVarchar);
  EXPECT_FALSE(owner.IsDataLinked());
  Variant text;
  text.SetAsAnsiString("abc");
  owner.LinkTo(text);
  EXPECT_TRUE(owner.IsDataLinked());
  EXPECT_EQ(owner.PData(), text.PData());
  EXPECT_EQ(owner.AsAnsiString(), "abc");
}

// For each fixed-size type, SetData accepts exactly the size GetValueDataSize reports and rejects
// any other size with code 30054.
TEST_F(VariantTest, FixedSizesAreTheEncodingsSizes) {
  for (BaseFieldType t : {bftSignedInt8, bftSignedInt16, bftSignedInt32, bftSignedInt64,
                          bftUnsignedInt8, bftUnsignedInt16, bftUnsignedInt32, bftSingle, bftDouble,
                          bftExtended, bftDate, bftTime, bftDateTime, bftLogical, bftCurrency}) {
    const int32_t size = GetValueDataSize(t, 0);
    // One spare byte lets the oversized call below read within the vector.
    std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1, 0);
    Variant v;
    v.SetData(bytes.data(), size, t, true);
    EXPECT_EQ(v.DataSize(), size) << int(t);
    EXPECT_EQ(testing::CodeOf([&] { v.SetData(bytes.data(), size + 1, t, true); }), 30054)
        << int(t);
  }
}

// A NULL number raises on numeric reads, while text reads give an empty string.
TEST_F(VariantTest, NullBehaviour) {
  Variant v(bftSignedInt32);
  EXPECT_TRUE(v.IsNull());
  ExpectEngineException([&] { v.AsInteger(); }, 30016, "Value is Null");
  ExpectEngineException([&] { v.AsDouble(); }, 30016, "Value is Null");
  EXPECT_EQ(v.AsAnsiString(), "");
  EXPECT_EQ(v.AsWideString(), u"");

  Variant s(bftVarchar);
  // An empty string is stored as NULL, so StrLen reports -1 instead of 0.
  s.SetAsAnsiString("");
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.StrLen(), -1);
  Variant w(bftWideVarchar);
  w.SetAsWideString(u"");
  EXPECT_TRUE(w.IsNull());

  // SetNull keeps type and buffer.
  Variant n;
  n.SetAsInteger(3);
  n.SetNull();
  EXPECT_TRUE(n.IsNull());
  EXPECT_EQ(n.DataType(), bftSignedInt32);
}

TEST_F(VariantTest, CopyDataToAddress) {
  uint8_t out[16] = {};
  Variant v;
  // The second argument is the destination size, and -1 skips the check. A variant with nothing to
  // copy returns false.
  EXPECT_FALSE(v.CopyDataToAddress(out, -1));
  v.SetAsInteger(0x01020304);
  // A four-byte integer into a three-byte destination raises, so the size is checked before any
  // write.
  ExpectEngineException([&] { v.CopyDataToAddress(out, 3); }, 20056, "Buffer size exceeded");
  EXPECT_TRUE(v.CopyDataToAddress(out, 4));
  EXPECT_EQ(LoadLE<int32_t>(out), 0x01020304);
  // A one-byte string is the empty string: stored as NULL.
  uint8_t zero = 0;
  Variant e;
  e.SetData(&zero, 1, bftVarchar, true);
  // A terminator-only string reports a length of 0 but still copies nothing.
  EXPECT_EQ(e.StrLen(), 0);
  EXPECT_FALSE(e.CopyDataToAddress(out, -1));
  Variant s;
  s.SetAsAnsiString("ab");
  EXPECT_TRUE(s.CopyDataToAddress(out, -1));
  // Three bytes are compared, so the terminator is copied as well.
  EXPECT_EQ(std::memcmp(out, "ab", 3), 0);
}

TEST_F(VariantTest, StrLenAndReduceToAnsi) {
  Variant a;
  a.SetAsAnsiString("abc");
  EXPECT_EQ(a.StrLen(), 3);
  Variant w;
  w.SetAsWideString(u"ab\u00E6");
  // StrLen counts characters, not bytes: three UTF-16 units here.
  EXPECT_EQ(w.StrLen(), 3);
  // The wide string becomes ANSI here. The next one stays wide because its second character is not
  // reduced.
  w.TryToReduceWideStringToAnsiString();
  EXPECT_EQ(w.DataType(), bftVarchar);
  EXPECT_EQ(w.AsAnsiString(), "ab\xE6");
  Variant cjk;
  cjk.SetAsWideString(u"a\u4E2D");
  cjk.TryToReduceWideStringToAnsiString();
  EXPECT_EQ(cjk.DataType(), bftWideVarchar);
  Variant i;
  i.SetAsInteger(1);
  EXPECT_EQ(i.StrLen(), -1);
}

TEST_F(VariantTest, CastAndSetDataType) {
  Variant v;
  v.SetAsAnsiString("12");
  // Cast converts the held value in place and changes its type.
  v.Cast(bftSignedInt32);
  EXPECT_EQ(v.DataType(), bftSignedInt32);
  EXPECT_EQ(v.AsInteger(), 12);
  // A failing cast raises and leaves the value.
  Variant t;
  t.SetAsAnsiString("abc");
  // The failing conversion raises ConvertError before the variant is changed.
  EXPECT_THROW(t.Cast(bftSignedInt32), ConvertError);
  EXPECT_EQ(t.AsAnsiString(), "abc");
  // SetDataType swallows the failure and leaves a NULL of the new type.
  t.SetDataType(bftSignedInt32);
  EXPECT_TRUE(t.IsNull());
  EXPECT_EQ(t.DataType(), bftSignedInt32);
  Variant n(bftVarchar);
  // Casting a NULL changes only the type.
  n.Cast(bftDate);
  EXPECT_TRUE(n.IsNull());
  EXPECT_EQ(n.DataType(), bftDate);
  // A character large object becomes a string by gaining its terminator.
  Variant c;
  c.SetData("abc", 3, bftClob, true);
  c.Cast(bftVarchar);
  // Three text bytes plus the added terminator give 4.
  EXPECT_EQ(c.DataSize(), 4);
  EXPECT_EQ(c.AsAnsiString(), "abc");
}

TEST_F(VariantTest, CompareFoldsNulls) {
  Variant null_int(bftSignedInt32), five;
  five.SetAsInteger(5);
  // With the second argument true, NULLs get their own results. With it false, a NULL orders below
  // any value and two NULLs compare equal, whatever their types.
  EXPECT_EQ(null_int.Compare(five, true), cmprLeftNull);
  EXPECT_EQ(null_int.Compare(five, false), cmprLower);
  EXPECT_EQ(five.Compare(null_int, true), cmprRightNull);
  EXPECT_EQ(five.Compare(null_int, false), cmprGreater);
  Variant other_null(bftVarchar);
  EXPECT_EQ(null_int.Compare(other_null, true), cmprBothNull);
  EXPECT_EQ(null_int.Compare(other_null, false), cmprEqual);

  Variant abc, ab;
  abc.SetAsAnsiString("abcdef");
  ab.SetAsAnsiString("ABC");
  // Dropping the fourth flag makes the longer text compare greater. Dropping the third makes case
  // count, and under the pinned locale the lowercase text then orders first.
  EXPECT_EQ(abc.Compare(ab, false, true, true), cmprEqual);  // partial key, ignore case
  EXPECT_EQ(abc.Compare(ab, false, true, false), cmprGreater);
  EXPECT_EQ(abc.Compare(ab, false, false, true), cmprLower);

  Variant iso, date;
  iso.SetAsAnsiString("2024-01-31");
  int32_t d = 0;
  EncodeEngineDate(2024, 1, 31, &d);
  date.SetAsEngineDate(d);
  // Text compared with a date is converted by date parsing, in either order of operands.
  EXPECT_EQ(iso.Compare(date), cmprEqual);
  EXPECT_EQ(date.Compare(iso), cmprEqual);
  Variant wide_iso;
  wide_iso.SetAsWideString(u"2024-01-31");
  EXPECT_THROW(wide_iso.Compare(date), ConvertError);  // only the locale's format applies
}

// Values of one type each, for tables of cases.
template <class Setter>
Variant Make(Setter set) {
  // Each table row builds a value through one setter, and that setter alone fixes the value's
  // type.
  Variant v;
  set(v);
  return v;
}
// Each helper pins the type, so a case's expected result states both type and value.
Variant I8(int8_t x) { return Make([&](Variant& v) { v.SetAsShortint(x); }); }
Variant I16(int16_t x) { return Make([&](Variant& v) { v.SetAsSmallint(x); }); }
Variant U16(uint16_t x) { return Make([&](Variant& v) { v.SetAsWord(x); }); }
Variant I32(int32_t x) { return Make([&](Variant& v) { v.SetAsInteger(x); }); }
Variant I64(int64_t x) { return Make([&](Variant& v) { v.SetAsInt64(x); }); }
Variant Dbl(double x) { return Make([&](Variant& v) { v.SetAsDouble(x); }); }
Variant Bool(bool x) { return Make([&](Variant& v) { v.SetAsBoolean(x); }); }
Variant Ansi(const char* x) { return Make([&](Variant& v) { v.SetAsAnsiString(x); }); }
Variant Wide(const char16_t* x) { return Make([&](Variant& v) { v.SetAsWideString(x); }); }
Variant Date(int32_t x) { return Make([&](Variant& v) { v.SetAsEngineDate(x); }); }
Variant Stamp(int32_t date, int32_t time) {
  return Make([&](Variant& v) { v.SetAsEngineDateTime({date, time}); });
}

// Selects which Variant operator a case applies.
enum class Arith { kAdd, kSub, kMul, kDiv };

TEST_F(VariantTest, Arithmetic) {
  struct Case {
    const char* what;
    Variant left;
    Arith op;
    Variant right;
    Variant result;  // its type and value
  };
  // Worked numbers: 100 + 100 = 200 stays in Int8 and wraps to 200 − 256 = -56. For the
  // date-times, 86,000,000 + 1,000,000 = 87,000,000 exceeds 86,400,000 by 600,000, so days become
  // 10 + 1 + 1 = 12. The subtraction borrows a day: 86,400,000 + 600,000 − 1,000,000 = 86,000,000,
  // and days become 12 − 1 − 1 = 10.
  const Case cases[] = {
      {.what = "Int8 wraps in its own type",
       .left = I8(100), .op = Arith::kAdd, .right = I8(100), .result = I8(-56)},
      {.what = "Int16 + Word fits a Word",
       .left = I16(-1), .op = Arith::kAdd, .right = U16(1), .result = U16(0)},
      {.what = "Word + Int16 that goes negative widens to Int32",
       .left = U16(1), .op = Arith::kAdd, .right = I16(-2), .result = I32(-1)},
      {.what = "date-times add with a carry into the days",
       .left = Stamp(10, 86000000), .op = Arith::kAdd, .right = Stamp(1, 1000000),
       .result = Stamp(12, 600000)},
      {.what = "date-times subtract borrowing a day rather than leaving a negative time",
       .left = Stamp(12, 600000), .op = Arith::kSub, .right = Stamp(1, 1000000),
       .result = Stamp(10, 86000000)},
      {.what = "integer division truncates towards zero",
       .left = I32(-7), .op = Arith::kDiv, .right = I32(2), .result = I32(-3)},
      {.what = "double times integer is a double",
       .left = Dbl(1.5), .op = Arith::kMul, .right = I32(2), .result = Dbl(3.0)},
      {.what = "booleans multiply",
       .left = Bool(false), .op = Arith::kMul, .right = Bool(true), .result = Bool(true)},
      {.what = "text + number appends the number's text",
       .left = Ansi("ab"), .op = Arith::kAdd, .right = I32(5), .result = Ansi("ab5")},
      {.what = "ANSI + wide text is wide",
       .left = Ansi("x"), .op = Arith::kAdd, .right = Wide(u"\u4E2D"),
       .result = Wide(u"x\u4E2D")},
      {.what = "date - days is a date",
       .left = Date(100), .op = Arith::kSub, .right = I32(5), .result = Date(95)},
      {.what = "Int64 wraps",
       .left = I64(INT64_MAX), .op = Arith::kAdd, .right = I64(1), .result = I64(INT64_MIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The operation is applied to a copy because the cases are const and the operators change
    // their left operand.
    Variant v = c.left;
    switch (c.op) {
      case Arith::kAdd:
        v.Add(c.right);
        break;
      case Arith::kSub:
        v.Sub(c.right);
        break;
      case Arith::kMul:
        v.Mul(c.right);
        break;
      case Arith::kDiv:
        v.Division(c.right);
        break;
    }
    // Type is checked separately because Compare may convert between types and report equal for a
    // different type.
    EXPECT_EQ(v.DataType(), c.result.DataType());
    EXPECT_EQ(v.Compare(c.result), cmprEqual)
        << v.AsUtf8String() << " instead of " << c.result.AsUtf8String();
  }
}

TEST_F(VariantTest, ArithmeticWithNulls) {
  Variant s, null_s(bftVarchar), n, null_n(bftSignedInt32);
  s.SetAsAnsiString("ab");
  n.SetAsInteger(4);
  s.Add(null_s);  // NULL is the empty string in a concatenation
  EXPECT_EQ(s.AsAnsiString(), "ab");
  // In numeric arithmetic a NULL on either side makes the result NULL.
  n.Add(null_n);
  EXPECT_TRUE(n.IsNull());
  Variant left_null(bftVarchar);
  // A NULL string on the left concatenates as empty, taking the right side's text.
  left_null.Add(s);
  EXPECT_EQ(left_null.AsAnsiString(), "ab");
  Variant left_null_int(bftSignedInt32), four;
  four.SetAsInteger(4);
  left_null_int.Add(four);
  EXPECT_TRUE(left_null_int.IsNull());
  // With a NULL operand, subtracting from a string gives NULL rather than the error that two
  // non-NULL strings raise below.
  s.Sub(null_s);
  EXPECT_TRUE(s.IsNull());
}

TEST_F(VariantTest, ArithmeticErrors) {
  struct Case {
    std::function<void(Variant&, const Variant&)> op;
    int code;
    const char* name;
  };
  const Case ops[] = {
      {[](Variant& l, const Variant& r) { l.Add(r); }, 30124, "+"},
      {[](Variant& l, const Variant& r) { l.Sub(r); }, 30125, "-"},
      {[](Variant& l, const Variant& r) { l.Mul(r); }, 30126, "*"},
      {[](Variant& l, const Variant& r) { l.Division(r); }, 30127, "/"},
  };
  // A date and a Boolean are not accepted as numeric operands, and each operator reports its own
  // code and symbol.
  for (const Case& c : ops) {
    Variant d, b;
    d.SetAsEngineDate(5);
    b.SetAsBoolean(true);
    ExpectEngineException([&] { c.op(d, b); }, c.code,
                          std::string("Non-numeric argument in numeric operator '") + c.name + "'");
  }
  Variant s1, s2;
  s1.SetAsAnsiString("a");
  s2.SetAsAnsiString("b");
  ExpectEngineException([&] { s1.Sub(s2); }, 30125, "Non-numeric argument in numeric operator '-'");

  Variant i, zero;
  i.SetAsInteger(1);
  zero.SetAsInteger(0);
  // Each kind of division failure shares code 30128 and is told apart only by the message.
  ExpectEngineException([&] { i.Division(zero); }, 30128, "Division error: Division by zero");
  Variant m, minus;
  m.SetAsInteger(INT32_MIN);
  minus.SetAsInteger(-1);
  // INT32_MIN / -1 would be 2,147,483,648, which does not fit an int32.
  ExpectEngineException([&] { m.Division(minus); }, 30128, "Division error: Integer overflow");
  Variant f, fz;
  f.SetAsDouble(1);
  fz.SetAsDouble(0);
  ExpectEngineException([&] { f.Division(fz); }, 30128,
                        "Division error: Floating point division by zero");
  // Text never divides (the common type is a string type).
  Variant n, text;
  n.SetAsInteger(3);
  text.SetAsAnsiString("x");
  ExpectEngineException([&] { n.Division(text); }, 30127,
                        "Non-numeric argument in numeric operator '/'");
  // A platform failure while reading the right operand is reported as a division error.
  Variant date, huge;
  date.SetAsEngineDate(10);
  huge.SetAsDouble(1e300);
  ExpectEngineException([&] { date.Division(huge); }, 30128,
                        "Division error: Invalid floating point operation");
}

TEST_F(VariantTest, InvertValue) {
  Variant v;
  v.SetAsByte(5);
  // Unsigned types become the signed type of the same width: Byte 5 becomes Int8 -5, and Cardinal
  // 7 becomes Int32 -7.
  v.InvertValue();
  EXPECT_EQ(v.DataType(), bftSignedInt8);
  EXPECT_EQ(v.AsShortint(), -5);
  v.Clear(bftUnknown);
  v.SetAsCardinal(7);
  v.InvertValue();
  EXPECT_EQ(v.DataType(), bftSignedInt32);
  EXPECT_EQ(v.AsInteger(), -7);
  v.Clear(bftUnknown);
  v.SetAsBoolean(true);
  v.InvertValue();
  // Inverting a Boolean negates it.
  EXPECT_FALSE(v.AsBoolean());
  v.Clear(bftUnknown);
  v.SetAsExtended(2.5L);
  v.InvertValue();
  EXPECT_EQ(v.AsExtended(), -2.5L);
  v.Clear(bftUnknown);
  v.SetAsEngineDate(3);
  v.InvertValue();
  // A date inverts as its day number.
  EXPECT_EQ(v.AsEngineDate(), -3);
  Variant min;
  min.SetAsInteger(INT32_MIN);
  // -INT32_MIN does not fit in int32, so the inversion raises instead of wrapping.
  EXPECT_THROW(min.InvertValue(), ArithmeticError);
  Variant s;
  s.SetAsAnsiString("a");
  ExpectEngineException([&] { s.InvertValue(); }, 30123,
                        "Cannot invert value with non-numeric type 'STRING'");
  Variant null_v(bftSignedInt32);
  // A NULL stays NULL instead of raising.
  null_v.InvertValue();
  EXPECT_TRUE(null_v.IsNull());
}

TEST_F(VariantTest, DateValueConversions) {
  Variant nd;
  nd.SetAsEngineDate(NullDateValue);
  // NullDateValue is read as no date: empty text and false.
  EXPECT_EQ(nd.AsAnsiString(), "");
  EXPECT_FALSE(nd.AsBoolean());
  Variant t;
  t.SetAsEngineTime(1000);
  // A time alone reads as a date-time whose day is NullDateValue.
  EXPECT_EQ(t.AsEngineDateTime(), (EngineDateTime{NullDateValue, 1000}));
  Variant dt;
  dt.SetAsEngineDateTime({NullDateValue, 0});
  EXPECT_EQ(dt.AsAnsiString(), "");
  EXPECT_FALSE(dt.AsBoolean());
}

// --- The value stream ---

std::vector<Variant> OneOfEachType() {
  // Twenty-one set values plus one NULL, one per stored type, including fixed char, wide char,
  // CLOB and BLOB buffers given raw.
  std::vector<Variant> v(22);
  v[0].SetAsShortint(-3);
  v[1].SetAsSmallint(-300);
  v[2].SetAsInteger(-70000);
  v[3].SetAsInt64(-5000000000LL);
  v[4].SetAsByte(200);
  v[5].SetAsWord(60000);
  v[6].SetAsCardinal(4000000000u);
  v[7].SetAsSingle(1.25f);
  v[8].SetAsDouble(-0.1);
  v[9].SetAsExtended(1e-300L);
  v[10].SetAsEngineDate(738000);
  v[11].SetAsEngineTime(1234567);
  v[12].SetAsEngineDateTime({738000, 1});
  v[13].SetAsBoolean(true);
  v[14].SetAsCurrency(12.5);
  v[15].SetAsAnsiString("abc\xE6");
  v[16].SetAsWideString(u"x\u4E2D");
  v[17].SetData("fix", 4, bftChar, true);
  // Four bytes are two UTF-16 units.
  v[18].SetData("w\0\0\0", 4, bftWideChar, true);
  v[19].SetData("memo", 4, bftClob, true);
  v[20].SetData("b\0l\0", 4, bftBlob, true);
  v[21] = Variant(bftDate);  // NULL
  return v;
}

TEST_F(VariantTest, StreamRoundTripsEveryType) {
  for (const Variant& v : OneOfEachType()) {
    MemoryStream s;
    v.SaveToStream(s);
    // A NULL saves only a two-byte header. A value adds a four-byte length and then its DataSize
    // bytes.
    EXPECT_EQ(s.Size(), v.IsNull() ? 2 : 6 + v.DataSize());
    s.Seek(0);
    Variant back(bftSignedInt32);
    back.SetAsInteger(77);  // loading clears first
    // The earlier value must be discarded, so the loaded type, size and bytes are compared with
    // the source.
    back.LoadFromStream(s);
    EXPECT_EQ(back.DataType(), v.DataType());
    EXPECT_EQ(back.IsNull(), v.IsNull());
    EXPECT_EQ(back.DataSize(), v.DataSize());
    if (!v.IsNull()) {
      EXPECT_EQ(std::memcmp(back.PData(), v.PData(), v.DataSize()), 0);
    }
  }
}

TEST_F(VariantTest, StreamBytesAreExact) {
  Variant v;
  v.SetAsInteger(0x01020304);
  MemoryStream s;
  v.SaveToStream(s);
  // The last four bytes are the value least significant first, preceded by a length of 4 in the
  // same order.
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{7, 0, 4, 0, 0, 0, 4, 3, 2, 1}));
  Variant n(bftVarchar);
  MemoryStream ns;
  n.SaveToStream(ns);
  EXPECT_EQ(ns.Bytes(), (std::vector<uint8_t>{3, 255}));
  // Any non-zero NULL byte reads as NULL.
  MemoryStream in(std::vector<uint8_t>{13, 1});
  Variant r;
  r.LoadFromStream(in);
  EXPECT_TRUE(r.IsNull());
  EXPECT_EQ(r.DataType(), bftDouble);
}

TEST_F(VariantTest, TruncatedStreamsRaiseTheirCodes) {
  Variant v;
  v.SetAsInteger(0x01020304);
  MemoryStream full;
  v.SaveToStream(full);
  const std::vector<uint8_t>& bytes = full.Bytes();
  struct Case {
    size_t length;
    int code;
    const char* message;
  };
  // Cutting the stream inside the header, the length or the value gives a distinct code each time.
  // For length 8, reading stops at position 6 after header and length, wants 4 value bytes and
  // gets 2.
  const Case cases[] = {
      {0, 10183,
       "Cannot read from stream. Position = 0, Stream size = 0, Block size = 1, Bytes "
       "Read = 0"},
      {1, 10184,
       "Cannot read from stream. Position = 1, Stream size = 1, Block size = 1, Bytes "
       "Read = 0"},
      {4, 10185,
       "Cannot read from stream. Position = 2, Stream size = 4, Block size = 4, Bytes "
       "Read = 2"},
      {8, 10186,
       "Cannot read from stream. Position = 6, Stream size = 8, Block size = 4, Bytes "
       "Read = 2"},
  };
  for (const Case& c : cases) {
    MemoryStream s(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.length));
    Variant r;
    ExpectEngineException([&] { r.LoadFromStream(s); }, c.code, c.message);
  }
  // Capping the stream size at each length below the full ten bytes makes the write fail at a
  // different stage.
  for (size_t limit = 0; limit < bytes.size(); ++limit) {
    MemoryStream s;
    s.SetMaxSize(static_cast<int64_t>(limit));
    try {
      v.SaveToStream(s);
      ADD_FAILURE();
    } catch (const EngineException& e) {
      // A limit of 0 fails on the first header byte and 1 on the second, limits 2 to 5 fail within
      // the length, and 6 to 9 within the value.
      int expected = limit == 0 ? 10179 : limit == 1 ? 10180 : limit < 6 ? 10181 : 10182;
      EXPECT_EQ(e.NativeError(), expected);
      EXPECT_NE(e.Message().find("Cannot write to stream."), std::string::npos);
    }
  }
}

TEST_F(VariantTest, MalformedStreamsAreRejected) {
  struct Case {
    std::vector<uint8_t> bytes;
    int code;
  };
  // Sizes that contradict the type, or are negative or odd for UTF-16, are refused at the length
  // stage (10185). A missing value is refused at the value stage, and an unknown type at the first
  // read.
  const Case cases[] = {
      {{7, 0, 2, 0, 0, 0, 1, 2}, 10185},             // int32 with two bytes
      {{7, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 10185},       // negative size
      {{3, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, 10186},  // huge size, short stream
      {{2, 0, 3, 0, 0, 0, 'a', 0, 0}, 10185},        // odd UTF-16 size
      {{200, 0}, 10183},                             // no such type
  };
  for (const Case& c : cases) {
    MemoryStream s(c.bytes);
    Variant r;
    try {
      r.LoadFromStream(s);
      ADD_FAILURE();
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), c.code);
    }
  }
  // A string without its terminator reads only within its buffer.
  MemoryStream s(std::vector<uint8_t>{3, 0, 2, 0, 0, 0, 'a', 'b'});
  Variant r;
  r.LoadFromStream(s);
  EXPECT_EQ(r.AsAnsiString(), "ab");
}

// A stream that cannot tell its size in advance (it reports 0) but delivers its bytes.
class SizelessStream : public Stream {
 public:
  // Forwards reads, writes and seeks to a MemoryStream but always reports Size as 0, so a loader
  // must not rely on the stream's size.
  explicit SizelessStream(std::vector<uint8_t> bytes) : inner_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override { return inner_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return inner_.Write(buffer, count); }
  int64_t Position() const override { return inner_.Position(); }
  void Seek(int64_t position) override { inner_.Seek(position); }
  int64_t Size() const override { return 0; }

 private:
  MemoryStream inner_;
};

// The value bytes go only into a buffer of their own size, whatever the stream says of its size.
TEST_F(VariantTest, LoadTrustsOnlyTheBytesDelivered) {
  // Two saved values back to back. The first load must consume exactly its own bytes so that the
  // second starts at its header.
  SizelessStream in({3, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0, 7, 0, 4, 0, 0, 0, 1, 2, 3, 4});
  Variant text;
  text.LoadFromStream(in);
  EXPECT_EQ(text.AsAnsiString(), "abc");
  Variant number;
  number.LoadFromStream(in);
  // Bytes 1, 2, 3, 4 read least significant first give 0x04030201.
  EXPECT_EQ(number.AsInteger(), 0x04030201);

  // A value claiming 40 bytes with only 2 present fails when the bytes run out, not earlier on the
  // reported size.
  SizelessStream short_value({3, 0, 40, 0, 0, 0, 'a', 'b'});
  try {
    text.LoadFromStream(short_value);
    ADD_FAILURE() << "no exception for a short value";
  } catch (const EngineException& e) {
    EXPECT_EQ(e.NativeError(), 10186);
    EXPECT_NE(e.Message().find("Block size = 40, Bytes Read = 2"), std::string::npos)
        << e.Message();
  }
}

TEST_F(VariantTest, RandomStreamsNeverReadOutOfBounds) {
  // A fixed seed makes every run see the same 20,000 inputs.
  std::mt19937 rng(11);
  int loaded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes(rng() % 24);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    if (!bytes.empty()) bytes[0] %= 27;  // mostly valid type bytes
    // Clearing the NULL byte half the time makes many inputs carry a value to read.
    if (bytes.size() > 1 && rng() % 2) bytes[1] = 0;
    // A length below 20 often fits within the at most 23 bytes, so many inputs load instead of
    // failing at once.
    if (bytes.size() > 5 && rng() % 2) StoreLE<int32_t>(bytes.data() + 2, rng() % 20);
    MemoryStream s(bytes);
    Variant v;
    try {
      v.LoadFromStream(s);
    } catch (const EngineException&) {
      continue;
    }
    ++loaded;
    // Whatever loaded must be readable within its own buffer.
    for (auto read : std::initializer_list<std::function<void()>>{
             [&] { v.AsAnsiString(); }, [&] { v.AsWideString(); }, [&] { v.AsDouble(); },
             [&] { v.AsInt64(); }, [&] { v.AsEngineDateTime(); }, [&] { v.StrLen(); }}) {
      // Conversion errors are accepted here. Only reading outside the loaded buffer would count as
      // a failure.
      try {
        read();
      } catch (const std::exception&) {
      }
    }
    Variant copy(v);
    try {
      // A copy must compare equal to its source, or both NULL. Types without an ordering raise
      // instead.
      EXPECT_EQ(copy.Compare(v, true), v.IsNull() ? cmprBothNull : cmprEqual) << int(v.DataType());
    } catch (const EngineException& e) {
      EXPECT_EQ(e.NativeError(), 30047);  // a type without an ordering (BLOB, unknown)
    }
  }
  // Makes sure enough random inputs loaded for the reads above to be exercised.
  EXPECT_GT(loaded, 1000);
}

TEST_F(VariantTest, HostValueBridge) {
  HostValue in;
  in.kind = HostValue::kSmallint;
  in.int_value = 12;
  Variant v;
  // A host Smallint maps to a signed 16-bit value and back to the same kind.
  v.SetAsHostValue(in);
  EXPECT_EQ(v.DataType(), bftSignedInt16);
  HostValue out = v.AsHostValue();
  EXPECT_EQ(out.kind, HostValue::kSmallint);
  EXPECT_EQ(out.int_value, 12);
  HostValue null_value;
  null_value.kind = HostValue::kNull;
  v.SetAsHostValue(null_value);
  EXPECT_TRUE(v.IsNull());
  HostValue bad;
  bad.kind = HostValue::kUnsupported;
  // An unsupported host kind is reported by its number, and an engine type with no host form by
  // its type name.
  ExpectEngineException([&] { v.SetAsHostValue(bad); }, 30113, "Unsupported Variant Type 17");
  Variant bytes;
  bytes.SetData("ab", 2, bftBytes, true);
  ExpectEngineException([&] { bytes.AsHostValue(); }, 30114, "Unsupported Variant Type BYTES");
  Variant date;
  date.SetAsTDateTime(1.5);
  // A TDateTime goes out as a date kind carrying its day fraction in float_value.
  EXPECT_EQ(date.AsHostValue().kind, HostValue::kDate);
  EXPECT_EQ(date.AsHostValue().float_value, 1.5);
}

TEST_F(VariantTest, CopiesAndMovesOwnTheirBytes) {
  std::vector<Variant> vs;
  for (int i = 0; i < 50; ++i) {
    Variant v;
    if (i % 2)
      v.SetAsInteger(i);
    else
      v.SetAsAnsiString(std::string(static_cast<size_t>(i + 20), 'a'));
    // Copies made by push_back and moves made when the vector grows must each keep their own
    // bytes.
    vs.push_back(v);
  }
  for (int i = 0; i < 50; ++i) {
    if (i % 2)
      EXPECT_EQ(vs[i].AsInteger(), i);
    else
      EXPECT_EQ(vs[i].StrLen(), i + 20);
  }
  Variant moved = std::move(vs[1]);
  EXPECT_EQ(moved.AsInteger(), 1);
  // A moved-from variant is left NULL.
  EXPECT_TRUE(vs[1].IsNull());
}

// A value may come from the variant's own storage: a pointer into its buffer, a variant linked
// to it, or the variant itself. The result is that value, owned, for inline and heap storage.
TEST_F(VariantTest, ValuesTakenFromTheVariantsOwnStorage) {
  // A short and a long text, so the checks cover both the inline and the heap storage.
  for (const std::string& text : {std::string("abcdefghij"), std::string(60, 'x') + "tail"}) {
    std::string expected = text.substr(3);
    // A pointer into the variant's own bytes, past the start (the bytes move down).
    Variant v;
    v.SetAsAnsiString(text);
    // The source lies inside the buffer being replaced, so the bytes must be moved down before the
    // old storage is released.
    v.SetData(v.PData() + 3, v.DataSize() - 3, bftVarchar, true);
    EXPECT_EQ(v.AsAnsiString(), expected);
    EXPECT_FALSE(v.IsDataLinked());

    // Assigning a variant that is linked into this one's storage, with and without moving it.
    for (bool move : {false, true}) {
      Variant owner;
      owner.SetAsAnsiString(text);
      Variant linked;
      // The linked variant points into owner's own storage, so assigning it to owner replaces the
      // bytes it points at.
      linked.SetData(owner.PData() + 3, owner.DataSize() - 3, bftVarchar, false);
      if (move) {
        owner = std::move(linked);
        EXPECT_TRUE(linked.IsNull());
      } else {
        owner = linked;
      }
      // Overwrite whatever storage the value may still depend on.
      Variant scratch;
      // Allocating here would overwrite storage that owner had released, if owner still depended
      // on it.
      scratch.SetAsAnsiString(std::string(text.size() + 10, '#'));
      EXPECT_EQ(owner.AsAnsiString(), expected) << (move ? "move" : "copy");
      EXPECT_FALSE(owner.IsDataLinked());
      owner.SetAsAnsiString(std::string(200, 'y'));  // still a healthy owner of its storage
      EXPECT_EQ(owner.StrLen(), 200);
    }

    // The variant itself.
    Variant self;
    self.SetAsAnsiString(text);
    Variant& alias = self;
    // Assigning, copy-assigning or moving a variant onto itself must leave its text intact.
    self = alias;
    EXPECT_EQ(self.AsAnsiString(), text);
    self.Assign(self, true);
    EXPECT_EQ(self.AsAnsiString(), text);
    self = std::move(alias);
    EXPECT_EQ(self.AsAnsiString(), text);
    Variant copy(self);
    EXPECT_EQ(copy.AsAnsiString(), text);
  }
}

}  // namespace
}  // namespace engine

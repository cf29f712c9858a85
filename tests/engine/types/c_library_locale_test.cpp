// Number and date-time texts under a C library locale with a decimal comma, as a host program
// sets it (Qt calls setlocale(LC_ALL, "") and the environment says da_DK). The engine's own
// number formats must not follow the C library's locale; only the engine locale (ICU) decides
// the separators of locale texts.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "engine/platform/locale.h"
#include "engine/types/value_codec.h"
#include "engine/types/value_errors.h"
#include "engine/types/variant.h"

namespace engine {
namespace {

// Text bytes followed by one terminating zero byte.
std::vector<uint8_t> AnsiBytes(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// UTF-16 code units stored little-endian, plus two zero bytes. For example, "1.25" becomes (4 + 1)
// * 2 = 10 bytes.
std::vector<uint8_t> WideBytes(const std::u16string& s) {
  std::vector<uint8_t> v((s.size() + 1) * 2, 0);
  for (size_t i = 0; i < s.size(); ++i) StoreLE<uint16_t>(v.data() + 2 * i, s[i]);
  return v;
}

// The little-endian bytes of a fixed-size value, for comparison with converted buffers.
template <typename T>
std::vector<uint8_t> Fixed(T v) {
  std::vector<uint8_t> b(sizeof(T));
  StoreLE<T>(b.data(), v);
  return b;
}

// Bytes of an extended value, kExtendedSize long, written by LongDoubleToExtended.
std::vector<uint8_t> Extended(long double v) {
  std::vector<uint8_t> b(kExtendedSize);
  LongDoubleToExtended(v, b.data());
  return b;
}

std::vector<uint8_t> Convert(const std::vector<uint8_t>& src, BaseFieldType from,
                             BaseFieldType to) {
  return ConvertValueBuffer(src.data(), static_cast<int32_t>(src.size()), from, to);
}

// Reads up to the first zero byte, or up to the end of the buffer if there is none.
std::string AnsiOf(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()),
                     strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Switches the C library's locale and the C++ global locale to one with a decimal comma for the
// test, and restores both afterwards.
class DecimalCommaCLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null result falls back to "C", so TearDown always has a name to restore.
    const char* current = std::setlocale(LC_ALL, nullptr);
    saved_c_locale_ = current != nullptr ? current : "C";
    saved_cpp_locale_ = std::locale();
    // Tries each name in turn and keeps the first that constructs. std::locale throws
    // runtime_error for a locale that is not installed.
    for (const char* name : {"da_DK.UTF-8", "de_DE.UTF-8", "da_DK.utf8", "de_DE.utf8"}) {
      try {
        std::locale::global(std::locale(name));  // also sets the C library's locale
        switched_ = true;
        break;
      } catch (const std::runtime_error&) {
      }
    }
    // A skip here also skips the test body. TearDown still runs and returns early because
    // switched_ is false.
    if (!switched_) GTEST_SKIP() << "no locale with a decimal comma is installed (locales-all)";
    // The premise: the C library itself now writes a comma.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", 2.25);
    ASSERT_STREQ(buf, "2,25");
  }
  // Restores the C++ global locale first. If that locale has a name, std::locale::global also sets
  // the C locale, so the explicit setlocale afterwards brings back the C locale saved in SetUp.
  void TearDown() override {
    if (!switched_) return;
    std::locale::global(saved_cpp_locale_);
    std::setlocale(LC_ALL, saved_c_locale_.c_str());
  }

 private:
  std::string saved_c_locale_;
  std::locale saved_cpp_locale_;
  bool switched_ = false;
};

TEST_F(DecimalCommaCLocaleTest, FloatTextsParseWithThePoint) {
  // The point must parse under both engine locales, including the one whose separator is a comma.
  for (const char* engine_locale : {"da_DK", "en_US"}) {
    locale::ScopedLocale pin(engine_locale);
    for (BaseFieldType text : {bftVarchar, bftWideVarchar}) {
      // Widens each character to UTF-16, which is enough for these ASCII texts.
      auto bytes = [text](const std::string& s) {
        return text == bftVarchar ? AnsiBytes(s) : WideBytes(std::u16string(s.begin(), s.end()));
      };
      EXPECT_EQ(Convert(bytes("1.25"), text, bftDouble), Fixed<double>(1.25));
      EXPECT_EQ(Convert(bytes("-0.125e2"), text, bftDouble), Fixed<double>(-12.5));
      EXPECT_EQ(Convert(bytes("+.5"), text, bftSingle), Fixed<float>(0.5f));
      // Compares against the float nearest to 1.1, not the double, so parsing must round straight
      // to single precision.
      EXPECT_EQ(Convert(bytes("1.1"), text, bftSingle), Fixed<float>(1.1f));
      // Extended keeps every one of its 64 mantissa bits.
      EXPECT_EQ(Convert(bytes("0.1"), text, bftExtended), Extended(0.1L));
      EXPECT_EQ(Convert(bytes("3.14159265358979323846264338327950288"), text, bftExtended),
                Extended(3.14159265358979323846264338327950288L));
      EXPECT_EQ(Convert(bytes("1.e5"), text, bftExtended), Extended(1e5L));
      // An exponent past the extended range gives infinity rather than an error.
      EXPECT_EQ(Convert(bytes("1e5000"), text, bftExtended),
                Extended(std::numeric_limits<long double>::infinity()));
      // The comma is no decimal separator of the engine's float texts.
      EXPECT_THROW(Convert(bytes("1,25"), text, bftDouble), ConvertError);
    }
  }
}

TEST_F(DecimalCommaCLocaleTest, CurrencyTextsFollowTheEngineLocale) {
  {
    locale::ScopedLocale pin("da_DK");
    EXPECT_EQ(Convert(AnsiBytes("3,75"), bftVarchar, bftCurrency), Fixed<double>(3.75));
    // The fractional digits are rounded to four places: -1234.56789 becomes -1234.5679.
    EXPECT_EQ(Convert(AnsiBytes("-1234,56789"), bftVarchar, bftCurrency),
              Fixed<double>(-1234.5679));
    EXPECT_EQ(AnsiOf(Convert(Fixed<double>(2.25), bftCurrency, bftVarchar)), "2,25");
    EXPECT_EQ(AnsiOf(Convert(Fixed<double>(-0.0001), bftCurrency, bftVarchar)), "-0,0001");
  }
  {
    locale::ScopedLocale pin("en_US");
    EXPECT_EQ(Convert(AnsiBytes("3.75"), bftVarchar, bftCurrency), Fixed<double>(3.75));
    EXPECT_EQ(Convert(AnsiBytes("+7"), bftVarchar, bftCurrency), Fixed<double>(7));
    EXPECT_EQ(AnsiOf(Convert(Fixed<double>(2.25), bftCurrency, bftVarchar)), "2.25");
    // A large currency value is written in full digits, while a double of the same value becomes
    // "1E20".
    EXPECT_EQ(AnsiOf(Convert(Fixed<double>(1e20), bftCurrency, bftVarchar)),
              "100000000000000000000");
    EXPECT_EQ(locale::FormatCurrency(1234.5), "1234.5");
    double amount = 0;
    ASSERT_TRUE(locale::ParseCurrency("12.5", &amount));
    EXPECT_EQ(amount, 12.5);
  }
}

TEST_F(DecimalCommaCLocaleTest, FloatsAreWrittenWithTheEngineLocalesSeparator) {
  struct Case {
    std::vector<uint8_t> value;
    BaseFieldType type;
    const char* en_us;
    const char* da_dk;
  };
  // Each case lists the text expected under en_US and under da_DK. A value with no fraction, such
  // as 1E20, is written the same way in both.
  const Case cases[] = {
      {Fixed<double>(2.25), bftDouble, "2.25", "2,25"},
      {Fixed<double>(1.5e-5), bftDouble, "1.5E-5", "1,5E-5"},
      {Fixed<double>(1e20), bftDouble, "1E20", "1E20"},
      {Fixed<float>(0.1f), bftSingle, "0.1", "0,1"},
      {Extended(0.1L), bftExtended, "0.1", "0,1"},
      {Extended(-1234567.125L), bftExtended, "-1234567.125", "-1234567,125"},
  };
  for (const Case& c : cases) {
    for (bool danish : {false, true}) {
      locale::ScopedLocale pin(danish ? "da_DK" : "en_US");
      const char* expected = danish ? c.da_dk : c.en_us;
      EXPECT_EQ(AnsiOf(Convert(c.value, c.type, bftVarchar)), expected);
      std::string e(expected);
      // The wide text must hold the same characters as the ANSI text.
      EXPECT_EQ(Convert(c.value, c.type, bftWideVarchar),
                WideBytes(std::u16string(e.begin(), e.end())));
    }
  }
}

TEST_F(DecimalCommaCLocaleTest, VariantCastsBetweenTextsAndNumbers) {
  locale::ScopedLocale pin("en_US");
  Variant text(bftVarchar);
  text.SetAsAnsiString("1.25");
  EXPECT_EQ(text.AsDouble(), 1.25);
  EXPECT_EQ(text.AsSingle(), 1.25f);
  EXPECT_EQ(text.AsExtended(), 1.25L);
  EXPECT_EQ(text.AsCurrency(), 1.25);
  text.Cast(bftDouble);
  EXPECT_EQ(text.AsDouble(), 1.25);

  Variant wide(bftWideVarchar);
  wide.SetAsDouble(2.25);  // the variant keeps its type: the text 2.25
  EXPECT_EQ(wide.AsWideString(), u"2.25");
  EXPECT_EQ(wide.AsDouble(), 2.25);

  Variant number(bftExtended);
  number.SetAsAnsiString("0.1");
  EXPECT_EQ(number.AsExtended(), 0.1L);
  EXPECT_EQ(number.AsAnsiString(), "0.1");

  Variant half(bftDouble);
  half.SetAsDouble(0.25);
  Variant sum(bftDouble);
  sum.SetAsAnsiString("0.5");
  // A double added to a variant set from the text "0.5" gives 0.75.
  sum.Add(half);
  EXPECT_EQ(sum.AsDouble(), 0.75);

  // A second ScopedLocale inside the same scope; the currency text below is written with the
  // Danish comma.
  locale::ScopedLocale danish("da_DK");
  Variant amount(bftVarchar);
  amount.SetAsCurrency(3.75);
  EXPECT_EQ(amount.AsAnsiString(), "3,75");
  EXPECT_EQ(amount.AsCurrency(), 3.75);
}

TEST_F(DecimalCommaCLocaleTest, DateTimeTextsRoundTrip) {
  for (const char* engine_locale : {"da_DK", "en_US"}) {
    locale::ScopedLocale pin(engine_locale);
    std::vector<uint8_t> value(8);
    StoreLE<int32_t>(value.data(), 738916);
    // 86399000 milliseconds is 86399 seconds, one second before midnight, so the round trip also
    // covers the latest whole second of the day.
    StoreLE<int32_t>(value.data() + 4, 86399000);
    std::vector<uint8_t> text = Convert(value, bftDateTime, bftVarchar);
    // The text is printed on failure to show what each locale wrote.
    EXPECT_EQ(Convert(text, bftVarchar, bftDateTime), value) << AnsiOf(text);
  }
}

}  // namespace
}  // namespace engine

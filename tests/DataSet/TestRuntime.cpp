// Shared strings, reference counting, events, GUIDs, currency and date-time values.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "DataSet/UnitCurrency.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitEvents.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitGUID.h"
#include "DataSet/UnitRefCount.h"
#include "DataSet/UnitStrings.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// Alive counts live instances, so the test can see when the last reference deletes the object.
struct TCounted : TRefCounted {
  static inline int Alive = 0;
  TCounted() { ++Alive; }
  ~TCounted() override { --Alive; }
};

TEST(RefCount, LastReferenceDeletesAndRawPointersCanBeTakenBack) {
  {
    TRef<TCounted> a = MakeRef<TCounted>();
    EXPECT_EQ(TCounted::Alive, 1);
    TRef<TCounted> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    TRef<TCounted> c(a.get());  // the count lives in the object
    EXPECT_EQ(a->RefCount(), 3);
    EXPECT_EQ(b, c);
    // Only c still holds the object, so it stays alive until the scope ends.
    a.reset();
    b = nullptr;
    EXPECT_EQ(TCounted::Alive, 1);
    EXPECT_TRUE(c);
  }
  EXPECT_EQ(TCounted::Alive, 0);
}

TEST(SharedString, EmptyIsNullAndCopiesShareTheText) {
  TUnicodeString empty(u"");
  // An empty string holds no buffer, yet c_str still yields a terminator.
  EXPECT_EQ(empty.Raw(), nullptr);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.c_str()[0], u'\0');
  TUnicodeString a(u"Kasse");
  TUnicodeString b = a;
  // A copy shares the first string's buffer instead of getting its own.
  EXPECT_EQ(a.Raw(), b.Raw());
  EXPECT_EQ(b, u"Kasse");
  EXPECT_EQ(b.c_str()[5], u'\0');
  EXPECT_LT(TAnsiString("A"), TAnsiString("B"));
  // 0xC3 is above 'Z' only when bytes compare unsigned.
  EXPECT_LT(TAnsiString("Z"), TAnsiString("\xC3\x84"));  // bytes compare unsigned
  EXPECT_EQ(TUnicodeString(u"x"), TUnicodeString(u"x"));
}

// Valid UTF-8 is decoded as UTF-8; any other bytes are read as Windows-1252, so 0x80 becomes the
// euro sign, and the overlong pair C0 AF becomes two separate characters.
TEST(SharedString, ConversionsThroughTheSystemCodePage) {
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},  // valid UTF-8
      {"\xE9t\xE9", u"\u00E9t\u00E9"},          // Windows-1252 bytes of an old file
      {"\x80 \x8A\x9F", u"\u20AC \u0160\u0178"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC0\xAF", u"\u00C0\u00AF"},            // overlong form: two 1252 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Utf8ToUtf16(c.bytes), c.text);
    EXPECT_EQ(AnsiToUnicode(c.bytes), c.text);
  }
  EXPECT_EQ(Utf16ToUtf8(u"\u20AC\U0001F600"), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A lone surrogate turns into U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // UnicodeToAnsi writes UTF-8.
  EXPECT_EQ(UnicodeToAnsi(u"\u00E9"), "\xC3\xA9");
}

struct TListener {
  int Sum = 0;
  void Add(int v) { Sum += v; }
  void Other(int) {}
};
void FreeAdd(int) {}

// An event equals another only if both the object and the member function match; events built from
// free functions compare by the function.
TEST(EventPair, BindsCallsAndComparesByObjectAndOperation) {
  TListener a, b;
  TEvent<void(int)> e(&a, &TListener::Add);
  e(3);
  e(4);
  EXPECT_EQ(a.Sum, 7);
  EXPECT_EQ(e.Object(), &a);
  EXPECT_TRUE(e == TEvent<void(int)>(&a, &TListener::Add));
  EXPECT_FALSE(e == TEvent<void(int)>(&b, &TListener::Add));
  EXPECT_FALSE(e == TEvent<void(int)>(&a, &TListener::Other));
  EXPECT_FALSE(e == TEvent<void(int)>(&FreeAdd));
  TEvent<void(int)> empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(TEvent<void(int)>(&FreeAdd) == TEvent<void(int)>(&FreeAdd));
}

TEST(GUIDValue, TextFormParsingAndOrder) {
  TGUID g{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  // The text form is upper-case hex inside braces, and parsing accepts either case and either
  // string type.
  EXPECT_EQ(GUIDToString(g), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  EXPECT_EQ(StringToGUID("{0123abcd-4567-89ef-fedc-ba9876543210}"), g);
  EXPECT_EQ(StringToGUID(u"{0123ABCD-4567-89EF-FEDC-BA9876543210}"), g);
  // The bad inputs are an empty string, missing braces, a short last group, a wrong separator and
  // a non-hex digit.
  for (const char* bad : {"", "0123ABCD-4567-89EF-FEDC-BA9876543210", "{0123ABCD-4567-89EF-FEDC-BA987654321}",
                          "{0123ABCD-4567-89EF-FEDC_BA9876543210}", "{0123ABCG-4567-89EF-FEDC-BA9876543210}"}) {
    SCOPED_TRACE(bad);
    EXPECT_RAISES(EConvertError, StringToGUID(bad), "String is not a valid GUID");
  }
  // Data1 compares unsigned, then Data2, Data3 and the Data4 bytes.
  EXPECT_LT((TGUID{1, 0, 0, {}}), (TGUID{0x80000000, 0, 0, {}}));
  EXPECT_LT((TGUID{1, 0xFFFF, 0, {}}), (TGUID{2, 0, 0, {}}));
  EXPECT_LT((TGUID{1, 1, 1, {0x7F}}), (TGUID{1, 1, 1, {0x80}}));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    TGUID n = NewGUID();
    // New GUIDs carry version 4 in the top nibble of Data3 and the variant bits 10 in Data4[0];
    // fifty of them must all differ.
    EXPECT_EQ(n.Data3 >> 12, 4);
    EXPECT_EQ(n.Data4[0] & 0xC0, 0x80);
    seen.insert(GUIDToString(n));
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CurrencyValue, RoundsToFourDecimalsAndToWholeUnitsTiesToEven) {
  EXPECT_EQ(TCurrency::FromDouble(1.23456).Value, 12346);
  // FromDouble rounds to four decimals, so -0.00004 becomes 0, while Round sends halves to the
  // even whole number.
  EXPECT_EQ(TCurrency::FromDouble(-0.00004).Value, 0);
  EXPECT_EQ(TCurrency::FromDouble(12.5).Round(), 12);
  EXPECT_EQ(TCurrency::FromDouble(13.5).Round(), 14);
  EXPECT_EQ(TCurrency::FromDouble(-12.5).Round(), -12);
  EXPECT_EQ(TCurrency::FromDouble(-13.5).Round(), -14);
  // NaN and values beyond the 64-bit scaled range raise errors.
  EXPECT_THROW(TCurrency::FromDouble(std::nan("")), EConvertError);
  EXPECT_THROW(TCurrency::FromDouble(1e300), EConvertError);
}

TEST(DateTimeValue, EncodesDecodesAndCountsSecondsLocally) {
  // Day 0 is 1899-12-30 and the fraction is the time of day, so .75 is 18:00.
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 2, 29, 18, 0, 0), 45351.75);
  TDateParts d = DecodeDate(45351.75);
  EXPECT_EQ((std::array{d.Year, d.Month, d.Day}), (std::array{2024, 2, 29}));
  TTimeParts t = DecodeTime(EncodeTime(23, 59, 59, 999));
  EXPECT_EQ((std::array{t.Hour, t.Minute, t.Second, t.MilliSecond}), (std::array{23, 59, 59, 999}));
  // Before 1899-12-30 the time of day still counts forwards.
  d = DecodeDate(-1.25);
  t = DecodeTime(-1.25);
  EXPECT_EQ((std::array{d.Year, d.Month, d.Day, t.Hour}), (std::array{1899, 12, 29, 6}));
  EXPECT_EQ(DateTimeToUnix(UnixDateDelta + 0.5), 43200);
  // Day -1 is 25570 days before 1970-01-01, and its 0.25 fraction adds 6 hours forward.
  EXPECT_EQ(DateTimeToUnix(-1.25), -25570LL * 86400 + 6 * 3600);
  EXPECT_DOUBLE_EQ(UnixToDateTime(86400 + 43200), UnixDateDelta + 1.5);
  // A Thursday gives 5, so Sunday is 1.
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 2, 29)), 5);  // a Thursday
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0), EConvertError);
  TDateTime now = Now();
  EXPECT_GT(now, EncodeDate(2020, 1, 1));
}

}  // namespace

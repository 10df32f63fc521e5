// The data view without any widget: cell text for every field type and flag, edited
// text back into fields, record states, keys, dataset switching and flag texts.
#include <gtest/gtest.h>

#include "DataView/UnitDataView.h"

using namespace kvt;

namespace {

// One field of each type, in type order, keyed on the integer.
IMemDataSet AllTypes() {
  IMemDataSet ds = CreateMemDataSet("All", "I:int#L:i64;A:astr;U:str;S:flt;D:dbl");
  ds->AddField(mftCurrency, "C", mffNullable);
  ds->AddField(mftBoolean, "B", mffNullable);
  ds->AddField(mftGUID, "G", mffNullable);
  ds->AddField(mftWord, "W", mffNullable);
  ds->AddField(mftByte, "Y", mffNullable);
  return ds;
}

// Converts the view's UTF-16 cell text to UTF-8, so each expectation below can be a plain narrow
// string literal, including the non-ASCII ones.
std::string Text(const IMemDataView& view, TMemRecord* rec, int column) {
  return Utf16ToUtf8(view->GetDisplayString(rec, column));
}

// Each case rewrites one field of the same record and re-initialises the single column, so the
// shown text depends only on that case's value, flags, pattern and format settings.
TEST(DataViewText, ValuesByTypeFlagsAndFormat) {
  IMemDataSet ds = AllTypes();
  TMemRecord* rec = ds->AddRecord({1});
  IMemDataView view = CreateDataView(ds);
  TMemViewColumn* col = view->AddColumn();
  // Swapped separators show that cents, printf patterns and pictures all follow the column's
  // format settings rather than a fixed dot.
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  comma.ThousandSeparator = u'.';

  struct Case {
    const char* name;
    int field;
    TMemValue value;
    TMemViewColumnFlags flags;
    const char* format;
    const char* expected;
    // Null means invariant settings, which the loop applies whenever a case gives none.
    const TFormatSettings* settings = nullptr;
  };
  // A default-constructed flag set holds no flags; it stands for plain formatting in the cases.
  const TMemViewColumnFlags none;
  const Case cases[] = {
      // Plain division would show every time as midnight and 1234 cents as 12.00.
      {"seconds keep the time of day", 0, 45296, cfIsDateTime, "dd-mm-yyyy hh:nn:ss", "01-01-1970 12:34:56"},
      {"seconds zero is the epoch", 0, 0, cfIsDateTime, "dd-mm-yyyy", "01-01-1970"},
      {"seconds without pattern", 0, 86400 + 3661, cfIsDateTime, "", "02-01-1970 01:01:01"},
      {"cents keep the cents", 0, 1234, cfValueInCents, "%.2f", "12.34"},
      {"negative cents", 0, -5, cfValueInCents, "", "-0.05"},
      {"cents in the locale's form", 0, 1234, cfValueInCents, "", "12,34", &comma},
      {"hidden zero", 0, 0, cfHideZeroValues, "", ""},
      {"hidden zero in cents", 0, 0, cfValueInCents | cfHideZeroValues, "%.2f", ""},
      {"integer plain", 0, -42, none, "", "-42"},
      {"integer pattern", 0, 7, none, "%03d", "007"},
      {"integer picture", 0, 1234567, cfFormatFloat, "#,##0.00", "1,234,567.00"},
      {"int64 plain", 1, int64_t(1) << 40, none, "", "1099511627776"},
      {"int64 cents", 1, int64_t(-123456789012), cfValueInCents, "", "-1234567890.12"},
      // 1970-01-01 12:00 as file time: ticks since 1601 keep the hour.
      {"file time keeps the hour", 1, int64_t(116444736000000000) + int64_t(432000000000), cfIsSystemTime,
       "dd-mm-yyyy hh:nn", "01-01-1970 12:00"},
      {"ansi text", 2, "Grüße", none, "", "Grüße"},
      {"ansi pattern", 2, "abc", none, "[%s]", "[abc]"},
      {"unicode text", 3, u"Zürich", none, "", "Zürich"},
      {"single general", 4, 0.1f, none, "", "0.1"},
      {"single picture", 4, 2.5f, cfFormatFloat, "0.000", "2.500"},
      {"double general", 5, 1.0 / 3.0, none, "", "0.333333333333333"},
      {"double pattern comma", 5, 2.5, none, "%.1f", "2,5", &comma},
      {"double date", 5, 45000.75, cfIsDateTime, "dd-mm-yyyy hh:nn", "15-03-2023 18:00"},
      {"double hidden zero", 5, 0.0, cfHideZeroValues, "", ""},
      {"currency", 6, TCurrency::FromScaled(123450), none, "", "12.35"},
      {"boolean", 7, true, none, "", "1"},
      {"word", 9, 65535, none, "", "65535"},
      {"byte hidden zero", 10, 0, cfHideZeroValues, "", ""},
      {"byte pattern", 10, 9, none, "<%d>", "<9>"},
  };
  // The column is reused across cases, so the settings are reset on every pass; without that, the
  // comma settings would carry into later cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The single value is written to the case's field index, which runs 0 to 5 for the schema
    // fields and 6 to 10 for those added in AllTypes.
    rec->SetFields({c.value}, c.field);
    // After alignment come -1, 0 and -1, meaning no image field, no offset and no fixed image, as
    // the cell test below shows with real values.
    col->Initialize(u"X", c.field, 75, c.flags, taLeftJustify, -1, 0, -1, c.format);
    col->SetFormatSettings(c.settings ? *c.settings : InvariantFormatSettings());
    EXPECT_EQ(Text(view, rec, 0), c.expected);
  }
  // Only Data1 is set, so the expected text shows it as the first eight upper-case hex digits and
  // zeros elsewhere, inside braces.
  TGUID guid{};
  guid.Data1 = 0x0123ABCD;
  rec->SetGUIDField(8, guid);
  // With only caption and field given, the column has no flags and no pattern, so the GUID's
  // default text is shown.
  col->Initialize(u"G", 8);
  EXPECT_EQ(Text(view, rec, 0), "{0123ABCD-0000-0000-0000-000000000000}");
}

TEST(DataViewText, FallbackFieldsEventsAndMissingRecords) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#A:str;B:str");
  TMemRecord* rec = ds->AddRecord({1});
  IMemDataView view = CreateDataView(ds);
  TMemViewColumn* col = view->AddColumn();
  col->Initialize(u"Name", 1);
  // Field 2 is shown only while field 1 is null: with both set, "first" wins.
  col->AddCoalesceFieldIndex(2);
  EXPECT_EQ(Text(view, rec, 0), "");  // both null
  rec->SetUnicodeStringField(2, u"second");
  EXPECT_EQ(Text(view, rec, 0), "second");
  rec->SetUnicodeStringField(1, u"first");
  EXPECT_EQ(Text(view, rec, 0), "first");

  // A null record yields a marker text instead of an exception.
  EXPECT_EQ(Text(view, nullptr, 0), "*NO RECORD*");
  // The view has one column, so index 1 yields an error text as the cell's content.
  EXPECT_EQ(Text(view, rec, 1), "Index out of range");

  // The event receives the computed text and may replace it; GetIntField(0) is 1 here, so the cell
  // reads "#1".
  col->OnGetDisplayString = [](TMemViewColumn&, TMemRecord* r, std::u16string& text) {
    text = u"#" + Utf8ToUtf16(IntToStr(r->GetIntField(0)));
  };
  EXPECT_EQ(Text(view, rec, 0), "#1");
}

TEST(DataViewText, LookupShowsTheLookupRecordsField) {
  IMemDataSet users = CreateMemDataSet("Users", "ID:int#Name:str");
  users->AddRecord({7, u"Alice"});
  users->AddRecord({8, u"Bob"});
  IMemDataSet counts = CreateMemDataSet("Counts", "ID:int#User:int;Code:byte");
  TMemRecord* rec = counts->AddRecord({1, 8, 7});
  IMemDataView view = CreateDataView(counts);
  // The record's field 1 is looked up in users through field 0 (ID), and users' field 1 (Name) is
  // shown: User 8 gives "Bob".
  view->AddColumn()->Initialize(u"User", 1).SetEnumDataset(users, 1, 0);
  view->AddColumn()->Initialize(u"Code", 2).SetEnumDataset(users, 1, 0);  // a byte through an integer index
  EXPECT_EQ(Text(view, rec, 0), "Bob");
  EXPECT_EQ(Text(view, rec, 1), "Alice");
  // No user has ID 99, so the lookup finds nothing and the cell is empty.
  rec->SetIntField(1, 99);
  EXPECT_EQ(Text(view, rec, 0), "");

  std::vector<TMemEnumerationString> list;
  // The filter drops the user with ID 7, leaving only Bob in the enumeration list.
  view->GetColumn(0)->OnEnumFilter = [](TMemRecord* r, bool& go) { go = r->GetIntField(0) != 7; };
  ASSERT_TRUE(view->GetColumn(0)->GetEnumerationStrings(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Utf16ToUtf8(list[0].Text), "Bob");
  // A column without a lookup dataset reports false.
  EXPECT_FALSE(view->AddColumn()->GetEnumerationStrings(list));
}

TEST(DataViewEdit, EditedTextStoresParsesOrNulls) {
  IMemDataSet ds = AllTypes();
  TMemRecord* rec = ds->AddRecord({1, int64_t(5)});
  IMemDataView view = CreateDataView(ds);
  int edits = 0;
  // Counts the five accepted calls below, unparsable and empty text included; the overflowing word
  // throws and is not counted.
  view->SetEditEvent([&](TMemRecord*, int) { ++edits; });
  view->AddColumn()->Initialize(u"L", 1);
  view->AddColumn()->Initialize(u"D", 5);
  view->AddColumn()->Initialize(u"W", 9);
  view->AddColumn()->Initialize(u"A", 2);

  // Column 0 is bound to field 1 (L), and the first edit marks the record changed.
  view->SetEditString(rec, 0, u"7");
  EXPECT_EQ(rec->GetInt64Field(1), 7);
  EXPECT_EQ(view->GetRecordState(rec), mrsChanged);
  view->SetEditString(rec, 0, u"letters");  // ignored, the event still runs
  EXPECT_EQ(rec->GetInt64Field(1), 7);
  // Empty text sets a numeric field to null, while for the string column below it stores an empty
  // value.
  view->SetEditString(rec, 0, u"");
  EXPECT_TRUE(rec->GetNull(1));
  view->SetEditString(rec, 1, u"2.5");
  EXPECT_EQ(rec->GetDoubleField(5), 2.5);
  // 70000 is above 65535, the largest word, so the edit throws instead of truncating.
  EXPECT_THROW(view->SetEditString(rec, 2, u"70000"), EDatasetException);
  view->SetEditString(rec, 3, u"");  // empty text is a value for strings
  EXPECT_FALSE(rec->GetNull(2));
  EXPECT_EQ(edits, 5);

  EXPECT_THROW(view->SetEditString(nullptr, 0, u"1"), EDatasetException);
  // Only four columns exist, and unlike the display path an edit on a missing column throws.
  EXPECT_THROW(view->SetEditString(rec, 9, u"1"), EDatasetException);
  view->SetRecordState(rec, mrsAdded);
  view->SetEditString(rec, 0, u"3");
  EXPECT_EQ(view->GetRecordState(rec), mrsAdded);  // an added record stays added
}

TEST(DataViewStates, KeyedStatesAndTheirWalk) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#N:str");
  for (int i = 1; i <= 4; ++i) ds->AddRecord({i});
  IMemDataView view = CreateDataView(ds);
  // The dataset is keyed on the integer ID, so the view's keys are integers.
  EXPECT_EQ(view->GetIndexType(), mftInteger);
  // An existing key without an entry reads as unchanged; key 9 matches no record and reads as
  // unknown.
  EXPECT_EQ(view->GetRecordState(TMemViewKey(int64_t(2))), mrsUnchanged);
  EXPECT_EQ(view->GetRecordState(TMemViewKey(int64_t(9))), mrsUnknown);
  view->SetRecordState(TMemViewKey(int64_t(2)), mrsSaved);
  view->SetRecordState(ds->ByInteger(0, 4), mrsConflict);
  view->SetRecordState(TMemViewKey(int64_t(3)), mrsDeleted);
  EXPECT_EQ(view->GetRecordState(ds->ByInteger(0, 2)), mrsSaved);
  // A GUID key does not match the integer index and is rejected.
  EXPECT_THROW(view->SetRecordState(TMemViewKey(TGUID{}), mrsSaved), EDatasetException);

  const TMemRecordStates wanted = RecordStateSet({mrsSaved, mrsConflict});
  // A null start begins the walk; record 3 is deleted, which is not in the wanted set, so the hits
  // are 2, then 4, then nothing.
  TMemRecord* first = view->GetRecordByState(nullptr, wanted);
  ASSERT_EQ(first, ds->ByInteger(0, 2));
  EXPECT_EQ(view->GetRecordByState(first, wanted), ds->ByInteger(0, 4));
  EXPECT_EQ(view->GetRecordByState(ds->ByInteger(0, 4), wanted), nullptr);

  // After this, the entries for 3 (deleted) and 4 (conflict) remain, hence the count of 2.
  view->SetRecordState(TMemViewKey(int64_t(2)), mrsUnchanged);  // removes the entry
  EXPECT_EQ(view->RecordStates()->GetRecordCount(), 2);
  view->ClearRecordStates();
  EXPECT_EQ(view->GetRecordState(ds->ByInteger(0, 4)), mrsUnchanged);
}

TEST(DataViewKeys, KeylessViewsNeverHandOutFreedRecords) {
  IMemDataSet ds = CreateMemDataSet("T", "N:int");
  TMemRecord* a = ds->AddRecord({1});
  TMemRecord* b = ds->AddRecord({2});
  IMemDataView view = CreateDataView(ds);
  EXPECT_EQ(view->GetIndexType(), mftNone);
  // On a keyless view the key is bound to the record itself; once a is freed, the lookup returns
  // null while b's key still resolves.
  const TMemViewKey keyA = view->KeyOf(a), keyB = view->KeyOf(b);
  EXPECT_EQ(view->GetRecordByKey(keyA), a);
  a->Free();
  EXPECT_EQ(view->GetRecordByKey(keyA), nullptr);
  EXPECT_EQ(view->GetRecordByKey(keyB), b);
  // States need a key index, so reading gives unknown and writing throws.
  EXPECT_EQ(view->GetRecordState(b), mrsUnknown);  // no states without a key
  EXPECT_THROW(view->SetRecordState(b, mrsChanged), EDatasetException);

  IMemDataSet keyed = CreateMemDataSet("K", "ID:int#");
  keyed->AddRecord({1});
  // mvoUseNoIndex makes the view keyless even on a keyed dataset.
  EXPECT_EQ(CreateDataView(keyed, mvoUseNoIndex)->GetIndexType(), mftNone);
  EXPECT_THROW(CreateDataView(nullptr), EDatasetException);
}

TEST(DataViewKeys, EnumerateFilterAndDatasetSwitch) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#N:str");
  for (int i = 1; i <= 5; ++i) ds->AddRecord({i});
  IMemDataView view = CreateDataView(ds);
  // The filter keeps odd IDs, and both enumeration and the row count honour it: 1, 3, 5 and a
  // count of 3.
  view->SetFilterEvent([](TMemRecord* r, bool& go) { go = r->GetIntField(0) % 2 == 1; });
  std::vector<int> seen;
  view->EnumerateIDs([&](TMemRecord* r, bool&) { seen.push_back(r->GetIntField(0)); });
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(view->GetRowCount(), 3);
  EXPECT_TRUE(view->GetFiltered());

  view->SetRecordState(TMemViewKey(int64_t(1)), mrsChanged);
  // The replacement is refused when a field name differs or fields are missing, while extra fields
  // after the existing ones are accepted.
  EXPECT_FALSE(view->UpdateDataset(CreateMemDataSet("T", "ID:int#M:str")));  // other name
  EXPECT_FALSE(view->UpdateDataset(CreateMemDataSet("T", "ID:int#")));       // fewer fields
  IMemDataSet wider = CreateMemDataSet("T", "ID:int#N:str;Extra:int");
  EXPECT_TRUE(view->UpdateDataset(wider));
  EXPECT_EQ(view->GetDataSet(), wider);
  // A successful switch drops the one state set before it.
  EXPECT_EQ(view->RecordStates()->GetRecordCount(), 0);
}

TEST(DataViewColumns, FlagTextAndEquality) {
  TMemViewColumn col;
  // Semicolons, commas and spaces all separate names on input; output always joins with a comma
  // and a space.
  col.SetFlagsAsString("Invisible; DefaultSorted,ValueInCents");
  EXPECT_EQ(col.Flags(), cfInvisible | cfDefaultSorted | cfValueInCents);
  EXPECT_EQ(col.FlagsAsString(), "Invisible, DefaultSorted, ValueInCents");
  // Pins the flags to bits 0, 12 and 17, so stored masks keep their meaning.
  EXPECT_EQ(col.Flags().Mask(), (1u << 0) | (1u << 12) | (1u << 17));
  try {
    // The unknown name is reported with the cf prefix; FAIL catches the case where nothing throws.
    col.SetFlagsAsString("Invisible Nope");
    FAIL();
  } catch (const EDatasetException& e) {
    EXPECT_STREQ(e.what(), "Unknown name in set [cfNope]");
  }
  EXPECT_THROW(col.SetFlagsAsString("Invisible-Hidden"), EDatasetException);

  IMemDataSet ds = CreateMemDataSet("T", "ID:int#N:str");
  IMemDataView a = CreateDataView(ds), b = CreateDataView(ds);
  a->AddAllColumns();
  b->AddAllColumns();
  // Equality compares the column setup, so the width change below is enough to break it.
  EXPECT_TRUE(a->IsEqual(b.get()));
  b->GetColumn(1)->SetColumnWidth(80);
  EXPECT_FALSE(a->IsEqual(b.get()));
  // AddAllColumns captions each column with its field name.
  EXPECT_EQ(Utf16ToUtf8(a->GetColumn(1)->DisplayName()), "N");
}

TEST(DataViewCells, HintImageAndBackground) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#N:str;Img:int");
  TMemRecord* rec = ds->AddRecord({1, u"x", 2});
  IMemDataView view = CreateDataView(ds);
  // No image field, but a fixed image index of 4 is returned for every row.
  TMemViewColumn& plain = view->AddColumn()->Initialize(u"N", 1, 75, cfShowDataAsHint, taLeftJustify, -1, 0, 4);
  // The image comes from field 2 plus 10: value 2 gives 12, while a negative value such as -3 is
  // returned as it is.
  view->AddColumn()->Initialize(u"I", 1, 75, {}, taLeftJustify, 2, 10);
  EXPECT_EQ(Utf16ToUtf8(view->GetHintString(rec, 0)), "x");
  EXPECT_EQ(view->GetImageIndex(rec, 0), 4);
  EXPECT_EQ(view->GetImageIndex(rec, 1), 12);
  rec->SetIntField(2, -3);
  EXPECT_EQ(view->GetImageIndex(rec, 1), -3);
  // Without a record there is no image, so the result is -1.
  EXPECT_EQ(view->GetImageIndex(nullptr, 1), -1);
  // Without an event, the background passed in comes back unchanged.
  EXPECT_EQ(view->GetCellBackground(rec, 0, 5u), 5u);
  plain.OnGetCellBackground = [](TMemViewColumn&, TMemRecord*, TColor& c) { c = RGBColor(1, 2, 3); };
  EXPECT_EQ(view->GetCellBackground(rec, 0, 5u), RGBColor(1, 2, 3));
}

}  // namespace

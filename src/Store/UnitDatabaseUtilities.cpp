// Generic helpers of the count store: existence checks, statements with parameters from values
// or records, result sets as datasets, text conversions, Base64 and search patterns.

#include "Store/UnitDatabaseUtilities.h"

#include <array>

namespace kvt {

namespace {

constexpr std::string_view UtilitiesModuleName = "UnitDatabaseUtilities";

// Reads the single count of a "select count(*) ..." with the typed 32-bit getter.
int32_t CountOf(TDBTransaction& Transaction, std::string_view SQL, std::span<const TMemValue> Params) {
  // Because ExecuteSQL commits a select after its last row, each count check also commits the
  // caller's transaction. A missing dataset or an empty result raises EStoreError instead of
  // reading a null record.
  IMemDataSet ds = ExecuteSQL(Transaction, SQL, Params);
  if (!ds || ds->First() == nullptr) throw EStoreError("Internal error: the count query returned no row");
  return ds->First()->GetIntField(0);
}

// Picks the typed setter from the value's kind. Int32 narrows AsInt with a cast, and Bool sends
// any nonzero value as true. Float is bound as a double only with esoFloatAsDouble; without it a
// plain number is bound as a date-time.
void BindValue(TDBStatement& Statement, unsigned Index, const TMemValue& Value, uint32_t Options) {
  using K = TMemValue::TKind;
  switch (Value.Kind()) {
    case K::Int32: Statement.SetInt32(Index, static_cast<int32_t>(Value.AsInt())); break;
    case K::Bool: Statement.SetBoolean(Index, Value.AsInt() != 0); break;
    case K::Int64: Statement.SetInt64(Index, Value.AsInt()); break;
    case K::Float:
      if (Options & esoFloatAsDouble)
        Statement.SetDouble(Index, Value.AsFloat());
      else
        Statement.SetDateTime(Index, Value.AsFloat());
      break;
    case K::AnsiString: Statement.SetText(Index, Value.AsAnsiView()); break;
    // UTF-16 text is converted to UTF-8 bytes first, while 8-bit text is sent unchanged.
    case K::UnicodeString: Statement.SetText(Index, EncodeDatabaseText(Value.AsUnicodeView())); break;
    default:
      throw EStoreError("Internal error: invalid array of const type: " +
                        std::to_string(static_cast<int>(Value.Kind())));
  }
}

// DATE, TIME and TIMESTAMP share mftDouble with DOUBLE PRECISION, and ReadResultField tells them
// apart again by the column's engine type, so the two functions must agree. BLOB becomes
// mftAnsiString whether or not esoAnsiStrings is set.
TMemFieldType FieldTypeOf(const TDBColumn& Column, uint32_t Options) {
  switch (Column.Type) {
    case TDBType::dbtChar:
    case TDBType::dbtVarChar: return (Options & esoAnsiStrings) ? mftAnsiString : mftUnicodeString;
    case TDBType::dbtSmallInt:
    case TDBType::dbtInteger: return mftInteger;
    case TDBType::dbtBigInt: return mftInt64;
    case TDBType::dbtFloat: return mftSingle;
    case TDBType::dbtDouble:
    case TDBType::dbtDate:
    case TDBType::dbtTime:
    case TDBType::dbtTimestamp: return mftDouble;
    case TDBType::dbtBlob: return mftAnsiString;
    default:
      throw EStoreError("Field type not supported: column \"" + Column.Name + "\" (" +
                        std::string(UtilitiesModuleName) + ")");
  }
}

// Field i is created for column i, and ReadResultField relies on this when it uses the field
// number as the column number. The key is found by an exact, case-sensitive match on the name
// "ID".
void AddResultFields(TMemDataSet& DataSet, const TDBStatement& Statement, uint32_t Options) {
  for (unsigned i = 0; i < Statement.ColumnCount(); ++i) {
    const TDBColumn& column = Statement.Column(i);
    const TMemFieldType type = FieldTypeOf(column, Options);
    TMemFieldFlags flags = mffNone;
    if (column.Nullable) flags |= mffNullable;
    if (column.Type == TDBType::dbtChar || column.Type == TDBType::dbtVarChar) flags |= mffCollateNatural;
    const bool key = column.Name == "ID";
    if (key) flags |= mffPrimaryKey;
    const int field = DataSet.AddField(type, column.Name, flags);
    if (key) DataSet.AddIndex("OnID", field, mitUnorderedUnique);
  }
  // The GetIndexByField check avoids a second index on field 0 when column 0 is "ID" and already
  // has "OnID".
  if ((Options & esoIndexFirstField) && DataSet.GetFieldCount() > 0 && DataSet.GetIndexByField(0) < 0)
    DataSet.AddIndex(0, mitUnorderedUnique);
}

void ReadResultField(TMemRecord& Rec, int Field, TMemFieldType Type, const TDBStatement& Statement) {
  const auto column = static_cast<unsigned>(Field);
  // A null column sets nothing, so the field keeps the value the new record was created with.
  if (Statement.IsNull(column)) return;
  switch (Type) {
    case mftInteger: Rec.SetIntField(Field, Statement.AsInt32(column)); break;
    case mftInt64: Rec.SetInt64Field(Field, Statement.AsInt64(column)); break;
    // FLOAT is read as a double and then narrowed to float.
    case mftSingle: Rec.SetSingleField(Field, static_cast<float>(Statement.AsDouble(column))); break;
    case mftDouble:
      // Only a true DOUBLE PRECISION column is read as a number; the date and time types go
      // through AsDateTime, so the field holds a date-time double.
      if (Statement.Column(column).Type == TDBType::dbtDouble)
        Rec.SetDoubleField(Field, Statement.AsDouble(column));
      else
        Rec.SetDoubleField(Field, Statement.AsDateTime(column));
      break;
    case mftAnsiString:
      if (Statement.Column(column).Type == TDBType::dbtBlob)
        Rec.SetAnsiStringField(Field, Statement.AsText(column));
      else
        Rec.SetAnsiStringField(Field, Statement.TextView(column));
      break;
    case mftUnicodeString: Rec.SetUnicodeStringField(Field, DecodeDatabaseText(Statement.TextView(column))); break;
    default: break;  // FieldTypeOf gives no other types
  }
}

// The first bytes of Text, at most MaxLength, never ending inside a UTF-8 sequence.
std::string_view CutText(std::string_view Text, std::size_t MaxLength) {
  // Worked example: Text "a\xC3\xA9" with MaxLength 2. Text[2] is A9, a continuation byte, so end
  // drops to 1. C3 starts a sequence, so the result is "a". Text[end] is in range because Text is
  // longer than MaxLength.
  if (Text.size() <= MaxLength) return Text;
  std::size_t end = MaxLength;
  while (end > 0 && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80) --end;
  return Text.substr(0, end);
}

// The parameter index and the field number differ in general. Unlike BindValue, a double field is
// always bound as a date-time here, whatever the options.
void BindField(TDBStatement& Statement, unsigned Index, const TMemRecord& Rec, int Field, std::size_t MaxLength) {
  const TMemDataSet& ds = *Rec.DataSet();
  const TMemFieldType type = ds.GetFieldType(Field);
  const bool null = Rec.GetNull(Field);
  switch (type) {
    case mftInteger:
      if (null) Statement.SetNull(Index); else Statement.SetInt32(Index, Rec.GetIntField(Field));
      break;
    case mftInt64:
      if (null) Statement.SetNull(Index); else Statement.SetInt64(Index, Rec.GetInt64Field(Field));
      break;
    case mftSingle:
      if (null) Statement.SetNull(Index); else Statement.SetSingle(Index, Rec.GetSingleField(Field));
      break;
    case mftDouble:
      if (null) Statement.SetNull(Index); else Statement.SetDateTime(Index, Rec.GetDoubleField(Field));
      break;
    case mftAnsiString:
      Statement.SetText(Index, null ? std::string_view() : CutText(Rec.ViewAnsiStringField(Field), MaxLength));
      break;
    case mftUnicodeString: {
      // The text is encoded before cutting, so MaxLength counts UTF-8 bytes rather than UTF-16
      // units. The string lives in this block, so CutText's view of it stays usable through
      // SetText.
      const std::string text = null ? std::string() : EncodeDatabaseText(Rec.ViewUnicodeStringField(Field));
      Statement.SetText(Index, CutText(text, MaxLength));
      break;
    }
    default:
      throw EStoreError("Internal error: field \"" + ds.GetFieldName(Field) + "\" of type " +
                        MemFieldTypeName(type) + " cannot be written to the database (" +
                        std::string(UtilitiesModuleName) + ")");
  }
}

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t Base64LineLength = 76;

// Builds the inverse of the alphabet at compile time: 'A' maps to 0 and '/' to 63. Every other
// byte, including '=' and whitespace, maps to -1, so DecodeBase64 handles those before the lookup.
constexpr std::array<int8_t, 256> Base64Values() {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<int8_t>(i);
  return values;
}

// Position counts every character of Text, skipped whitespace included; at the end of the text it
// is Text.size().
[[noreturn]] void BadBase64(std::size_t Position, std::string_view Why) {
  throw EStoreError("Invalid Base64 text at character " + std::to_string(Position) + ": " + std::string(Why));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool TableExists(TDBTransaction& Transaction, std::string_view TableName) {
  // The name is compared exactly, so the caller must pass it as the catalog stores it.
  const TMemValue params[] = {TableName};
  return CountOf(Transaction, "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = ?", params) > 0;
}

bool FieldExists(TDBTransaction& Transaction, std::string_view TableName, std::string_view FieldName) {
  const TMemValue params[] = {TableName, FieldName};
  return CountOf(Transaction,
                 "select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ? and RDB$FIELD_NAME = ?",
                 params) > 0;
}

bool AddFieldIfMissing(TDBTransaction& Transaction, std::string_view TableName, std::string_view FieldName,
                       std::string_view SQLType) {
  // Through ExecuteSQL, this check has already committed the transaction before the ALTER runs.
  if (FieldExists(Transaction, TableName, FieldName)) return false;
  const std::string sql = "ALTER TABLE " + QuoteIdentifier(TableName) + " ADD " + QuoteIdentifier(FieldName) +
                          " " + std::string(SQLType);
  // A statement without a cursor is not committed by ExecuteSQL, so the commit below is what makes
  // the column permanent. A failing ALTER is rolled back inside ExecuteSQL.
  ExecuteSQL(Transaction, sql);
  try {
    Transaction.Commit();
  } catch (...) {
    Transaction.Rollback();
    throw;
  }
  return true;
}

IMemDataSet ExecuteSQL(TDBTransaction& Transaction, std::string_view SQL, std::span<const TMemValue> Params,
                       uint32_t Options) {
  try {
    TDBStatement statement(Transaction, SQL);
    // Parameter indices are zero-based and follow the order of Params.
    for (unsigned i = 0; i < Params.size(); ++i) BindValue(statement, i, Params[i], Options);
    statement.Execute();
    // A non-select returns here, before the commit, leaving its change in the caller's open
    // transaction.
    if (!statement.HasCursor()) return {};
    // All rows are fetched into the dataset before the commit below ends the transaction the
    // cursor reads in.
    IMemDataSet ds = ResultToDataSet(statement, Options);
    Transaction.Commit();
    return ds;
  } catch (...) {
    Transaction.Rollback();
    throw;
  }
}

IMemDataSet ResultToDataSet(TDBStatement& Statement, uint32_t Options, std::string_view ExtraFields) {
  IMemDataSet ds = CreateMemDataSet();
  AddResultFields(*ds, Statement, Options);
  // The count is taken before ExtraFields are added, so only result columns are read and the extra
  // fields stay null. The types are looked up once, not for every row.
  const int fields = ds->GetFieldCount();
  if (!ExtraFields.empty()) ds->AddFields(ExtraFields);
  std::vector<TMemFieldType> types(static_cast<std::size_t>(fields));
  for (int i = 0; i < fields; ++i) types[static_cast<std::size_t>(i)] = ds->GetFieldType(i);
  while (Statement.Fetch()) {
    TMemRecord* rec = ds->AddRecord();
    for (int i = 0; i < fields; ++i) ReadResultField(*rec, i, types[static_cast<std::size_t>(i)], Statement);
  }
  return ds;
}

void BindRecordFields(TDBStatement& Statement, const TMemRecord& Rec, std::size_t MaxLength,
                      std::span<const int> FieldList) {
  // For example, FieldList {5, 0} binds field 5 to the first "?" and field 0 to the second.
  for (unsigned i = 0; i < FieldList.size(); ++i) BindField(Statement, i, Rec, FieldList[i], MaxLength);
}

std::uint64_t ExecuteRecordStatement(TDBTransaction& Transaction, std::string_view SQL, const TMemRecord& Rec,
                                     std::size_t MaxLength, std::span<const int> FieldList) {
  TDBStatement statement(Transaction, SQL);
  BindRecordFields(statement, Rec, MaxLength, FieldList);
  statement.Execute();
  // There is no commit or rollback here; on an exception the transaction is left to the caller.
  return statement.RowsAffected();
}

std::uint64_t ExecuteRecordSQL(TDBTransaction& Transaction, std::string_view SQL, const TMemRecord& Rec,
                               std::size_t MaxLength, std::span<const int> FieldList) {
  try {
    const std::uint64_t rows = ExecuteRecordStatement(Transaction, SQL, Rec, MaxLength, FieldList);
    Transaction.Commit();
    return rows;
  } catch (...) {
    Transaction.Rollback();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------

std::string EncodeDatabaseText(std::u16string_view Text) { return Utf16ToUtf8(Text); }

TUnicodeString DecodeDatabaseText(std::string_view Bytes) {
  constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
  // The byte-order mark is removed before conversion because the U+FEFF it would become lies above
  // U+0020 and the trim below would not drop it.
  if (Bytes.starts_with(ByteOrderMark)) Bytes.remove_prefix(ByteOrderMark.size());
  const std::u16string text = Utf8ToUtf16(Bytes);
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] <= u' ') ++begin;
  while (end > begin && text[end - 1] <= u' ') --end;
  return TUnicodeString(std::u16string_view(text).substr(begin, end - begin));
}

std::string EncodeBase64Lines(std::span<const uint8_t> Bytes) {
  std::string text;
  // Four characters are produced per started group of three bytes, so 4 bytes give 8. Two extra
  // are reserved per full line for CR LF: 57 bytes give 76 characters plus CR LF, 78 in all.
  const std::size_t encoded = (Bytes.size() + 2) / 3 * 4;
  text.reserve(encoded + encoded / Base64LineLength * 2);
  std::size_t lineLength = 0;
  // Padding characters count toward the line length too, and the break follows every 76th
  // character.
  auto put = [&](char c) {
    text += c;
    if (++lineLength == Base64LineLength) {
      text += "\r\n";
      lineLength = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= Bytes.size(); i += 3) {
    // Three bytes form 24 bits, split into four 6-bit indices. "Man" (4D 61 6E) gives 19, 22, 5,
    // 46, which is "TWFu".
    const uint32_t v = (uint32_t(Bytes[i]) << 16) | (uint32_t(Bytes[i + 1]) << 8) | Bytes[i + 2];
    put(Base64Alphabet[v >> 18]);
    put(Base64Alphabet[(v >> 12) & 63]);
    put(Base64Alphabet[(v >> 6) & 63]);
    put(Base64Alphabet[v & 63]);
  }
  const std::size_t rest = Bytes.size() - i;
  if (rest > 0) {
    // The missing bytes are zero bits. One byte gives two characters and "=="; two bytes give
    // three and "=". For example, 4D gives "TQ==".
    const uint32_t v = (uint32_t(Bytes[i]) << 16) | (rest == 2 ? uint32_t(Bytes[i + 1]) << 8 : 0);
    put(Base64Alphabet[v >> 18]);
    put(Base64Alphabet[(v >> 12) & 63]);
    put(rest == 2 ? Base64Alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  return text;
}

std::vector<uint8_t> DecodeBase64(std::string_view Text) {
  static constexpr std::array<int8_t, 256> values = Base64Values();
  std::vector<uint8_t> bytes;
  bytes.reserve(Text.size() / 4 * 3);
  uint32_t group = 0;
  int inGroup = 0, padding = 0;
  bool finished = false;  // a padded group ends the text
  for (std::size_t pos = 0; pos < Text.size(); ++pos) {
    const char c = Text[pos];
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (finished) BadBase64(pos, "data after padding");
    if (c == '=') {
      // '=' is accepted only as the third or fourth character of a group.
      if (inGroup < 2) BadBase64(pos, "misplaced padding");
      ++padding;
      ++inGroup;
    } else {
      const int8_t value = values[static_cast<unsigned char>(c)];
      if (value < 0) BadBase64(pos, "not a Base64 character");
      if (padding > 0) BadBase64(pos, "data after padding");
      group = (group << 6) | static_cast<uint32_t>(value);
      ++inGroup;
    }
    if (inGroup < 4) continue;
    // Padding adds no bits, so the group is shifted 6 bits per '=' into the top 24 bits. "TQ=="
    // holds (19<<6)|16 = 0x4D0; shifted 12 bits it becomes 0x4D0000, which yields the byte 4D.
    group <<= 6 * padding;
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    // No padding gives three bytes, one '=' gives two, and two give one. The casts keep only the
    // low 8 bits of each shift.
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
    group = 0;
    inGroup = 0;
    // Once a padded group is done, any further non-whitespace character is rejected.
    finished = padding > 0;
  }
  if (inGroup != 0) BadBase64(Text.size(), "the text ends inside a group of four characters");
  return bytes;
}

// The first pass escapes the literal specials with '@' and turns the user's wildcards into LIKE
// wildcards; the second pass merges runs of '%'. For example, "**a" becomes "%%a", is wrapped to
// "%%%a%", and ends as "%a%".
std::string MakeSearchPattern(std::string_view SearchText) {
  std::string escaped;
  for (const char c : SearchText) {
    switch (c) {
      case '@': escaped += "@@"; break;
      case '%': escaped += "@%"; break;
      case '_': escaped += "@_"; break;
      case '*': escaped += '%'; break;
      case '?': escaped += '_'; break;
      default: escaped += c;
    }
  }
  // Wrapping lets the text match anywhere in the value. An empty search gives "%%", which
  // collapses to "%" and matches every value.
  escaped = "%" + escaped + "%";
  // Runs of wildcards become one; an escaped "@%" is a literal character and stays.
  std::string pattern;
  bool afterWildcard = false;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '@') {
      // The first pass writes '@' only in pairs with the next character, so two characters are
      // always present here.
      pattern.append(escaped, i, 2);
      ++i;
      // The escaped character is literal, so a '%' right after it starts a new wildcard and is
      // kept.
      afterWildcard = false;
    } else if (escaped[i] == '%') {
      if (!afterWildcard) pattern += '%';
      afterWildcard = true;
    } else {
      pattern += escaped[i];
      afterWildcard = false;
    }
  }
  return pattern;
}

}  // namespace kvt

// Prepared statements: parameters, execution, rows and typed reads.

#include "Store/UnitDatabaseAccessPrivate.h"

#include <ibase.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace kvt {

using dbaccess::TFbRef;
using dbaccess::TStatus;
using dbaccess::ThrowUsage;

namespace {

// Longest text the engine accepts in a VARCHAR parameter.
constexpr std::size_t MaxTextParamBytes = 32765;
// Days from the engine's day 0 (1858-11-17) to 1899-12-30, day 0 of a date-time value.
constexpr int DateTimeEpochDay = 15018;
// The engine counts time in units of 1/10000 second.
constexpr double TimeUnitsPerDay = 86400.0 * 10000.0;
// 0001-01-01 and 10000-01-01 as date-time values: the engine's date range.
constexpr double FirstDateTime = -693593.0;
constexpr double EndDateTime = 2958466.0;
constexpr std::size_t BlobChunk = 32768;

// Maps the engine's statement type to a statement kind: SELECT ... FOR UPDATE counts as a plain
// select, and any type not listed becomes dskOther.
TDBStatementKind KindOf(unsigned type) {
  switch (type) {
    case isc_info_sql_stmt_select:
    case isc_info_sql_stmt_select_for_upd: return TDBStatementKind::dskSelect;
    case isc_info_sql_stmt_insert: return TDBStatementKind::dskInsert;
    case isc_info_sql_stmt_update: return TDBStatementKind::dskUpdate;
    case isc_info_sql_stmt_delete: return TDBStatementKind::dskDelete;
    case isc_info_sql_stmt_ddl: return TDBStatementKind::dskDDL;
    case isc_info_sql_stmt_exec_procedure: return TDBStatementKind::dskExecProcedure;
    default: return TDBStatementKind::dskOther;
  }
}

// Only the low byte of the character set is compared, so a value with bits set above it still
// matches. CharLength divides the byte length by this, so a UTF-8 CHAR(10), described as 40 bytes,
// is 10 characters.
unsigned BytesPerCharacter(unsigned charSet) {
  switch (charSet & 0xFF) {
    case DBCharSetUtf8: return 4;
    case 3: return 3;  // UNICODE_FSS
    default: return 1;
  }
}

// count(*) and gen_id() are BIGINT since dialect 3, but they count rows and hand out row
// identifiers, which callers keep in 32-bit integers.
bool IsCounter(const TDBColumn& column) {
  // The test uses FieldName, not the alias, and requires an empty Relation, so a table column that
  // happens to be named COUNT keeps its BIGINT type.
  return column.Relation.empty() && (column.FieldName == "COUNT" || column.FieldName == "GEN_ID");
}

// A negative scale turns any integer storage into NUMERIC: NUMERIC(9,2) arrives as SQL_LONG with
// scale -2 and yields dbtNumeric. Only unscaled INT64 counters are narrowed to dbtInteger.
TDBType TypeOf(const TDBColumn& column) {
  const bool scaled = column.Scale < 0;
  switch (column.SqlType) {
    case SQL_SHORT: return scaled ? TDBType::dbtNumeric : TDBType::dbtSmallInt;
    case SQL_LONG: return scaled ? TDBType::dbtNumeric : TDBType::dbtInteger;
    case SQL_INT64:
      if (scaled) return TDBType::dbtNumeric;
      return IsCounter(column) ? TDBType::dbtInteger : TDBType::dbtBigInt;
    case SQL_FLOAT: return TDBType::dbtFloat;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return TDBType::dbtDouble;
    case SQL_TYPE_DATE: return TDBType::dbtDate;
    case SQL_TYPE_TIME: return TDBType::dbtTime;
    case SQL_TIMESTAMP: return TDBType::dbtTimestamp;
    case SQL_TEXT: return TDBType::dbtChar;
    case SQL_VARYING: return TDBType::dbtVarChar;
    case SQL_BLOB: return TDBType::dbtBlob;
    case SQL_BOOLEAN: return TDBType::dbtBoolean;
    default: return TDBType::dbtUnknown;
  }
}

template <typename T>
T Load(const unsigned char* p) {
  // Reading through memcpy means the offsets the engine chose in the message buffer need no
  // alignment for T.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(unsigned char* p, const T& value) {
  std::memcpy(p, &value, sizeof value);
}

// Keeps the first `characters` UTF-8 characters: a CHAR column comes padded to its length in
// bytes, which for UTF-8 is four times its length in characters.
std::string_view FirstCharacters(const char* data, std::size_t bytes, std::size_t characters) {
  // Each step takes one lead byte and skips the continuation bytes (10xxxxxx) after it. For a
  // UTF-8 CHAR(2) holding "é" (bytes C3 A9) and padding, Length is 8: the first step ends at 2,
  // the second at 3, so "é " is returned. Padding within the character length is kept.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < bytes && seen < characters; ++seen) {
    ++end;
    while (end < bytes && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string_view(data, end);
}

ISC_TIMESTAMP ToTimestamp(double value) {
  // Written as a negated conjunction, so a NaN fails the test and is rejected along with values
  // out of range.
  if (!(value >= FirstDateTime && value < EndDateTime))
    throw EDatabaseError(TDBErrorKind::dekNumericRange,
                         "The date-time value " + std::to_string(value) + " is outside the years 1 to 9999");
  const double whole = std::trunc(value);
  double units = std::nearbyint(std::fabs(value - whole) * TimeUnitsPerDay);
  auto day = static_cast<int>(whole);
  // Rounding can reach a whole day: 0.99999999999 gives 864000000 units, which carries into day 1
  // at 00:00. The carry moves away from zero, following the sign of the value.
  if (units >= TimeUnitsPerDay) {
    units -= TimeUnitsPerDay;
    day += value < 0 ? -1 : 1;
  }
  // A negative value counts its days backwards but its time of day forwards: -1.25 is
  // 1899-12-29 06:00.
  return ISC_TIMESTAMP{day + DateTimeEpochDay, static_cast<ISC_TIME>(units)};
}

// The inverse of ToTimestamp: date 15017 with six hours gives day -1 and fraction 0.25, so -1.25.
// Date 15018 is day 0 and takes the positive branch.
double FromTimestamp(ISC_DATE date, ISC_TIME time) {
  const double day = date - DateTimeEpochDay;
  const double fraction = time / TimeUnitsPerDay;
  return day < 0 ? day - fraction : day + fraction;
}

// Frees a blob that was not closed.
struct TBlobCloser {
  // Non-null while the blob is open. A null here tells the destructor the interface is already
  // gone.
  Firebird::IBlob* Blob;
  // Runs when an exception leaves BuildInput or ReadBlob before Close, so the interface is
  // released rather than kept.
  ~TBlobCloser() {
    if (Blob != nullptr) Blob->release();
  }
  // If close fails, TStatus throws before Blob is cleared, and the destructor then releases the
  // interface.
  void Close(TStatus& status) {
    Blob->close(&status);  // releases the interface on success
    Blob = nullptr;
  }
};

}  // namespace

// Returns 0 for every type except CHAR and VARCHAR.
unsigned TDBColumn::CharLength() const {
  if (Type != TDBType::dbtChar && Type != TDBType::dbtVarChar) return 0;
  return Length / BytesPerCharacter(CharSet);
}

// ---------------------------------------------------------------------------------------------

TDBStatement::TDBStatement(TDBTransaction& transaction, std::string_view sql) : FTransaction(transaction) {
  Firebird::IAttachment* attachment = transaction.Database().Handle();
  Firebird::ITransaction* handle = transaction.Handle();
  const std::string text(sql);
  TStatus status;
  // Dialect 3 (SQL_DIALECT_V6), with the metadata fetched in the same round trip as the prepare.
  FStatement = attachment->prepare(&status, handle, static_cast<unsigned>(text.size()), text.c_str(),
                                   SQL_DIALECT_V6, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
  // If any metadata step throws, Free releases whatever was obtained so far. The statement joins
  // the database's list only after all of it succeeds, so a failed constructor leaves no entry
  // there.
  try {
    FKind = KindOf(FStatement->getType(&status));
    FHasCursor = (FStatement->getFlags(&status) & Firebird::IStatement::FLAG_HAS_CURSOR) != 0;
    FInMeta = FStatement->getInputMetadata(&status);
    FParams.resize(FInMeta->getCount(&status));
    FOutMeta = FStatement->getOutputMetadata(&status);
    ReadColumns();
  } catch (...) {
    Free();
    throw;
  }
  // The database keeps a plain pointer. The destructor removes it, so it never outlives this
  // object.
  transaction.Database().FStatements.push_back(this);
}

TDBStatement::~TDBStatement() {
  Free();
  // The removal is skipped when the transaction's FDatabase is null.
  if (FTransaction.FDatabase != nullptr) std::erase(FTransaction.FDatabase->FStatements, this);
}

void TDBStatement::CheckPrepared() const {
  if (FStatement == nullptr) ThrowUsage("The statement's database connection was closed");
}

// The cursor is closed before the statement is freed. After Free, FStatement is null, and
// CheckPrepared makes every later Execute, Fetch or RowsAffected throw a usage error.
void TDBStatement::Free() noexcept {
  Close();
  if (FInMeta != nullptr) FInMeta->release();
  if (FOutMeta != nullptr) FOutMeta->release();
  FInMeta = FOutMeta = nullptr;
  if (FStatement == nullptr) return;
  try {
    TStatus status;
    FStatement->free(&status);  // releases the interface on success
  } catch (...) {
    FStatement->release();  // the connection is gone; the handle still has to go
  }
  FStatement = nullptr;
}

void TDBStatement::ReadColumns() {
  TStatus status;
  const unsigned count = FOutMeta->getCount(&status);
  for (unsigned i = 0; i < count; ++i) {
    TDBColumn column;
    column.FieldName = FOutMeta->getField(&status, i);
    column.Name = FOutMeta->getAlias(&status, i);
    if (column.Name.empty()) column.Name = column.FieldName;
    column.Relation = FOutMeta->getRelation(&status, i);
    // Clearing the low bit drops the engine's nullable flag, so the type compares equal to the
    // SQL_* constants. Nullability is read separately on the lines below.
    column.SqlType = FOutMeta->getType(&status, i) & ~1u;
    column.SubType = FOutMeta->getSubType(&status, i);
    column.Scale = FOutMeta->getScale(&status, i);
    column.Length = FOutMeta->getLength(&status, i);
    column.CharSet = FOutMeta->getCharSet(&status, i);
    column.Nullable = FOutMeta->isNullable(&status, i) != 0;
    column.Type = TypeOf(column);
    FColumns.push_back(std::move(column));
    // FOffsets and FNullOffsets run parallel to FColumns. Field and IsNull index all three with
    // the same column number.
    FOffsets.push_back(FOutMeta->getOffset(&status, i));
    FNullOffsets.push_back(FOutMeta->getNullOffset(&status, i));
  }
  // The row buffer is sized once to the output message and reused by every Execute and Fetch.
  FRow.assign(FOutMeta->getMessageLength(&status), 0);
}

// ---------------------------------------------------------------------------------------------

void TDBStatement::SetParam(unsigned index, TValue value) {
  // Index checks happen here, not at Execute. An index past the parameter count throws and leaves
  // every stored value untouched.
  if (index >= FParams.size())
    ThrowUsage("Parameter " + std::to_string(index) + " does not exist; the statement has " +
               std::to_string(FParams.size()) + " parameters");
  FParams[index] = std::move(value);
}

void TDBStatement::SetNull(unsigned index) { SetParam(index, TNull{}); }
void TDBStatement::SetInt32(unsigned index, std::int32_t value) { SetParam(index, value); }
void TDBStatement::SetInt64(unsigned index, std::int64_t value) { SetParam(index, value); }
void TDBStatement::SetDouble(unsigned index, double value) { SetParam(index, value); }
void TDBStatement::SetSingle(unsigned index, float value) { SetParam(index, value); }
void TDBStatement::SetBoolean(unsigned index, bool value) { SetParam(index, value); }
void TDBStatement::SetDateTime(unsigned index, double dateTime) { SetParam(index, TDateTimeValue{dateTime}); }
void TDBStatement::SetBlobText(unsigned index, std::string_view utf8) {
  SetParam(index, TBlobText{std::string(utf8)});
}

void TDBStatement::SetText(unsigned index, std::string_view utf8) {
  // The length check comes before SetParam, so an over-long text throws and the parameter keeps
  // its previous value.
  if (utf8.size() > MaxTextParamBytes)
    throw EDatabaseError(TDBErrorKind::dekTruncation,
                         "Text parameter " + std::to_string(index) + " is " + std::to_string(utf8.size()) +
                             " bytes long; a text parameter holds at most " +
                             std::to_string(MaxTextParamBytes) + " bytes");
  SetParam(index, std::string(utf8));
}

void TDBStatement::ClearParams() {
  // monostate means "not set", which BuildInput rejects. TNull is a set value, so a parameter must
  // be set again (possibly to null) before the next Execute.
  for (auto& param : FParams) param = std::monostate{};
}

// Describes the parameters by the values given, not by what the statement expects: the
// engine converts them (an integer into a VARCHAR column, a text into a DATE, ...).
std::vector<unsigned char> TDBStatement::BuildInput(Firebird::IMessageMetadata*& metadata) {
  TStatus status;
  const auto count = static_cast<unsigned>(FParams.size());
  TFbRef<Firebird::IMetadataBuilder> builder(dbaccess::Master()->getMetadataBuilder(&status, count));
  for (unsigned i = 0; i < count; ++i) {
    // The nullable bit is cleared, so the comparisons below and the TNull case work on the plain
    // type.
    const unsigned expected = FInMeta->getType(&status, i) & ~1u;
    const bool textExpected = expected == SQL_TEXT || expected == SQL_VARYING || expected == SQL_BLOB;
    // A text parameter takes the character set of the text it is bound to. For any other expected
    // type it is sent as UTF-8.
    const unsigned textCharSet = textExpected ? FInMeta->getCharSet(&status, i) : DBCharSetUtf8;
    const TValue& value = FParams[i];
    // Adding 1 marks every field nullable, so each one has a null indicator, which the second loop
    // always writes.
    auto setType = [&](unsigned type) { builder->setType(&status, i, type + 1); };
    if (std::holds_alternative<std::monostate>(value)) {
      ThrowUsage("Parameter " + std::to_string(i) + " of the statement has no value");
    } else if (std::holds_alternative<TNull>(value)) {
      // A null copies the expected description whole, so the engine needs no conversion.
      setType(expected);
      builder->setSubType(&status, i, FInMeta->getSubType(&status, i));
      builder->setLength(&status, i, FInMeta->getLength(&status, i));
      builder->setCharSet(&status, i, FInMeta->getCharSet(&status, i));
      builder->setScale(&status, i, FInMeta->getScale(&status, i));
    } else if (std::holds_alternative<std::int32_t>(value)) {
      setType(SQL_LONG);
    } else if (std::holds_alternative<std::int64_t>(value)) {
      setType(SQL_INT64);
    } else if (std::holds_alternative<double>(value)) {
      setType(SQL_DOUBLE);
    } else if (std::holds_alternative<float>(value)) {
      setType(SQL_FLOAT);
    } else if (std::holds_alternative<bool>(value)) {
      setType(SQL_BOOLEAN);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      setType(SQL_VARYING);
      // An empty text still gets a one-byte field, while its stored length prefix is 0.
      builder->setLength(&status, i, static_cast<unsigned>(std::max<std::size_t>(text->size(), 1)));
      builder->setCharSet(&status, i, textCharSet);
    } else if (std::holds_alternative<TBlobText>(value)) {
      setType(SQL_BLOB);
      builder->setSubType(&status, i, isc_blob_text);
      builder->setCharSet(&status, i, textCharSet);
    } else {
      // Only TDateTimeValue remains at this point, and it is sent as a timestamp.
      setType(SQL_TIMESTAMP);
    }
  }
  metadata = builder->getMetadata(&status);
  // Releases the metadata if filling the buffer throws. On success, owned.release() hands the
  // reference to the caller through the out-parameter.
  TFbRef<Firebird::IMessageMetadata> owned(metadata);

  std::vector<unsigned char> buffer(metadata->getMessageLength(&status), 0);
  for (unsigned i = 0; i < count; ++i) {
    unsigned char* field = buffer.data() + metadata->getOffset(&status, i);
    const TValue& value = FParams[i];
    // -1 marks SQL NULL and 0 a value. Because the description made every field nullable, every
    // indicator is set.
    Store<short>(buffer.data() + metadata->getNullOffset(&status, i), std::holds_alternative<TNull>(value) ? -1 : 0);
    if (const auto* v = std::get_if<std::int32_t>(&value)) Store(field, *v);
    else if (const auto* v = std::get_if<std::int64_t>(&value)) Store(field, *v);
    else if (const auto* v = std::get_if<double>(&value)) Store(field, *v);
    else if (const auto* v = std::get_if<float>(&value)) Store(field, *v);
    else if (const auto* v = std::get_if<bool>(&value)) Store<FB_BOOLEAN>(field, *v ? FB_TRUE : FB_FALSE);
    else if (const auto* v = std::get_if<TDateTimeValue>(&value)) Store(field, ToTimestamp(v->Value));
    else if (const auto* v = std::get_if<std::string>(&value)) {
      // A VARYING field is a 16-bit length followed by the bytes.
      Store(field, static_cast<ISC_USHORT>(v->size()));
      std::memcpy(field + sizeof(ISC_USHORT), v->data(), v->size());
    } else if (const auto* v = std::get_if<TBlobText>(&value)) {
      ISC_QUAD id{};
      TBlobCloser blob{FTransaction.Database().Handle()->createBlob(&status, FTransaction.Handle(), &id, 0, nullptr)};
      // The text is written in BlobChunk segments: 70000 bytes go as 32768, 32768 and 4464. An
      // empty text writes no segment, but the blob is still created and its id stored.
      for (std::size_t pos = 0; pos < v->Text.size(); pos += BlobChunk) {
        const std::size_t size = std::min(BlobChunk, v->Text.size() - pos);
        blob.Blob->putSegment(&status, static_cast<unsigned>(size), v->Text.data() + pos);
      }
      blob.Close(status);
      Store(field, id);
    }
  }
  owned.release();
  return buffer;
}

void TDBStatement::Execute() {
  CheckPrepared();
  // Any open cursor from an earlier run is closed before the new one is opened.
  Close();
  Firebird::ITransaction* transaction = FTransaction.Handle();
  Firebird::IMessageMetadata* inMeta = nullptr;
  std::vector<unsigned char> input;
  if (!FParams.empty()) input = BuildInput(inMeta);
  // The parameter metadata is released when Execute returns or throws, after the engine has used
  // it.
  TFbRef<Firebird::IMessageMetadata> inOwned(inMeta);
  void* inBuffer = input.empty() ? nullptr : input.data();

  TStatus status;
  // Cleared before the call, so if openCursor throws, Fetch keeps refusing until a later Execute
  // succeeds.
  FExecuted = false;
  if (FHasCursor) {
    FCursor = FStatement->openCursor(&status, transaction, inMeta, inBuffer, FOutMeta, 0);
    FExecuted = true;
  } else {
    const bool output = !FColumns.empty();
    FStatement->execute(&status, transaction, inMeta, inBuffer, output ? FOutMeta : nullptr,
                        output ? FRow.data() : nullptr);
    // Without output columns nothing is read, and reading a column throws "no current row".
    FRowValid = output;  // EXECUTE PROCEDURE, INSERT ... RETURNING: one row, no cursor
  }
}

// The checks run in order: a statement with no cursor, then one not yet executed, then one whose
// connection was closed.
bool TDBStatement::Fetch() {
  if (!FHasCursor) ThrowUsage("The statement yields no rows to fetch");
  if (!FExecuted) ThrowUsage("Fetch before Execute");
  CheckPrepared();
  FRowValid = false;
  // Once a fetch has reached the end, the cursor is null, so every later call returns false
  // without calling the engine.
  if (FCursor == nullptr) return false;
  TStatus status;
  if (FCursor->fetchNext(&status, FRow.data()) == Firebird::IStatus::RESULT_OK) {
    FRowValid = true;
    return true;
  }
  Close();  // at the end: the transaction can be committed right away
  return false;
}

void TDBStatement::Close() {
  // The row goes invalid even when there is no cursor, which also ends the single row of a
  // non-cursor Execute.
  FRowValid = false;
  if (FCursor == nullptr) return;
  try {
    TStatus status;
    FCursor->close(&status);  // releases the interface on success
  } catch (...) {
    FCursor->release();
  }
  FCursor = nullptr;
}

std::uint64_t TDBStatement::RowsAffected() {
  CheckPrepared();
  TStatus status;
  return FStatement->getAffectedRecords(&status);
}

// ---------------------------------------------------------------------------------------------

const TDBColumn& TDBStatement::Column(unsigned index) const {
  if (index >= FColumns.size())
    ThrowUsage("Column " + std::to_string(index) + " does not exist; the statement has " +
               std::to_string(FColumns.size()) + " columns");
  return FColumns[index];
}

// Compares exactly and case-sensitively against Name (the alias, or the field name when there is
// none), and returns the first match.
std::optional<unsigned> TDBStatement::FindColumn(std::string_view name) const {
  for (unsigned i = 0; i < FColumns.size(); ++i)
    if (FColumns[i].Name == name) return i;
  return std::nullopt;
}

const unsigned char* TDBStatement::Field(unsigned index) const {
  // Called for its index check alone; the reference it returns is not needed.
  Column(index);
  if (!FRowValid) ThrowUsage("There is no current row to read");
  return FRow.data() + FOffsets[index];
}

bool TDBStatement::IsNull(unsigned index) const {
  Field(index);
  // Any non-zero indicator counts as null.
  return Load<short>(FRow.data() + FNullOffsets[index]) != 0;
}

void TDBStatement::WrongType(unsigned index, const char* wanted) const {
  ThrowUsage("Column \"" + FColumns[index].Name + "\" cannot be read as " + wanted);
}

std::int64_t TDBStatement::IntegerValue(unsigned index, const char* wanted) const {
  const unsigned char* field = Field(index);
  const TDBColumn& column = FColumns[index];
  const unsigned type = column.SqlType;
  // The type is checked before the null test, so a wrong type throws even when the value is null.
  // A non-zero scale (a NUMERIC) is refused, since it would need AsDouble.
  if (column.Scale != 0 || (type != SQL_SHORT && type != SQL_LONG && type != SQL_INT64)) WrongType(index, wanted);
  if (IsNull(index)) return 0;
  if (type == SQL_SHORT) return Load<std::int16_t>(field);
  if (type == SQL_LONG) return Load<std::int32_t>(field);
  return Load<std::int64_t>(field);
}

std::int32_t TDBStatement::AsInt32(unsigned index) const {
  const std::int64_t value = IntegerValue(index, "a 32-bit integer");
  // An unscaled BIGINT above 2147483647 throws a range error rather than wrapping.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw EDatabaseError(TDBErrorKind::dekNumericRange, "The value " + std::to_string(value) + " of column \"" +
                                                            FColumns[index].Name +
                                                            "\" does not fit a 32-bit integer");
  return static_cast<std::int32_t>(value);
}

std::int64_t TDBStatement::AsInt64(unsigned index) const { return IntegerValue(index, "a 64-bit integer"); }

double TDBStatement::AsDouble(unsigned index) const {
  const unsigned char* field = Field(index);
  const TDBColumn& column = FColumns[index];
  // pow(10, scale) rescales stored integers: SQL_LONG 12345 with scale -2 reads as 123.45. The
  // float types ignore the scale.
  const double scale = std::pow(10.0, column.Scale);
  double value = 0;
  switch (column.SqlType) {
    case SQL_SHORT: value = Load<std::int16_t>(field) * scale; break;
    case SQL_LONG: value = Load<std::int32_t>(field) * scale; break;
    case SQL_INT64: value = static_cast<double>(Load<std::int64_t>(field)) * scale; break;
    case SQL_FLOAT: value = Load<float>(field); break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: value = Load<double>(field); break;
    default: WrongType(index, "a number");
  }
  // Null reads as 0, but only after the type check has passed.
  return IsNull(index) ? 0 : value;
}

bool TDBStatement::AsBoolean(unsigned index) const {
  const unsigned char* field = Field(index);
  if (FColumns[index].SqlType != SQL_BOOLEAN) WrongType(index, "a boolean");
  return !IsNull(index) && Load<FB_BOOLEAN>(field) != FB_FALSE;
}

std::string TDBStatement::AsText(unsigned index) const {
  const unsigned char* field = Field(index);
  const TDBColumn& column = FColumns[index];
  // Only a non-null blob is opened. Every other type goes through TextView, which throws for
  // anything that is not CHAR or VARCHAR.
  if (column.Type == TDBType::dbtBlob) return IsNull(index) ? std::string() : ReadBlob(field);
  return std::string(TextView(index));
}

// The view points into FRow, so its contents change with the next Fetch or Execute. Copy it with
// AsText when it must last.
std::string_view TDBStatement::TextView(unsigned index) const {
  const unsigned char* field = Field(index);
  const TDBColumn& column = FColumns[index];
  if (column.Type != TDBType::dbtChar && column.Type != TDBType::dbtVarChar) WrongType(index, "a text");
  if (IsNull(index)) return {};
  const auto* chars = reinterpret_cast<const char*>(field);
  // With a single-byte character set, CharLength equals Length, so the whole padded field is
  // returned.
  if (column.Type == TDBType::dbtChar) return FirstCharacters(chars, column.Length, column.CharLength());
  return std::string_view(chars + sizeof(ISC_USHORT), Load<ISC_USHORT>(field));
}

std::string TDBStatement::ReadBlob(const unsigned char* field) const {
  ISC_QUAD id = Load<ISC_QUAD>(field);
  TStatus status;
  TBlobCloser blob{FTransaction.Database().Handle()->openBlob(&status, FTransaction.Handle(), &id, 0, nullptr)};
  std::string text;
  std::vector<char> chunk(BlobChunk);
  for (;;) {
    unsigned length = 0;
    const int result = blob.Blob->getSegment(&status, static_cast<unsigned>(chunk.size()), chunk.data(), &length);
    // RESULT_SEGMENT means only part of a segment fit in the chunk; it is appended, and the rest
    // comes on the next call. Any other result ends the loop.
    if (result != Firebird::IStatus::RESULT_OK && result != Firebird::IStatus::RESULT_SEGMENT) break;
    text.append(chunk.data(), length);
  }
  blob.Close(status);
  return text;
}

double TDBStatement::AsDateTime(unsigned index) const {
  const unsigned char* field = Field(index);
  double value = 0;
  switch (FColumns[index].Type) {
    // A DATE reads as midnight of its day.
    case TDBType::dbtDate: value = FromTimestamp(Load<ISC_DATE>(field), 0); break;
    // A TIME is placed on day 0, so the value is the fraction alone: 18:00 reads as 0.75.
    case TDBType::dbtTime: value = FromTimestamp(DateTimeEpochDay, Load<ISC_TIME>(field)); break;
    case TDBType::dbtTimestamp: {
      const auto stamp = Load<ISC_TIMESTAMP>(field);
      value = FromTimestamp(stamp.timestamp_date, stamp.timestamp_time);
      break;
    }
    default: WrongType(index, "a date-time");
  }
  return IsNull(index) ? 0 : value;
}

}  // namespace kvt

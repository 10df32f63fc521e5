#pragma once

// Generic helpers of the count store, all working on a given transaction of the access layer:
// existence checks for tables and columns, statements with positional parameters whose
// select results come back as datasets, statements whose parameters are taken from a dataset
// record, the text conversions between datasets and the database, Base64 with line breaks,
// and LIKE patterns from the user's search texts.
//
//   IMemDataSet counts = ExecuteSQL(tr, "select * from COUNTS where STATUS = ?", {1}, esoAnsiStrings);
//   ExecuteRecordSQL(tr, "update \"USERS\" set \"STATE\" = ? where \"ID\" = ?", *rec, NoLengthLimit, {5, 0});
//
// Select statements are committed after their last row; every error rolls the transaction
// back and passes on (EDatabaseError from the engine, EStoreError from here).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "Store/UnitDatabaseAccess.h"

namespace kvt {

// Errors of the count store that are not the engine's: values the database cannot hold,
// malformed stored data, wrong use.
class EStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside what its column can hold (a count time after 2038-01-19 03:14:07).
class EStoreRangeError : public EStoreError {
 public:
  using EStoreError::EStoreError;
};

// ExecuteSQL options.
inline constexpr uint32_t esoAnsiStrings = 1;      // text columns become 8-bit fields holding UTF-8
                                                   // (else UTF-16 fields through DecodeDatabaseText)
inline constexpr uint32_t esoIndexFirstField = 2;  // field 0 gets an unnamed hash index if it has none
inline constexpr uint32_t esoFloatAsDouble = 4;    // floating-point parameters are bound as double
                                                   // precision (else as date-times)

inline constexpr std::size_t NoLengthLimit = SIZE_MAX;

bool TableExists(TDBTransaction& Transaction, std::string_view TableName);
bool FieldExists(TDBTransaction& Transaction, std::string_view TableName, std::string_view FieldName);
// Adds the column when it is missing and commits; true when it was added. The names must be
// plain identifiers (they are quoted); SQLType is the column's type as statement text.
bool AddFieldIfMissing(TDBTransaction& Transaction, std::string_view TableName, std::string_view FieldName,
                       std::string_view SQLType);

// Runs a statement with positional parameters. Parameter kinds: 32-bit and 64-bit integers,
// booleans, floating point (see esoFloatAsDouble), 8-bit text (sent as its bytes, UTF-8) and
// UTF-16 text (sent through EncodeDatabaseText); any other kind raises "Internal error:
// invalid array of const type: " and the kind's number. A select yields a new dataset (see
// ResultToDataSet) and is committed after its last row; any other statement is executed, not
// committed, and yields no dataset.
IMemDataSet ExecuteSQL(TDBTransaction& Transaction, std::string_view SQL, std::span<const TMemValue> Params = {},
                       uint32_t Options = 0);
inline IMemDataSet ExecuteSQL(TDBTransaction& Transaction, std::string_view SQL,
                              std::initializer_list<TMemValue> Params, uint32_t Options = 0) {
  return ExecuteSQL(Transaction, SQL, std::span<const TMemValue>(Params.begin(), Params.size()), Options);
}

// Reads the rows of an executed select into a new unnamed dataset: one field per column, named
// by the column's alias. CHAR/VARCHAR: mftAnsiString with esoAnsiStrings, else
// mftUnicodeString; SMALLINT/INTEGER (and count(*), gen_id()): mftInteger; BIGINT: mftInt64;
// FLOAT: mftSingle; DOUBLE PRECISION, DATE, TIME, TIMESTAMP: mftDouble; BLOB: mftAnsiString
// (its bytes). Other types raise "Field type not supported". Nullable columns are
// mffNullable, text columns mffCollateNatural, a column "ID" is mffPrimaryKey with the hash
// index "OnID". ExtraFields (a field specification) are added after the columns and left null.
IMemDataSet ResultToDataSet(TDBStatement& Statement, uint32_t Options, std::string_view ExtraFields = {});

// Binds parameter i of a prepared statement to field FieldList[i] of Rec, as ExecuteRecordSQL
// describes.
void BindRecordFields(TDBStatement& Statement, const TMemRecord& Rec, std::size_t MaxLength,
                      std::span<const int> FieldList);

// ExecuteRecordSQL without the commit: the statement is part of the caller's transaction,
// which the caller commits or rolls back.
std::uint64_t ExecuteRecordStatement(TDBTransaction& Transaction, std::string_view SQL, const TMemRecord& Rec,
                                     std::size_t MaxLength, std::span<const int> FieldList);

// Runs a statement whose parameter i is field FieldList[i] of Rec, then commits. By field
// type: mftInteger, mftInt64, mftSingle as numbers, mftDouble as a date-time, mftAnsiString as
// its bytes, mftUnicodeString through EncodeDatabaseText, texts cut to MaxLength bytes (at a
// character boundary). A null field is bound as null, a null text field as the empty text.
// Other field types raise an internal error. On any error the transaction is rolled back.
// Returns the number of rows the statement changed (0 for an update whose row is missing).
std::uint64_t ExecuteRecordSQL(TDBTransaction& Transaction, std::string_view SQL, const TMemRecord& Rec,
                      std::size_t MaxLength, std::span<const int> FieldList);

// UTF-16 text as the database gets it: UTF-8 (the connection's character set).
std::string EncodeDatabaseText(std::u16string_view Text);
// Database bytes as UTF-16: UTF-8 (a leading EF BB BF is skipped; bytes that are not UTF-8 are
// taken as Windows-1252), without leading and trailing blanks and control characters.
TUnicodeString DecodeDatabaseText(std::string_view Bytes);

// Base64 (standard alphabet, "=" padding) with CR LF after every full line of 76 characters,
// the last line included when it is full.
std::string EncodeBase64Lines(std::span<const uint8_t> Bytes);
// Decodes Base64 text, ignoring CR, LF, blanks and tabs; raises EStoreError for anything else
// that is not Base64 (wrong characters, padding in the middle, a length that does not add up).
std::vector<uint8_t> DecodeBase64(std::string_view Text);

// The LIKE pattern (escape character "@") for a search text: "@", "%" and "_" are taken
// literally, "*" matches any text and "?" one character, and the text may stand anywhere in
// the value: "12*4" gives "%12%4%", "50%" gives "%50@%%".
std::string MakeSearchPattern(std::string_view SearchText);

}  // namespace kvt

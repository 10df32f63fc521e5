/*
 * Converts an in-memory dataset to its JSON form and back. DataSetToJson gathers the header, field
 * and index descriptions and one value array per record; FieldToJson turns any value JSON cannot
 * hold exactly into a {"hex"} object. DataSetFromJson rebuilds in a fixed order (header, fields,
 * indexes, records), because indexes name field numbers and each record must match the field
 * count. All parsing goes through TJsonReader, which checks types and ranges and names the failing
 * place, such as "records[3][1]", in a TUserError.
 */
#include "DatasetJson.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitGUID.h"
#include "ToolCommon.h"

namespace kvt::tool {

using json = nlohmann::ordered_json;

namespace {

// Only NaNs with exactly these bits print as "NaN"; every other NaN keeps its bytes as hex, so a
// payload survives the round trip.
constexpr uint64_t CanonicalNaN = 0x7FF8000000000000;
constexpr uint32_t CanonicalSingleNaN = 0x7FC00000;

// Shared by writer and reader; the writer lists flags in this order, and the reader accepts only
// these names.
const std::pair<TMemFieldFlags, const char*> FlagNames[] = {
    {mffNullable, "mffNullable"},
    {mffCalculated, "mffCalculated"},
    {mffPrimaryKey, "mffPrimaryKey"},
    {mffCollateNatural, "mffCollateNatural"},
};

// Uppercase digits, two per byte, bytes in memory order: a byte of value 10 becomes "0A".
std::string HexOf(const void* data, std::size_t size) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) out += digits[p[i] >> 4], out += digits[p[i] & 15];
  return out;
}

json Hex(const void* data, std::size_t size) { return json{{"hex", HexOf(data, size)}}; }

// A name kept as UTF-8; a name set in memory with other bytes shows as its Windows-1252 reading.
std::string NameText(const std::string& name) { return IsStrictUtf8(name) ? name : Utf16ToUtf8(Utf8ToUtf16(name)); }

json DoubleJson(double v) {
  // JSON has no NaN or infinity, so these become strings or hex; every finite value stays a plain
  // number.
  if (std::isnan(v)) return std::bit_cast<uint64_t>(v) == CanonicalNaN ? json("NaN") : Hex(&v, sizeof v);
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

// The shortest decimal that reads back as this float, carried as the double of that decimal.
json SingleJson(float v) {
  if (std::isnan(v)) return std::bit_cast<uint32_t>(v) == CanonicalSingleNaN ? json("NaN") : Hex(&v, sizeof v);
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // to_chars on a float gives the shortest text that reads back as that float, so 0.1f yields
  // "0.1" and is carried as the double 0.1 rather than the float's longer exact value.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

// One entry per field in field-number order, so a field's position in this list is its number when
// read back.
json FieldsJson(const TMemDataSet& ds) {
  json fields = json::array();
  for (int i = 0; i < ds.GetFieldCount(); ++i) {
    json flags = json::array();
    for (auto [flag, name] : FlagNames)
      if (ds.GetFieldFlags(i) & flag) flags.push_back(name);
    fields.push_back({{"name", NameText(ds.GetFieldName(i))},
                      {"type", MemFieldTypeName(ds.GetFieldType(i))},
                      {"flags", flags},
                      {"tag", ds.GetFieldTag(i)}});
  }
  return fields;
}

// "field" is the key field's number, read back by AddIndexes.
json IndexesJson(const TMemDataSet& ds) {
  json indexes = json::array();
  for (int i = 0; i < ds.GetIndexCount(); ++i)
    indexes.push_back({{"name", NameText(ds.GetIndexName(i))},
                       {"type", MemIndexTypeName(ds.GetIndexType(i))},
                       {"field", ds.GetIndexField(i)}});
  return indexes;
}

}  // namespace

// Currency is written as its raw scaled Value. An 8-bit text that is not strict UTF-8, and a
// UTF-16 text with a lone surrogate, become hex of their stored bytes (size x 2 for code units). A
// type not handled here gives null.
json FieldToJson(const TMemRecord& Rec, int Field) {
  switch (Rec.DataSet()->GetFieldType(Field)) {
    case mftInteger: return Rec.GetIntField(Field);
    case mftInt64: return Rec.GetInt64Field(Field);
    case mftWord: return Rec.GetWordField(Field);
    case mftByte: return Rec.GetByteField(Field);
    case mftCurrency: return Rec.GetCurrencyField(Field).Value;
    case mftBoolean: return Rec.GetBoolField(Field);
    case mftSingle: return SingleJson(Rec.GetSingleField(Field));
    case mftDouble: return DoubleJson(Rec.GetDoubleField(Field));
    case mftGUID: return GUIDToString(Rec.GetGUIDField(Field));
    case mftAnsiString: {
      const TAnsiString text = Rec.GetAnsiStringField(Field);
      return IsStrictUtf8(text.view()) ? json(text.str()) : Hex(text.data(), text.size());
    }
    case mftUnicodeString: {
      const TUnicodeString text = Rec.GetUnicodeStringField(Field);
      return HasLoneSurrogate(text.view()) ? Hex(text.data(), text.size() * 2) : json(Utf16ToUtf8(text.view()));
    }
    default: return nullptr;
  }
}

json DataSetToJson(const IMemDataSet& DataSet) {
  const TMemDataSet& ds = *DataSet;
  json records = json::array();
  // Records are walked in First/Next order, and null fields become null here so FieldToJson never
  // sees one.
  for (TMemRecord* rec = ds.First(); rec; rec = rec->Next()) {
    json values = json::array();
    for (int f = 0; f < ds.GetFieldCount(); ++f)
      values.push_back(rec->GetNull(f) ? json(nullptr) : FieldToJson(*rec, f));
    records.push_back(std::move(values));
  }
  return json{
      {"name", NameText(ds.GetName())}, {"tag", ds.GetTag()},         {"timestamp", DoubleJson(ds.GetTimestamp())},
      {"fields", FieldsJson(ds)},       {"indexes", IndexesJson(ds)}, {"records", std::move(records)}};
}

// A non-object is dumped on one line. Each top member gets its own line, and each element of a
// non-empty array its own line indented by four spaces, so an empty "indexes": [] stays on one
// line. The text ends with a newline.
std::string FormatDataSetJson(const json& Json) {
  if (!Json.is_object()) return Json.dump();
  std::string text = "{";
  const char* separator = "\n";
  for (const auto& [key, value] : Json.items()) {
    text += separator + std::string("  ") + json(key).dump() + ": ";
    separator = ",\n";
    if (!value.is_array() || value.empty()) {
      text += value.dump();
      continue;
    }
    text += "[";
    const char* inner = "\n";
    for (const json& element : value) text += inner + std::string("    ") + element.dump(), inner = ",\n";
    text += "\n  ]";
  }
  return text + "\n}\n";
}

// ---- JSON to dataset ---------------------------------------------------------------------

namespace {

// Reads one part of the JSON form; Place says where it is for error texts.
class TJsonReader {
public:
  // Being noreturn lets callers end a value-returning path with Fail.
  [[noreturn]] static void Fail(const std::string& place, const std::string& what) {
    throw TUserError("dataset JSON: " + place + ": " + what);
  }

  // A missing key returns the fallback itself, so callers use the result within the same full
  // expression that creates the fallback. Any non-object fails, even when the key would have been
  // optional.
  static const json& Member(const json& object, const char* key, const json& fallback, const std::string& place) {
    if (!object.is_object()) Fail(place, "expected an object");
    auto it = object.find(key);
    return it == object.end() ? fallback : *it;
  }

  static std::string Text(const json& value, const std::string& place) {
    if (!value.is_string()) Fail(place, "expected a string");
    return value.get<std::string>();
  }

  static int64_t Integer(const json& value, int64_t min, int64_t max, const std::string& place) {
    int64_t v;
    // An unsigned value is compared with max before the cast so it cannot wrap: 2^64-1 with max
    // INT64_MAX fails instead of becoming -1. Floats such as 1.5 fail as not an integer.
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(max)) Fail(place, "number out of range");
      v = static_cast<int64_t>(u);
    } else if (value.is_number_integer()) {
      v = value.get<int64_t>();
    } else {
      Fail(place, "expected an integer");
    }
    if (v < min || v > max) Fail(place, "number out of range");
    return v;
  }

  static std::vector<uint8_t> HexBytes(const json& value, std::size_t unit, const std::string& place) {
    const std::string text = Text(Member(value, "hex", json(), place), place + ".hex");
    std::vector<uint8_t> bytes;
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      Fail(place, "invalid hexadecimal digit");
    };
    // The digit count must be a multiple of 2 x unit: with unit 2 (UTF-16), "0041" passes and "41"
    // fails. Both letter cases are accepted.
    if (text.size() % (2 * unit) != 0) Fail(place, "hex length is not a multiple of " + std::to_string(unit));
    for (std::size_t i = 0; i < text.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return bytes;
  }

  template <class T>
  static T HexValue(const json& value, const std::string& place) {
    // Exactly sizeof(T) bytes are required and copied in order, so this reads back what Hex wrote
    // from the value's memory.
    const std::vector<uint8_t> bytes = HexBytes(value, sizeof(T), place);
    if (bytes.size() != sizeof(T)) Fail(place, "expected " + std::to_string(sizeof(T)) + " bytes");
    T v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }

  static double Double(const json& value, const std::string& place) {
    // Accepts a plain number, a hex object, or one of three strings; "NaN" always becomes
    // CanonicalNaN.
    if (value.is_number()) return value.get<double>();
    if (value.is_object()) return HexValue<double>(value, place);
    const std::string text = Text(value, place);
    if (text == "NaN") return std::bit_cast<double>(CanonicalNaN);
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    Fail(place, "expected a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
  }

  // The float whose shortest decimal, read as a double, is the number given.
  static float Single(const json& value, const std::string& place) {
    if (value.is_object()) return HexValue<float>(value, place);
    // A hex object has returned already, so a NaN reaching this point is always written as the
    // canonical single NaN.
    const double d = Double(value, place);
    if (std::isnan(d)) return std::bit_cast<float>(CanonicalSingleNaN);
    const float nearest = static_cast<float>(d);
    // The first of the nearest float and its two neighbours whose shortest form reads back bit for
    // bit as d wins: 0.1 gives 0.1f. When none matches, such as a hand-typed number with extra
    // digits or an infinity (whose SingleJson is a string), the nearest float is used.
    for (float candidate : {nearest, std::nextafter(nearest, -INFINITY), std::nextafter(nearest, INFINITY)}) {
      const json shortest = SingleJson(candidate);
      if (shortest.is_number() && std::bit_cast<uint64_t>(shortest.get<double>()) == std::bit_cast<uint64_t>(d))
        return candidate;
    }
    return nearest;
  }
};

TMemFieldType FieldTypeByName(const std::string& name, const std::string& place) {
  // A linear search over every type name; an unknown name fails with the place.
  for (int t = 0; t < MemFieldTypeCount; ++t)
    if (name == MemFieldTypeName(static_cast<TMemFieldType>(t))) return static_cast<TMemFieldType>(t);
  TJsonReader::Fail(place, "unknown field type \"" + name + "\"");
}

TMemIndexType IndexTypeByName(const std::string& name, const std::string& place) {
  // Only the index types from mitUnorderedUnique through mitOrderedNonUniqueStatic are accepted.
  for (int t = mitUnorderedUnique; t <= mitOrderedNonUniqueStatic; ++t)
    if (name == MemIndexTypeName(static_cast<TMemIndexType>(t))) return static_cast<TMemIndexType>(t);
  TJsonReader::Fail(place, "unknown index type \"" + name + "\"");
}

TMemFieldFlags FlagsFromJson(const json& list, const std::string& place) {
  if (!list.is_array()) TJsonReader::Fail(place, "expected a list of flag names");
  auto flags = mffNone;
  for (const json& entry : list) {
    const std::string name = TJsonReader::Text(entry, place);
    bool known = false;
    for (auto [flag, flagName] : FlagNames)
      if (name == flagName) flags |= flag, known = true;
    if (!known) TJsonReader::Fail(place, "unknown flag \"" + name + "\"");
  }
  // A calculated field has no event here: it becomes a stored field, as in the binary stream.
  return flags & ~mffCalculated;
}

void AddFields(TMemDataSet& ds, const json& fields) {
  if (!fields.is_array()) TJsonReader::Fail("fields", "expected a list");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string place = "fields[" + std::to_string(i) + "]";
    const json& f = fields[i];
    // name defaults to "", flags to none and tag to 0; type has no usable default, so a missing
    // type fails as not a string. Field numbers follow list order.
    const std::string name = TJsonReader::Text(TJsonReader::Member(f, "name", json(""), place), place + ".name");
    const TMemFieldType type =
        FieldTypeByName(TJsonReader::Text(TJsonReader::Member(f, "type", json(), place), place + ".type"), place);
    const int field =
        ds.AddField(type, name, FlagsFromJson(TJsonReader::Member(f, "flags", json::array(), place), place));
    ds.SetFieldTag(field, static_cast<int32_t>(TJsonReader::Integer(TJsonReader::Member(f, "tag", json(0), place),
                                                                    INT32_MIN, INT32_MAX, place + ".tag")));
  }
}

void AddIndexes(TMemDataSet& ds, const json& indexes) {
  if (!indexes.is_array()) TJsonReader::Fail("indexes", "expected a list");
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const std::string place = "indexes[" + std::to_string(i) + "]";
    const json& x = indexes[i];
    const std::string name = TJsonReader::Text(TJsonReader::Member(x, "name", json(""), place), place + ".name");
    const TMemIndexType type =
        IndexTypeByName(TJsonReader::Text(TJsonReader::Member(x, "type", json(), place), place + ".type"), place);
    // Only a negative field number is refused here; whether that field exists is left to AddIndex,
    // so fields must already be added.
    const auto field = static_cast<int>(
        TJsonReader::Integer(TJsonReader::Member(x, "field", json(), place), 0, INT32_MAX, place + ".field"));
    ds.AddIndex(name, field, type);
  }
}

void SetValue(TMemRecord& rec, int f, const json& v, const std::string& place) {
  using R = TJsonReader;
  switch (rec.DataSet()->GetFieldType(f)) {
    // Each integer type is range-checked before the cast: a byte of 256 or a word of -1 fails
    // rather than wrapping.
    case mftInteger: rec.SetIntField(f, static_cast<int32_t>(R::Integer(v, INT32_MIN, INT32_MAX, place))); return;
    case mftInt64: rec.SetInt64Field(f, R::Integer(v, INT64_MIN, INT64_MAX, place)); return;
    case mftWord: rec.SetWordField(f, static_cast<uint16_t>(R::Integer(v, 0, UINT16_MAX, place))); return;
    case mftByte: rec.SetByteField(f, static_cast<uint8_t>(R::Integer(v, 0, UINT8_MAX, place))); return;
    case mftCurrency:
      // The JSON integer is the scaled value, matching what FieldToJson writes.
      rec.SetCurrencyField(f, TCurrency::FromScaled(R::Integer(v, INT64_MIN, INT64_MAX, place)));
      return;
    case mftSingle: rec.SetSingleField(f, R::Single(v, place)); return;
    case mftDouble: rec.SetDoubleField(f, R::Double(v, place)); return;
    case mftBoolean:
      if (!v.is_boolean()) R::Fail(place, "expected true or false");
      rec.SetBoolField(f, v.get<bool>());
      return;
    case mftGUID: {
      TGUID guid;
      if (!TryStringToGUID(std::string_view(R::Text(v, place)), guid)) R::Fail(place, "expected a GUID");
      rec.SetGUIDField(f, guid);
      return;
    }
    case mftAnsiString: {
      if (v.is_object()) {
        const std::vector<uint8_t> bytes = R::HexBytes(v, 1, place);
        rec.SetAnsiStringField(f, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } else {
        rec.SetAnsiStringField(f, std::string_view(R::Text(v, place)));
      }
      return;
    }
    case mftUnicodeString: {
      if (v.is_object()) {
        // A unit of 2 guarantees an even byte count, so the code units fill the string exactly,
        // copied in memory order.
        const std::vector<uint8_t> bytes = R::HexBytes(v, 2, place);
        std::u16string units(bytes.size() / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), bytes.size());
        rec.SetUnicodeStringField(f, std::u16string_view(units));
      } else {
        rec.SetUnicodeStringField(f, std::u16string_view(Utf8ToUtf16(R::Text(v, place))));
      }
      return;
    }
    default: return;
  }
}

void AddRecords(TMemDataSet& ds, const json& records) {
  if (!records.is_array()) TJsonReader::Fail("records", "expected a list");
  const auto fields = static_cast<std::size_t>(ds.GetFieldCount());
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::string place = "records[" + std::to_string(r) + "]";
    const json& values = records[r];
    // Every record must have exactly one value per field; a JSON null leaves that field unset.
    if (!values.is_array() || values.size() != fields)
      TJsonReader::Fail(place, "expected a list of " + std::to_string(fields) + " values");
    TMemRecord* rec = ds.AddRecord();
    for (std::size_t f = 0; f < fields; ++f)
      if (!values[f].is_null()) SetValue(*rec, static_cast<int>(f), values[f], place + "[" + std::to_string(f) + "]");
  }
}

}  // namespace

IMemDataSet DataSetFromJson(const json& Json) {
  using R = TJsonReader;
  // The order matters: fields before indexes and records, because indexes refer to field numbers
  // and records are checked against the field count. Missing members fall back to "", 0, 0.0 or an
  // empty list.
  IMemDataSet ds = CreateMemDataSet();
  ds->SetName(R::Text(R::Member(Json, "name", json(""), "dataset"), "name"));
  ds->SetTag(static_cast<int32_t>(R::Integer(R::Member(Json, "tag", json(0), "dataset"), INT32_MIN, INT32_MAX, "tag")));
  ds->SetTimestamp(R::Double(R::Member(Json, "timestamp", json(0.0), "dataset"), "timestamp"));
  AddFields(*ds, R::Member(Json, "fields", json::array(), "dataset"));
  AddIndexes(*ds, R::Member(Json, "indexes", json::array(), "dataset"));
  AddRecords(*ds, R::Member(Json, "records", json::array(), "dataset"));
  return ds;
}

}  // namespace kvt::tool

#pragma once
// The PDF object model: values that know how to write themselves. Every object writes one
// blank after itself, which containers use as separator. Dictionaries keep their entries in
// insertion order so output is byte-stable, and may carry a stream whose bytes must be
// encoded (filters run, "Length" set) before the dictionary can be written.
//
//   auto page = std::make_unique<TPDFDictionary>();
//   page->SetName("Type", "Page");
//   page->Set("MediaBox", TPDFArray::Of(0, 0, 595.27, 841.89));

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt {

class EPDFError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TPDFObject {
public:
  virtual ~TPDFObject() = default;
  // Appends the object and one trailing blank.
  virtual void Write(std::string& Out) const = 0;
  virtual bool IsName() const { return false; }
  // Objects that must be written at their own byte offset (streams, for one) say no.
  virtual bool MayGoInObjectStream() const { return true; }
};

using TPDFObjectPtr = std::unique_ptr<TPDFObject>;

class TPDFNull final : public TPDFObject {
public:
  void Write(std::string& Out) const override;
};

class TPDFBoolean final : public TPDFObject {
public:
  explicit TPDFBoolean(bool Value) : FValue(Value) {}
  void Write(std::string& Out) const override;

private:
  bool FValue;
};

class TPDFInteger final : public TPDFObject {
public:
  explicit TPDFInteger(int32_t Value) : FValue(Value) {}
  void Write(std::string& Out) const override;
  int32_t Value() const { return FValue; }
  void SetValue(int32_t Value) { FValue = Value; }

private:
  int32_t FValue;
};

class TPDFReal final : public TPDFObject {
public:
  explicit TPDFReal(double Value) : FValue(Value) {}
  void Write(std::string& Out) const override;

private:
  double FValue;
};

class TPDFName final : public TPDFObject {
public:
  explicit TPDFName(std::string Value) : FValue(std::move(Value)) {}
  void Write(std::string& Out) const override;
  bool IsName() const override { return true; }
  const std::string& Value() const { return FValue; }

private:
  std::string FValue;
};

// A literal string of bytes, escaped as "(...)".
class TPDFString : public TPDFObject {
public:
  explicit TPDFString(std::string Bytes) : FBytes(std::move(Bytes)) {}
  // Text: the bytes themselves when every character is below 256, otherwise UTF-16BE with
  // a byte-order mark (characters beyond the BMP as surrogate pairs).
  static std::unique_ptr<TPDFString> FromText(std::u32string_view Text);
  void Write(std::string& Out) const override;
  const std::string& Bytes() const { return FBytes; }

private:
  std::string FBytes;
};

class TPDFHexString final : public TPDFObject {
public:
  explicit TPDFHexString(std::string Bytes) : FBytes(std::move(Bytes)) {}
  void Write(std::string& Out) const override;

private:
  std::string FBytes;
};

// A moment in local time with its offset to UTC in minutes (east positive).
struct TPDFTime {
  int Year = 2000, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  int OffsetMinutes = 0;
};

class TPDFDateTime final : public TPDFObject {
public:
  explicit TPDFDateTime(const TPDFTime& Time) : FTime(Time) {}
  void Write(std::string& Out) const override;

private:
  TPDFTime FTime;
};

class TPDFReference final : public TPDFObject {
public:
  explicit TPDFReference(int32_t Number, int32_t Generation = 0) : FNumber(Number), FGeneration(Generation) {}
  void Write(std::string& Out) const override;
  int32_t Number() const { return FNumber; }

private:
  int32_t FNumber, FGeneration;
};

class TPDFArray final : public TPDFObject {
public:
  void Write(std::string& Out) const override;
  TPDFArray& Add(TPDFObjectPtr Item);
  TPDFArray& AddInt(int32_t Value);
  TPDFArray& AddReal(double Value);
  TPDFArray& AddRef(int32_t Number);
  TPDFArray& AddName(std::string Value);
  std::size_t Count() const { return FItems.size(); }
  TPDFObject* Item(std::size_t Index) const { return FItems.at(Index).get(); }
  // An array of numbers, integers for integral values.
  static std::unique_ptr<TPDFArray> OfReals(std::initializer_list<double> Values);

private:
  std::vector<TPDFObjectPtr> FItems;
};

enum TPDFStreamState { pssNone, pssEncode, pssDecoded };

class TPDFDictionary : public TPDFObject {
public:
  void Write(std::string& Out) const override;
  bool MayGoInObjectStream() const override { return FStreamState == pssNone && FObjectStreamAllowed; }

  // Replaces an entry of the same key, otherwise appends.
  TPDFDictionary& Set(std::string_view Key, TPDFObjectPtr Value);
  TPDFDictionary& SetName(std::string_view Key, std::string Value);
  TPDFDictionary& SetInt(std::string_view Key, int32_t Value);
  TPDFDictionary& SetReal(std::string_view Key, double Value);
  TPDFDictionary& SetRef(std::string_view Key, int32_t Number);
  TPDFDictionary& SetString(std::string_view Key, std::string Bytes);
  TPDFObject* Get(std::string_view Key) const;
  template <class T>
  T* GetAs(std::string_view Key) const { return dynamic_cast<T*>(Get(Key)); }
  bool Remove(std::string_view Key);

  // Stream data: raw bytes (state pssDecoded), encoded by Encode (state pssEncode).
  void SetStream(std::string RawBytes);
  const std::string& StreamBytes() const { return FStream; }
  TPDFStreamState StreamState() const { return FStreamState; }
  // Runs the filters of the "Filter" entry over raw bytes and sets "Length".
  void Encode();
  void KeepOutOfObjectStreams() { FObjectStreamAllowed = false; }

private:
  std::vector<std::pair<std::string, TPDFObjectPtr>> FEntries;
  std::string FStream;
  TPDFStreamState FStreamState = pssNone;
  bool FObjectStreamAllowed = true;
};

// A dictionary that is always written at its own offset.
class TPDFDictionaryNoObjectStream final : public TPDFDictionary {
public:
  bool MayGoInObjectStream() const override { return false; }
};

// One byte of a literal string with the escapes PDF defines (\b \t \n \f \r, and a
// backslash before ( ) < > and backslash).
void AppendEscapedStringByte(std::string& Out, char C);

// FlateDecode with the zlib wrapper, level 9.
std::string FlateEncode(std::string_view Raw);

}  // namespace kvt
